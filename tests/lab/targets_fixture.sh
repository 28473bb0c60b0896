#!/bin/bash
# Runs one test against several faulty hosts at once: the prober's network namespace, and for
# each --target a namespace of its own behind a veth pair of its own, where an echo responder
# answers in place of the kernel with that target's fault options and its own log. Everything
# it makes is removed again by the names and process ids it started.
#
# Usage: targets_fixture.sh --responder BIN --path datagram|raw [--max-requests N]
#                           [--timeout-s S] --target "FAULTS..." [--target "FAULTS..."]...
#                           -- TEST [ARGS...]
#
# Target i (from 1) is 198.18.i.2, the prober 198.18.i.1 on that link. The test finds the lab
# in LAB_TARGETS and LAB_LOGS (the targets and their responders' logs, blank-separated, in the
# same order), LAB_PATH, LAB_MAX_REQUESTS, and LAB_WORK (a folder of its own, removed after).
set -u

readonly SKIP=77
responder=""
path=""
max_requests=1000
timeout_s=100
faults=()
while [ $# -gt 0 ]; do
    case "$1" in
        --responder) responder=$2; shift 2 ;;
        --path) path=$2; shift 2 ;;
        --max-requests) max_requests=$2; shift 2 ;;
        --timeout-s) timeout_s=$2; shift 2 ;;
        --target) faults+=("$2"); shift 2 ;;
        --) shift; break ;;
        *) echo "targets_fixture: unknown option $1" >&2; exit 2 ;;
    esac
done
if [ -z "$responder" ] || [ -z "$path" ] || [ ${#faults[@]} -eq 0 ] || [ $# -eq 0 ]; then
    echo "usage: $0 --responder BIN --path datagram|raw --target FAULTS... -- TEST [ARGS...]" >&2
    exit 2
fi
if [ "$(id -u)" -ne 0 ]; then
    echo "SKIPPED: the echo lab needs root (network namespaces, raw ICMP sockets); CI runs it as root"
    exit $SKIP
fi

tag="$$-$(printf '%04x' $((RANDOM)))"
prober_ns="kvtg-p-$tag"
work=$(mktemp -d "${TMPDIR:-/tmp}/kvtg-$tag.XXXXXX")
namespaces=()
responder_pids=()
test_pid=""
rc=1

# shellcheck disable=SC2317  # run by the EXIT trap
cleanup() {
    if [ -n "$test_pid" ] && kill -0 "$test_pid" 2>/dev/null; then
        kill "$test_pid" 2>/dev/null
        wait "$test_pid" 2>/dev/null
    fi
    for pid in "${responder_pids[@]}"; do
        kill "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    done
    for ns in "${namespaces[@]}"; do
        ip netns del "$ns" 2>/dev/null
    done
    if [ "$rc" -ne 0 ]; then
        for log in "$work"/responder*.log; do
            [ -f "$log" ] && { echo "--- $log:" >&2; cat "$log" >&2; }
        done
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

fail() {
    echo "targets fixture: $*" >&2
    exit 1
}

ip netns add "$prober_ns" || fail "cannot create namespace $prober_ns"
namespaces+=("$prober_ns")
ip -n "$prober_ns" link set lo up || fail "cannot set up the prober's loopback"
ip netns exec "$prober_ns" sh -c 'echo "0 2147483647" > /proc/sys/net/ipv4/ping_group_range' ||
    fail "cannot allow ping sockets in the prober"

targets=""
logs=""
for i in $(seq ${#faults[@]}); do
    ns="kvtg-t$i-$tag"
    ip netns add "$ns" || fail "cannot create namespace $ns"
    namespaces+=("$ns")
    # Made inside the namespaces: no interface ever appears on the host.
    ip link add "vtg$i" netns "$prober_ns" type veth peer name vtgr netns "$ns" ||
        fail "cannot create veth pair $i"
    if ! { ip -n "$ns" link set lo up &&
        ip -n "$prober_ns" addr add "198.18.$i.1/24" dev "vtg$i" &&
        ip -n "$ns" addr add "198.18.$i.2/24" dev vtgr &&
        ip -n "$prober_ns" link set "vtg$i" up &&
        ip -n "$ns" link set vtgr up; }; then
        fail "cannot configure veth pair $i"
    fi
    ip netns exec "$ns" sh -c 'echo 1 > /proc/sys/net/ipv4/icmp_echo_ignore_all' ||
        fail "cannot silence target $i's kernel"
    log="$work/responder$i.log"
    # shellcheck disable=SC2086  # the target's fault options, word by word
    ip netns exec "$ns" "$responder" --log "$log" --ready "$work/ready$i" \
        --max-requests "$max_requests" --timeout-s $((timeout_s + 10)) --family 4 \
        ${faults[$((i - 1))]} &
    responder_pids+=($!)
    targets+="${targets:+ }198.18.$i.2"
    logs+="${logs:+ }$log"
done
for i in $(seq ${#faults[@]}); do
    for _ in $(seq 100); do
        [ -e "$work/ready$i" ] && break
        sleep 0.05
    done
    [ -e "$work/ready$i" ] || fail "responder $i is not ready"
done

mkdir "$work/test" || fail "cannot make the test's folder"
timeout --kill-after=5 "$timeout_s" \
    ip netns exec "$prober_ns" env \
    LAB_TARGETS="$targets" LAB_LOGS="$logs" LAB_PATH="$path" LAB_MAX_REQUESTS="$max_requests" \
    LAB_WORK="$work/test" "$@" </dev/null &
test_pid=$!
wait "$test_pid"
rc=$?
test_pid=""
[ "$rc" -eq 124 ] && echo "targets fixture: the test did not end within $timeout_s s" >&2
exit "$rc"
