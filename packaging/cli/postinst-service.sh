    # The service: its options file from the template, once, then the administrator's.
    defaults="${DPKG_ROOT:-}/etc/default/korvander-cli"
    if [ ! -e "$defaults" ]; then
        mkdir -p "$(dirname "$defaults")"
        cp "${DPKG_ROOT:-}@KORVANDER_DEFAULTS_TEMPLATE@" "$defaults"
    fi
    # It runs as a dynamic user, whose groups are 61184 to 65519: where ping sockets are closed
    # to them, it gets cap_net_raw as an ambient capability, and only then.
    dropins="${DPKG_ROOT:-}/etc/systemd/system/korvander-cli@.service.d"
    if ping_sockets_open 61184 65519; then
        rm -f "$dropins/raw-socket.conf"
        rmdir "$dropins" 2>/dev/null || true
    else
        mkdir -p "$dropins"
        printf '%s\n' "# Written by korvander-cli's postinst: ping sockets are closed to the" \
            "# service's dynamic group (net.ipv4.ping_group_range)." \
            "# A raw socket needs the capability in the host's user namespace." \
            "[Service]" "AmbientCapabilities=CAP_NET_RAW" "PrivateUsers=no" \
            >"$dropins/raw-socket.conf"
    fi
    if [ -z "${DPKG_ROOT:-}" ] && [ -d /run/systemd/system ]; then
        systemctl daemon-reload >/dev/null 2>&1 || true
    fi
