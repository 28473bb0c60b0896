#!/bin/bash
# cmake --install into a fresh prefix: the program, desktop entry, icon, metainfo and docs land
# where a desktop finds them, and nothing else does.
#   install_tree.sh <cmake> <build folder> <library folder, relative to the prefix>
set -euo pipefail
here=$(dirname "$0")
# shellcheck source=../e2e/xsession.sh
. "$here/../e2e/xsession.sh"
# shellcheck source=layout.sh
. "$here/layout.sh"

cmake=$1
build=$2
libdir=$3
xs_init install-tree
"$cmake" --install "$build" --prefix "$XS_WORK/prefix" >"$XS_WORK/install.log" ||
    { cat "$XS_WORK/install.log"; xs_fail "cmake --install failed"; }
# The command-line tool too, which the window's package leaves to a package of its own.
check_layout "$XS_WORK/prefix" bin/korvander-cli share/man/man1/korvander-cli.1.gz \
    'lib/systemd/system/korvander-cli@.service' share/korvander-cli/korvander-cli.default \
    "$libdir/korvander-cli/korvander-cli-metrics.so" "$libdir/korvander-cli/korvander-cli-config.so"
[ -x "$XS_WORK/prefix/bin/korvander-cli" ] || xs_fail "bin/korvander-cli is not executable"
# The installed tool finds its metrics module, which only a run asking for metrics loads.
out=$("$XS_WORK/prefix/bin/korvander-cli" -q -c 1 --metrics-file "$XS_WORK/metrics.prom" \
    127.0.0.1 2>&1) || true
if [ -s "$XS_WORK/metrics.prom" ]; then
    grep -q '^korvander_probes_total{target="127.0.0.1",address="127.0.0.1",family="ipv4",result="ok"} 1$' "$XS_WORK/metrics.prom" ||
        xs_fail "the installed tool's metrics file lacks its probe: $(cat "$XS_WORK/metrics.prom")"
else
    case "$out" in
    *socket*) xs_log "no echo socket here ($out): the metrics module was not loaded" ;;
    *) xs_fail "the installed tool wrote no metrics: $out" ;;
    esac
fi
xs_log "PASS"
