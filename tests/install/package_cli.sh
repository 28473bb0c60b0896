#!/bin/bash
# The command-line tool's Debian package, korvander-cli: built by the same CPack run as the
# window's, it holds the tool, its metrics module, its man page and Debian's doc files; its
# dependencies come from the tool's own links and pull in no Qt Gui, Widgets or X library; its
# postinst gives the tool cap_net_raw on the window package's rule; with it an ordinary user
# probes 127.0.0.1.
#   package_cli.sh <cpack> <build folder> <library folder, relative to the prefix>
#                  <the module's folder fixed in the tool>
set -euo pipefail
here=$(dirname "$0")
# shellcheck source=../e2e/xsession.sh
. "$here/../e2e/xsession.sh"
# shellcheck source=fixed_module.sh
. "$here/fixed_module.sh"

cpack=$1
build=$2
libdir=$3
FIXED_MODULE_DIR=$4
module="usr/$libdir/korvander-cli/korvander-cli-metrics.so"
user=nobody

xs_need_root "dpkg --root, setcap, network namespaces"
xs_need dpkg dpkg-deb dpkg-query getcap setcap setpriv ip readelf gzip man
xs_init package-cli

"$cpack" -G DEB -B "$XS_WORK/cpack" --config "$build/CPackConfig.cmake" >"$XS_WORK/cpack.log" 2>&1 ||
    { cat "$XS_WORK/cpack.log"; xs_fail "cpack failed"; }
deb=$(find "$XS_WORK/cpack" -maxdepth 1 -name 'korvander-cli_*.deb')
[ -n "$deb" ] || xs_fail "cpack made no korvander-cli_*.deb"
dpkg-deb --info "$deb"
[ "$(dpkg-deb -f "$deb" Package)" = korvander-cli ] || xs_fail "the package is not named korvander-cli"
case "$(dpkg-deb -f "$deb" Version)" in
"$KORVANDER_VERSION"-*) ;;
*) xs_fail "package version $(dpkg-deb -f "$deb" Version) is not $KORVANDER_VERSION-*" ;;
esac

dpkg-deb -x "$deb" "$XS_WORK/contents"
got=$(cd "$XS_WORK/contents" && find . \( -type f -o -type l \) -printf '%P\n' | LC_ALL=C sort)
want=$(printf '%s\n' usr/bin/korvander-cli usr/share/doc/korvander-cli/changelog.Debian.gz \
    usr/share/doc/korvander-cli/copyright usr/share/man/man1/korvander-cli.1.gz \
    'usr/lib/systemd/system/korvander-cli@.service' usr/share/korvander-cli/korvander-cli.default \
    "$module" "usr/$libdir/korvander-cli/korvander-cli-config.so" |
    LC_ALL=C sort)
[ "$got" = "$want" ] || { echo "$got" >&2; xs_fail "the package does not hold exactly the tool's files"; }
gzip -t "$XS_WORK/contents/usr/share/man/man1/korvander-cli.1.gz" ||
    xs_fail "the man page is not a gzip file"
man -l "$XS_WORK/contents/usr/share/man/man1/korvander-cli.1.gz" 2>&1 | grep -q 'EXIT STATUS' ||
    xs_fail "the man page does not render"

# Dependencies: every library the tool links comes from a package Depends names; none of them,
# nor anything they pull in here, is a Qt Gui, Widgets or X library.
depends=$(dpkg-deb -f "$deb" Depends)
names=" $(echo "$depends" | tr ',' '\n' | sed 's/^ *\([^ (]*\).*/\1/' | tr '\n' ' ') "
for lib in $(readelf -d "$XS_WORK/contents/usr/bin/korvander-cli" "$XS_WORK/contents/$module" |
    sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort -u); do
    case "$lib" in
    libQt6Gui* | libQt6Widgets* | libX* | libxcb* | libGL* | libEGL*) xs_fail "the tool links $lib" ;;
    esac
    path=$(ldconfig -p | awk -v l="$lib" '$1 == l && !found { print $NF; found = 1 }')
    [ -n "$path" ] || xs_fail "library $lib is not found on this system"
    pkg=$(dpkg -S "$(readlink -f "$path")" 2>/dev/null | awk -F: 'NR == 1 { print $1 }') ||
        true
    [ -n "$pkg" ] || pkg=$(dpkg -S "$path" 2>/dev/null | awk -F: 'NR == 1 { print $1 }') || true
    [ -n "$pkg" ] || pkg=$(dpkg -S "/usr$path" 2>/dev/null | awk -F: 'NR == 1 { print $1 }') || true
    [ -n "$pkg" ] || xs_fail "no package owns $path"
    case "$names" in
    *" $pkg "*) ;;
    *) xs_fail "the tool links $lib from $pkg, which Depends does not name: $depends" ;;
    esac
done
case "$names" in
*" libcap2-bin "*) ;;
*) xs_fail "Depends lacks libcap2-bin, which the postinst's setcap needs" ;;
esac
# The closure of the named packages as installed here.
closure=$(echo "$names" | tr ' ' '\n' | grep . | sort -u)
for _ in 1 2 3 4 5 6; do
    more=$(for p in $closure; do
        dpkg-query -W -f='${Depends},${Pre-Depends}\n' "$p" 2>/dev/null |
            tr ',|' '\n\n' | sed 's/^ *\([^ (:]*\).*/\1/' | grep . || true
    done | sort -u)
    closure=$(printf '%s\n%s\n' "$closure" "$more" | grep . | sort -u)
done
if echo "$closure" | grep -E '^(libqt6gui|libqt6widgets|libqt6opengl|qt6-qpa-plugins|libx11-|libxcb|libxext|libxrender|libgl1|libegl1|libwayland)'; then
    xs_fail "the tool's dependencies pull in a Qt Gui, Widgets or X library"
fi
xs_log "dependencies: $depends"

dpkg-deb -e "$deb" "$XS_WORK/control"
[ -x "$XS_WORK/control/postinst" ] || xs_fail "the package has no executable postinst"
sh -n "$XS_WORK/control/postinst" || xs_fail "the postinst is not valid sh"
if dpkg-deb -c "$deb" | awk '{ print $1 }' | grep -q '[sS]'; then
    xs_fail "the package holds a set-id file"
fi

root="$XS_WORK/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
program="$root/usr/bin/korvander-cli"

n=0
while read -r low high expect; do
    n=$((n + 1))
    ns="korvander-clipkg-$$-$n"
    xs_netns_add "$ns" "$low $high"
    if [ "$n" -eq 1 ]; then
        ip netns exec "$ns" dpkg --root="$root" --force-script-chrootless --force-depends \
            --log=/dev/null -i "$deb" >"$XS_WORK/dpkg.log" 2>&1 ||
            { cat "$XS_WORK/dpkg.log"; xs_fail "dpkg -i failed"; }
    else
        ip netns exec "$ns" env DPKG_ROOT="$root" DPKG_MAINTSCRIPT_NAME=postinst \
            "$root/var/lib/dpkg/info/korvander-cli.postinst" configure "$KORVANDER_VERSION-1"
    fi
    xs_expect_caps "$program" "$low $high" "$expect"
    # The service's ambient capability, only where ping sockets are closed to its dynamic group.
    dropin="$root/etc/systemd/system/korvander-cli@.service.d/raw-socket.conf"
    if [ "$expect" = raw ]; then
        grep -qx 'AmbientCapabilities=CAP_NET_RAW' "$dropin" ||
            xs_fail "ping sockets $low $high: no drop-in giving the service cap_net_raw"
        grep -qx 'PrivateUsers=no' "$dropin" ||
            xs_fail "ping sockets $low $high: the drop-in leaves the service a user namespace"
    elif [ -e "$dropin" ]; then
        xs_fail "ping sockets $low $high are open: the service still gets cap_net_raw"
    fi
    cmp -s "$root/etc/default/korvander-cli" "$root/usr/share/korvander-cli/korvander-cli.default" ||
        xs_fail "/etc/default/korvander-cli is not the packaged template"
done <<'EOF_RANGES'
1 0 raw
0 2147483647 none
0 0 raw
EOF_RANGES
# The administrator's options survive a reconfiguration.
echo 'KORVANDER_OPTS="-i 500"' >"$root/etc/default/korvander-cli"
DPKG_ROOT="$root" "$root/var/lib/dpkg/info/korvander-cli.postinst" configure "$KORVANDER_VERSION-1"
grep -qx 'KORVANDER_OPTS="-i 500"' "$root/etc/default/korvander-cli" ||
    xs_fail "the postinst replaced the administrator's /etc/default/korvander-cli"

# The closed default and the capability given: an ordinary user probes with the packaged tool.
ns="korvander-clipkg-$$-run"
xs_netns_add "$ns" "1 0"
chmod 755 "$root"
out=$(ip netns exec "$ns" setpriv --reuid="$user" --regid="$(id -g "$user")" --clear-groups \
    "$program" -c 5 -i 0 --json 127.0.0.1) || xs_fail "the tool as $user failed: $out"
echo "$out" | grep -q '"ok":5,' || xs_fail "as $user: $out"
xs_log "as $user with cap_net_raw: $out"
# Its metrics come from the package's module, loaded by the same process. With the capability
# only from the folder fixed in the tool, which a build for the package puts where the package
# does: that folder, in a mount namespace of the run's own, holds the package's module.
mkdir -m 1777 "$XS_WORK/metrics"
XS_NETNS_RUN=$ns
out=$(with_fixed_module "$root/$module" root 755 \
    setpriv --reuid="$user" --regid="$(id -g "$user")" --clear-groups \
    "$program" -q -c 2 -i 0 --metrics-file "$XS_WORK/metrics/run.prom" 127.0.0.1 2>&1) ||
    xs_fail "the tool with --metrics-file as $user failed: $out"
grep -q '^korvander_probes_total{target="127.0.0.1",address="127.0.0.1",family="ipv4",result="ok"} 2$' "$XS_WORK/metrics/run.prom" ||
    xs_fail "the packaged tool's metrics lack its probes: $(cat "$XS_WORK/metrics/run.prom")"
# Without the capability the same user is told how to allow ICMP.
setcap -r "$program"
status=0
err=$(ip netns exec "$ns" setpriv --reuid="$user" --regid="$(id -g "$user")" --clear-groups \
    "$program" -c 1 127.0.0.1 2>&1 >/dev/null) || status=$?
[ "$status" -eq 2 ] || xs_fail "without the capability the tool exited $status, not 2"
echo "$err" | grep -q 'ping_group_range' && echo "$err" | grep -q 'cap_net_raw' ||
    xs_fail "without the capability the tool does not say how to allow ICMP: $err"

ip netns exec "$ns" dpkg --root="$root" --force-script-chrootless --log=/dev/null \
    --purge korvander-cli >"$XS_WORK/dpkg.log" 2>&1 ||
    { cat "$XS_WORK/dpkg.log"; xs_fail "dpkg --purge failed"; }
left=$(find "$root/usr" "$root/etc" -type f 2>/dev/null || true)
[ -z "$left" ] || xs_fail "purging left files: $left"
xs_log "PASS"
