#!/bin/bash
# The built program in a real X server, running against a host that never answers (a namespace
# with the kernel's echo off, so every probe waits its full second): the window answers menu
# clicks at once, and a modal About window does not pause the run.
#   e2e_responsive.sh <program>
set -euo pipefail
# shellcheck source=xsession.sh
. "$(dirname "$0")/xsession.sh"

program=$1
packets=10
# A probe waits 1000 ms for its reply; a window that waits with it misses this by far.
max_menu_ms=400

xs_need Xvfb xdotool xclip xwininfo import identify ip
xs_need_root "a network namespace whose kernel does not answer echoes"
[ -x "$program" ] || xs_fail "no program at $program"
xs_init responsive

xs_portable_copy "$program"

ns="korvander-silent-$$"
xs_netns_add "$ns"
ip netns exec "$ns" sysctl -qw net.ipv4.icmp_echo_ignore_all=1

xs_start_xvfb
xs_start_portable ip netns exec "$ns"
pid=$XS_PID
xs_find_main "$pid"
main=$XS_MAIN

# edIp at 106,5, edPackets at 106,29, btnStart at 8,84, lblStatus at 8,152 (client area).
xs_set_field "$main" 157 15 127.0.0.1 || xs_fail "the address field did not take 127.0.0.1"
xs_set_field "$main" 141 39 "$packets" || xs_fail "the packet count field did not take $packets"
xs_click "$main" 45 96
xs_log "run of $packets probes to a silent host started"
sleep 0.3

now_ms() { echo $(($(date +%s%N) / 1000000)); }

# The File menu, clicked at moments that fall anywhere in a probe's wait: how long until it shows.
worst=0
for sample in 1 2 3 4 5; do
    before=$(xs_visible_count "$pid")
    start=$(now_ms)
    xdotool mousemove --window "$main" 12 $(((XS_MENU_HEIGHT + 1) / 2)) click 1
    shown=""
    for _ in $(seq 300); do
        if [ "$(xs_visible_count "$pid")" -gt "$before" ]; then
            shown=$(($(now_ms) - start))
            break
        fi
        sleep 0.01
    done
    [ -n "$shown" ] || xs_fail "the File menu did not open within 3 s (sample $sample)"
    xs_log "File menu shown after $shown ms (sample $sample)"
    [ "$shown" -gt "$worst" ] && worst=$shown
    xdotool key Escape
    for _ in $(seq 100); do
        [ "$(xs_visible_count "$pid")" -le "$before" ] && break
        sleep 0.01
    done
    sleep 0.17
done
[ "$worst" -le "$max_menu_ms" ] || xs_fail "the File menu took $worst ms to show during the run"

# Help, About: a modal window; the probes go on meanwhile.
xs_menu "$main" 3 "$pid"
about=$(xs_wait_window "$pid" '^About' 10) || xs_fail "Help, About opened no window"
sent_before=$(xs_icmp_counter "$pid" OutType8)
sleep 2.5
sent_after=$(xs_icmp_counter "$pid" OutType8)
xs_log "with About open: $sent_before requests, then $sent_after 2.5 s later"
[ "$sent_after" -ge $((sent_before + 2)) ] || xs_fail "the run paused under the About window"
xs_escape "$about" || xs_fail "Esc did not close the About window"

for _ in $(seq 200); do
    [ "$(xs_colours "$main" 8 152 203 16)" -gt 1 ] && break
    sleep 0.1
done
[ "$(xs_colours "$main" 8 152 203 16)" -gt 1 ] || xs_fail "the run did not end"
sent=$(xs_icmp_counter "$pid" OutType8)
replies=$(xs_icmp_counter "$pid" InType0)
xs_log "echo requests sent $sent, replies $replies"
[ "$sent" -eq "$packets" ] || xs_fail "$sent echo requests sent, not $packets"
[ "$replies" -eq 0 ] || xs_fail "$replies echo replies from a host that answers none"

xs_exit_by_menu "$main" "$pid"
xs_log "PASS (slowest menu $worst ms)"
