#!/bin/bash
# shellcheck disable=SC2015  # "check && check || fail": fail ends the script
# Runs one test at the end of a chain of routers made for it, each in a network namespace of
# its own:
#
#     prober - r1 - r2 - ... - rN - target
#
# Link k (1..N+1) joins node k-1 and node k (node 0 is the prober, node N+1 the target), over
# 198.18.k.0/24 and fd00:k::/64: the node west of it is .1 / ::1, the one east .2 / ::2. Every
# router forwards both families, and every node has routes to every link. The target's kernel
# answers, or (--responder) the lab's echo responder does in its place. Faults are nftables
# rules in a router's forward chain (so router k's damage shows first in hop k+1's quote: a
# Linux router answers Time Exceeded before its forward chain runs), each with a counter that
# says how many packets it hit. Everything it makes is removed again by the names and process
# ids it started, also when the test fails or hangs.
#
# Usage: chain_fixture.sh [options] [responder options...] -- TEST [ARGS...]
#   --routers N            routers between prober and target (default 3)
#   --responder BIN        the echo responder answers at the target (its kernel stays silent);
#                          options the fixture does not know go to it
#   --family 4|6           the responder's family (default 4)
#   --max-requests N       the responder's (default 1000)
#   --timeout-s S          the test's bound (default 60)
#   --damage K,DIR,SHARE[,WHAT[,LONGER]]
#                          router K damages SHARE per 1000 of the echo DIR (requests|replies;
#                          answers: replies and the hops' Time Exceeded on their way back)
#                          it forwards, leaving the ICMP checksum wrong: WHAT is byte (payload
#                          byte 4 set to 0x00, the default) or seqbit (the sequence's low bit
#                          set to 1), each only where it changes the packet; with LONGER only
#                          packets longer than that many bytes (IP header included). Counter:
#                          damage_DIR at rK, of the packets it changed.
#   --drop K,DIR,SHARE     router K drops SHARE per 1000 of the echo DIR. Counter: drop_DIR.
#   --drop-out SHARE       the prober's own output chain drops SHARE per 1000 of its echo
#                          requests (the sends fail with EPERM). Counter: drop_out at p.
#   --ratelimit default|off  the routers' ICMP error rate limits: the kernel's (per peer, and
#                          one budget for all namespaces: such tests take RESOURCE_LOCK
#                          icmp_budget), or none (icmp_ratelimit and the rate mask 0; default)
#   --mtu K,MTU            the link east of node K gets that MTU (--mtu 1,1400: r1 - r2)
#   --black-hole K         router K drops every fragmentation-needed and packet-too-big, its
#                          own and forwarded ones. Counter: ptb_dropped.
#   --limit-te K,RATE      router K sends at most RATE Time Exceeded per second (and a burst of
#                          one); the rest are dropped in its output. Counter: te_limited.
#   --short-quote K        router K's Time Exceeded quote only the expired packet's IP header
#                          and 8 bytes (48 bytes over IPv6): the quoter BIN (--quoter) sends
#                          them in place of its kernel. Counter: short_quoted (packets expired).
#   --quoter BIN           the short quoter (short_quoter.cpp)
#   --balance K            a second link from rK to r(K+1) (198.18.(101+K).0/24, fd00:(101+K)::/64;
#                          K from 1 to N-1): rK sends each packet toward the target over one of
#                          the two by a hash of its flow. IPv4: of its addresses, ICMP identifier
#                          and checksum (a mark and an ip rule; the kernel's own multipath hash
#                          leaves ICMP identifiers out, even with fib_multipath_hash_policy 1).
#                          IPv6: the kernel's multipath route, whose hash (policy 0) takes the
#                          addresses, the flow label and the next header. Counter: balanced_alt
#                          (packets sent the other way); r(K+1) answers Time Exceeded from
#                          CHAIN_ALT_HOP4/6 over it.
#   --damage-alt SHARE     with --balance K: rK damages SHARE per 1000 of the echo requests it
#                          sends over the second link, as --damage does. Counter: damage_alt.
#   --drop-alt SHARE       with --balance K: rK drops SHARE per 1000 of them. Counter: drop_alt.
#
# The test runs in the prober's namespace and finds the chain in its environment:
#   CHAIN_ROUTERS          N
#   CHAIN_HOPS4, CHAIN_HOPS6   each router's address toward the prober (the one its ICMP
#                          errors come from), r1 first, space-separated
#   CHAIN_TARGET4, CHAIN_TARGET6, CHAIN_PROBER4, CHAIN_PROBER6
#   CHAIN_PROBER_IF        the prober's interface toward r1 ("east")
#   CHAIN_COUNTERS         a program that prints "NODE COUNTER PACKETS" for every counter of
#                          the chain (NODE: p, r1..rN, t), read when the test wants them
#   CHAIN_NS_PREFIX        namespace names are PREFIX-p, PREFIX-r1, ..., PREFIX-t
#   CHAIN_RESPONDER_LOG    the responder's log (with --responder), as lab_fixture.sh has it
#   CHAIN_OPTIONS          the fixture's options as given
#   CHAIN_ALT_HOP4, CHAIN_ALT_HOP6   with --balance K: r(K+1)'s address on the second link
set -u

readonly SKIP=77

routers=3
responder=""
family=4
max_requests=1000
timeout_s=60
ratelimit=off
damages=()
drops=()
drop_out=""
mtus=()
black_holes=()
limits=()
short_quotes=()
quoter=""
quoter_pids=()
balance=""
damage_alt=""
drop_alt=""
responder_options=()
given="$*"
while [ $# -gt 0 ]; do
    case "$1" in
        --routers) routers=$2; shift 2 ;;
        --responder) responder=$2; shift 2 ;;
        --family) family=$2; shift 2 ;;
        --max-requests) max_requests=$2; shift 2 ;;
        --timeout-s) timeout_s=$2; shift 2 ;;
        --damage) damages+=("$2"); shift 2 ;;
        --drop) drops+=("$2"); shift 2 ;;
        --drop-out) drop_out=$2; shift 2 ;;
        --ratelimit) ratelimit=$2; shift 2 ;;
        --mtu) mtus+=("$2"); shift 2 ;;
        --black-hole) black_holes+=("$2"); shift 2 ;;
        --limit-te) limits+=("$2"); shift 2 ;;
        --short-quote) short_quotes+=("$2"); shift 2 ;;
        --quoter) quoter=$2; shift 2 ;;
        --balance) balance=$2; shift 2 ;;
        --damage-alt) damage_alt=$2; shift 2 ;;
        --drop-alt) drop_alt=$2; shift 2 ;;
        --) shift; break ;;
        *) responder_options+=("$1"); shift ;;
    esac
done
given=" $given"
given="${given%% -- *}"
given="${given# }"
usage() {
    echo "chain fixture: $*" >&2
    echo "usage: $0 [--routers N] [--responder BIN] [fault options] -- TEST [ARGS...]" >&2
    exit 2
}
[ $# -gt 0 ] || usage "no test given"
[[ "$routers" =~ ^[1-9]$ ]] || usage "--routers takes 1 to 9"
[ "$ratelimit" = default ] || [ "$ratelimit" = off ] || usage "--ratelimit takes default or off"
if [ -z "$responder" ] && [ ${#responder_options[@]} -gt 0 ]; then
    usage "options for no responder: ${responder_options[*]}"
fi

if [ "$(id -u)" -ne 0 ]; then
    echo "SKIPPED: the chain lab needs root (network namespaces, nftables); CI runs it as root"
    exit $SKIP
fi
command -v nft >/dev/null || { echo "SKIPPED: the chain lab needs nft (nftables)"; exit $SKIP; }

tag="$$-$(printf '%04x' $((RANDOM)))"
prefix="kvch-$tag"
work=$(mktemp -d "${TMPDIR:-/tmp}/kvchain-$tag.XXXXXX")
responder_log="$work/responder.log"
responder_pid=""
test_pid=""
made=()  # namespaces, in the order made
rc=1

node_name() {  # node index -> p, r1.., t
    if [ "$1" -eq 0 ]; then echo p; elif [ "$1" -eq $((routers + 1)) ]; then echo t; else echo "r$1"; fi
}
ns_of() { echo "$prefix-$(node_name "$1")"; }

# shellcheck disable=SC2317  # run by the EXIT trap
cleanup() {
    if [ -n "$test_pid" ] && kill -0 "$test_pid" 2>/dev/null; then
        kill "$test_pid" 2>/dev/null
        wait "$test_pid" 2>/dev/null
    fi
    for pid in "$responder_pid" "${quoter_pids[@]}"; do
        [ -n "$pid" ] || continue
        kill "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    done
    if [ "$rc" -ne 0 ] && [ ${#made[@]} -gt 0 ]; then
        echo "--- chain counters ($prefix: $given):" >&2
        "$work/counters" >&2 2>/dev/null
        [ -f "$responder_log" ] && { echo "--- responder log:" >&2; cat "$responder_log" >&2; }
    fi
    for ns in "${made[@]}"; do
        ip netns del "$ns" 2>/dev/null
    done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

fail() {
    echo "chain fixture: $*" >&2
    exit 1
}
in_ns() {  # node, command...
    local ns
    ns=$(ns_of "$1")
    shift
    ip netns exec "$ns" "$@"
}
sysctl_in() {  # node, key, value
    in_ns "$1" sh -c "echo '$3' > /proc/sys/$(echo "$2" | tr . /)" || fail "cannot set $2 in $(node_name "$1")"
}

last=$((routers + 1))
for n in $(seq 0 "$last"); do
    ns=$(ns_of "$n")
    ip netns add "$ns" || fail "cannot create namespace $ns"
    made+=("$ns")
    ip -n "$ns" link set lo up || fail "cannot raise lo in $ns"
    # No duplicate address detection: an address is usable the moment it is added.
    sysctl_in "$n" net.ipv6.conf.default.accept_dad 0
    sysctl_in "$n" net.ipv6.conf.all.accept_dad 0
    sysctl_in "$n" net.ipv4.conf.all.rp_filter 0
    sysctl_in "$n" net.ipv4.conf.default.rp_filter 0
done

# The veth ends are made inside the namespaces, so no interface ever appears on the host.
for k in $(seq 1 "$last"); do
    west=$(ns_of $((k - 1)))
    east=$(ns_of "$k")
    ip link add east netns "$west" type veth peer name west netns "$east" ||
        fail "cannot create link $k"
    if ! { ip -n "$west" addr add "198.18.$k.1/24" dev east &&
        ip -n "$east" addr add "198.18.$k.2/24" dev west &&
        ip -n "$west" addr add "fd00:$k::1/64" dev east nodad &&
        ip -n "$east" addr add "fd00:$k::2/64" dev west nodad &&
        ip -n "$west" link set east up &&
        ip -n "$east" link set west up; }; then
        fail "cannot configure link $k"
    fi
    # Both ends know each other from the start: no first packet waits for neighbour discovery.
    mac_w=$(ip -n "$west" -o link show east | sed -n 's/.*link\/ether \([0-9a-f:]*\).*/\1/p')
    mac_e=$(ip -n "$east" -o link show west | sed -n 's/.*link\/ether \([0-9a-f:]*\).*/\1/p')
    if ! { [ -n "$mac_w" ] && [ -n "$mac_e" ] &&
        ip -n "$west" neigh replace "198.18.$k.2" lladdr "$mac_e" dev east nud permanent &&
        ip -n "$east" neigh replace "198.18.$k.1" lladdr "$mac_w" dev west nud permanent &&
        ip -n "$west" neigh replace "fd00:$k::2" lladdr "$mac_e" dev east nud permanent &&
        ip -n "$east" neigh replace "fd00:$k::1" lladdr "$mac_w" dev west nud permanent; }; then
        fail "cannot set the neighbours of link $k"
    fi
done

# Routes: toward lower links through the west neighbour, toward higher ones through the east.
for n in $(seq 0 "$last"); do
    ns=$(ns_of "$n")
    for k in $(seq 1 "$last"); do
        if [ "$k" -lt "$n" ]; then
            ip -n "$ns" route add "198.18.$k.0/24" via "198.18.$n.1" dev west &&
                ip -n "$ns" -6 route add "fd00:$k::/64" via "fd00:$n::1" dev west ||
                fail "cannot route $(node_name "$n") to link $k"
        elif [ "$k" -gt $((n + 1)) ]; then
            ip -n "$ns" route add "198.18.$k.0/24" via "198.18.$((n + 1)).2" dev east &&
                ip -n "$ns" -6 route add "fd00:$k::/64" via "fd00:$((n + 1))::2" dev east ||
                fail "cannot route $(node_name "$n") to link $k"
        fi
    done
done

for r in $(seq 1 "$routers"); do
    sysctl_in "$r" net.ipv4.ip_forward 1
    sysctl_in "$r" net.ipv6.conf.all.forwarding 1
    # A router's errors come from its address toward the prober, whatever the routes say.
    sysctl_in "$r" net.ipv4.icmp_errors_use_inbound_ifaddr 1
    if [ "$ratelimit" = off ]; then
        # Errors outside the rate mask pass both the per-peer limit and the global budget.
        sysctl_in "$r" net.ipv4.icmp_ratelimit 0
        sysctl_in "$r" net.ipv4.icmp_ratemask 0
        sysctl_in "$r" net.ipv6.icmp.ratelimit 0
        in_ns "$r" sh -c 'echo "" > /proc/sys/net/ipv6/icmp/ratemask' 2>/dev/null ||
            fail "cannot clear the ICMPv6 rate mask"
    fi
done
sysctl_in 0 net.ipv4.ping_group_range "0 2147483647"
if [ -n "$responder" ]; then
    sysctl_in "$last" net.ipv4.icmp_echo_ignore_all 1
    sysctl_in "$last" net.ipv6.icmp.echo_ignore_all 1
fi

for m in "${mtus[@]}"; do
    IFS=, read -r k mtu <<<"$m"
    [[ "$k" =~ ^[0-9]+$ ]] && [ "$k" -lt "$last" ] && [[ "$mtu" =~ ^[0-9]+$ ]] ||
        usage "--mtu K,MTU with K from 0 to $routers: '$m'"
    ip -n "$(ns_of "$k")" link set east mtu "$mtu" &&
        ip -n "$(ns_of $((k + 1)))" link set west mtu "$mtu" || fail "cannot set MTU $mtu on link $((k + 1))"
done

# Each node's rules: one inet table, chains made as they are needed.
declare -A rules
add_rule() {  # node, chain, rule text
    rules[$1,$2]+="        $3"$'\n'
}
declare -A counters
add_counter() {  # node, name
    counters[$1]+="    counter $2 { }"$'\n'
}
echo_match() {  # requests|replies, family (ip|ip6) -> the match of that echo
    local what=$1 fam=$2
    if [ "$fam" = ip ]; then
        [ "$what" = requests ] && echo "meta l4proto icmp icmp type echo-request" ||
            echo "meta l4proto icmp icmp type echo-reply"
    else
        [ "$what" = requests ] && echo "meta l4proto ipv6-icmp icmpv6 type echo-request" ||
            echo "meta l4proto ipv6-icmp icmpv6 type echo-reply"
    fi
}
router_arg() {  # text, option -> checks K names a router
    [[ "$1" =~ ^[0-9]+$ ]] && [ "$1" -ge 1 ] && [ "$1" -le "$routers" ] ||
        usage "$2: no router $1 (1 to $routers)"
}
share_arg() {
    [[ "$1" =~ ^[0-9]+$ ]] && [ "$1" -le 1000 ] || usage "$2: a share per 1000, not '$1'"
}
share_match() {  # share per 1000 -> the match that picks it
    [ "$1" -lt 1000 ] && echo "numgen random mod 1000 < $1 "
}
dir_arg() {
    [ "$1" = requests ] || [ "$1" = replies ] || [ "$1" = answers ] ||
        usage "$2: requests, replies or answers, not '$1'"
}
# Time Exceeded toward the prober: its ICMP header, the quoted IP header, the echo header, then
# payload byte 4 (bit offsets in the ICMP message).
te_byte() {  # family (ip|ip6) -> the bit offset of the quoted payload's byte 4
    [ "$1" = ip ] && echo 320 || echo 480
}
te_match() {  # family -> the match of a Time Exceeded
    [ "$1" = ip ] && echo "meta l4proto icmp icmp type time-exceeded" ||
        echo "meta l4proto ipv6-icmp icmpv6 type time-exceeded"
}
declare -A have_counter
counter_once() {  # node, name
    [ -n "${have_counter[$1,$2]:-}" ] && return
    have_counter[$1,$2]=1
    add_counter "$1" "$2"
}

for d in "${damages[@]}"; do
    IFS=, read -r k dir share what longer <<<"$d"
    router_arg "$k" --damage; dir_arg "$dir" --damage; share_arg "$share" --damage
    what=${what:-byte}
    case "$what" in
        # Only packets the change changes: the counter counts real damage.
        byte) mangle='@th,96,8 != 0x00 counter name damage_DIR @th,96,8 set 0x00' ;;
        seqbit) mangle='@th,63,1 == 0 counter name damage_DIR @th,63,1 set 0x1' ;;
        *) usage "--damage: byte or seqbit, not '$what'" ;;
    esac
    size=""
    if [ -n "${longer:-}" ]; then
        [[ "$longer" =~ ^[0-9]+$ ]] || usage "--damage: a length in bytes, not '$longer'"
        size="meta length > $longer "
    fi
    counter_once "$k" "damage_$dir"
    for fam in ip ip6; do
        if [ "$dir" = answers ]; then
            # Every answer on its way back: echo replies, and hops' Time Exceeded at a byte of
            # the payload they quote.
            add_rule "$k" forward "$(echo_match replies $fam) ${size}$(share_match "$share")${mangle//DIR/$dir}"
            te="@th,$(te_byte $fam),8"
            add_rule "$k" forward "$(te_match $fam) ${size}$(share_match "$share")$te != 0x00 counter name damage_$dir $te set 0x00"
            continue
        fi
        add_rule "$k" forward "$(echo_match "$dir" $fam) ${size}$(share_match "$share")${mangle//DIR/$dir}"
    done
done
for d in "${drops[@]}"; do
    IFS=, read -r k dir share <<<"$d"
    router_arg "$k" --drop; dir_arg "$dir" --drop; share_arg "$share" --drop
    counter_once "$k" "drop_$dir"
    for fam in ip ip6; do
        add_rule "$k" forward "$(echo_match "$dir" $fam) $(share_match "$share")counter name drop_$dir drop"
    done
done
if [ -n "$drop_out" ]; then
    share_arg "$drop_out" --drop-out
    counter_once 0 drop_out
    for fam in ip ip6; do
        add_rule 0 output "$(echo_match requests $fam) $(share_match "$drop_out")counter name drop_out drop"
    done
fi
for k in "${black_holes[@]}"; do
    router_arg "$k" --black-hole
    counter_once "$k" ptb_dropped
    for chain in forward output; do
        add_rule "$k" $chain "icmp type destination-unreachable icmp code frag-needed counter name ptb_dropped drop"
        add_rule "$k" $chain "icmpv6 type packet-too-big counter name ptb_dropped drop"
    done
done
for l in "${limits[@]}"; do
    IFS=, read -r k rate <<<"$l"
    router_arg "$k" --limit-te
    [[ "$rate" =~ ^[1-9][0-9]*$ ]] || usage "--limit-te: a rate per second, not '$rate'"
    counter_once "$k" te_limited
    add_rule "$k" output "icmp type time-exceeded limit rate over $rate/second burst 1 packets counter name te_limited drop"
    add_rule "$k" output "icmpv6 type time-exceeded limit rate over $rate/second burst 1 packets counter name te_limited drop"
done

alt4="" alt6=""
if [ -n "$balance" ]; then
    [[ "$balance" =~ ^[1-9]$ ]] && [ "$balance" -lt "$routers" ] ||
        usage "--balance: a router from 1 to $((routers - 1)), not '$balance'"
    b=$balance
    a=$((101 + b))
    west=$(ns_of "$b")
    east=$(ns_of $((b + 1)))
    alt4=198.18.$a.2
    alt6=fd00:$a::2
    if ! { ip link add east2 netns "$west" type veth peer name west2 netns "$east" &&
        ip -n "$west" addr add "198.18.$a.1/24" dev east2 &&
        ip -n "$east" addr add "$alt4/24" dev west2 &&
        ip -n "$west" addr add "fd00:$a::1/64" dev east2 nodad &&
        ip -n "$east" addr add "$alt6/64" dev west2 nodad &&
        ip -n "$west" link set east2 up && ip -n "$east" link set west2 up &&
        ip -n "$west" rule add fwmark 1 table 101; }; then
        fail "cannot make the second link of r$b"
    fi
    mac_w=$(ip -n "$west" -o link show east2 | sed -n 's/.*link\/ether \([0-9a-f:]*\).*/\1/p')
    mac_e=$(ip -n "$east" -o link show west2 | sed -n 's/.*link\/ether \([0-9a-f:]*\).*/\1/p')
    if ! { ip -n "$west" neigh replace "$alt4" lladdr "$mac_e" dev east2 nud permanent &&
        ip -n "$west" neigh replace "$alt6" lladdr "$mac_e" dev east2 nud permanent &&
        ip -n "$east" neigh replace "198.18.$a.1" lladdr "$mac_w" dev west2 nud permanent &&
        ip -n "$east" neigh replace "fd00:$a::1" lladdr "$mac_w" dev west2 nud permanent; }; then
        fail "cannot set the neighbours of r$b's second link"
    fi
    for k in $(seq $((b + 1)) "$last"); do
        ip -n "$west" route add "198.18.$k.0/24" via "$alt4" dev east2 table 101 ||
            fail "cannot route r$b's second link"
    done
    # Past r(K+1)'s own link: both links, by the kernel's hash of the flow label.
    sysctl_in "$b" net.ipv6.fib_multipath_hash_policy 0
    for k in $(seq $((b + 2)) "$last"); do
        ip -n "$west" -6 route replace "fd00:$k::/64" nexthop via "fd00:$((b + 1))::2" dev east \
            nexthop via "$alt6" dev east2 || fail "cannot route r$b's second link"
    done
    counter_once "$b" balanced_alt
    hash="@th,32,16 . @th,16,16 mod 2 seed 0x6b76"
    add_rule "$b" prerouting "iifname \"west\" fib daddr type unicast meta l4proto icmp meta mark set jhash ip saddr . ip daddr . $hash"
    add_rule "$b" forward "oifname \"east2\" meta l4proto { icmp, ipv6-icmp } counter name balanced_alt"
    alt_fault() {  # option, share, counter, what the rule does
        share_arg "$2" "$1"
        counter_once "$b" "$3"
        for fam in ip ip6; do
            add_rule "$b" forward "oifname \"east2\" $(echo_match requests $fam) $(share_match "$2")$4"
        done
    }
    [ -z "$damage_alt" ] ||
        alt_fault --damage-alt "$damage_alt" damage_alt '@th,96,8 != 0x00 counter name damage_alt @th,96,8 set 0x00'
    [ -z "$drop_alt" ] || alt_fault --drop-alt "$drop_alt" drop_alt 'counter name drop_alt drop'
elif [ -n "$damage_alt$drop_alt" ]; then
    usage "--damage-alt and --drop-alt need --balance"
fi

for k in "${short_quotes[@]}"; do
    router_arg "$k" --short-quote
    [ -x "$quoter" ] || usage "--short-quote needs --quoter BIN"
    counter_once "$k" short_quoted
    # Its kernel answers none of those that expire here: the quoter does.
    add_rule "$k" prerouting "ip ttl <= 1 fib daddr type unicast counter name short_quoted drop"
    add_rule "$k" prerouting "ip6 hoplimit <= 1 fib daddr type unicast counter name short_quoted drop"
done

for n in $(seq 0 "$last"); do
    [ -n "${counters[$n]:-}" ] || continue
    {
        echo "table inet kvchain {"
        printf '%s' "${counters[$n]}"
        for chain in prerouting forward output; do
            [ -n "${rules[$n,$chain]:-}" ] || continue
            echo "    chain $chain {"
            echo "        type filter hook $chain priority 0; policy accept;"
            printf '%s' "${rules[$n,$chain]}"
            echo "    }"
        done
        echo "}"
    } >"$work/rules-$n.nft"
    in_ns "$n" nft -f "$work/rules-$n.nft" ||
        fail "nft turned down the rules of $(node_name "$n"): $(cat "$work/rules-$n.nft")"
done

# What every counter counted so far, one line each.
{
    echo '#!/bin/bash'
    for n in $(seq 0 "$last"); do
        printf 'ip netns exec %q nft list counters 2>/dev/null | awk -v node=%q %s\n' \
            "$(ns_of "$n")" "$(node_name "$n")" \
            "'\$1 == \"counter\" { name = \$2 } \$1 == \"packets\" && name != \"\" { print node, name, \$2; name = \"\" }'"
    done
} >"$work/counters"
chmod +x "$work/counters"

hops4="" hops6=""
for r in $(seq 1 "$routers"); do
    hops4+="${hops4:+ }198.18.$r.2"
    hops6+="${hops6:+ }fd00:$r::2"
done

for k in "${short_quotes[@]}"; do
    # Started directly, not through a function: its pid is then the program's own.
    ip netns exec "$(ns_of "$k")" "$quoter" --if west --ready "$work/quoter-$k" --timeout-s $((timeout_s + 10)) &
    quoter_pids+=($!)
    for _ in $(seq 100); do
        [ -e "$work/quoter-$k" ] && break
        kill -0 "${quoter_pids[-1]}" 2>/dev/null || fail "the quoter of r$k did not start"
        sleep 0.05
    done
    [ -e "$work/quoter-$k" ] || fail "the quoter of r$k is not ready"
done

if [ -n "$responder" ]; then
    target=198.18.$last.2
    [ "$family" = 6 ] && target=fd00:$last::2
    ip netns exec "$(ns_of "$last")" "$responder" --log "$responder_log" --ready "$work/ready" \
        --max-requests "$max_requests" --timeout-s $((timeout_s + 10)) --family "$family" \
        --source2 "$target" "${responder_options[@]}" &
    responder_pid=$!
    for _ in $(seq 100); do
        [ -e "$work/ready" ] && break
        kill -0 "$responder_pid" 2>/dev/null || fail "the responder did not start"
        sleep 0.05
    done
    [ -e "$work/ready" ] || fail "the responder is not ready"
fi

# Bounded here too, so that the clean-up above runs before ctest would kill us. Waited for in
# the background, so that a signal to this script is acted on at once.
timeout --kill-after=5 "$timeout_s" \
    ip netns exec "$(ns_of 0)" env \
    CHAIN_ROUTERS="$routers" CHAIN_HOPS4="$hops4" CHAIN_HOPS6="$hops6" \
    CHAIN_TARGET4="198.18.$last.2" CHAIN_TARGET6="fd00:$last::2" \
    CHAIN_PROBER4=198.18.1.1 CHAIN_PROBER6=fd00:1::1 CHAIN_PROBER_IF=east \
    CHAIN_COUNTERS="$work/counters" CHAIN_NS_PREFIX="$prefix" \
    CHAIN_RESPONDER_LOG="$responder_log" CHAIN_OPTIONS="$given" \
    CHAIN_ALT_HOP4="$alt4" CHAIN_ALT_HOP6="$alt6" \
    "$@" </dev/null &
test_pid=$!
wait "$test_pid"
rc=$?
test_pid=""
[ "$rc" -eq 124 ] && echo "chain fixture: the test did not end within $timeout_s s" >&2
exit "$rc"
