#!/bin/bash
# Runs one MTU test over a routed path of its own: three network namespaces, the prober's, a
# router's and the target's (the target's kernel answers the echoes), the router's link to the
# target 1400 bytes. With --mode told the router says Packet Too Big; with --mode hole a filter
# in the router drops what it says, and counts it, so the test's black hole is one the router
# really made. Everything it makes is removed again by name, also when the test fails.
#
# Usage: mtu_path_lab.sh --family 4|6 --mode told|hole -- TEST [ARGS...]
# The test finds MTU_LAB_TARGET, MTU_LAB_ROUTER (the router's address toward the prober),
# MTU_LAB_MTU and MTU_LAB_MODE in its environment.
set -u

readonly SKIP=77
readonly LINK_MTU=1400
family=4
mode=told
while [ $# -gt 0 ]; do
    case "$1" in
        --family) family=$2; shift 2 ;;
        --mode) mode=$2; shift 2 ;;
        --) shift; break ;;
        *) echo "unknown option $1" >&2; exit 2 ;;
    esac
done
if [ $# -eq 0 ]; then
    echo "usage: $0 --family 4|6 --mode told|hole -- TEST [ARGS...]" >&2
    exit 2
fi
if [ "$(id -u)" -ne 0 ] || ! command -v ip >/dev/null || ! command -v nft >/dev/null; then
    echo "SKIPPED: the MTU lab needs root, iproute2 and nft; CI runs it as root"
    exit $SKIP
fi

tag="$$-$(printf '%04x' $((RANDOM)))"
prober="kvmtu-p-$tag"
router="kvmtu-r-$tag"
target="kvmtu-t-$tag"
made=()
rc=1

# shellcheck disable=SC2317  # run by the EXIT trap
cleanup() {
    for ns in "${made[@]}"; do
        ip netns del "$ns" 2>/dev/null
    done
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

fail() {
    echo "mtu lab: $*" >&2
    exit 1
}

for ns in "$prober" "$router" "$target"; do
    ip netns add "$ns" || fail "cannot create namespace $ns"
    made+=("$ns")
    ip -n "$ns" link set lo up || fail "cannot raise lo in $ns"
done

if [ "$family" = 6 ]; then
    p_addr=fd00:6d74:1::1 r_left=fd00:6d74:1::2 r_right=fd00:6d74:2::1 t_addr=fd00:6d74:2::2
    plen=64 opt=(-6) nodad=nodad
else
    p_addr=198.18.1.1 r_left=198.18.1.2 r_right=198.18.2.1 t_addr=198.18.2.2
    plen=24 opt=(-4) nodad=""
fi

# The veth ends are made inside the namespaces, so no interface ever appears on the host.
ip link add mtu0 netns "$prober" type veth peer name mtu1 netns "$router" &&
    ip link add mtu2 netns "$router" type veth peer name mtu3 netns "$target" ||
    fail "cannot create the veth pairs"
# shellcheck disable=SC2086  # $nodad: empty or one word
if ! { ip -n "$router" link set mtu2 mtu $LINK_MTU &&
    ip -n "$target" link set mtu3 mtu $LINK_MTU &&
    ip -n "$prober" addr add "$p_addr/$plen" dev mtu0 $nodad &&
    ip -n "$router" addr add "$r_left/$plen" dev mtu1 $nodad &&
    ip -n "$router" addr add "$r_right/$plen" dev mtu2 $nodad &&
    ip -n "$target" addr add "$t_addr/$plen" dev mtu3 $nodad &&
    ip -n "$prober" link set mtu0 up && ip -n "$router" link set mtu1 up &&
    ip -n "$router" link set mtu2 up && ip -n "$target" link set mtu3 up &&
    ip -n "$prober" "${opt[@]}" route add default via "$r_left" &&
    ip -n "$target" "${opt[@]}" route add default via "$r_right"; }; then
    fail "cannot configure the links"
fi
# Neighbours known from the start: the first round must not wait for their discovery.
mac() { ip -n "$1" -o link show "$2" | sed -n 's/.*link\/ether \([0-9a-f:]*\).*/\1/p'; }
if ! { ip -n "$prober" neigh replace "$r_left" lladdr "$(mac "$router" mtu1)" dev mtu0 nud permanent &&
    ip -n "$router" neigh replace "$p_addr" lladdr "$(mac "$prober" mtu0)" dev mtu1 nud permanent &&
    ip -n "$router" neigh replace "$t_addr" lladdr "$(mac "$target" mtu3)" dev mtu2 nud permanent &&
    ip -n "$target" neigh replace "$r_right" lladdr "$(mac "$router" mtu2)" dev mtu3 nud permanent; }; then
    fail "cannot set the neighbours"
fi
# The router forwards, and says every error it has to (no rate limit to blur the test).
ip netns exec "$router" sh -c 'echo 1 > /proc/sys/net/ipv4/ip_forward &&
    echo 1 > /proc/sys/net/ipv6/conf/all/forwarding &&
    echo 0 > /proc/sys/net/ipv4/icmp_ratelimit &&
    echo 0 > /proc/sys/net/ipv6/icmp/ratelimit' || fail "cannot make $router a router"
ip netns exec "$prober" sh -c 'echo "0 2147483647" > /proc/sys/net/ipv4/ping_group_range' ||
    fail "cannot allow ping sockets in the prober"
if [ "$mode" = hole ]; then
    ip netns exec "$router" nft -f - <<'EOF' || fail "cannot make the black hole"
table inet mtuhole {
    counter dropped {}
    chain out {
        type filter hook output priority 0;
        icmp type destination-unreachable icmp code frag-needed counter name dropped drop
        icmpv6 type packet-too-big counter name dropped drop
    }
}
EOF
fi

MTU_LAB_TARGET=$t_addr MTU_LAB_ROUTER=$r_left MTU_LAB_MTU=$LINK_MTU MTU_LAB_MODE=$mode \
    ip netns exec "$prober" "$@"
rc=$?
if [ "$rc" -eq 0 ] && [ "$mode" = hole ]; then
    # The hole is the router's doing: it made Packet Too Big messages and the filter took them.
    dropped=$(ip netns exec "$router" nft list counter inet mtuhole dropped |
        sed -n 's/.*packets \([0-9]*\).*/\1/p')
    if [ "${dropped:-0}" -eq 0 ]; then
        echo "mtu lab: the router dropped no Packet Too Big: the hole was not its" >&2
        rc=1
    fi
fi
exit $rc
