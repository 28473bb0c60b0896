#!/bin/bash
# The service korvander-cli@HOST: the unit as built for the package.
#   unit_cli.sh verify <build folder>  systemd-analyze verify on an instance; the hardening the
#                                      unit promises; its command line, with the options file's
#                                      KORVANDER_OPTS, run in a namespace of its own with only
#                                      loopback: metrics on 127.0.0.1:9474, ended by SIGTERM
#                                      with a status the unit counts as success
#   unit_cli.sh start <build folder>   where systemd is PID 1: the unit (its program the one
#                                      built) started by systemd as korvander-cli@127.0.0.1,
#                                      inside a network namespace of the test's own, scraped,
#                                      and stopped
set -euo pipefail
here=$(dirname "$0")
# shellcheck source=../e2e/xsession.sh
. "$here/../e2e/xsession.sh"

mode=$1
build=$2
unit="$build/packaging/korvander-cli@.service"
defaults="$KORVANDER_SOURCE/packaging/cli/korvander-cli.default"
cli="$build/cli/korvander-cli"
[ -f "$unit" ] || xs_fail "no $unit: is the tool built?"

xs_need_root "network namespaces"
xs_need ip curl
xs_init "unit-$mode"

# Waits up to 10 s for the metrics on 127.0.0.1:9474 in namespace $1; prints them.
scrape() {
    local _
    for _ in $(seq 100); do
        if ip netns exec "$1" curl -sf http://127.0.0.1:9474/metrics; then
            return 0
        fi
        sleep 0.1
    done
    return 1
}

case "$mode" in
verify)
    xs_need systemd-analyze
    # An instance of the template, its program the one just built.
    instance="$XS_WORK/korvander-cli@127.0.0.1.service"
    sed "s|^ExecStart=/usr/bin/korvander-cli |ExecStart=$cli |" "$unit" >"$instance"
    grep -q "^ExecStart=$cli " "$instance" || xs_fail "the unit does not start /usr/bin/korvander-cli"
    grep -q "^ExecStart=.* -- %I$" "$instance" || xs_fail "the unit's %I may be taken for an option"
    out=$(systemd-analyze verify --man=no "$instance" 2>&1) || xs_fail "systemd-analyze verify: $out"
    [ -z "$out" ] || xs_fail "systemd-analyze verify warns: $out"
    for line in DynamicUser=yes NoNewPrivileges=yes ProtectSystem=strict ProtectHome=yes \
        PrivateTmp=yes PrivateUsers=yes PrivateMounts=yes CapabilityBoundingSet=CAP_NET_RAW 'RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX AF_NETLINK' \
        'EnvironmentFile=-/etc/default/korvander-cli' 'SuccessExitStatus=1 3' \
        'RuntimeDirectory=korvander-cli/%i' 'RuntimeDirectoryMode=0755' 'RuntimeDirectoryPreserve=yes'; do
        grep -qx "$line" "$unit" || xs_fail "the unit lacks '$line'"
    done
    # The capability only comes from the postinst's drop-in, where ping sockets are closed.
    if grep -q '^AmbientCapabilities=' "$unit"; then
        xs_fail "the unit itself grants an ambient capability"
    fi

    # The command line as systemd makes it: the options file's KORVANDER_OPTS split on blanks,
    # %I the instance.
    # shellcheck disable=SC1090
    KORVANDER_OPTS=$(. "$defaults" && echo "$KORVANDER_OPTS")
    case " $KORVANDER_OPTS " in
    *" --metrics-listen 127.0.0.1:"*) ;;
    *) xs_fail "the options file does not listen on 127.0.0.1: $KORVANDER_OPTS" ;;
    esac
    exec_line=$(sed -n "s|^ExecStart=$cli ||p" "$instance")
    exec_line=${exec_line//\$KORVANDER_OPTS/$KORVANDER_OPTS}
    exec_line=${exec_line//%I/127.0.0.1}
    # The runtime folder systemd would make.
    mkdir -p "$XS_WORK/run/127.0.0.1"
    grep -q -- "--metrics-file /run/korvander-cli/%i/korvander.prom " <<<"$exec_line" ||
        xs_fail "the unit does not write its metrics into its runtime folder: $exec_line"
    exec_line=${exec_line//\/run\/korvander-cli\/%i/$XS_WORK/run/127.0.0.1}
    xs_netns_add "korvander-unit-$$" "0 2147483647"
    # shellcheck disable=SC2086 # split as systemd splits an unquoted $VAR
    ip netns exec "korvander-unit-$$" "$cli" $exec_line >"$XS_WORK/run.out" 2>&1 &
    pid=$!
    xs_track "$pid"
    metrics=$(scrape "korvander-unit-$$") || xs_fail "no metrics on 127.0.0.1:9474: $(cat "$XS_WORK/run.out")"
    echo "$metrics" | grep -q '^korvander_info{target="127.0.0.1",.*} 1$' ||
        xs_fail "the metrics do not name the instance: $metrics"
    sleep 1.5
    kill -TERM "$pid"
    status=0
    wait "$pid" || status=$?
    case "$status" in
    0 | 1 | 3) ;;
    *) xs_fail "a stop ended the run with $status, which the unit counts as a failure" ;;
    esac
    grep -q 'ended by interrupt' "$XS_WORK/run.out" ||
        xs_fail "the run did not end by the stop: $(cat "$XS_WORK/run.out")"
    grep -q '^korvander_probes_total{target="127.0.0.1",.*result="ok"} [1-9]' \
        "$XS_WORK/run/127.0.0.1/korvander.prom" || xs_fail "no metrics file in the runtime folder"
    xs_log "PASS: verified; '$exec_line' serves metrics and stops with status $status"
    ;;
start)
    if [ "$(ps -o comm= -p 1)" != systemd ] || [ ! -d /run/systemd/system ]; then
        xs_skip "systemd is not PID 1 here ($(ps -o comm= -p 1)): the unit cannot be started"
    fi
    xs_need systemctl
    # The built program where the service's user can run it (PrivateTmp hides /tmp).
    bin="/run/korvander-unit-$$"
    mkdir -m 755 "$bin"
    cp "$cli" "$bin/korvander-cli"
    cp "$build/cli/korvander-cli-metrics.so" "$build/cli/korvander-cli-config.so" "$bin/"
    ns="korvander-unit-$$"
    xs_netns_add "$ns" "0 2147483647"
    name="korvander-cli@127.0.0.1.service"
    runtime=/run/systemd/system
    [ ! -e "$runtime/korvander-cli@.service" ] || xs_skip "another korvander-cli@.service is in $runtime"
    sed "s|^ExecStart=/usr/bin/korvander-cli |ExecStart=$bin/korvander-cli |" "$unit" \
        >"$runtime/korvander-cli@.service"
    mkdir -p "$runtime/$name.d"
    printf '%s\n' "[Service]" "NetworkNamespacePath=/run/netns/$ns" >"$runtime/$name.d/test.conf"
    stop_unit() {
        systemctl stop "$name" 2>/dev/null || true
        rm -rf "$runtime/korvander-cli@.service" "$runtime/$name.d" "$bin"
        systemctl daemon-reload || true
    }
    trap 'stop_unit; xs_cleanup' EXIT
    systemctl daemon-reload
    systemctl start "$name" || xs_fail "systemctl start $name: $(journalctl -u "$name" -n 20 --no-pager)"
    metrics=$(scrape "$ns") || xs_fail "no metrics: $(journalctl -u "$name" -n 20 --no-pager)"
    echo "$metrics" | grep -q '^korvander_probes_total{target="127.0.0.1",.*result="ok"} ' ||
        xs_fail "no probes: $metrics"
    [ -s /run/korvander-cli/127.0.0.1/korvander.prom ] ||
        xs_fail "no metrics file in the unit's runtime folder"
    [ "$(stat -c %a /run/korvander-cli/127.0.0.1)" = 755 ] ||
        xs_fail "the runtime folder is not 0755: another user cannot read the file"
    systemctl stop "$name"
    result=$(systemctl show -p Result --value "$name")
    [ "$result" = success ] || xs_fail "the stopped service's result is $result"
    xs_log "PASS: started under systemd, scraped, stopped with result $result"
    ;;
*)
    xs_fail "usage: $0 verify|start <build folder>"
    ;;
esac
