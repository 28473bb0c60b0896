#!/bin/bash
# cmake --install into a fresh prefix: the program, desktop entry, icon, metainfo and docs land
# where a desktop finds them, and nothing else does.
#   install_tree.sh <cmake> <build folder>
set -euo pipefail
here=$(dirname "$0")
# shellcheck source=../e2e/xsession.sh
. "$here/../e2e/xsession.sh"
# shellcheck source=layout.sh
. "$here/layout.sh"

cmake=$1
build=$2
xs_init install-tree
"$cmake" --install "$build" --prefix "$XS_WORK/prefix" >"$XS_WORK/install.log" ||
    { cat "$XS_WORK/install.log"; xs_fail "cmake --install failed"; }
# The command-line tool too, which the window's package leaves to a package of its own.
check_layout "$XS_WORK/prefix" bin/korvander-cli share/man/man1/korvander-cli.1.gz \
    'lib/systemd/system/korvander-cli@.service' share/korvander-cli/korvander-cli.default
[ -x "$XS_WORK/prefix/bin/korvander-cli" ] || xs_fail "bin/korvander-cli is not executable"
xs_log "PASS"
