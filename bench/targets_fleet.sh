#!/bin/bash
# 1,000 targets from one process: addresses of 127.0.0.0/8 on the loopback of a network
# namespace of the bench's own, 10 probes a second each, against fping on the same targets in
# the same run. Prints the schedule's rate against the 10,000 a second asked for, the payloads
# verified, the CPU time per probe as a ratio to fping's, the memory per target (a 1,000-target
# run's peak beside a one-target run's), and the p99 of 100 scrapes of the 1,000 targets'
# metrics beside a one-target run's. Needs root (the namespace) and fping.
#   targets_fleet.sh <korvander-cli> [targets] [probes each]
set -euo pipefail
cli=$1
n=${2:-1000}
count=${3:-30}
[ "$(id -u)" -eq 0 ] || { echo "SKIPPED: needs root for a network namespace"; exit 77; }
command -v fping >/dev/null || { echo "SKIPPED: no fping (Debian package fping)"; exit 77; }
work=$(mktemp -d)
ns="kvfleet-$$"
trap 'ip netns del "$ns" 2>/dev/null; rm -rf "$work"' EXIT
ip netns add "$ns"
ip -n "$ns" link set lo up
ip netns exec "$ns" sh -c 'echo "0 2147483647" > /proc/sys/net/ipv4/ping_group_range'
for i in $(seq 0 $((n - 1))); do echo "127.1.$((i / 250)).$((i % 250 + 1))"; done >"$work/targets"
head -1 "$work/targets" >"$work/one"
in_ns() { ip netns exec "$ns" "$@"; }
# user+sys seconds, peak KiB
timed() { /usr/bin/time -f '%U %S %M %e' -o "$work/time" "$@"; read -r u s m e < <(tail -1 "$work/time"); }

timed ip netns exec "$ns" "$cli" -q --json -c "$count" -i 100 -s 56 -p zeros --socket dgram -f "$work/targets" \
    >"$work/kv.json" 2>"$work/kv.err" || true
kv_cpu=$(echo "$u + $s" | bc -l) kv_mem=$m
timed ip netns exec "$ns" "$cli" -q --json -c "$count" -i 100 -s 56 -p zeros --socket dgram -f "$work/one" \
    >"$work/one.json" 2>/dev/null || true
one_mem=$m
timed ip netns exec "$ns" fping -C "$count" -p 100 -i 0.1 -b 56 -q -f "$work/targets" >/dev/null 2>"$work/fping.err" || true
fp_cpu=$(echo "$u + $s" | bc -l)
fp_ok=$(awk -F' : ' '{ n += gsub(/[0-9.]+/, "&", $2) } END { print n }' "$work/fping.err")

python3 - "$work/kv.json" "$n" "$count" "$kv_cpu" "$fp_cpu" "$fp_ok" "$kv_mem" "$one_mem" <<'PY'
import json, statistics, sys
report, n, count, kv_cpu, fp_cpu, fp_ok, kv_mem, one_mem = sys.argv[1:]
d = json.load(open(report)); a = d["all"]; n = int(n); count = int(count)
durations = sorted(t["duration_s"] for t in d["targets"])
median = statistics.median(durations)
# The schedule: each target sends one probe every 100 ms, so count probes span count - 1 pauses.
rate = n * (count - 1) / median if median else 0
print(f"targets {n}, {a['tries']} tries, {a['ok']} ok, {a['errors']} errors, "
      f"{a['bits_compared']} payload bits verified")
print(f"schedule: {rate:.0f} probes/s against {n * 10} asked ({rate / (n * 10):.3f}); "
      f"targets' runs {durations[0]:.2f} to {durations[-1]:.2f} s")
kv_per = float(kv_cpu) / a["tries"]; fp_per = float(fp_cpu) / max(int(fp_ok), 1)
print(f"CPU per probe: korvander-cli {kv_per * 1e6:.1f} us, fping {fp_per * 1e6:.1f} us "
      f"(ratio {kv_per / fp_per:.2f})")
print(f"memory: {int(kv_mem)} KiB for {n} targets, {int(one_mem)} KiB for one: "
      f"{(int(kv_mem) - int(one_mem)) / (n - 1):.0f} KiB per target")
PY

# Scrapes: a run that goes on, 100 scrapes of its /metrics one after the other.
scrapes() {
    # ip netns exec becomes the tool: its process id is the tool's.
    ip netns exec "$ns" "$cli" -q -c 0 -i 100 -s 56 --socket dgram --metrics-listen 127.0.0.1:9474 \
        -f "$1" >/dev/null 2>&1 &
    local pid=$!
    for _ in $(seq 100); do in_ns curl -sf -o /dev/null http://127.0.0.1:9474/metrics && break; sleep 0.1; done
    sleep 1
    for _ in $(seq 100); do
        in_ns curl -sf -o /dev/null -w '%{time_total}\n' http://127.0.0.1:9474/metrics
    done | sort -n | sed -n 99p
    kill -TERM "$pid"
    wait "$pid" || true
}
many=$(scrapes "$work/targets")
single=$(scrapes "$work/one")
echo "scrape p99: $many s for $n targets, $single s for one ($(echo "$many / $single" | bc -l | cut -c1-5) x)"
