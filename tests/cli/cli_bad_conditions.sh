#!/bin/bash
# The tool under bad conditions, as a process inside a namespace with only loopback (made by
# tests/support/in-netns.sh): outputs that cannot be written (/dev/full, a closed descriptor, a
# closed pipe, a full file system), output files that are no regular files (a FIFO without a
# reader, a device, a folder), and a stop that reaches the whole process group.
#   cli_bad_conditions.sh <korvander-cli>
set -u
cli=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/korvander-bad.XXXXXX")
cleanup() {
    umount "$work/full" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
# expect NAME STATUS WANTED-STATUS FILE PATTERN...: the status, then each pattern in FILE.
expect() {
    local name=$1 status=$2 want=$3 file=$4
    shift 4
    [ "$status" -eq "$want" ] || fail "$name: exit status $status, not $want; $(cat "$file")"
    for pattern in "$@"; do
        grep -qE -- "$pattern" "$file" || fail "$name: no '$pattern' in: $(cat "$file")"
    done
}
summary='^5 tries, 5 ok, 0 errors'

# Standard output that takes nothing: the summary is not claimed as written.
for json in "" --json; do
    timeout 60 "$cli" $json -c 5 -i 0 127.0.0.1 >/dev/full 2>"$work/devfull$json"
    expect "standard output to /dev/full $json" $? 2 "$work/devfull$json" \
        "^korvander-cli: cannot write to standard output: No space left on device$"
    timeout 60 "$cli" $json -c 5 -i 0 127.0.0.1 >&- 2>"$work/closed$json"
    expect "standard output closed $json" $? 2 "$work/closed$json" \
        "^korvander-cli: cannot write to standard output: Bad file descriptor$"
done
timeout 60 "$cli" --help >/dev/full 2>"$work/help"
expect "--help to /dev/full" $? 2 "$work/help" "cannot write to standard output"

# A reader that goes away: no SIGPIPE death; the run finishes, says so once, and exits 2.
timeout --preserve-status -s INT 3 "$cli" -Q 1 -c 0 -i 10 127.0.0.1 2>"$work/pipe" | head -1 \
    >"$work/pipe.out"
expect "a closed pipe" "${PIPESTATUS[0]}" 2 "$work/pipe" \
    "^korvander-cli: cannot write to standard output: Broken pipe$"
[ "$(grep -c 'cannot write' "$work/pipe")" -eq 1 ] || fail "a closed pipe told more than once"
grep -q 'reliability statistics' "$work/pipe.out" || fail "head did not get the first summary"

# Output files that are no regular files are refused at once, with the logger's words, before
# the first probe; a FIFO without a reader does not block the open.
mkfifo "$work/fifo"
mkdir "$work/folder"
while read -r option path reason; do
    timeout 10 "$cli" "$option" "$path" -c 5 -i 0 127.0.0.1 >"$work/open" 2>&1
    expect "$option $path" $? 2 "$work/open" \
        "^korvander-cli: cannot open $option file '$path': $reason$"
    grep -q 'reliability statistics' "$work/open" && fail "$option $path: the run went on"
done <<CASES
--events $work/fifo Not a regular file
--log $work/fifo Not a regular file
--events /dev/full Not a regular file
--log /dev/full Not a regular file
--events $work/folder Is a directory
--log $work/folder Is a directory
--log $work/missing/log No such file or directory
--intervals $work/fifo Not a regular file
--intervals /dev/full Not a regular file
--events $work/missing/ev No such file or directory
CASES

# A file system that fills up: every failure line is lost from the file, and the tool says so.
mkdir "$work/full"
if mount -t tmpfs -o size=64k tmpfs "$work/full"; then
    sysctl -qw net.ipv4.icmp_echo_ignore_all=1
    dd if=/dev/zero of="$work/full/filler" bs=4k 2>/dev/null
    for option in --events --log; do
        timeout 60 "$cli" "$option" "$work/full/out" -c 5 -i 0 -W 1 127.0.0.1 >"$work/fs" 2>&1
        expect "$option on a full file system" $? 2 "$work/fs" \
            "^korvander-cli: cannot write to $option file '$work/full/out': No space left on device$" \
            '^5 tries, 0 ok, 5 errors'
    done
    sysctl -qw net.ipv4.icmp_echo_ignore_all=0
else
    echo "note: cannot mount a tmpfs here; the full file system cases are left out"
fi

# timeout(1), like a terminal's Ctrl+C, signals the whole process group: the tool sees two
# SIGINTs at once and ends as for one, with its summary.
for window in 1 64; do
    for try in 1 2 3 4 5; do
        timeout --preserve-status -s INT 1 "$cli" -q -c 0 -i 0 -w "$window" 127.0.0.1 \
            >"$work/group" 2>&1
        expect "timeout -s INT, -w $window, try $try" $? 0 "$work/group" \
            'ended by interrupt$'
    done
done

# On a terminal the first SIGINT shows a note, and a second one after it ends the run at once,
# sooner than a second later.
if command -v script >/dev/null; then
    sysctl -qw net.ipv4.icmp_echo_ignore_all=1
    script -qfec "$cli -c 0 -W 20000 127.0.0.1" /dev/null >"$work/tty" 2>&1 &
    spid=$!
    tool=""
    for _ in $(seq 50); do  # the tool is script's child, or its shell's
        child=$(pgrep -P "$spid" | head -1)
        grandchild=${child:+$(pgrep -P "$child" | head -1)}
        tool=${grandchild:-$child}
        [ -n "$tool" ] && [ "$(readlink "/proc/$tool/exe")" = "$(readlink -f "$cli")" ] && break
        tool=""
        sleep 0.1
    done
    if [ -z "$tool" ]; then
        fail "the tool did not start under script(1)"
    else
        sleep 0.3
        kill -INT "$tool"
        sleep 0.3
        grep -q 'stopping after the probes under way; Ctrl+C again to stop at once' "$work/tty" ||
            fail "no note after the first SIGINT on a terminal: $(cat -v "$work/tty")"
        kill -INT "$tool"
        for _ in $(seq 5); do
            kill -0 "$spid" 2>/dev/null || break
            sleep 0.1
        done
        if kill -0 "$spid" 2>/dev/null; then
            fail "a second SIGINT after the note did not end the tool at once"
            kill -KILL "$tool"
        fi
        wait "$spid"
        [ $? -eq 130 ] || fail "a second SIGINT after the note: not status 130"
    fi
    sysctl -qw net.ipv4.icmp_echo_ignore_all=0
fi

# Killed mid-run, the tool loses at most the last half second of its log file: failure lines
# wait in memory between writes, and it writes them out at least that often. A probe fails
# every 50 ms here, so that is about 10 lines.
sysctl -qw net.ipv4.icmp_echo_ignore_all=1
"$cli" -c 0 -i 0 -W 50 --log "$work/crash.log" 127.0.0.1 >"$work/crash.out" 2>&1 &
crashed=$!
sleep 2.3
kill -KILL "$crashed"
wait "$crashed" 2>/dev/null
shown=$(grep -c '^PING Error' "$work/crash.out")
logged=$(grep -c '^PING Error' "$work/crash.log")
[ "$shown" -ge 20 ] || fail "a killed run: only $shown failure lines in 2.3 s"
[ $((shown - logged)) -le 20 ] ||
    fail "a killed run lost more than half a second of its log: $logged of $shown lines"
sysctl -qw net.ipv4.icmp_echo_ignore_all=0

# Under a small address-space limit the tool never aborts: what the options need (payload
# slots, the sockets' buffers, a thread each) is checked before the run and told. The sweep
# starts where the program loads at all, and passes the limit where a small run fits but the
# 64 MiB of slots of -w 1024 -s 65507 do not.
if ldd "$cli" | grep -qE 'lib(a|t)san'; then
    echo "note: a sanitizer's build maps more than any limit here; the memory cases are left out"
else
    base=20
    while [ "$base" -lt 400 ] && ! prlimit --as=$((base * 1000000)) "$cli" --version >/dev/null 2>&1; do
        base=$((base + 10))
    done
    slots_told=0
    for mb in $(seq "$base" 10 $((base + 200))); do
        for args in "-w 64" "-w 1024 -s 65507"; do
            # shellcheck disable=SC2086
            prlimit --as=$((mb * 1000000)) "$cli" -q $args -c 3 -i 0 127.0.0.1 >"$work/as" 2>&1
            status=$?
            case $status in
            0) ;;
            2) expect "$args under --as=${mb}M" "$status" 2 "$work/as" \
                "^korvander-cli: ($args.* needs |not enough memory$)" ;;
            *) fail "$args under --as=${mb}M: exit status $status; $(cat "$work/as")" ;;
            esac
            grep -q 'needs about 64 MiB of payload slots: not enough memory$' "$work/as" &&
                slots_told=1
        done
    done
    [ "$slots_told" -eq 1 ] || fail "-w 1024 -s 65507 never told its payload slots did not fit"
fi

# No descriptor left for a socket once the events file is open (the loader needs the one left
# before): the advice names the limit and what the window needs, not the permissions.
# A sanitizer's runtime tests memory through a pipe of its own, which this limit refuses, and
# then reports a false type error.
if ldd "$cli" | grep -qE 'lib(a|t)san'; then
    echo "note: a sanitizer's build needs descriptors of its own; the descriptor case is left out"
else
    prlimit --nofile=4 "$cli" --events "$work/nofile.jsonl" -w 64 -c 3 -i 0 127.0.0.1 \
        3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&- >"$work/nofile" 2>&1
    expect "no descriptor left" $? 2 "$work/nofile" \
        "^korvander-cli: -w 64 -s 0-1023 needs [0-9]+ more file descriptors? .* besides the 4 open, and the limit is 4: raise it \(ulimit -n\)"
    grep -q 'ping_group_range\|setcap' "$work/nofile" && fail "no descriptor left: advice on permissions"
fi

[ "$failures" -eq 0 ] || exit 1
echo PASS
