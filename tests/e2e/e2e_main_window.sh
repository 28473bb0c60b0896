#!/bin/bash
# The built program in a real X server, driven by real input events: a run of 20 probes to
# 127.0.0.1, the View windows (Log, Statistics) opened, the Statistics window's report read after
# that run and during and after a longer one, the Statistics, Configuration and Help windows
# closed with Esc, File, Exit; then the files it leaves.
#   e2e_main_window.sh <program> <artifacts folder>
set -euo pipefail
# shellcheck source=xsession.sh
. "$(dirname "$0")/xsession.sh"

program=$1
artifacts=$2
packets=20

xs_need Xvfb xdotool xclip xwininfo import identify
[ -x "$program" ] || xs_fail "no program at $program"
xs_init e2e

# A portable copy: its files live beside it, nowhere in HOME.
xs_portable_copy "$program"
app=$XS_APP
cat >"$app/korvander.json" <<'EOF'
{
   // file logging on, the window away from its default place
   "frmMain" : { "positionX" : 40, "positionY" : 50 },
   "logging" : { "logToFile" : true }
}
EOF

xs_start_xvfb
xs_isolated_network e2e
if [ ${#XS_NETCMD[@]} -eq 0 ]; then
    xs_log "no network namespace can be made here; the run uses the host's loopback"
fi

xs_start_portable "${XS_NETCMD[@]}"
pid=$XS_PID

xs_find_main "$pid"
main=$XS_MAIN
geometry=$(xwininfo -id "$main" | sed -n 's/^ *-geometry *//p')
xs_log "main window $main at $geometry, menu bar $XS_MENU_HEIGHT px"
case "$geometry" in
*+40+50) ;;
*) xs_fail "the main window is at $geometry, not at the stored 40,50" ;;
esac

xs_run_probes "$main" "$packets"
xs_shot "$main" "$artifacts/main-window.png"
if [ ${#XS_NETCMD[@]} -gt 0 ]; then
    sent=$(xs_icmp_counter "$pid" OutType8)
    replies=$(xs_icmp_counter "$pid" InType0)
    xs_log "echo requests sent $sent, replies $replies"
    [ "$sent" -eq "$packets" ] || xs_fail "$sent echo requests sent, not $packets"
    [ "$replies" -eq "$packets" ] || xs_fail "$replies echo replies, not $packets"
fi

# Menu $1, item $4 (default the first), a window named $2 appears; Esc closes it again.
open_and_escape() {
    local index=$1 name=$2 shot=$3 item=${4:-0} w
    xs_menu "$main" "$index" "$pid" "$item"
    w=$(xs_wait_window "$pid" "$name" 10) || xs_fail "menu $index opened no window named $name"
    sleep 0.5
    xs_shot "$w" "$artifacts/$shot"
    xs_escape "$w" || xs_fail "Esc did not close window $name"
    xs_log "window $name opened and closed with Esc"
}
# The log window has no key preview: Esc typed into its text, where the focus lands, leaves it
# open (the program's exit closes it).
xs_menu "$main" 1 "$pid"
log_window=$(xs_wait_window "$pid" '^Log' 10) || xs_fail "menu 1 opened no window named Log"
sleep 0.5
xs_shot "$log_window" "$artifacts/log-window.png"
timeout 5 xdotool windowfocus --sync "$log_window" || true
xdotool key Escape
sleep 0.5
xs_is_viewable "$log_window" || xs_fail "Esc typed into the log window's text closed it"
xs_log "window Log stays open after Esc in its text"

# "Copy report" in Statistics window $1 (the first button at its bottom left); prints what the
# clipboard then holds.
copy_report() {
    local h
    h=$(xwininfo -id "$1" | sed -n 's/^ *Height: *//p')
    xdotool mousemove --window "$1" 50 $((h - 22)) click 1
    sleep 0.3
    xs_clipboard
}
# The tries of a copied report, or nothing when it is not one.
report_tries() {
    sed -n '1{/^--- 127\.0\.0\.1 (127\.0\.0\.1) reliability statistics ---$/!q}; 4s/^\([0-9]*\) tries, .*/\1/p'
}
# View, Statistics after the run: the report of its 20 tries.
xs_menu "$main" 1 "$pid" 1
stats=$(xs_wait_window "$pid" '^Statistics' 10) || xs_fail "View, Statistics opened no window"
report=$(copy_report "$stats")
echo "$report" | grep -qx "$packets tries, $packets ok, 0 errors (0.00 %), ended by count" ||
    xs_fail "the Statistics window's report after the run reads: $report"
xs_escape "$stats" || xs_fail "Esc did not close the Statistics window"
xs_log "Statistics after the run: $packets tries in its report"
# View, Statistics during a longer run: the run so far, then the whole run once it has ended.
long=2000
xs_set_field "$main" 141 39 "$long" || xs_fail "the packet count field did not take $long"
xs_click "$main" 45 96
xs_menu "$main" 1 "$pid" 1
stats=$(xs_wait_window "$pid" '^Statistics' 10) || xs_fail "View, Statistics opened no window during a run"
sleep 0.6
during=$(copy_report "$stats" | report_tries)
{ [ -n "$during" ] && [ "$during" -gt 0 ] && [ "$during" -lt "$long" ]; } ||
    xs_fail "during the run the Statistics window's report tells '$during' tries, not some of $long"
after=
for _ in $(seq 60); do
    after=$(copy_report "$stats" | report_tries)
    [ "$after" = "$long" ] && break
    sleep 0.7
done
[ "$after" = "$long" ] || xs_fail "the Statistics window's report tells '$after' tries after the run, not $long"
xs_escape "$stats" || xs_fail "Esc did not close the Statistics window"
xs_log "Statistics during the run: $during tries in its report, $after once it ended"
open_and_escape 1 '^Statistics' statistics-window.png 1
open_and_escape 2 '^Settings' settings-window.png
open_and_escape 3 '^About' about-window.png

# Somewhere else than it started, to see the close store the position.
xdotool windowmove --sync "$main" 150 120
sleep 0.3
xs_exit_by_menu "$main" "$pid"
xs_check_output "$XS_WORK/program.out"

xs_check_log "$app/korvander.log"
settings="$app/korvander.json"
xs_check_settings_keys "$settings"
[ "$(xs_setting "$settings" positionX)" = 150 ] || xs_fail "positionX is not 150 in $settings"
[ "$(xs_setting "$settings" positionY)" = 120 ] || xs_fail "positionY is not 120 in $settings"
[ "$(xs_setting "$settings" logToFile)" = true ] || xs_fail "logToFile is not true in $settings"
if grep -q '//' "$settings"; then
    xs_fail "the settings file was not rewritten"
fi
stray=$(find "$XS_WORK/home" -name 'korvander*')
[ -z "$stray" ] || xs_fail "a portable copy wrote into HOME: $stray"
xs_log "PASS"
