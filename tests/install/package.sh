#!/bin/bash
# The Debian package: built with CPack, its dependencies taken from the program's libraries,
# installed with dpkg into a root of its own (maintainer scripts run outside a chroot, with
# DPKG_ROOT). Its postinst gives the program cap_net_raw only where ping sockets are closed to
# users; with it an ordinary user runs probes to 127.0.0.1; nothing is ever setuid. With it, too,
# no Qt plugin that a user names is loaded: the window drops the capability before Qt starts,
# and Qt's plugin folders named in the environment or the arguments are ignored.
#   package.sh <cpack> <build folder> <install prefix of the build> <About window's link>
#              <folder of the marker plugin>
set -euo pipefail
here=$(dirname "$0")
# shellcheck source=../e2e/xsession.sh
. "$here/../e2e/xsession.sh"
# shellcheck source=layout.sh
. "$here/layout.sh"

cpack=$1
build=$2
build_prefix=$3
about_link=$4
marker_plugins=$5
user=nobody
packets=5

xs_need_root "dpkg --root, setcap, network namespaces"
xs_need dpkg dpkg-deb dpkg-query getcap setcap setpriv ip readelf gzip \
    Xvfb xdotool xclip xwininfo import identify
xs_init package

"$cpack" -G DEB -B "$XS_WORK/cpack" --config "$build/CPackConfig.cmake" >"$XS_WORK/cpack.log" 2>&1 ||
    { cat "$XS_WORK/cpack.log"; xs_fail "cpack failed"; }
deb=$(find "$XS_WORK/cpack" -maxdepth 1 -name 'korvander_*.deb')
[ -n "$deb" ] || xs_fail "cpack made no korvander_*.deb"
xs_log "package $(basename "$deb")"
dpkg-deb --info "$deb"

[ "$(dpkg-deb -f "$deb" Package)" = korvander ] || xs_fail "the package is not named korvander"
case "$(dpkg-deb -f "$deb" Version)" in
"$KORVANDER_VERSION"-*) ;;
*) xs_fail "package version $(dpkg-deb -f "$deb" Version) is not $KORVANDER_VERSION-*" ;;
esac
[ "$(dpkg-deb -f "$deb" Architecture)" = "$(dpkg --print-architecture)" ] ||
    xs_fail "the package is not for $(dpkg --print-architecture)"
# A maintainer one can write to: "Name <user@domain>", the domain a real one.
maintainer=$(dpkg-deb -f "$deb" Maintainer)
case "$maintainer" in
*" <"*@*.*">") ;;
*) xs_fail "maintainer '$maintainer' is not \"Name <address>\"" ;;
esac
domain=${maintainer##*@}
domain=${domain%>}
case "$domain" in
localhost | *.localhost | localdomain | *.localdomain | *.invalid | *.example | *.test | *.local)
    xs_fail "maintainer address $maintainer has no real mail host" ;;
esac

# The package that installed file $1, under any of its names (/lib is /usr/lib here).
owner_of() {
    local candidate real
    real=$(readlink -f "$1")
    for candidate in "$1" "$real" "${1#/usr}" "${real#/usr}" "/usr$1" "/usr$real"; do
        dpkg -S "$candidate" 2>/dev/null | awk -F: 'NR == 1 { print $1 }' | grep . && return 0
    done
    return 0
}

# Dependencies: every library the program links comes from a package the control file names,
# and every package it names exists here in a version that satisfies it.
depends=$(dpkg-deb -f "$deb" Depends)
names=" $(echo "$depends" | tr ',' '\n' | sed 's/^ *\([^ (]*\).*/\1/' | tr '\n' ' ') "
dpkg-deb -x "$deb" "$XS_WORK/contents"
for lib in $(readelf -d "$XS_WORK/contents/usr/bin/korvander" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    # The whole list is read: an early exit would break the pipe under pipefail.
    path=$(ldconfig -p | awk -v l="$lib" '$1 == l && !found { print $NF; found = 1 }')
    [ -n "$path" ] || xs_fail "library $lib is not found on this system"
    pkg=$(owner_of "$path")
    [ -n "$pkg" ] || xs_fail "no package owns $path"
    case "$names" in
    *" $pkg "*) ;;
    *) xs_fail "the program links $lib from $pkg, which Depends does not name: $depends" ;;
    esac
done
echo "$depends" | tr ',' '\n' | while read -r name op version; do
    installed=$(dpkg-query -W -f='${Version}' "$name" 2>/dev/null) ||
        xs_fail "dependency $name is not a package installed here"
    if [ -n "$op" ]; then
        op=${op#(}
        version=${version%)}
        dpkg --compare-versions "$installed" "$op" "$version" ||
            xs_fail "installed $name $installed does not satisfy $op $version"
    fi
done
for needed in qt6-qpa-plugins libcap2-bin; do
    case "$names" in
    *" $needed "*) ;;
    *) xs_fail "Depends lacks $needed" ;;
    esac
done

check_layout "$XS_WORK/contents/usr" share/doc/korvander/copyright \
    share/doc/korvander/changelog.Debian.gz
gzip -t "$XS_WORK/contents/usr/share/doc/korvander/changelog.Debian.gz" ||
    xs_fail "changelog.Debian.gz is not a gzip file"
if dpkg-deb -c "$deb" | awk '{ print $1 }' | grep -q '[sS]'; then
    xs_fail "the package holds a set-id file"
fi
[ -z "$(find "$XS_WORK/contents" -type f -name '*.so*')" ] || xs_fail "the package ships libraries"
# Without a configured address the About window links to the README found beside the installed
# program, <bin>/../share/doc/korvander/README.md: the package must hold it there.
case "$about_link" in
"")
    [ -f "$XS_WORK/contents/usr/bin/../share/doc/korvander/README.md" ] ||
        xs_fail "the package holds no README where the About window looks for it"
    ;;
file://*)
    [ -f "$XS_WORK/contents${about_link#file://}" ] || [ "$build_prefix" != /usr ] ||
        xs_fail "the About window links to $about_link, which the package does not hold"
    ;;
esac
dpkg-deb -e "$deb" "$XS_WORK/control"
[ -x "$XS_WORK/control/postinst" ] || xs_fail "the package has no executable postinst"
sh -n "$XS_WORK/control/postinst" || xs_fail "the postinst is not valid sh"

# Installs the package into root $1 inside network namespace $2.
dpkg_install() {
    ip netns exec "$2" dpkg --root="$1" --force-script-chrootless --force-depends \
        --log=/dev/null -i "$deb" >"$XS_WORK/dpkg.log" 2>&1 ||
        { cat "$XS_WORK/dpkg.log"; xs_fail "dpkg -i failed"; }
}

root="$XS_WORK/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
program="$root/usr/bin/korvander"

# The postinst's rule, range by range: a range that leaves normal users' groups out gets the
# capability, one that covers them gets none (and takes an earlier one away).
n=0
while read -r low high expect; do
    n=$((n + 1))
    ns="korvander-pkg-$$-$n"
    xs_netns_add "$ns" "$low $high"
    if [ "$n" -eq 1 ]; then
        dpkg_install "$root" "$ns"
    else
        ip netns exec "$ns" env DPKG_ROOT="$root" DPKG_MAINTSCRIPT_NAME=postinst \
            "$root/var/lib/dpkg/info/korvander.postinst" configure "$KORVANDER_VERSION-1"
    fi
    xs_expect_caps "$program" "$low $high" "$expect"
done <<'EOF'
1 0 raw
0 2147483647 none
0 0 raw
100 100 raw
0 65535 none
1 0 raw
EOF

# The kernel's closed default, the capability given: an ordinary user runs probes.
ns="korvander-pkg-$$-run"
xs_netns_add "$ns"
home="$XS_WORK/home"
mkdir -p "$home/.config/korvander" "$XS_WORK/runtime"
echo '{ "logging" : { "logToFile" : true } }' >"$home/.config/korvander/korvander.json"
chown -R "$user:" "$home" "$XS_WORK/runtime"
chmod 700 "$XS_WORK/runtime"
chmod 755 "$root"
xs_start_xvfb
xs_sanitizer_environment
cd "$home"
# A user's own plugin folder, with a platform plugin that leaves a marker when loaded.
plugins="$XS_WORK/plugins"
cp -r "$marker_plugins" "$plugins"
chmod -R a+rX "$plugins"
mkdir -m 1777 "$XS_WORK/marker"
marker="$XS_WORK/marker/loaded"
# Runs the installed program as $user, the environment's Qt variables "$@" before it, its own
# arguments after a "--" among them; output in $XS_WORK/program.out, its id in $pid.
start_as_user() {
    local vars=() args=()
    while [ $# -gt 0 ] && [ "$1" != -- ]; do
        vars+=("$1")
        shift
    done
    [ $# -eq 0 ] || shift
    args=("$@")
    env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME="$home" USER="$user" \
        XDG_RUNTIME_DIR="$XS_WORK/runtime" KORVANDER_PLUGIN_MARKER="$marker" \
        "${XS_SANITIZER_ENV[@]}" "${vars[@]}" \
        ip netns exec "$ns" setpriv --reuid="$user" --regid="$(id -g "$user")" --clear-groups \
        "$program" "${args[@]}" >"$XS_WORK/program.out" 2>&1 &
    pid=$!
    xs_track "$pid"
}
# The capability sets of every thread of process $1: all empty, no_new_privs set.
expect_no_capability() {
    local task
    for task in /proc/"$1"/task/*; do
        grep -Eq '^CapEff:[[:space:]]+0+$' "$task/status" &&
            grep -Eq '^CapPrm:[[:space:]]+0+$' "$task/status" &&
            grep -Eq '^CapInh:[[:space:]]+0+$' "$task/status" &&
            grep -Eq '^NoNewPrivs:[[:space:]]+1$' "$task/status" ||
            xs_fail "thread $task keeps a capability: $(grep -E '^(Cap|NoNew)' "$task/status")"
    done
}
# Process $1 holds a raw ICMP socket of each family (/proc/net/raw and raw6 of its namespace).
expect_raw_sockets() {
    local inodes table
    inodes=$(find /proc/"$1"/fd -lname 'socket:*' -printf '%l\n' | sed 's/[^0-9]//g')
    for table in raw raw6; do
        awk 'NR > 1 { print $10 }' "/proc/$1/net/$table" | grep -qxF "$inodes" ||
            xs_fail "the window holds no socket of /proc/net/$table"
    done
}

# The reproduction, with the capability: every way of naming the plugin at once for the run.
start_as_user DISPLAY="$DISPLAY" QT_QPA_PLATFORM=xcb QT_PLUGIN_PATH="$plugins" \
    QT_QPA_PLATFORM_PLUGIN_PATH="$plugins/platforms" -- -platformpluginpath "$plugins/platforms"
xs_find_main "$pid"
main=$XS_MAIN
expect_no_capability "$pid"
expect_raw_sockets "$pid"
xs_probes_answered "$main" "$pid" "$packets" "as $user with cap_net_raw: "
xs_exit_by_menu "$main" "$pid"
xs_check_log "$home/.local/share/korvander/korvander.log"
[ ! -e "$marker" ] || xs_fail "the window loaded the user's plugin: $(cat "$marker")"
xs_log "the capability dropped in every thread, raw sockets kept, the user's plugin not loaded"

# The attack itself, with the capability: the plugin named as the platform, its folder named
# one way at a time. Qt finds no such platform and ends; the plugin never ran.
ways=("QT_PLUGIN_PATH=$plugins --" "QT_QPA_PLATFORM_PLUGIN_PATH=$plugins/platforms --"
    "-- -platformpluginpath $plugins/platforms")
for way in "${ways[@]}"; do
    # shellcheck disable=SC2086 # the words of one way
    start_as_user DISPLAY="$DISPLAY" QT_QPA_PLATFORM=korvandermarker $way
    wait "$pid" || true
    [ ! -e "$marker" ] || xs_fail "with the capability '$way' loaded the plugin: $(cat "$marker")"
done
xs_log "with the capability no way loads the user's plugin"

# No display: told so, and where to turn, instead of Qt's abort.
for display in "" DISPLAY=:4093; do
    start_as_user $display QT_QPA_PLATFORM=xcb
    status=0
    wait "$pid" || status=$?
    grep -q 'korvander-cli' "$XS_WORK/program.out" && ! grep -q Reinstalling "$XS_WORK/program.out" ||
        xs_fail "without a display ($display): $(cat "$XS_WORK/program.out")"
    [ "$status" -eq 1 ] || xs_fail "without a display ($display) the window exited $status, not 1"
done
xs_log "without a display: $(cat "$XS_WORK/program.out")"

# Each way without the capability (no secure-execution mode) loads the plugin, so the runs
# above would have shown it.
setcap -r "$program"
for way in "${ways[@]}"; do
    rm -f "$marker"
    # shellcheck disable=SC2086 # the words of one way
    start_as_user DISPLAY="$DISPLAY" QT_QPA_PLATFORM=korvandermarker $way
    for _ in $(seq 100); do
        grep -qs '^loaded$' "$marker" && break
        sleep 0.1
    done
    kill "$pid" 2>/dev/null || true
    wait "$pid" || true
    grep -qs '^loaded$' "$marker" || xs_fail "without the capability '$way' loaded no plugin"
done
xs_log "without the capability each way loads the user's plugin"

ip netns exec "$ns" dpkg --root="$root" --force-script-chrootless --log=/dev/null \
    --purge korvander >"$XS_WORK/dpkg.log" 2>&1 ||
    { cat "$XS_WORK/dpkg.log"; xs_fail "dpkg --purge failed"; }
left=$(find "$root/usr" -type f 2>/dev/null || true)
[ -z "$left" ] || xs_fail "purging left files: $left"
xs_log "PASS"
