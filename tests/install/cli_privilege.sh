#!/bin/bash
# korvander-cli with a capability, and the files it writes.
#  - A hard link of the tool with cap_net_raw, made by root in a folder a user owns, beside a
#    module that user planted: run by the user, it never loads that module; without the
#    capability the same link does (and the module's NULL is an error, exit 2).
#  - With the capability, the module loads from the fixed library folder only as root left it.
#  - The capability stays permitted only while the tool runs.
#  - Output files follow a symbolic link only when it and its target are the user's own.
#   cli_privilege.sh <tool> <planted module> <real module> <fixed module folder>
set -euo pipefail
here=$(dirname "$0")
# shellcheck source=../e2e/xsession.sh
. "$here/../e2e/xsession.sh"
# shellcheck source=fixed_module.sh
. "$here/fixed_module.sh"

tool=$1
planted=$2
real_module=$3
FIXED_MODULE_DIR=$4
user=nobody

xs_need_root "setcap, another user, network and mount namespaces"
xs_need getcap setcap setpriv ip unshare
xs_init cli-privilege
XS_NETNS_RUN="korvander-clipriv-$$"
xs_netns_add "$XS_NETNS_RUN" "1 0"  # ping sockets closed: only the capability probes
as_user=(setpriv --reuid="$user" --regid="$(id -g "$user")" --clear-groups)

# Root's copy of the tool with the capability, and root's hard link to it in the user's folder.
mkdir -m 755 "$XS_WORK/bin"
cp "$tool" "$XS_WORK/bin/korvander-cli"
setcap cap_net_raw+ep "$XS_WORK/bin/korvander-cli"
home="$XS_WORK/home"
mkdir -m 755 "$home"
chown "$user:" "$home"
ln "$XS_WORK/bin/korvander-cli" "$home/korvander-cli"
getcap "$home/korvander-cli" | grep -q cap_net_raw || xs_fail "the hard link lacks the capability"
"${as_user[@]}" cp "$planted" "$home/korvander-cli-metrics.so"
marker="$home/planted-loaded"

# Runs the hard link as the user with "$@" before the tool: its status in $status, its error
# output in $err.
run_link() {
    status=0
    err=$("$@" env KORVANDER_PLANTED_MARKER="$marker" "${as_user[@]}" "$home/korvander-cli" \
        -q -c 2 -i 0 --metrics-file "$home/m.prom" 127.0.0.1 2>&1 >/dev/null) || status=$?
}

run_link ip netns exec "$XS_NETNS_RUN"
[ ! -e "$marker" ] || xs_fail "the tool with the capability loaded the planted module: $(cat "$marker")"
[ "$status" -eq 2 ] || xs_fail "with the capability and no module in $FIXED_MODULE_DIR: exit $status: $err"
case "$err" in
*"$FIXED_MODULE_DIR"*) ;;
*) xs_fail "the refusal does not name $FIXED_MODULE_DIR: $err" ;;
esac
xs_log "with the capability: $err"

# The module, as root left it in the fixed folder, loads; the same folder given to the user, or
# writable by a group, does not.
while read -r owner mode expect; do
    rm -f "$home/m.prom" "$marker"
    run_link with_fixed_module "$real_module" "$owner" "$mode"
    if [ "$expect" = loads ]; then
        [ "$status" -eq 0 ] || xs_fail "fixed folder $owner $mode: exit $status: $err"
        grep -q '^korvander_probes_total{target="127.0.0.1",address="127.0.0.1",family="ipv4",result="ok"} 2$' "$home/m.prom" ||
            xs_fail "fixed folder $owner $mode: no metrics of the probes"
    else
        [ "$status" -eq 2 ] && [ ! -e "$home/m.prom" ] ||
            xs_fail "fixed folder $owner $mode: exit $status, or metrics written: $err"
        case "$err" in
        *"not root's alone"*) ;;
        *) xs_fail "fixed folder $owner $mode: the refusal does not say why: $err" ;;
        esac
    fi
done <<EOF_CASES
root 755 loads
$user 755 refused
root 775 refused
root 757 refused
EOF_CASES
xs_log "the fixed folder's module loads only as root alone left it"

# The capability while the tool runs: permitted, not effective.
ip netns exec "$XS_NETNS_RUN" "${as_user[@]}" "$home/korvander-cli" -q -c 0 -i 100 127.0.0.1 \
    >/dev/null 2>&1 &
pid=$!
xs_track "$pid"
sleep 0.5
grep -Eq '^CapPrm:[[:space:]]+0+2000$' "/proc/$pid/status" &&
    grep -Eq '^CapEff:[[:space:]]+0+$' "/proc/$pid/status" &&
    grep -Eq '^CapAmb:[[:space:]]+0+$' "/proc/$pid/status" ||
    xs_fail "the running tool's capabilities: $(grep '^Cap' "/proc/$pid/status")"
kill "$pid"
wait "$pid" || true

# Without the capability (the link shares the copy's inode) the user's own module beside the
# link is the tool's to load: the test above would have seen it. Its NULL is an error.
setcap -r "$XS_WORK/bin/korvander-cli"
xs_netns_add "$XS_NETNS_RUN-open" "0 2147483647"  # the user probes through ping sockets
run_link ip netns exec "$XS_NETNS_RUN-open"
grep -q '^loaded$' "$marker" || xs_fail "without the capability the planted module was not loaded: $err"
[ "$status" -eq 2 ] || xs_fail "a module that makes no instance: exit $status, not 2: $err"
case "$err" in
*"made no instance"*) ;;
*) xs_fail "a module that makes no instance is not told: $err" ;;
esac
xs_log "without the capability: $err"

# Output files through links, the tool run by root: a link another user planted in a shared
# folder, to a file of root's, is refused with the reason, and the file is left as it was; so
# is root's own link to another user's file. Root's own link to its own file is followed.
shared="$XS_WORK/shared"
mkdir -m 1777 "$shared"
echo "root's" >"$XS_WORK/root-file"
"${as_user[@]}" sh -c "echo user\\'s >'$home/user-file'"
ln -s "$XS_WORK/root-file" "$XS_WORK/root-link"
"${as_user[@]}" ln -s "$XS_WORK/root-file" "$shared/planted"
ln -s "$home/user-file" "$shared/to-user"
mkdir -m 555 "$XS_WORK/read-only"
while read -r option name expect; do
    status=0
    err=$(ip netns exec "$XS_NETNS_RUN" "$tool" -q -c 1 -i 0 "$option" "$name" 127.0.0.1 \
        2>&1 >/dev/null) || status=$?
    case "$expect" in
    followed)
        [ "$status" -eq 0 ] && [ -L "$name" ] || xs_fail "$option $name: exit $status: $err" ;;
    *)
        [ "$status" -eq 2 ] || xs_fail "$option $name: exit $status, not 2: $err"
        case "$err" in
        *"$expect"*) ;;
        *) xs_fail "$option $name: the refusal does not say '$expect': $err" ;;
        esac
        ;;
    esac
    [ "$(cat "$XS_WORK/root-file")" = "root's" ] || [ "$expect" = followed ] ||
        xs_fail "$option $name changed root's file"
    [ "$(cat "$home/user-file")" = "user's" ] || xs_fail "$option $name changed the user's file"
done <<EOF_CASES
--metrics-file $shared/planted a symbolic link of another user
--events $shared/planted a symbolic link of another user
--intervals $shared/planted a symbolic link of another user
--metrics-file $shared/to-user a symbolic link to a file of another user
--events $shared/to-user a symbolic link to a file of another user
--metrics-file $XS_WORK/read-only/m.prom Permission denied
--events $XS_WORK/read-only/events Permission denied
--metrics-file $XS_WORK/root-link followed
--events $XS_WORK/root-link followed
EOF_CASES
xs_log "PASS"
