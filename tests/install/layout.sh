# What an installation tree must hold, whether cmake --install or the package made it.
# Sourced after tests/e2e/xsession.sh.

# Fails unless tree $1 (a prefix such as /usr) holds exactly the expected files and those
# named after it, the program among them without any set-id bit, and a desktop entry and
# metainfo that fit together.
check_layout() {
    local prefix=$1 got want desktop metainfo icon
    shift
    got=$(cd "$prefix" && find . \( -type f -o -type l \) -printf '%P\n' | LC_ALL=C sort)
    want=$( (cat "$(dirname "${BASH_SOURCE[0]}")/expected-files.txt" && printf '%s\n' "$@") |
        grep . | LC_ALL=C sort)
    if [ "$got" != "$want" ]; then
        echo "installed files:" >&2
        echo "$got" >&2
        xs_fail "$prefix does not hold the expected files"
    fi
    [ -x "$prefix/bin/korvander" ] || xs_fail "bin/korvander is not executable"
    if [ -n "$(find "$prefix" -perm /6000)" ]; then
        xs_fail "set-id files in $prefix: $(find "$prefix" -perm /6000)"
    fi

    desktop="$prefix/share/applications/korvander.desktop"
    metainfo="$prefix/share/metainfo/org.korvander.Korvander.metainfo.xml"
    if command -v desktop-file-validate >/dev/null 2>&1; then
        desktop-file-validate "$desktop" || xs_fail "desktop-file-validate rejects $desktop"
    else
        xs_log "desktop-file-validate is not installed; the desktop entry is checked by hand only"
    fi
    grep -qx 'Type=Application' "$desktop" || xs_fail "$desktop is not an application entry"
    grep -qx 'Name=Korvander' "$desktop" || xs_fail "$desktop lacks Name=Korvander"
    grep -q '^Comment=.' "$desktop" || xs_fail "$desktop lacks a comment"
    grep -q '^Categories=.*Network;' "$desktop" || xs_fail "$desktop is not in Network"
    # The menu starts what PATH finds in bin/ and shows the icon installed beside it.
    [ "$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$desktop")" = korvander ] ||
        xs_fail "$desktop does not start korvander"
    icon=$(sed -n 's/^Icon=//p' "$desktop")
    [ -f "$prefix/share/icons/hicolor/scalable/apps/$icon.svg" ] ||
        xs_fail "$desktop names icon '$icon', which is not installed"
    grep -q '<svg' "$prefix/share/icons/hicolor/scalable/apps/$icon.svg" ||
        xs_fail "icon $icon.svg is not an SVG image"

    if command -v appstreamcli >/dev/null 2>&1; then
        appstreamcli validate --no-net --pedantic "$metainfo" ||
            xs_fail "appstreamcli rejects $metainfo"
    else
        xs_log "appstreamcli is not installed; the metainfo is not validated"
    fi
    if command -v appstream-util >/dev/null 2>&1; then
        appstream-util validate-relax --nonet "$metainfo" ||
            xs_fail "appstream-util rejects $metainfo"
    fi
    grep -q '<launchable type="desktop-id">korvander.desktop</launchable>' "$metainfo" ||
        xs_fail "$metainfo does not launch korvander.desktop"
    grep -q "<release version=\"$KORVANDER_VERSION\"" "$metainfo" ||
        xs_fail "$metainfo lists no release $KORVANDER_VERSION"

    cmp -s "$prefix/share/doc/korvander/LICENSE" "$KORVANDER_SOURCE/LICENSE" ||
        xs_fail "the installed LICENSE is not the project's"
    cmp -s "$prefix/share/doc/korvander/README.md" "$KORVANDER_SOURCE/README.md" ||
        xs_fail "the installed README.md is not the project's"
    # The manual page: gzip without a time stamp, well-formed, about this program.
    local page="$prefix/share/man/man1/korvander.1.gz" warnings
    gzip -t "$page" || xs_fail "$page is not a gzip file"
    [ "$(od -An -tx1 -j4 -N4 "$page" | tr -d ' ')" = 00000000 ] ||
        xs_fail "$page carries a time stamp"
    zcat "$page" | grep -q '^\.TH KORVANDER 1 .*"korvander '"$KORVANDER_VERSION"'"' ||
        xs_fail "$page is not the manual page of korvander $KORVANDER_VERSION"
    if command -v groff >/dev/null 2>&1; then
        warnings=$(zcat "$page" | groff -man -Tutf8 -ww -z 2>&1)
        [ -z "$warnings" ] || xs_fail "groff warns about $page: $warnings"
    fi
    # The About window reads the version from this note; stripping must not lose it.
    readelf -n "$prefix/bin/korvander" | grep -q Korvander ||
        xs_fail "bin/korvander carries no version note"
}
