#!/bin/bash
# The chain lab itself, seen with the system's ping from the prober's namespace: run by
# chain_fixture.sh with the options its case names. Usage: test_chain_fixture.sh CASE
set -u
command -v ping >/dev/null || { echo "SKIPPED: no ping on this machine"; exit 77; }

failures=0
check() {  # description, condition...
    local what=$1
    shift
    if "$@"; then
        echo "ok: $what"
    else
        echo "FAILED: $what" >&2
        failures=$((failures + 1))
    fi
}
counter() {  # node, name -> packets
    "$CHAIN_COUNTERS" | awk -v n="$1" -v c="$2" '$1 == n && $2 == c { print $3 }'
}
equals() { [ "$1" = "$2" ] || { echo "  got '$1', want '$2'" >&2; false; }; }
received() {  # ping output -> packets received
    sed -n 's/.* \([0-9]*\) received.*/\1/p' <<<"$1"
}
# Small payloads carry no timestamp: every byte is the pattern, so zeroing one changes it.
ping_args=(-c 3 -i 0.2 -W 1 -s 8 -p ffffffffffffffff)
read -ra hops4 <<<"$CHAIN_HOPS4"
read -ra hops6 <<<"$CHAIN_HOPS6"

case "$1" in
    paths)
        for fam in 4 6; do
            target=CHAIN_TARGET$fam
            out=$(ping -"$fam" "${ping_args[@]}" "${!target}" 2>&1)
            check "IPv$fam: the target answers through $CHAIN_ROUTERS routers" equals "$(received "$out")" 3
            hops=("${hops4[@]}")
            [ "$fam" = 6 ] && hops=("${hops6[@]}")
            for k in $(seq 1 "$CHAIN_ROUTERS"); do
                out=$(ping -"$fam" -c 1 -W 1 -t "$k" "${!target}" 2>&1)
                check "IPv$fam: TTL $k ends at r$k (${hops[$((k - 1))]})" \
                    grep -Eq "^From ${hops[$((k - 1))]} .*(Time to live exceeded|Time exceeded)" <<<"$out"
            done
            # No rate limit on the routers' errors: every one of a quick burst comes back.
            out=$(ping -"$fam" -c 30 -i 0.002 -W 1 -t 1 "${!target}" 2>&1)
            check "IPv$fam: 30 quick errors from r1, none held back" grep -q "+30 errors" <<<"$out"
        done
        ;;
    damage)
        # r1 zeroes payload byte 4 of every request: the target's kernel drops each one, whose
        # checksum no longer holds, and r1's counter says how many it damaged.
        out4=$(ping -4 "${ping_args[@]}" "$CHAIN_TARGET4" 2>&1)
        out6=$(ping -6 "${ping_args[@]}" "$CHAIN_TARGET6" 2>&1)
        check "no damaged request is answered" equals "$(received "$out4")/$(received "$out6")" 0/0
        check "r1 counted each request it damaged" equals "$(counter r1 damage_requests)" 6
        ;;
    damage_longer)
        # Only requests longer than 40 bytes (IP header included) are damaged: 36 go through.
        out=$(ping -4 "${ping_args[@]}" "$CHAIN_TARGET4" 2>&1)
        check "a short request is not damaged" equals "$(received "$out")" 3
        out=$(ping -4 -c 3 -i 0.2 -W 1 -s 15 -p ffffffffffffffff "$CHAIN_TARGET4" 2>&1)
        check "a longer one is" equals "$(received "$out")" 0
        check "r1 counted the longer ones" equals "$(counter r1 damage_requests)" 3
        ;;
    router_drop)
        out=$(ping -6 "${ping_args[@]}" "$CHAIN_TARGET6" 2>&1)
        check "r2 drops every reply" equals "$(received "$out")" 0
        check "r2 counted each reply it dropped" equals "$(counter r2 drop_replies)" 3
        ;;
    responder)
        # The lab's responder answers in the target's place, with the fault it was given, and
        # logs each request as it came: after three routers, with ping's TTL of 64 less three.
        out=$(ping -4 -c 4 -i 0.2 -W 1 -s 32 "$CHAIN_TARGET4" 2>&1)
        check "the responder answers every request" equals "$(received "$out")" 4
        check "its log has each, three hops on" \
            equals "$(awk '{ print $3, $4 }' "$CHAIN_RESPONDER_LOG" | tr '\n' ' ')" "61 echo 61 flip 61 echo 61 flip "
        ;;
    drop_out)
        out=$(ping -4 "${ping_args[@]}" "$CHAIN_TARGET4" 2>&1)
        check "no request leaves the prober" equals "$(received "$out")" 0
        check "the prober counted each request it dropped" equals "$(counter p drop_out)" 3
        ;;
    mtu)
        # Link r1 - r2 carries 1400 bytes: r1 says so to a larger request that may not be cut.
        out=$(ping -4 -c 1 -W 1 -M "do" -s 1400 "$CHAIN_TARGET4" 2>&1)
        check "r1 reports the link's MTU" grep -Eq "^From ${hops4[0]} .*mtu = 1400" <<<"$out"
        out=$(ping -4 -c 1 -W 1 -M "do" -s 1300 "$CHAIN_TARGET4" 2>&1)
        check "a request that fits goes through" equals "$(received "$out")" 1
        ;;
    black_hole)
        out4=$(ping -4 -c 1 -W 1 -M "do" -s 1400 "$CHAIN_TARGET4" 2>&1)
        out6=$(ping -6 -c 1 -W 1 -M "do" -s 1400 "$CHAIN_TARGET6" 2>&1)
        check "no word of the MTU reaches the prober" \
            bash -c "! grep -Eiq 'mtu|too big' <<<'$out4$out6'"
        check "r1 dropped its own reports" equals "$(counter r1 ptb_dropped)" 2
        ;;
    limit_te)
        out=$(ping -4 -c 10 -i 0.02 -W 1 -t 2 "$CHAIN_TARGET4" 2>&1)
        errors=$(sed -n 's/.* +\([0-9]*\) errors.*/\1/p' <<<"$out")
        limited=$(counter r2 te_limited)
        check "r2 answered at most 2 of 10 in a fifth of a second" test "${errors:-0}" -le 2
        check "r2 counted the errors it held back" equals "$((${errors:-0} + ${limited:-0}))" 10
        ;;
    short_quote)
        command -v python3 >/dev/null || { echo "SKIPPED: no python3 to read the quotes"; exit 77; }
        # The Time Exceeded from each of the first two hops to a 200-byte echo: r2 quotes only
        # the request's header and 8 bytes, r1 all of it. Printed as "FAMILY HOP ICMP_LENGTH".
        lengths=$(python3 - "$CHAIN_TARGET4" "$CHAIN_TARGET6" <<'PY'
import socket, struct, sys
for family, target in ((4, sys.argv[1]), (6, sys.argv[2])):
    for ttl in (1, 2):
        if family == 4:
            s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
            s.setsockopt(socket.IPPROTO_IP, socket.IP_TTL, ttl)
            request = bytearray(struct.pack("!BBHHH", 8, 0, 0, 0x6b76, ttl) + b"\xa5" * 200)
            total = sum(struct.unpack("!%dH" % (len(request) // 2), request))
            while total >> 16:
                total = (total & 0xFFFF) + (total >> 16)
            request[2:4] = struct.pack("!H", ~total & 0xFFFF)
        else:
            s = socket.socket(socket.AF_INET6, socket.SOCK_RAW, socket.IPPROTO_ICMPV6)
            s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_UNICAST_HOPS, ttl)
            request = struct.pack("!BBHHH", 128, 0, 0, 0x6b76, ttl) + b"\xa5" * 200
        s.settimeout(1)
        s.sendto(bytes(request), (target, 0))
        try:
            while True:
                data, source = s.recvfrom(2048)
                if family == 4:
                    data = data[(data[0] & 15) * 4:]
                if data[0] == (11 if family == 4 else 3):
                    print(family, source[0], len(data))
                    break
        except socket.timeout:
            print(family, "none", 0)
PY
)
        expect="4 ${hops4[0]} 236
4 ${hops4[1]} 36
6 ${hops6[0]} 256
6 ${hops6[1]} 56"
        check "only r2 quotes the header and 8 bytes" equals "$lengths" "$expect"
        check "r2's kernel answered none itself" equals "$(counter r2 short_quoted)" 2
        out=$(ping -4 -c 2 -i 0.2 -W 1 "$CHAIN_TARGET4" 2>&1)
        check "the rest goes through r2" equals "$(received "$out")" 2
        ;;
    balance)
        command -v python3 >/dev/null || { echo "SKIPPED: no python3 to send chosen requests"; exit 77; }
        # 32 requests, each its own identifier (and over IPv6 its own flow label: r1 balances
        # IPv6 by that), expiring at r2, then one request three times: "FAMILY SOURCE" of each
        # Time Exceeded.
        sources=$(python3 - "$CHAIN_TARGET4" "$CHAIN_TARGET6" <<'PY'
import socket, struct, sys
def request(family, ident):
    head = struct.pack("!BBHHH", 8 if family == 4 else 128, 0, 0, ident, 1)
    packet = bytearray(head + b"\x5a" * 16)
    if family == 4:
        total = sum(struct.unpack("!%dH" % (len(packet) // 2), packet))
        while total >> 16:
            total = (total & 0xFFFF) + (total >> 16)
        packet[2:4] = struct.pack("!H", ~total & 0xFFFF)
    return bytes(packet)
for family, target in ((4, sys.argv[1]), (6, sys.argv[2])):
    if family == 4:
        s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
        s.setsockopt(socket.IPPROTO_IP, socket.IP_TTL, 2)
    else:
        s = socket.socket(socket.AF_INET6, socket.SOCK_RAW, socket.IPPROTO_ICMPV6)
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_UNICAST_HOPS, 2)
        s.setsockopt(socket.IPPROTO_IPV6, 33, 1)  # IPV6_FLOWINFO_SEND
    s.settimeout(1)
    for ident in list(range(1, 33)) + [7, 7, 7]:
        s.sendto(request(family, ident), (target, 0) if family == 4 else (target, 0, ident * 4099, 0))
        try:
            while True:
                data, source = s.recvfrom(2048)
                if family == 4:
                    data = data[(data[0] & 15) * 4:]
                if data[0] == (11 if family == 4 else 3):
                    print(family, ident, source[0])
                    break
        except socket.timeout:
            print(family, ident, "none")
PY
)
        for fam in 4 6; do
            hops=("${hops4[@]}") alt=$CHAIN_ALT_HOP4
            [ "$fam" = 6 ] && hops=("${hops6[@]}") alt=$CHAIN_ALT_HOP6
            seen=$(awk -v f="$fam" '$1 == f { print $3 }' <<<"$sources" | sort -u | tr '\n' ' ')
            want=$(printf '%s\n' "${hops[1]}" "$alt" | sort | tr '\n' ' ')
            check "IPv$fam: r2 answers over both links" equals "$seen" "$want"
            check "IPv$fam: one flow keeps to one link" \
                test "$(awk -v f="$fam" '$1 == f && $2 == 7 { print $3 }' <<<"$sources" | sort -u | wc -l)" = 1
        done
        check "r1 counted what it sent the other way" \
            equals "$(counter r1 balanced_alt)" "$(grep -cE " ($CHAIN_ALT_HOP4|$CHAIN_ALT_HOP6)\$" <<<"$sources")"
        ;;
    *)
        echo "no case '$1'" >&2
        exit 2
        ;;
esac
[ "$failures" -eq 0 ]
