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
check_layout "$XS_WORK/prefix"
xs_log "PASS"
