#!/bin/bash
# Runs a command inside a network namespace of its own (loopback only, ICMP datagram sockets
# allowed for every group) and removes the namespace afterwards, however the command ends.
# Exits 77 (skipped) when namespaces cannot be made here.
set -u
if [ "$(id -u)" -ne 0 ] || ! command -v ip >/dev/null; then
    echo "SKIP: needs root and iproute2 to create a network namespace; CI runs it" >&2
    exit 77
fi
ns="korv-$$-$RANDOM"
if ! ip netns add "$ns" 2>/dev/null; then
    echo "SKIP: cannot create a network namespace here" >&2
    exit 77
fi
trap 'ip netns delete "$ns" 2>/dev/null' EXIT
ip netns exec "$ns" ip link set lo up
ip netns exec "$ns" sysctl -q -w net.ipv4.ping_group_range="0 2147483647"
ip netns exec "$ns" "$@"
