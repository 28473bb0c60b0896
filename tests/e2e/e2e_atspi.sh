#!/bin/bash
# What a screen reader gets over AT-SPI, on a real accessibility bus under Xvfb: every control
# with a caption and a value (the main window's fields, the settings dialog's boxes and its
# capacity list, the Statistics window's axis list and a figure) says both, and the capacity list
# a new value once it is changed from the keyboard.
#   e2e_atspi.sh <program>
set -euo pipefail
# shellcheck source=xsession.sh
. "$(dirname "$0")/xsession.sh"

program=$1
heard_py=$(dirname "$0")/atspi_heard.py
launcher=/usr/libexec/at-spi-bus-launcher

xs_need Xvfb xdotool xwininfo dbus-daemon
[ -x "$program" ] || xs_fail "no program at $program"
[ -x "$launcher" ] || xs_skip_unless_ci "at-spi2-core is not installed"
# The distribution's Python, where its pyatspi is.
python=/usr/bin/python3
"$python" -c 'import pyatspi' 2>/dev/null || xs_skip_unless_ci "python3-pyatspi is not installed"
xs_init atspi

xs_portable_copy "$program"
# A capacity that is not in the list: the list shows the next larger entry.
cat >"$XS_APP/korvander.json" <<'JSON'
{ "logging" : { "logToFile" : true, "maxUiLogLines" : 3000 } }
JSON

xs_start_xvfb
# A session bus of the test's own, and the accessibility bus on it.
dbus-daemon --session --fork --nopidfile --print-address=3 --print-pid=4 \
    3>"$XS_WORK/bus" 4>"$XS_WORK/bus.pid"
xs_track "$(tr -d '[:space:]' <"$XS_WORK/bus.pid")"
DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$XS_WORK/bus")
export DBUS_SESSION_BUS_ADDRESS
"$launcher" --launch-immediately >"$XS_WORK/launcher.log" 2>&1 &
xs_track $!
export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1

xs_isolated_network atspi
xs_start_portable "${XS_NETCMD[@]}"
pid=$XS_PID
xs_find_main "$pid"
main=$XS_MAIN

heard() {
    local where=$1
    shift
    "$python" "$heard_py" korvander "$@" || xs_fail "$where: not all of it reaches AT-SPI"
    xs_log "$where: caption and value heard"
}

heard "main window" "text|Number of packets|200" "text|Error limit|10"

xs_menu "$main" 2 "$pid"
settings=$(xs_wait_window "$pid" '^Settings$' 10) || xs_fail "no Settings dialog"
heard "settings dialog" \
    "combo box|Visible (buffered) log lines in log window|5000" \
    "check box|Log to file|checked" "check box|Window always on top|unchecked"
# On the Logging page (Ctrl+Tab from the first one), Down on the closed list takes the next
# entry.
timeout 5 xdotool windowfocus --sync "$settings" || true
xdotool key ctrl+Tab
sleep 0.3
"$python" "$heard_py" --focus korvander "combo box|Visible (buffered) log lines in log window" ||
    xs_fail "the capacity list cannot be focused over AT-SPI"
sleep 0.3
xdotool key Down
heard "capacity list, changed" "combo box|Visible (buffered) log lines in log window|10000"
xs_escape "$settings" || xs_fail "Esc did not close the Settings dialog"

xs_menu "$main" 1 "$pid" 1
stats=$(xs_wait_window "$pid" '^Statistics' 10) || xs_fail "View, Statistics opened no window"
heard "Statistics window" "combo box|X axis|Time" "label|Tries|0" "label|State|No run yet" \
    "label|Acceptance|-"
xs_escape "$stats" || xs_fail "Esc did not close the Statistics window"

xs_exit_by_menu "$main" "$pid"
xs_check_output "$XS_WORK/program.out"
xs_log "PASS"
