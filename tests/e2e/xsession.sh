# Drives the real program in a private X server with real input events. Sourced by the
# end-to-end and installation tests.
#
# Every process started here is recorded and ended at exit by its id; so is the network
# namespace, and the scratch folder is removed.

XS_SKIP=77
XS_PIDS=()
XS_NAMESPACES=()
XS_WORK=""
# Client-area height of the main window; the menu bar lies above it.
XS_MAIN_CLIENT_HEIGHT=191

xs_log() { echo "[$(date +%T)] $*"; }

xs_skip() {
    echo "SKIP: $*"
    exit "$XS_SKIP"
}

xs_fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# A machine that lacks what a test needs skips it; CI has everything, so there the same lack
# fails the test instead of hiding a missing install step behind a skip.
xs_skip_unless_ci() {
    if [ "${CI:-}" = true ]; then
        xs_fail "in CI, where this must not happen: $*"
    fi
    xs_skip "$@"
}

xs_need() {
    local tool
    for tool in "$@"; do
        command -v "$tool" >/dev/null 2>&1 || xs_skip_unless_ci "'$tool' is not installed"
    done
}

xs_need_root() {
    [ "$(id -u)" -eq 0 ] || xs_skip_unless_ci "needs root: $*"
}

# The sanitizer options for a program run as another user, who may not be able to read the
# suppressions file where it lies: a readable copy is used.
xs_sanitizer_environment() {
    local name value supp
    XS_SANITIZER_ENV=()
    for name in ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS; do
        value=${!name:-}
        [ -n "$value" ] || continue
        supp=$(echo "$value" | tr ':' '\n' | sed -n 's/^suppressions=//p' | tail -n 1)
        if [ -n "$supp" ] && [ -f "$supp" ]; then
            cp "$supp" "$XS_WORK/$name.supp"
            chmod 644 "$XS_WORK/$name.supp"
            value=${value//"suppressions=$supp"/"suppressions=$XS_WORK/$name.supp"}
        fi
        XS_SANITIZER_ENV+=("$name=$value")
    done
}

xs_cleanup() {
    local status=$? pid i ns
    for ((i = ${#XS_PIDS[@]} - 1; i >= 0; i--)); do
        pid=${XS_PIDS[i]}
        if kill -0 "$pid" 2>/dev/null; then
            kill -TERM "$pid" 2>/dev/null || true
            for _ in $(seq 50); do
                kill -0 "$pid" 2>/dev/null || break
                sleep 0.1
            done
            kill -KILL "$pid" 2>/dev/null || true
        fi
        wait "$pid" 2>/dev/null || true
    done
    for ns in "${XS_NAMESPACES[@]}"; do
        ip netns del "$ns" 2>/dev/null || true
    done
    if [ -n "$XS_WORK" ] && [ -z "${KEEP_WORK:-}" ]; then
        rm -rf "$XS_WORK"
    fi
    exit "$status"
}

# A scratch folder that other users may enter.
xs_init() {
    XS_WORK=$(mktemp -d "${TMPDIR:-/tmp}/korvander-$1.XXXXXX")
    chmod 755 "$XS_WORK"
    trap xs_cleanup EXIT
    # A command that fails under set -e says where, instead of ending the test silently.
    set -o errtrace
    trap 'echo "FAIL: line $LINENO of ${BASH_SOURCE[0]##*/}: $BASH_COMMAND" >&2' ERR
    trap 'exit 130' INT TERM
}

xs_track() { XS_PIDS+=("$1"); }

xs_start_xvfb() {
    local fdfile="$XS_WORK/display"
    : >"$fdfile"
    Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset \
        3>"$fdfile" >"$XS_WORK/xvfb.log" 2>&1 &
    xs_track $!
    for _ in $(seq 100); do
        [ -s "$fdfile" ] && break
        sleep 0.1
    done
    [ -s "$fdfile" ] || xs_fail "Xvfb did not start: $(cat "$XS_WORK/xvfb.log")"
    DISPLAY=":$(tr -d '[:space:]' <"$fdfile")"
    export DISPLAY
    xs_log "Xvfb on $DISPLAY"
}

# A new network namespace $1 with loopback up, deleted at exit. Its ping_group_range is the
# kernel's default "1 0" unless $2 gives another.
xs_netns_add() {
    ip netns add "$1"
    XS_NAMESPACES+=("$1")
    ip netns exec "$1" ip link set lo up
    [ -z "${2:-}" ] || ip netns exec "$1" sysctl -qw net.ipv4.ping_group_range="$2"
}

# A portable copy of program $1 in $XS_WORK/app, its files beside it, with a HOME and a runtime
# folder of its own, so that nothing lands in the caller's. Sets XS_APP.
xs_portable_copy() {
    XS_APP="$XS_WORK/app"
    mkdir -p "$XS_APP" "$XS_WORK/home" "$XS_WORK/runtime"
    chmod 700 "$XS_WORK/runtime"
    cp "$1" "$XS_APP/korvander"
}

# Starts the portable copy on the X server from its folder, behind the command prefix "$@" (a
# network namespace, or nothing), its output in $XS_WORK/program.out. Sets XS_PID.
xs_start_portable() {
    cd "$XS_APP"
    env -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u XDG_CACHE_HOME HOME="$XS_WORK/home" \
        XDG_RUNTIME_DIR="$XS_WORK/runtime" QT_QPA_PLATFORM=xcb \
        "$@" ./korvander >"$XS_WORK/program.out" 2>&1 &
    XS_PID=$!
    xs_track "$XS_PID"
}

# A network namespace with nothing but loopback: whatever the program is told, its echo
# requests cannot leave the machine. Sets XS_NETCMD to the command prefix that runs a program
# in it; empty when no namespace can be made (the caller then runs on the host's network).
XS_NETCMD=()
XS_NETNS=""
xs_isolated_network() {
    command -v ip >/dev/null 2>&1 || return 0
    if [ "$(id -u)" -eq 0 ]; then
        XS_NETNS="korvander-$1-$$"
        xs_netns_add "$XS_NETNS"
        XS_NETCMD=(ip netns exec "$XS_NETNS")
    elif unshare -rn true 2>/dev/null; then
        # shellcheck disable=SC2016,SC2034 # expanded by that sh; used by the sourcing script
        XS_NETCMD=(unshare -rn sh -c 'ip link set lo up && exec "$0" "$@"')
    fi
}

# The id of the first visible window of process $1 whose name matches $2; waits up to $3 s.
xs_wait_window() {
    local pid=$1 name=$2 timeout=${3:-20} w
    for _ in $(seq $((timeout * 10))); do
        w=$(xdotool search --all --onlyvisible --pid "$pid" --name "$name" 2>/dev/null | head -n 1) || true
        if [ -n "$w" ]; then
            echo "$w"
            return 0
        fi
        kill -0 "$pid" 2>/dev/null || return 1
        sleep 0.1
    done
    return 1
}

# The id of the process running executable $1, waiting up to $2 s for it: for a program that
# a launcher started, whose id the test does not get.
xs_wait_process_of() {
    local exe timeout=${2:-20} p
    exe=$(readlink -f "$1")
    for _ in $(seq $((timeout * 10))); do
        for p in /proc/[0-9]*; do
            if [ "$(readlink "$p/exe" 2>/dev/null)" = "$exe" ]; then
                echo "${p#/proc/}"
                return 0
            fi
        done
        sleep 0.1
    done
    return 1
}

xs_is_viewable() {
    xwininfo -id "$1" 2>/dev/null | grep -q 'Map State: IsViewable'
}

xs_wait_unmapped() {
    local w=$1 timeout=${2:-10}
    for _ in $(seq $((timeout * 10))); do
        xs_is_viewable "$w" || return 0
        sleep 0.1
    done
    return 1
}

xs_visible_count() {
    xdotool search --all --onlyvisible --pid "$1" --name '.*' 2>/dev/null | wc -l
}

# Menu $2 (0 File, 1 View, 2 Configuration, 3 Help) of main window $1, owned by process $3:
# opens File with a click on its title, walks right to the menu and triggers its item $4
# (default 0, the first).
xs_menu() {
    local w=$1 index=$2 pid=$3 item=${4:-0} before i
    before=$(xs_visible_count "$pid")
    xdotool mousemove --window "$w" 12 $(((XS_MENU_HEIGHT + 1) / 2)) click 1
    for _ in $(seq 50); do
        [ "$(xs_visible_count "$pid")" -gt "$before" ] && break
        sleep 0.1
    done
    [ "$(xs_visible_count "$pid")" -gt "$before" ] || xs_fail "the File menu did not open"
    for ((i = 0; i < index; i++)); do
        xdotool key Right
        sleep 0.2
    done
    # File, opened by the click, has nothing selected; a menu opened by walking right to it
    # has its first item selected already.
    if [ "$index" -eq 0 ]; then
        xdotool key Down
        sleep 0.1
    fi
    for ((i = 0; i < item; i++)); do
        xdotool key Down
        sleep 0.1
    done
    xdotool key Return
}

# Menu bar height of main window $1, from its fixed client height.
xs_measure_menu() {
    local h
    h=$(xwininfo -id "$1" | sed -n 's/^ *Height: *//p')
    XS_MENU_HEIGHT=$((h - XS_MAIN_CLIENT_HEIGHT))
    [ "$XS_MENU_HEIGHT" -gt 0 ] || xs_fail "main window height $h leaves no room for a menu bar"
}

# The program's main window into XS_MAIN, its menu bar measured; no window fails the test.
xs_find_main() {
    XS_MAIN=$(xs_wait_window "$1" '^Korvander$' 30) || {
        cat "$XS_WORK/program.out"
        xs_fail "no window named Korvander"
    }
    xs_measure_menu "$XS_MAIN"
}

# A run of $3 probes in window $1 of process $2: exactly $3 requests out and $3 replies in.
xs_probes_answered() {
    xs_run_probes "$1" "$3"
    local sent replies
    sent=$(xs_icmp_counter "$2" OutType8)
    replies=$(xs_icmp_counter "$2" InType0)
    xs_log "${4:-}echo requests sent $sent, replies $replies"
    { [ "$sent" -eq "$3" ] && [ "$replies" -eq "$3" ]; } ||
        xs_fail "$sent requests and $replies replies, not $3 each"
}

xs_click() {
    xdotool mousemove --window "$1" "$2" $((XS_MENU_HEIGHT + $3)) click 1
    sleep 0.2
}

xs_clipboard() { timeout 5 xclip -o -selection clipboard 2>/dev/null || true; }

# Replaces the text of the edit field whose client-area centre is $2,$3 in window $1 with $4,
# then reads it back through the clipboard. Fails unless the field holds exactly $4.
xs_set_field() {
    local w=$1 x=$2 y=$3 text=$4 got
    xs_click "$w" "$x" "$y"
    xdotool key ctrl+a
    xdotool type --delay 30 "$text"
    xdotool key ctrl+a ctrl+c
    for _ in $(seq 20); do
        got=$(xs_clipboard)
        [ "$got" = "$text" ] && return 0
        sleep 0.1
    done
    echo "field at $x,$y holds '$got', not '$text'" >&2
    return 1
}

# Number of colours in a client-area rectangle of window $1: 1 for a blank area.
xs_colours() {
    timeout 20 import -window "$1" -crop "$4x$5+$2+$((XS_MENU_HEIGHT + $3))" +repage png:- |
        identify -format '%k' -
}

xs_shot() {
    mkdir -p "$(dirname "$2")"
    timeout 20 import -window "$1" "$2"
    xs_log "screenshot $2"
}

# Esc in window $1, which must then disappear.
xs_escape() {
    timeout 5 xdotool windowfocus --sync "$1" || true
    xdotool key Escape
    xs_wait_unmapped "$1" 10
}

# File, Exit in window $1 of our child process $2: it must end, and with status 0.
xs_exit_by_menu() {
    xs_menu "$1" 0 "$2"
    xs_wait_exit "$2" 20 || xs_fail "File, Exit did not end the program"
    local status=0
    wait "$2" || status=$?
    cat "$XS_WORK/program.out"
    [ "$status" -eq 0 ] || xs_fail "the program exited with $status"
}

xs_wait_exit() {
    local pid=$1 timeout=${2:-20}
    for _ in $(seq $((timeout * 10))); do
        kill -0 "$pid" 2>/dev/null || return 0
        sleep 0.1
    done
    return 1
}

# One IcmpMsg counter ("OutType8" echo requests sent, "InType0" replies received) of the
# network namespace of process $1.
xs_icmp_counter() {
    awk -v key="$2" '
        $1 == "IcmpMsg:" && !names { for (i = 2; i <= NF; i++) col[$i] = i; names = 1; next }
        $1 == "IcmpMsg:" && names { print (key in col) ? $col[key] : 0; exit }
        END { if (!names) print 0 }' "/proc/$1/net/snmp"
}

# The run: 127.0.0.1 and the packet count typed into the fields, each checked before Start,
# then Start and wait until the status label shows the outcome.
xs_run_probes() {
    local w=$1 packets=$2
    # edIp at 106,5 102x21, edPackets at 106,29 71x21, btnStart at 8,84 75x25, lblStatus at 8,152.
    xs_set_field "$w" 157 15 127.0.0.1 || xs_fail "the address field did not take 127.0.0.1"
    xs_set_field "$w" 141 39 "$packets" || xs_fail "the packet count field did not take $packets"
    [ "$(xs_colours "$w" 8 152 203 16)" -eq 1 ] || xs_fail "the status label is not empty before the run"
    xs_log "fields hold 127.0.0.1 and $packets; pressing Start"
    xs_click "$w" 45 96
    for _ in $(seq 600); do
        [ "$(xs_colours "$w" 8 152 203 16)" -gt 1 ] && return 0
        sleep 0.1
    done
    xs_fail "the run did not end within 60 s"
}

# Keys and values of a settings file written by the program, one "key value" a line.
xs_settings_pairs() {
    sed -n 's/^ *"\([A-Za-z]*\)" : \([^,{]*\),\{0,1\}$/\1 \2/p' "$1"
}

# Fails unless settings file $1 holds the ten keys once each.
xs_check_settings_keys() {
    local key n
    for key in alwaysOnTop height maximized positionX positionY width flush logToFile \
        maxFileSize maxUiLogLines; do
        n=$(xs_settings_pairs "$1" | grep -c "^$key ") || true
        [ "$n" -eq 1 ] || xs_fail "settings file $1 holds key $key $n times"
    done
    [ "$(xs_settings_pairs "$1" | wc -l)" -eq 10 ] || xs_fail "settings file $1 holds other keys"
}

xs_setting() { xs_settings_pairs "$1" | awk -v k="$2" '$1 == k { print $2 }'; }

# Fails unless log file $1 says the program started and holds no probe error.
xs_check_log() {
    [ -f "$1" ] || xs_fail "no log file $1"
    grep -q "Application started" "$1" || xs_fail "log $1 lacks 'Application started'"
    if grep -n "PING" "$1"; then
        xs_fail "log $1 holds probe errors"
    fi
}

# Fails when the program's output holds a sanitizer report.
xs_check_output() {
    if grep -nE "runtime error:|ERROR: (Address|Leak)Sanitizer" "$1"; then
        xs_fail "sanitizer report in $1"
    fi
}

# After a postinst ran under ping_group_range $2: program $1 has cap_net_raw ($3 = raw) or no
# capability ($3 = none), and is never set-id.
xs_expect_caps() {
    local program=$1 range=$2 expect=$3 caps
    caps=$(getcap "$program" | sed "s|^$program *||")
    xs_log "ping_group_range '$range': capabilities '${caps}'"
    case "$expect" in
    raw) [ "$caps" = cap_net_raw=ep ] || xs_fail "range '$range' should give cap_net_raw=ep" ;;
    none) [ -z "$caps" ] || xs_fail "range '$range' should give no capability" ;;
    esac
    [ -z "$(find "$program" -perm /6000)" ] || xs_fail "the postinst made $program set-id"
}
