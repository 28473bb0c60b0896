#!/bin/bash
# Runs one lab test between two network namespaces made for it: the prober's, where the test
# program runs, and the target's, where the echo responder answers in place of the kernel.
# Everything it makes is removed again by the names and process ids it started, also when
# the test fails or hangs.
#
# Usage: lab_fixture.sh --responder BIN --path datagram|raw [--family 4|6] [--max-requests N]
#                       [--timeout-s S] [--foreign BIN] [fault options for the responder...]
#                       -- TEST [ARGS...]
#
# With --family 6 the lab runs ICMPv6 between unique local addresses (fd00::/8) on the same
# link, and the test's target and second address are those; with --link-local as well, the
# target is the target's link-local address with the prober's interface (fe80::6b76:2%vlab0).
#
# With the fault option --foreign-flood S, the foreign prober BIN sends S seconds of echo
# requests to 127.0.0.2 (::1 over IPv6) in the prober's namespace, from before the test starts:
# another program's traffic on the prober's host.
#
# The test finds the lab in its environment: LAB_TARGET, LAB_SOURCE2, LAB_PATH,
# LAB_RESPONDER_LOG, LAB_OPTIONS (the fault options), LAB_MAX_REQUESTS and LAB_FAMILY.
set -u

readonly SKIP=77
readonly PROBER_ADDR=198.51.100.1
readonly TARGET_ADDR=198.51.100.2
readonly SECOND_ADDR=198.51.100.3
readonly PROBER_ADDR6=fd00:6b76::1
readonly TARGET_ADDR6=fd00:6b76::2
readonly SECOND_ADDR6=fd00:6b76::3
readonly PROBER_LINK6=fe80::6b76:1
readonly TARGET_LINK6=fe80::6b76:2

responder=""
foreign=""
foreign_s=0
path=""
family=4
link_local=0
max_requests=1000
timeout_s=100
kernel_echo=0  # --kernel-echo: the target's kernel answers too (run the responder with --mode drop)
fault_options=()
while [ $# -gt 0 ]; do
    case "$1" in
        --responder) responder=$2; shift 2 ;;
        --path) path=$2; shift 2 ;;
        --family) family=$2; shift 2 ;;
        --link-local) link_local=1; shift ;;
        --max-requests) max_requests=$2; shift 2 ;;
        --timeout-s) timeout_s=$2; shift 2 ;;
        --kernel-echo) kernel_echo=1; shift ;;
        --foreign) foreign=$2; shift 2 ;;
        --foreign-flood) foreign_s=$2; fault_options+=("$1" "$2"); shift 2 ;;
        --) shift; break ;;
        *) fault_options+=("$1"); shift ;;
    esac
done
if [ -z "$responder" ] || [ -z "$path" ] || [ $# -eq 0 ]; then
    echo "usage: $0 --responder BIN --path datagram|raw [options] -- TEST [ARGS...]" >&2
    exit 2
fi

if [ "$(id -u)" -ne 0 ]; then
    echo "SKIPPED: the echo lab needs root (network namespaces, raw ICMP sockets); CI runs it as root"
    exit $SKIP
fi

tag="$$-$(printf '%04x' $((RANDOM)))"
prober_ns="kvlab-p-$tag"
target_ns="kvlab-t-$tag"
work=$(mktemp -d "${TMPDIR:-/tmp}/kvlab-$tag.XXXXXX")
responder_log="$work/responder.log"
responder_pid=""
foreign_pid=""
test_pid=""
made_prober=0
made_target=0
rc=1

# shellcheck disable=SC2317  # run by the EXIT trap
cleanup() {
    if [ -n "$test_pid" ] && kill -0 "$test_pid" 2>/dev/null; then
        kill "$test_pid" 2>/dev/null
        wait "$test_pid" 2>/dev/null
    fi
    if [ -n "$foreign_pid" ]; then
        kill "$foreign_pid" 2>/dev/null
        wait "$foreign_pid" 2>/dev/null
    fi
    if [ -n "$responder_pid" ]; then
        # A flooding responder ends by itself after the last request and says how fast it
        # flooded; give it a moment to.
        if [[ " ${fault_options[*]} " == *" flood-"* ]]; then
            for _ in $(seq 20); do
                kill -0 "$responder_pid" 2>/dev/null || break
                sleep 0.05
            done
        fi
        kill "$responder_pid" 2>/dev/null
        wait "$responder_pid" 2>/dev/null
    fi
    [ "$made_prober" -eq 1 ] && ip netns del "$prober_ns" 2>/dev/null
    [ "$made_target" -eq 1 ] && ip netns del "$target_ns" 2>/dev/null
    if [ "$rc" -ne 0 ] && [ -f "$responder_log" ]; then
        echo "--- responder log ($prober_ns -> $target_ns, ${fault_options[*]}):" >&2
        cat "$responder_log" >&2
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

fail() {
    echo "lab fixture: $*" >&2
    exit 1
}

ip netns add "$prober_ns" || fail "cannot create namespace $prober_ns"
made_prober=1
ip netns add "$target_ns" || fail "cannot create namespace $target_ns"
made_target=1

# The veth ends are made inside the namespaces, so no interface ever appears on the host.
ip link add vlab0 netns "$prober_ns" type veth peer name vlab1 netns "$target_ns" ||
    fail "cannot create the veth pair"
if ! { ip -n "$prober_ns" link set lo up &&
    ip -n "$target_ns" link set lo up &&
    ip -n "$prober_ns" addr add "$PROBER_ADDR/24" dev vlab0 &&
    ip -n "$target_ns" addr add "$TARGET_ADDR/24" dev vlab1 &&
    ip -n "$target_ns" addr add "$SECOND_ADDR/24" dev vlab1 &&
    ip -n "$prober_ns" addr add "$PROBER_ADDR6/64" dev vlab0 nodad &&
    ip -n "$target_ns" addr add "$TARGET_ADDR6/64" dev vlab1 nodad &&
    ip -n "$target_ns" addr add "$SECOND_ADDR6/64" dev vlab1 nodad &&
    ip -n "$prober_ns" addr add "$PROBER_LINK6/64" dev vlab0 nodad &&
    ip -n "$target_ns" addr add "$TARGET_LINK6/64" dev vlab1 nodad &&
    ip -n "$prober_ns" link set vlab0 up &&
    ip -n "$target_ns" link set vlab1 up; }; then
    fail "cannot configure the veth pair"
fi
# Both ends know each other's link address from the start: the first IPv6 echo must not wait
# for neighbour discovery, which can take a second on a fresh link.
mac0=$(ip -n "$prober_ns" -o link show vlab0 | sed -n 's/.*link\/ether \([0-9a-f:]*\).*/\1/p')
mac1=$(ip -n "$target_ns" -o link show vlab1 | sed -n 's/.*link\/ether \([0-9a-f:]*\).*/\1/p')
if ! { [ -n "$mac0" ] && [ -n "$mac1" ] &&
    ip -n "$prober_ns" neigh replace "$TARGET_ADDR6" lladdr "$mac1" dev vlab0 nud permanent &&
    ip -n "$prober_ns" neigh replace "$SECOND_ADDR6" lladdr "$mac1" dev vlab0 nud permanent &&
    ip -n "$prober_ns" neigh replace "$TARGET_LINK6" lladdr "$mac1" dev vlab0 nud permanent &&
    ip -n "$target_ns" neigh replace "$PROBER_ADDR6" lladdr "$mac0" dev vlab1 nud permanent; }; then
    fail "cannot set the IPv6 neighbours"
fi
# The prober may send to a link-local address from any of its own on the link.
for own in $(ip -n "$prober_ns" -6 -o addr show dev vlab0 scope link | awk '{print $4}'); do
    ip -n "$target_ns" neigh replace "${own%/*}" lladdr "$mac0" dev vlab1 nud permanent ||
        fail "cannot set the IPv6 neighbours"
done

# The target's kernel stays silent so that only the responder answers (unless --kernel-echo);
# the prober may open unprivileged ping sockets for the datagram path.
ip netns exec "$target_ns" sh -c "echo $((1 - kernel_echo)) > /proc/sys/net/ipv4/icmp_echo_ignore_all" ||
    fail "cannot set the target's kernel echo"
ip netns exec "$target_ns" sh -c "echo $((1 - kernel_echo)) > /proc/sys/net/ipv6/icmp/echo_ignore_all" ||
    fail "cannot set the target's kernel ICMPv6 echo"
if [ "$kernel_echo" -eq 1 ]; then
    # A host that answers every echo, and room on both sides to reassemble a wide window of the
    # largest datagrams, however their fragments interleave: with the kernel's defaults (4 MiB,
    # at most 64 other fragments between two of one datagram) some fail reassembly
    # (IpReasmFails), which no socket setting of the tool can change.
    for ns in "$target_ns" "$prober_ns"; do
        ip netns exec "$ns" sh -c 'echo 268435456 > /proc/sys/net/ipv4/ipfrag_high_thresh &&
                                   echo 0 > /proc/sys/net/ipv4/ipfrag_max_dist' ||
            fail "cannot give $ns room to reassemble"
    done
fi
ip netns exec "$prober_ns" sh -c 'echo "0 2147483647" > /proc/sys/net/ipv4/ping_group_range' ||
    fail "cannot allow ping sockets in the prober"

target=$TARGET_ADDR
second=$SECOND_ADDR
foreign_to=127.0.0.2
if [ "$family" = 6 ]; then
    target=$TARGET_ADDR6
    second=$SECOND_ADDR6
    foreign_to=::1
    [ "$link_local" -eq 1 ] && target="$TARGET_LINK6%vlab0"
fi

ip netns exec "$target_ns" "$responder" --log "$responder_log" --ready "$work/ready" \
    --max-requests "$max_requests" --timeout-s $((timeout_s + 10)) --family "$family" \
    --source2 "$second" "${fault_options[@]}" &
responder_pid=$!
for _ in $(seq 100); do
    [ -e "$work/ready" ] && break
    kill -0 "$responder_pid" 2>/dev/null || fail "the responder did not start"
    sleep 0.05
done
[ -e "$work/ready" ] || fail "the responder is not ready"

if [ "$foreign_s" -gt 0 ]; then
    [ -x "$foreign" ] || fail "--foreign-flood needs --foreign BIN"
    ip netns exec "$prober_ns" "$foreign" --to "$foreign_to" --seconds "$foreign_s" &
    foreign_pid=$!
fi

# Bounded here too, so that the clean-up above runs before ctest would kill us. Waited for in
# the background, so that a signal to this script is acted on at once.
timeout --kill-after=5 "$timeout_s" \
    ip netns exec "$prober_ns" env \
    LAB_TARGET="$target" LAB_SOURCE2="$second" LAB_PATH="$path" LAB_FAMILY="$family" \
    LAB_RESPONDER_LOG="$responder_log" LAB_OPTIONS="${fault_options[*]}" \
    LAB_MAX_REQUESTS="$max_requests" \
    "$@" </dev/null &
test_pid=$!
wait "$test_pid"
rc=$?
test_pid=""
[ "$rc" -eq 124 ] && echo "lab fixture: the test did not end within $timeout_s s" >&2
exit "$rc"
