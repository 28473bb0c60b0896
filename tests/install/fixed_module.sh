# shellcheck shell=bash
# The tool holding a capability loads its metrics module only from the library folder fixed at
# build time, and only as root left it there. These helpers show it a module there without
# touching the machine's own folders: an overlay, in a mount namespace of the command's own, on
# the folder's nearest existing ancestor. Sourced after xsession.sh.

# Runs "${@:4}" in network namespace $XS_NETNS_RUN with module file $1 as
# <fixed folder>/korvander-cli-metrics.so, that folder owned by $2 with mode $3. The fixed
# folder is $FIXED_MODULE_DIR.
with_fixed_module() {
    local module=$1 owner=$2 mode=$3 base=$FIXED_MODULE_DIR rest="" layer
    shift 3
    while [ ! -d "$base" ]; do
        rest="/$(basename "$base")$rest"
        base=$(dirname "$base")
    done
    [ -n "$rest" ] || xs_fail "$FIXED_MODULE_DIR exists here: the test would hide it"
    layer=$(mktemp -d "$XS_WORK/layer.XXXXXX")
    mkdir -p "$layer$rest"
    cp "$module" "$layer$rest/korvander-cli-metrics.so"
    chown -R root:root "$layer"
    chmod -R u=rwX,go=rX "$layer"
    chown "$owner" "$layer$rest"
    chmod "$mode" "$layer$rest"
    # shellcheck disable=SC2016 # expanded by that sh
    ip netns exec "$XS_NETNS_RUN" unshare -m --propagation private sh -c \
        'mount -t overlay overlay -o "lowerdir=$1:$2" "$2" && shift 2 && exec "$@"' \
        sh "$layer" "$base" "$@"
}
