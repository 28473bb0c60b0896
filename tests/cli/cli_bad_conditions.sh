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

[ "$failures" -eq 0 ] || exit 1
echo PASS
