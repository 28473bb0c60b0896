#!/bin/bash
# The service's textfile recipe as the unit's kind of user runs it: the tool as an unprivileged
# user of its own (as a DynamicUser=) writes its metrics file into a 0755 folder it owns (as
# RuntimeDirectory= makes it), the node exporter as another user reads it through a link in its
# textfile folder beside another textfile, and a real Prometheus scrapes the node exporter: both
# files' samples arrive, and the collector reports no error. All in a network namespace of the
# test's own, on loopback.
#   textfile_recipe.sh <korvander-cli>
set -euo pipefail
here=$(dirname "$0")
# shellcheck source=../e2e/xsession.sh
. "$here/../e2e/xsession.sh"
cli=$1
exporter=/usr/bin/prometheus-node-exporter
prometheus=/usr/bin/prometheus
xs_need_root "network namespaces and other users"
xs_need ip curl setpriv
[ -x "$exporter" ] || xs_skip "no node exporter here (Debian package prometheus-node-exporter)"
xs_init textfile-recipe
chmod 755 "$XS_WORK"
# Users no one else has: the service's dynamic one, the exporter's.
service_uid=61999 exporter_uid=61998
ns="korvander-textfile-$$"
xs_netns_add "$ns" "0 2147483647"
runtime="$XS_WORK/run/korvander-cli/127.0.0.1"
textfiles="$XS_WORK/node-exporter"
mkdir -p "$runtime" "$textfiles"
chown "$service_uid:$service_uid" "$runtime"
chmod 755 "$runtime"
echo 'other_textfile_metric 42' >"$textfiles/other.prom"
ln -s "$runtime/korvander.prom" "$textfiles/korvander-127.0.0.1.prom"

ip netns exec "$ns" setpriv --reuid="$service_uid" --regid="$service_uid" --clear-groups \
    --no-new-privs -- "$cli" -c 0 -e 0 --metrics-file "$runtime/korvander.prom" -q -i 100 -Q 1 \
    -- 127.0.0.1 >"$XS_WORK/cli.out" 2>&1 &
xs_track $!
ip netns exec "$ns" setpriv --reuid="$exporter_uid" --regid="$exporter_uid" --clear-groups \
    --no-new-privs -- "$exporter" --collector.disable-defaults --collector.textfile \
    --collector.textfile.directory="$textfiles" --web.listen-address=127.0.0.1:9100 \
    >"$XS_WORK/exporter.log" 2>&1 &
xs_track $!

metrics=""
for _ in $(seq 100); do
    metrics=$(ip netns exec "$ns" curl -sf http://127.0.0.1:9100/metrics || true)
    if grep -q '^korvander_probes_total{.*result="ok",target="127.0.0.1"} [1-9]' <<<"$metrics"; then
        break
    fi
    sleep 0.1
done
# The exporter gives the labels in their names' order.
grep -q '^korvander_probes_total{address="127.0.0.1",family="ipv4",result="ok",target="127.0.0.1"} [1-9]' <<<"$metrics" ||
    xs_fail "the node exporter has no korvander series: $metrics $(cat "$XS_WORK/cli.out" "$XS_WORK/exporter.log")"
grep -q '^other_textfile_metric 42$' <<<"$metrics" || xs_fail "the other textfile is lost: $metrics"
grep -q '^node_textfile_scrape_error 0$' <<<"$metrics" || xs_fail "the collector reports an error: $metrics"
owner=$(stat -c '%u %a' "$runtime/korvander.prom")
[ "$owner" = "$service_uid 644" ] || xs_fail "the metrics file is '$owner', not the service user's 0644"

if [ -x "$prometheus" ]; then
    cat >"$XS_WORK/prometheus.yml" <<YAML
global: {scrape_interval: 1s, scrape_timeout: 1s}
scrape_configs:
  - job_name: node
    static_configs: [{targets: ['127.0.0.1:9100']}]
YAML
    ip netns exec "$ns" "$prometheus" --config.file="$XS_WORK/prometheus.yml" \
        --storage.tsdb.path="$XS_WORK/tsdb" --web.listen-address=127.0.0.1:9090 \
        --log.level=warn >"$XS_WORK/prometheus.log" 2>&1 &
    xs_track $!
    query() {
        ip netns exec "$ns" curl -sf --data-urlencode "query=$1" http://127.0.0.1:9090/api/v1/query || true
    }
    stored=""
    for _ in $(seq 150); do
        stored=$(query 'count(korvander_probes_total{target="127.0.0.1"}) + count(other_textfile_metric)')
        grep -q '"value":\[[0-9.]*,"6"\]' <<<"$stored" && break
        sleep 0.2
    done
    grep -q '"value":\[[0-9.]*,"6"\]' <<<"$stored" ||
        xs_fail "Prometheus did not store both textfiles' series: $stored $(cat "$XS_WORK/prometheus.log")"
    xs_log "PASS: Prometheus stored both textfiles' series through the node exporter"
fi
xs_log "PASS: the tool as uid $service_uid wrote, the node exporter as uid $exporter_uid read both textfiles"
