#!/bin/bash
# Runs a command inside a network namespace of its own (loopback only, ICMP datagram sockets
# allowed for every group) and removes the namespace afterwards, however the command ends.
# Names resolve inside it only: its own hosts file (ip netns exec reads /etc/netns/NAME/hosts)
# names korvander-v4.test and korvander-v6.test, and any other name fails at once, its resolver
# being a loopback address where nothing listens (KORVANDER_TEST_NETNS_HOSTS=1 tells the
# command). Exits 77 (skipped) when namespaces cannot be made here.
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
etc="/etc/netns/$ns"
trap 'ip netns delete "$ns" 2>/dev/null; rm -rf "$etc"' EXIT
mkdir -p "$etc" &&
    printf '127.0.0.1 localhost korvander-v4.test\n::1 localhost korvander-v6.test\n' >"$etc/hosts" &&
    printf 'nameserver 127.0.0.1\noptions timeout:1 attempts:1\n' >"$etc/resolv.conf" ||
    { echo "cannot write the namespace's hosts file" >&2; exit 1; }
export KORVANDER_TEST_NETNS_HOSTS=1
ip netns exec "$ns" ip link set lo up
ip netns exec "$ns" sysctl -q -w net.ipv4.ping_group_range="0 2147483647"
ip netns exec "$ns" "$@"
