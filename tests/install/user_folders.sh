#!/bin/bash
# An installed program keeps its settings and log in the user's own folders: installed by root
# into a prefix of its own, started from its desktop entry (by the desktop's launcher, with the
# prefix's bin/ in PATH) by an ordinary user with an empty HOME, it runs probes to 127.0.0.1
# through ping sockets (open for all groups in the test's network namespace), quits through
# File, Exit and leaves the prefix as it was.
#   user_folders.sh <cmake> <build folder>
set -euo pipefail
here=$(dirname "$0")
# shellcheck source=../e2e/xsession.sh
. "$here/../e2e/xsession.sh"

cmake=$1
build=$2
user=nobody
packets=5

xs_need_root "installs as root and runs the program as '$user'"
xs_need Xvfb xdotool xclip xwininfo import identify setpriv ip gio
id "$user" >/dev/null 2>&1 || xs_skip_unless_ci "there is no user '$user'"
xs_init user-folders

prefix="$XS_WORK/prefix"
"$cmake" --install "$build" --prefix "$prefix" >"$XS_WORK/install.log" ||
    { cat "$XS_WORK/install.log"; xs_fail "cmake --install failed"; }
chown -R root:root "$prefix"
chmod -R go-w "$prefix"
before=$(find "$prefix" -printf '%P %m %s %T@\n' | sort)

home="$XS_WORK/home"
cwd="$XS_WORK/cwd"
mkdir -p "$home/.config/korvander" "$cwd" "$XS_WORK/runtime"
echo '{ "logging" : { "logToFile" : true } }' >"$home/.config/korvander/korvander.json"
chown -R "$user:" "$home" "$cwd" "$XS_WORK/runtime"
chmod 700 "$XS_WORK/runtime"

xs_start_xvfb
xs_isolated_network user-folders
ip netns exec "$XS_NETNS" sysctl -qw net.ipv4.ping_group_range="0 2147483647"

# The user's environment, not root's: only what the program and the sanitizers need.
environment=(PATH="$prefix/bin:/usr/sbin:/usr/bin:/sbin:/bin" HOME="$home" USER="$user"
    DISPLAY="$DISPLAY" XDG_RUNTIME_DIR="$XS_WORK/runtime" QT_QPA_PLATFORM=xcb)
xs_sanitizer_environment
environment+=("${XS_SANITIZER_ENV[@]}")
cd "$cwd"
env -i "${environment[@]}" "${XS_NETCMD[@]}" \
    setpriv --reuid="$user" --regid="$(id -g "$user")" --clear-groups \
    gio launch "$prefix/share/applications/korvander.desktop" >"$XS_WORK/program.out" 2>&1 ||
    { cat "$XS_WORK/program.out"; xs_fail "gio launch could not start the desktop entry"; }
pid=$(xs_wait_process_of "$prefix/bin/korvander" 20) ||
    xs_fail "the desktop entry started no $prefix/bin/korvander"
xs_track "$pid"
[ "$(stat -c %U "/proc/$pid")" = "$user" ] || xs_fail "the program does not run as $user"

xs_find_main "$pid"
main=$XS_MAIN
xs_probes_answered "$main" "$pid" "$packets" "as $user: "
xs_menu "$main" 0 "$pid"
xs_wait_exit "$pid" 20 || xs_fail "File, Exit did not end the program"
cat "$XS_WORK/program.out"
xs_check_output "$XS_WORK/program.out"

settings="$home/.config/korvander/korvander.json"
log="$home/.local/share/korvander/korvander.log"
xs_check_settings_keys "$settings"
xs_check_log "$log"
for f in "$settings" "$log"; do
    [ "$(stat -c %U "$f")" = "$user" ] || xs_fail "$f does not belong to $user"
done
[ "$(find "$prefix" -printf '%P %m %s %T@\n' | sort)" = "$before" ] ||
    xs_fail "the run changed the installation prefix"
[ -z "$(ls -A "$cwd")" ] || xs_fail "the run left files in its working folder: $(ls -A "$cwd")"
stray=$(find "$home" -name 'korvander*' ! -path "$settings" ! -path "$log" \
    ! -path "$home/.config/korvander" ! -path "$home/.local/share/korvander")
[ -z "$stray" ] || xs_fail "unexpected files in HOME: $stray"
xs_log "PASS"
