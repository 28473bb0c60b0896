#!/bin/bash
# The built program in a real X server, driven by real input events: a run of 20 probes to
# 127.0.0.1, the View (Log, Statistics), Configuration and Help windows opened and closed with Esc, File, Exit;
# then the files it leaves.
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
app="$XS_WORK/app"
mkdir -p "$app" "$XS_WORK/home" "$XS_WORK/runtime"
chmod 700 "$XS_WORK/runtime"
cp "$program" "$app/korvander"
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

cd "$app"
env -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u XDG_CACHE_HOME HOME="$XS_WORK/home" \
    XDG_RUNTIME_DIR="$XS_WORK/runtime" QT_QPA_PLATFORM=xcb \
    "${XS_NETCMD[@]}" ./korvander >"$XS_WORK/program.out" 2>&1 &
pid=$!
xs_track "$pid"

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
open_and_escape 1 '^Log' log-window.png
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
