#!/bin/bash
# The installed shape of the tool, run as a process inside a namespace with only loopback (made
# by tests/support/in-netns.sh): its links, a real run, the live status only on a terminal, a
# name that resolves and one that does not, SIGINT and SIGTERM mid-run, a second SIGINT, and no
# ICMP socket.
#   cli_process.sh <korvander-cli>
set -u
cli=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/korvander-cli.XXXXXX")
pids=()
cleanup() {
    for pid in "${pids[@]}"; do
        kill -KILL "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    done
    rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
check() {  # check NAME STATUS WANTED-STATUS FILE PATTERN...: the status, then each pattern in FILE
    local name=$1 status=$2 want=$3 file=$4
    shift 4
    [ "$status" -eq "$want" ] || fail "$name: exit status $status, not $want; $(cat "$file")"
    for pattern in "$@"; do
        grep -qE -- "$pattern" "$file" || fail "$name: no '$pattern' in: $(cat "$file")"
    done
}
# Waits up to $2 tenths of a second for process $1 to end; its status in $ended.
wait_end() {
    local pid=$1 tenths=$2
    for _ in $(seq "$tenths"); do
        if ! kill -0 "$pid" 2>/dev/null; then
            wait "$pid"
            ended=$?
            return 0
        fi
        sleep 0.1
    done
    return 1
}

if ldd "$cli" | grep -E 'libQt6Gui|libQt6Widgets|libX|libxcb|libGL'; then
    fail "the tool links a Qt Gui, Widgets or X library"
fi

timeout 60 "$cli" -c 20 -i 0 127.0.0.1 >"$work/run" 2>&1
check "a run to 127.0.0.1" $? 0 "$work/run" '^--- 127\.0\.0\.1 \(127\.0\.0\.1\) reliability statistics ---$' \
    '^20 tries, 20 ok, 0 errors \(0\.00 %\), ended by count$'

grep -q 'last rtt' "$work/run" && fail "a live status although standard error is no terminal"

# Several targets: a block for each, in the order given, then their sums; no live status on a
# terminal for several.
printf '# loopback\n::1\n' >"$work/targets"
timeout 60 "$cli" -c 7 -i 0 127.0.0.1 -f "$work/targets" >"$work/several" 2>&1
check "two targets" $? 0 "$work/several" '^--- 127\.0\.0\.1 \(127\.0\.0\.1\) reliability statistics ---$' \
    '^--- ::1 \(::1\) reliability statistics ---$' '^--- all 2 targets ---$' '^14 tries, 14 ok, 0 errors$'
[ "$(grep -c '^7 tries, 7 ok, 0 errors' "$work/several")" -eq 2 ] || fail "two targets: $(cat "$work/several")"
[ "$(grep -n -e '^--- ' "$work/several" | cut -d' ' -f2 | tr '\n' ' ')" = "127.0.0.1 ::1 all " ] ||
    fail "two targets out of order: $(cat "$work/several")"

# On a terminal (a pseudo-terminal of script(1)): the live status with the count and the loss,
# cleared before the summary; the verdict and the failure lines in colour, unless NO_COLOR is set
# or standard output is no terminal.
if command -v script >/dev/null; then
    timeout 60 script -qec "$cli -c 300 -i 1ms 127.0.0.1" /dev/null >"$work/tty" 2>&1
    status=$?
    [ "$status" -eq 0 ] || fail "a run on a terminal: exit status $status; $(cat -v "$work/tty")"
    grep -qE $'\r[0-9]+ of 300 tries, 0 errors, 0\\.00 % loss, last rtt [0-9]+\\.[0-9]{3} ms\e\\[K' \
        "$work/tty" || fail "no live status on a terminal: $(cat -v "$work/tty")"
    grep -qE $'\r\e\\[K--- 127\\.0\\.0\\.1 \\(127\\.0\\.0\\.1\\) reliability statistics ---' "$work/tty" ||
        fail "the live status was not cleared before the summary: $(cat -v "$work/tty")"
    grep -qE $'\e\\[32m300 tries, 300 ok, 0 errors \\(0\\.00 %\\), ended by count\e\\[0m' "$work/tty" ||
        fail "a clean verdict not green on a terminal: $(cat -v "$work/tty")"
    grep -q 'is in milliseconds' "$work/tty" && fail "a note although -i had its unit"

    sysctl -qw net.ipv4.icmp_echo_ignore_all=1
    timeout 60 script -qec "$cli -c 2 -i 0 -W 50ms -s 8 127.0.0.1" /dev/null >"$work/tty-fail" 2>&1
    grep -qE $'\e\\[31mPING Error: icmpEcho\\.Status=11010 \\(requestSize = 8\\) icmp_seq=2\e\\[0m' \
        "$work/tty-fail" || fail "failure lines not red on a terminal: $(cat -v "$work/tty-fail")"
    grep -qE $'\e\\[31m2 tries, 0 ok, 2 errors \\(100\\.00 %\\), ended by count\e\\[0m' \
        "$work/tty-fail" || fail "a failed verdict not red on a terminal: $(cat -v "$work/tty-fail")"
    for plain in "NO_COLOR=1 $cli" "$cli"; do
        pipe=""
        [ "$plain" = "$cli" ] && pipe=" | cat"  # standard output no terminal
        timeout 60 script -qec "$plain -c 20 -i 0 -W 20ms -s 8 127.0.0.1$pipe" /dev/null \
            >"$work/tty-plain" 2>&1
        grep -qE 'PING Error: icmpEcho\.Status=11010 \(requestSize = 8\) icmp_seq=20.?$' \
            "$work/tty-plain" || fail "$plain$pipe: no plain failure line: $(cat -v "$work/tty-plain")"
        if grep -q $'\e\\[[0-9;]*m' "$work/tty-plain"; then
            # Through the pipe the live status on the terminal still colours its errors.
            if [ -z "$pipe" ] || grep -qE $'\e\\[[0-9;]*m(PING|[0-9]+ tries)' "$work/tty-plain"; then
                fail "$plain$pipe: colours: $(cat -v "$work/tty-plain")"
            fi
        fi
    done
    sysctl -qw net.ipv4.icmp_echo_ignore_all=0
fi

# --config: each target's own settings over the defaults and the command line's, its labels on
# its series; a file that is wrong in any way is refused before the first probe, saying where.
cat >"$work/good.yml" <<'YAML'
defaults:
  interval: 0
  size: 32
targets:
  - host: 127.0.0.1
    labels: {site: lab, rack: r1}
  - host: ::1
    size: 100
YAML
timeout 60 "$cli" -c 3 --json --config "$work/good.yml" --metrics-file "$work/good.prom" \
    >"$work/good" 2>&1
check "a config" $? 0 "$work/good" '"size_max":32,' '"size_max":100,' '"targets":3,|"targets":2,'
check "a config's labels" 0 0 "$work/good.prom" \
    '^korvander_probes_total\{target="127\.0\.0\.1",address="127\.0\.0\.1",family="ipv4",site="lab",rack="r1",result="ok"\} 3$' \
    '^korvander_probes_total\{target="::1",address="::1",family="ipv6",result="ok"\} 3$'
bad_config() {  # bad_config NAME MESSAGE-PATTERN: the YAML on standard input is refused
    local name=$1 pattern=$2
    cat >"$work/bad.yml"
    timeout 60 "$cli" -c 1 --config "$work/bad.yml" >"$work/bad" 2>&1
    check "a config with $name" $? 2 "$work/bad" "^korvander-cli: --config file '.*bad\.yml'.*$pattern"
}
printf 'targets:\n  - host: 127.0.0.1\n    labels: {target: x}\n' | bad_config "a label of the tool's own" "'target' is a label of the tool's own"
printf 'targets:\n  - host: 127.0.0.1\n    labels: {"1x": y}\n' | bad_config "a bad label name" "'1x' is not a Prometheus label name"
printf 'targets:\n  - host: 127.0.0.1\n    labels: {__x: y}\n' | bad_config "a reserved label name" "'__x' is not a Prometheus label name"
{ printf 'targets:\n  - host: 127.0.0.1\n    labels:\n'; for i in $(seq 17); do printf '      l%d: v\n' "$i"; done; } |
    bad_config "17 labels" "17 labels, at most 16"
printf 'targets:\n  - host: 127.0.0.1\n    interval: 5 s\n' | bad_config "a bad duration" "invalid value '5 s' for --interval"
printf 'targets:\n  - host: 127.0.0.1\n    colour: red\n' | bad_config "an unknown setting" "'colour' is not a setting"
printf 'targets:\n  - size: 5\n' | bad_config "a target without a host" "targets\[1\]: no host"
printf 'targets:\n  - host: ::1\n  - host: ::1\n' | bad_config "a host twice" "host '::1' is given twice"
printf 'targets: [\n' | bad_config "broken YAML" "end of"
printf 'target:\n  - host: ::1\n' | bad_config "a misspelt key" "'target' is not a key of the file"
printf 'listen: 127.0.0.1\n' | bad_config "a listen without a port" "listen: '127\.0\.0\.1' is not ADDR:PORT"
printf 'probe: {count: 500, max_count: 100}\n' | bad_config "a probe count over its bound" "probe\.count 500 is above probe\.max_count 100"
printf 'defaults:\n  family: ip5\n' | bad_config "a bad family" "defaults\.family: 'ip5' is not ipv4 or ipv6"
printf 'accept:\n  lost: "<=1%%"\ntargets:\n  - host: ::1\n' | bad_config "an unknown criterion" "accept: .*'lost'"
# The file's criteria judge every target, as --accept would: 3 tries are short of min-tries.
printf 'accept:\n  loss: "<=1%%"\ntargets:\n  - host: 127.0.0.1\n' >"$work/accept.yml"
timeout 60 "$cli" -c 3 -i 0 --json --config "$work/accept.yml" >"$work/accept" 2>&1
check "a config's criteria" $? 5 "$work/accept" '"acceptance":\{' '"verdict":"INCONCLUSIVE"'

if grep -qE '^127\.[0-9.]+[[:space:]]+(.*[[:space:]])?localhost([[:space:]]|$)' /etc/hosts; then
    # The first address the resolver gives, of either family; -4 and -6 choose.
    timeout 60 "$cli" -c 2 -i 0 localhost >"$work/name" 2>&1
    check "a name" $? 0 "$work/name" \
        '^--- localhost \((127\.[0-9.]+|::1)\) reliability statistics ---$'
    timeout 60 "$cli" -4 -c 2 -i 0 localhost >"$work/name4" 2>&1
    check "a name, -4" $? 0 "$work/name4" '^--- localhost \(127\.[0-9.]+\) reliability statistics ---$'
else
    echo "note: /etc/hosts has no 127.x localhost here; the resolving case is left out"
fi

if [ -n "${KORVANDER_TEST_NETNS_HOSTS:-}" ]; then
    timeout 60 "$cli" -c 2 -i 0 --json korvander-v6.test >"$work/name6" 2>&1
    check "an IPv6 name" $? 0 "$work/name6" '"address":"::1".*"family":"ipv6"'
    timeout 60 "$cli" -6 -c 2 127.0.0.1 >"$work/v4as6" 2>&1
    check "an IPv4 address with -6" $? 2 "$work/v4as6" "'127\.0\.0\.1' is not an IPv6 address"
fi

# No DNS server is reachable from here and no hosts file knows the name.
timeout 60 "$cli" -c 2 no-such-host.invalid >"$work/unknown" 2>&1
check "a name that does not resolve" $? 2 "$work/unknown" "cannot resolve 'no-such-host\.invalid'"

# SIGINT and SIGTERM mid-run: the summary, ended by interrupt, the status of the run so far.
for signal in INT TERM; do
    "$cli" -c 0 -i 10 127.0.0.1 >"$work/sig$signal" 2>&1 &
    pid=$!
    pids+=("$pid")
    sleep 0.5
    kill -"$signal" "$pid"
    if wait_end "$pid" 50; then
        check "SIG$signal mid-run" "$ended" 0 "$work/sig$signal" \
            '^[1-9][0-9]* tries, [1-9][0-9]* ok, 0 errors \(0\.00 %\), ended by interrupt$'
    else
        fail "SIG$signal mid-run: still running 5 s later"
    fi
done

# A probe that gets no answer: the first SIGINT waits for it, and so does a second one a moment
# later (the process group's copy of the same stop); one a second later ends the tool at once.
sysctl -qw net.ipv4.icmp_echo_ignore_all=1
"$cli" -c 0 -W 20000 127.0.0.1 >"$work/twice" 2>&1 &
pid=$!
pids+=("$pid")
sleep 0.3
kill -INT "$pid"
sleep 0.3
kill -INT "$pid"
sleep 0.3
kill -0 "$pid" 2>/dev/null || fail "a SIGINT soon after the first did not let the probe finish"
sleep 0.7
kill -INT "$pid"
if wait_end "$pid" 30; then
    [ "$ended" -eq 130 ] || fail "a second SIGINT: exit status $ended, not 130"
    if grep -q 'reliability statistics' "$work/twice"; then
        fail "a second SIGINT still printed the summary"
    fi
else
    fail "a second SIGINT did not end the tool within 3 s"
fi

"$cli" -c 0 -W 1500 127.0.0.1 >"$work/once" 2>&1 &
pid=$!
pids+=("$pid")
sleep 0.3
kill -INT "$pid"
if wait_end "$pid" 50; then
    check "SIGINT while a probe waits" "$ended" 1 "$work/once" \
        '^PING Error: icmpEcho\.Status=11010 \(requestSize = [0-9]+\) icmp_seq=1$' \
        '^1 tries, 0 ok, 1 errors \(100\.00 %\), ended by interrupt$'
else
    fail "SIGINT while a probe waits: still running 5 s later"
fi
sysctl -qw net.ipv4.icmp_echo_ignore_all=0

# Ping sockets closed to every group (root's too): no datagram socket, and the message says how.
sysctl -qw net.ipv4.ping_group_range="1 0"
timeout 60 "$cli" --socket dgram -c 1 127.0.0.1 >"$work/nosocket" 2>&1
check "no ICMP socket" $? 2 "$work/nosocket" 'cannot open an ICMP socket' \
    'ping_group_range="0 2147483647"' 'setcap cap_net_raw\+ep /'
# Root may still open raw sockets: --socket raw, and auto falling back to raw, probe as before.
for kind in raw auto; do
    timeout 60 "$cli" --socket "$kind" -c 3 -i 0 127.0.0.1 >"$work/socket$kind" 2>&1
    check "--socket $kind without ping sockets" $? 0 "$work/socket$kind" \
        '^3 tries, 3 ok, 0 errors \(0\.00 %\), ended by count$'
done
if command -v setpriv >/dev/null; then
    cp "$cli" "$work/korvander-cli"
    chmod 755 "$work"
    timeout 60 setpriv --reuid=nobody --regid=nogroup --clear-groups --inh-caps=-all \
        "$work/korvander-cli" -c 1 127.0.0.1 >"$work/unprivileged" 2>&1
    check "an ordinary user without the capability" $? 2 "$work/unprivileged" \
        'cannot open an ICMP socket' 'ping_group_range' 'cap_net_raw'
fi

[ "$failures" -eq 0 ] || exit 1
echo PASS
