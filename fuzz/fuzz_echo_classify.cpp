// The classification of what the ICMP sockets deliver, on any bytes. Beyond not crashing, what
// the facility would believe is checked against the bytes themselves, read here independently:
// a reply counts for the current probe only when it came from the probed address and carries
// our identifier and the current sequence; an error counts for us only when it quotes an echo
// request of ours to that address; an error-queue message only when it is about such a request.
//
// Input: from (4 bytes), probed address (4), our identifier (2), current sequence (2), a mode
// byte (low two bits: 1 raw socket, 2 error queue, 3 ICMPv6, else datagram socket; bit 7: the
// reply comes from the probed address; with ICMPv6, bit 6: a datagram socket, whose kernel
// checked the checksum), a control length byte, then the bytes a socket delivered. Over ICMPv6
// the two addresses are those four bytes under fd00::/8, ours fd00::1.
#include <netinet/in.h>

#include <vector>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/EchoClassify.h"
#include "platform/EchoClassify6.h"
#include "platform/ReplyRules.h"

using namespace platform;

namespace {

void Fail(const char* what) {
    std::fprintf(stderr, "echo classify: %s\n", what);
    std::abort();
}

void Require(bool condition, const char* what) {
    if (!condition) {
        Fail(what);
    }
}

uint16_t Be16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

uint32_t Raw32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The ones' complement sum over the message, as RFC 1071 defines it; 0 when it holds.
uint16_t Folded(const uint8_t* p, size_t n) {
    uint64_t sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2) {
        sum += Be16(p + i);
    }
    if (n % 2 != 0) {
        sum += static_cast<uint64_t>(p[n - 1]) << 8;
    }
    while (sum >> 16) {
        sum = (sum & 0xffff) + (sum >> 16);
    }
    return static_cast<uint16_t>(~sum & 0xffff);
}

struct Probe {
    IPAddr from;
    IPAddr destination;
    uint16_t identifier;
    uint16_t sequence;
};

// An ICMP message of `n` bytes at `icmp`, as ClassifyIcmp judged it.
void CheckIcmp(const IcmpMessage& m, const uint8_t* icmp, size_t n, const uint8_t* begin,
               const uint8_t* end, const Probe& p) {
    if (m.kind == IcmpKind::Invalid) {
        return;
    }
    Require(n >= 8, "a message shorter than its header was read");
    Require(m.kind == IcmpKind::EchoReply || Folded(icmp, n) == 0,
            "an error whose checksum fails was read");
    if (m.kind == IcmpKind::EchoReply) {
        Require(m.checksumOk == (Folded(icmp, n) == 0), "the checksum's verdict is wrong");
        Require(icmp[0] == 0 && icmp[1] == 0, "an echo reply of another type or code");
        Require(m.identifier == Be16(icmp + 4) && m.sequence == Be16(icmp + 6),
                "identifier or sequence not the reply's");
        Require(m.payload == icmp + 8 && m.payloadSize == n - 8 && m.payload >= begin &&
                    m.payload + m.payloadSize <= end,
                "the payload is not the reply's data");
    } else {
        Require(icmp[0] == kIcmpDestUnreachable || icmp[0] == kIcmpSourceQuench ||
                    icmp[0] == kIcmpTimeExceeded || icmp[0] == kIcmpParameterProblem,
                "an error of another type");
        const uint8_t* ip = icmp + 8;
        const size_t ihl = static_cast<size_t>(ip[0] & 0x0f) * 4;
        Require(n >= 8 + 20 && (ip[0] >> 4) == 4 && ihl >= 20 && 8 + ihl + 8 <= n && ip[9] == 1,
                "an error that quotes no IPv4 ICMP packet");
        const uint8_t* request = ip + ihl;
        Require(request[0] == kIcmpEchoRequest && request[1] == 0,
                "an error that quotes no echo request");
        Require(m.identifier == Be16(request + 4) && m.sequence == Be16(request + 6) &&
                    m.quotedDestination == Raw32(ip + 16),
                "an error read from the wrong place of the quote");
    }

    // What the facility believes.
    if (!IsOurs(m, p.from, p.destination, p.identifier)) {
        return;
    }
    if (m.kind == IcmpKind::Error) {
        Require(m.quotedDestination == p.destination && m.identifier == p.identifier,
                "an error about someone else's request taken for ours");
        return;
    }
    Require(p.from == p.destination, "a reply from another host taken for ours");
    Require(Be16(icmp + 4) == p.identifier, "a reply with another identifier taken for ours");
    // Two requests out, the older already timed out: the rules' verdict on the message, and
    // on a second copy of it.
    ReplyRules rules(ReplyRules::Limits{1, 64, 2, 1000, IpAddress::V4(p.destination)});
    rules.Sent(0, 0, 0, static_cast<uint16_t>(p.sequence - 1), 0, nullptr, 0);
    rules.Sent(1, 1, 0, p.sequence, 100, nullptr, 0);
    ReplyVerdict v;
    Require(rules.Expire(1000, &v) && v.tag == 0, "the older request did not time out");
    EchoEvent e;
    e.type = EchoEvent::Type::Reply;
    e.sequence = m.sequence;
    e.from = IpAddress::V4(p.from);
    e.payload = m.payload;
    e.payloadSize = m.payloadSize;
    e.checksumOk = m.checksumOk;
    e.checksumResidue = m.checksumResidue;
    e.receivedUs = 500;
    const uint16_t sequence = Be16(icmp + 6);
    if (rules.Judge(e, &v)) {
        Require(v.kind == ReplyVerdict::Kind::Echo && v.tag == 1,
                "a reply decided a request other than the one in flight");
        Require(sequence == p.sequence || !m.checksumOk,
                "a reply to another request taken for the current one");
        Require(!m.checksumOk || m.payloadSize == 0 || v.payload == m.payload,
                "a verdict on other bytes than came");
        Require(!rules.Judge(e, &v) && rules.Counts().duplicates == (m.checksumOk ? 1u : 0u),
                "a second reply not counted as a duplicate");
        return;
    }
    const ReplyCounts c = rules.Counts();
    if (!m.checksumOk) {
        Require(c.unmatchedDamaged + c.late == 1, "a damaged reply neither counted nor matched");
        return;
    }
    Require(c.late == (sequence == static_cast<uint16_t>(p.sequence - 1) ? 1u : 0u),
            "a reply counted late for a request that was not out");
}

in6_addr Ula(uint32_t low) {
    in6_addr a{};
    a.s6_addr[0] = 0xfd;
    std::memcpy(a.s6_addr + 12, &low, 4);
    return a;
}

// RFC 4443's checksum, read here on its own: the pseudo-header, then the message.
bool Sum6Holds(const in6_addr& from, const in6_addr& to, const uint8_t* p, size_t n) {
    std::vector<uint8_t> all(from.s6_addr, from.s6_addr + 16);
    all.insert(all.end(), to.s6_addr, to.s6_addr + 16);
    all.insert(all.end(), {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                           static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n), 0, 0, 0, 58});
    all.insert(all.end(), p, p + n);
    return Folded(all.data(), all.size()) == 0;
}

void CheckIcmp6(const uint8_t* icmp, size_t n, const Probe& p, bool datagram) {
    const in6_addr from = Ula(p.from);
    const in6_addr us = Ula(htonl(1));
    const IpAddress source = IpAddress::V6(from);
    const IpAddress destination = IpAddress::V6(Ula(p.destination));
    const Icmp6Message r =
        datagram ? ClassifyIcmp6(icmp, n, nullptr, nullptr) : ClassifyIcmp6(icmp, n, &from, &us);
    const IcmpMessage& m = r.m;
    if (m.kind == IcmpKind::Invalid) {
        return;
    }
    Require(n >= 8 && n <= 0xFFFF, "a message of impossible length was read");
    const bool holds = datagram || Sum6Holds(from, us, icmp, n);
    if (m.kind == IcmpKind::EchoReply) {
        Require(icmp[0] == kIcmp6EchoReply && icmp[1] == 0, "an ICMPv6 reply of another type");
        Require(m.identifier == Be16(icmp + 4) && m.sequence == Be16(icmp + 6),
                "identifier or sequence not the reply's");
        Require(m.payload == icmp + 8 && m.payloadSize == n - 8, "the payload is not the reply's");
        Require(m.checksumOk == holds, "a reply's checksum judged wrongly");
    } else {
        Require(holds, "an ICMPv6 error whose checksum fails was read");
        Require(icmp[0] >= kIcmp6DestUnreachable && icmp[0] <= kIcmp6ParameterProblem,
                "an ICMPv6 error of another type");
        Require(n >= 8 + kIp6HeaderSize + 8 && (icmp[8] >> 4) == 6,
                "an error that quotes no IPv6 packet");
        const uint8_t* request = m.payload - 8;
        Require(request >= icmp + 8 + kIp6HeaderSize && m.payload + m.payloadSize <= icmp + n,
                "the quote lies outside the message");
        Require(request[0] == kIcmp6EchoRequest && request[1] == 0 &&
                    m.identifier == Be16(request + 4) && m.sequence == Be16(request + 6),
                "an error read from the wrong place of the quote");
        Require(std::memcmp(&r.quotedDestination, icmp + 8 + 24, 16) == 0,
                "the quoted destination is not the quote's");
    }
    if (!IsOurs(r, source, destination, p.identifier)) {
        return;
    }
    Require(m.identifier == p.identifier, "another identifier taken for ours");
    if (m.kind == IcmpKind::EchoReply) {
        Require(p.from == p.destination, "a reply from another host taken for ours");
    } else {
        Require(std::memcmp(icmp + 8 + 24, &destination.ToV6(), 16) == 0,
                "an error about a request to another host taken for ours");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 14) {
        return 0;
    }
    Probe p{Raw32(data), Raw32(data + 4), Be16(data + 8), Be16(data + 10)};
    const uint8_t mode = data[12];
    const size_t controlLength = data[13];
    const uint8_t* bytes = data + 14;
    const size_t n = size - 14;
    const uint8_t* end = bytes + n;
    // Reach the interesting cases often: the reply from the probed host itself.
    if (mode & 0x80) {
        p.from = p.destination;
    }

    switch (mode & 0x03) {
        default: {  // a datagram socket: the ICMP message alone
            CheckIcmp(ClassifyIcmp(bytes, n), bytes, n, bytes, end, p);
            break;
        }
        case 1: {  // a raw socket: IPv4 header, then the message
            const IcmpMessage m = ClassifyIpPacket(bytes, n);
            if (m.kind != IcmpKind::Invalid) {
                const size_t ihl = static_cast<size_t>(bytes[0] & 0x0f) * 4;
                const size_t total = Be16(bytes + 2);
                Require((bytes[0] >> 4) == 4 && bytes[9] == 1 && ihl >= 20 && total >= ihl &&
                            total <= n,
                        "a packet that is no IPv4 ICMP packet was read");
                Require(m.ttl == bytes[8], "the TTL is not the header's");
                CheckIcmp(m, bytes + ihl, total - ihl, bytes, bytes + total, p);
            }
            break;
        }
        case 3:
            CheckIcmp6(bytes, n, p, (mode & 0x40) != 0);
            break;
        case 2: {  // the error queue: ancillary data, then the queued request
            const size_t c = controlLength < n ? controlLength : n;
            const uint8_t* queued = bytes + c;
            const size_t queuedLength = n - c;
            const QueuedError q = ClassifyErrorQueue(queued, queuedLength, bytes, c, p.from);
            if (q.valid) {
                Require(queuedLength >= 8 && queued[0] == kIcmpEchoRequest && queued[1] == 0,
                        "an error-queue message about no echo request");
                Require(q.identifier == Be16(queued + 4) && q.sequence == Be16(queued + 6),
                        "an error-queue message read from the wrong place");
            }
            if (IsOurs(q, p.destination, p.identifier)) {
                Require(q.valid && p.from == p.destination && Be16(queued + 4) == p.identifier,
                        "an error about someone else's request taken for ours");
            }
            int64_t stamp = -1;
            if (ReceiveStampNs(bytes, c, &stamp)) {
                Require(stamp >= 0, "a negative receive time");
            }
            break;
        }
    }
    return 0;
}
