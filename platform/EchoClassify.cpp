/*
 * Turns the raw bytes of ICMP messages, IPv4 packets and error-queue entries into plain records,
 * and maps ICMP errors and errnos to status codes. A packet is stripped of its IP header and
 * passed on to the ICMP classifier; a queue entry needs both its copy of the request and its
 * ancillary data. Input that fails a check comes back as a default record, Invalid or not valid,
 * which the ownership tests then turn down. Payload pointers in the records point into the
 * caller's buffer, so they last no longer than it does.
 */
#include "platform/EchoClassify.h"

#include "platform/ControlMessages.h"

#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <linux/icmp.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace platform {
namespace {

// Copies the bytes first because a field inside a packet may sit at an odd address.
uint16_t Read16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return ntohs(v);
}

bool IsErrorType(uint8_t type) {
    return type == kIcmpDestUnreachable || type == kIcmpSourceQuench || type == kIcmpTimeExceeded ||
           type == kIcmpParameterProblem;
}

}  // namespace

IcmpMessage ClassifyIcmp(const uint8_t* data, size_t length, bool damagedErrors) {
    IcmpMessage m;
    if (data == nullptr || length < kIcmpHeaderSize || length > 0xFFFF) {
        return m;
    }
    const uint16_t residue = InternetChecksum(data, length);
    const bool checksumOk = residue == 0;
    const uint8_t type = data[0];
    const uint8_t code = data[1];
    if (type == kIcmpEchoReply) {
        // A wrong code is turned down before the checksum is considered, while a failed checksum
        // alone still gives a reply.
        if (code != 0) {
            return m;
        }
        ReadEchoReply(data, length, checksumOk, &m);
        m.checksumResidue = residue;
        return m;
    }
    if ((!checksumOk && !damagedErrors) || !IsErrorType(type)) {
        return m;
    }
    // The error quotes the IP header of the request and at least 8 bytes of its ICMP message.
    const uint8_t* quoted = data + kIcmpHeaderSize;
    const size_t quotedLength = length - kIcmpHeaderSize;
    if (quotedLength < sizeof(iphdr)) {
        return m;
    }
    iphdr ip;
    std::memcpy(&ip, quoted, sizeof ip);
    const size_t ihl = static_cast<size_t>(ip.ihl) * 4;
    // Room for the quoted ICMP header is checked here, so the reads of the request below stay
    // inside the quote and the subtraction for the available payload cannot wrap.
    if (ip.version != 4 || ihl < sizeof(iphdr) || ihl + kIcmpHeaderSize > quotedLength ||
        ip.protocol != IPPROTO_ICMP) {
        return m;
    }
    const uint8_t* request = quoted + ihl;
    if (request[0] != kIcmpEchoRequest || request[1] != 0) {
        return m;
    }
    m.kind = IcmpKind::Error;
    m.checksumOk = checksumOk;
    m.type = type;
    m.code = code;
    // Identifier and sequence come from the quoted request, not from the error's own header, whose
    // bytes 4 to 7 mean something else.
    m.identifier = Read16(request + 4);
    m.sequence = Read16(request + 6);
    m.quotedDestination = ip.daddr;
    m.status = StatusFromIcmpError(type, code);
    if (type == kIcmpDestUnreachable && code == ICMP_FRAG_NEEDED) {
        m.mtu = Read16(data + 6);  // RFC 1191's next-hop MTU; 0 from routers older than it
    }
    // As much of the request's payload as the quote holds, but no more than its IP header says
    // there was: a router may pad what it quotes.
    const size_t quotedTotal = ntohs(ip.tot_len);
    // Take a 20-byte IP header with a total length of 60, so 32 bytes of payload. A quote of 128
    // bytes has 100 available, and payloadSize is cut to 32. A quote of 28 bytes has 0 available,
    // so payloadSize is 0 while quotedSize is still 32.
    const size_t available = quotedLength - ihl - kIcmpHeaderSize;
    const bool fragment = (ntohs(ip.frag_off) & (IP_MF | IP_OFFMASK)) != 0;
    m.payload = request + kIcmpHeaderSize;
    m.payloadSize = static_cast<uint32_t>(available);
    if (quotedTotal >= ihl + kIcmpHeaderSize) {
        m.payloadSize =
            static_cast<uint32_t>(std::min(available, quotedTotal - ihl - kIcmpHeaderSize));
        // A fragment's total length covers that fragment alone, so it cannot tell the size of the
        // whole request and quotedSize stays -1.
        if (!fragment) {
            m.quotedSize = static_cast<int32_t>(quotedTotal - ihl - kIcmpHeaderSize);
        }
    }
    return m;
}

IcmpMessage ClassifyIpPacket(const uint8_t* data, size_t length, bool damagedErrors) {
    if (data == nullptr || length < sizeof(iphdr)) {
        return {};
    }
    iphdr ip;
    std::memcpy(&ip, data, sizeof ip);
    const size_t ihl = static_cast<size_t>(ip.ihl) * 4;
    const size_t total = ntohs(ip.tot_len);
    // The total must cover the header, or the length passed on below would wrap, and must not
    // exceed what was read, or the classifier would run past the buffer.
    if (ip.version != 4 || ip.protocol != IPPROTO_ICMP || ihl < sizeof(iphdr) || total < ihl ||
        total > length) {
        return {};
    }
    // With a 20-byte header and a total of 84, the classifier gets 64 bytes, and the checksum
    // covers just those.
    IcmpMessage m = ClassifyIcmp(data + ihl, total - ihl, damagedErrors);
    if (m.kind != IcmpKind::Invalid) {
        m.ttl = ip.ttl;
    }
    return m;
}

// Leaves code at 0, the one value ClassifyIcmp lets through. A length below the header size would
// wrap payloadSize; exactly 8 bytes gives an empty payload.
void ReadEchoReply(const uint8_t* data, size_t length, bool checksumOk, IcmpMessage* m) {
    m->kind = IcmpKind::EchoReply;
    m->checksumOk = checksumOk;
    m->type = data[0];
    m->identifier = Read16(data + 4);
    m->sequence = Read16(data + 6);
    m->payload = data + kIcmpHeaderSize;
    m->payloadSize = static_cast<uint32_t>(length - kIcmpHeaderSize);
}

void ReadQueuedRequest(const uint8_t* data, size_t length, QueuedError* q) {
    q->valid = true;
    q->identifier = Read16(data + 4);
    q->sequence = Read16(data + 6);
    q->quoted = data + kIcmpHeaderSize;
    q->quotedBytes = static_cast<uint32_t>(length - kIcmpHeaderSize);
}

QueuedError ClassifyErrorQueue(const uint8_t* data, size_t length, const uint8_t* control,
                               size_t controlLength, IPAddr destination) {
    QueuedError q;
    // The kernel queues a copy of the request the error is about, from its ICMP header.
    if (data == nullptr || length < kIcmpHeaderSize || data[0] != kIcmpEchoRequest ||
        data[1] != 0) {
        return q;
    }
    sock_extended_err ee{};
    sockaddr_in offender{};
    if (!ReadExtendedError(control, controlLength, IPPROTO_IP, IP_RECVERR, &ee, &offender)) {
        return q;
    }
    // Filled in only once the extended error is found, since this marks the record valid.
    ReadQueuedRequest(data, length, &q);
    q.destination = destination;
    if (ee.ee_origin == SO_EE_ORIGIN_ICMP) {
        q.icmp = true;
        q.status = StatusFromIcmpError(ee.ee_type, ee.ee_code);
        // When the control message carries no address, the offender was zeroed, its family does
        // not match and q.offender stays 0.
        if (offender.sin_family == AF_INET) {
            q.offender = offender.sin_addr.s_addr;
        }
        // The extra info field is read as an MTU for this status alone.
        if (q.status == IP_PACKET_TOO_BIG) {
            q.mtu = ee.ee_info;
        }
    } else {
        q.status = StatusFromErrno(static_cast<int>(ee.ee_errno));
    }
    return q;
}

bool ReceiveStampNs(const uint8_t* control, size_t controlLength, int64_t* stampNs) {
    bool found = false;
    ForEachControlMessage(control, controlLength,
                          [&](const cmsghdr& c, const uint8_t* p, size_t n) {
                              if (c.cmsg_level != SOL_SOCKET || c.cmsg_type != SCM_TIMESTAMPNS ||
                                  n < sizeof(timespec)) {
                                  return;
                              }
                              timespec ts;
                              std::memcpy(&ts, p, sizeof ts);
                              // The upper bound on seconds, 9223372035, leaves room for the
                              // nanoseconds, so the sum below cannot overflow. A stamp out of
                              // range is passed over as if it were absent.
                              if (ts.tv_sec < 0 || ts.tv_nsec < 0 || ts.tv_nsec >= 1000000000 ||
                                  ts.tv_sec > INT64_MAX / 1000000000 - 1) {
                                  return;
                              }
                              *stampNs = static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
                              found = true;
                          });
    return found;
}

bool IsOurs(const IcmpMessage& m, IPAddr from, IPAddr destination, uint16_t identifier) {
    switch (m.kind) {
        case IcmpKind::EchoReply:
            return from == destination && m.identifier == identifier;
        case IcmpKind::Error:
            // The sender is not compared, because a router on the way reports errors from its own
            // address.
            return m.quotedDestination == destination && m.identifier == identifier;
        case IcmpKind::Invalid:
            break;
    }
    return false;
}

bool IsOurs(const QueuedError& q, IPAddr destination, uint16_t identifier) {
    // Without the valid test, a default record would match a destination and identifier of 0.
    return q.valid && q.destination == destination && q.identifier == identifier;
}

uint32_t StatusFromIcmpError(uint8_t type, uint8_t code) {
    switch (type) {
        case kIcmpDestUnreachable:
            switch (code) {
                case ICMP_NET_UNREACH:
                case ICMP_NET_UNKNOWN:
                case ICMP_NET_ANO:
                case ICMP_NET_UNR_TOS:
                    return IP_DEST_NET_UNREACHABLE;
                case ICMP_PROT_UNREACH:
                case ICMP_PKT_FILTERED:
                    return IP_DEST_PROT_UNREACHABLE;
                case ICMP_PORT_UNREACH:
                    return IP_DEST_PORT_UNREACHABLE;
                case ICMP_FRAG_NEEDED:
                    return IP_PACKET_TOO_BIG;
                case ICMP_SR_FAILED:
                    return IP_BAD_ROUTE;
                default:
                    // Plain host unreachable lands here along with the codes not listed above, so
                    // an unfamiliar code still reads as unreachable.
                    return IP_DEST_HOST_UNREACHABLE;
            }
        case kIcmpTimeExceeded:
            // Just the reassembly code is singled out; any other code counts as expired in
            // transit.
            return code == ICMP_EXC_FRAGTIME ? IP_TTL_EXPIRED_REASSEM : IP_TTL_EXPIRED_TRANSIT;
        case kIcmpParameterProblem:
            return IP_PARAM_PROBLEM;
        case kIcmpSourceQuench:
            return IP_SOURCE_QUENCH;
        default:
            return IP_GENERAL_FAILURE;
    }
}

uint32_t StatusFromErrno(int err) {
    switch (err) {
        case ENETUNREACH:
        case ENETDOWN:
            return IP_DEST_NET_UNREACHABLE;
        case EHOSTUNREACH:
        case EHOSTDOWN:
            return IP_DEST_HOST_UNREACHABLE;
        case EMSGSIZE:
            return IP_PACKET_TOO_BIG;
        case ENOBUFS:
        case ENOMEM:
            return IP_NO_RESOURCES;
        default:
            return IP_GENERAL_FAILURE;
    }
}

uint16_t InternetChecksum(const uint8_t* data, size_t length) {
    // Summed in the machine's own byte order, eight bytes at a time (RFC 1071: the sum does not
    // depend on the order), so a flood of long packets is checked fast enough.
    uint64_t sum = 0;
    size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        uint64_t w;
        std::memcpy(&w, data + i, sizeof w);
        // Adding the two 32-bit halves keeps the carries in the upper part of the 64-bit sum, to
        // be folded in at the end.
        sum += (w & 0xFFFFFFFFu) + (w >> 32);
    }
    for (; i + 2 <= length; i += 2) {
        uint16_t w;
        std::memcpy(&w, data + i, sizeof w);
        sum += w;
    }
    if (i < length) {
        uint16_t w = 0;
        std::memcpy(&w, data + i, 1);  // the odd byte, padded with a zero after it
        sum += w;
    }
    // One fold may carry again: 0x1FFFF becomes 0x10000, then 1, and the result is 0xFFFE. Empty
    // or all-zero data sums to 0 and gives 0xFFFF.
    while (sum >> 16 != 0) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return static_cast<uint16_t>(~sum & 0xFFFF);
}

// Words are loaded in the machine's byte order, so compare fingerprints only between hosts of the
// same order. A size of 0 reads no data.
uint32_t PayloadFingerprint(const uint8_t* data, uint32_t size) {
    constexpr uint64_t kMul = 0x9E3779B97F4A7C15ull;
    // The size is part of the seed because the tail is padded with zeros: 5 bytes and the same 5
    // followed by three zeros load the same word but start from different lanes.
    uint64_t lane[4] = {size, kMul, ~uint64_t{size}, 0x243F6A8885A308D3ull};
    uint32_t i = 0;
    for (; i + 32 <= size; i += 32) {
        for (int k = 0; k < 4; ++k) {
            uint64_t w;
            std::memcpy(&w, data + i + 8 * k, 8);
            // The odd multiplier and the shift-xor can both be undone, so two payloads of one size
            // that differ in a single word leave this lane different.
            lane[k] = (lane[k] ^ w) * kMul;
            lane[k] ^= lane[k] >> 31;
        }
    }
    while (i < size) {
        // What is left after the 32-byte blocks goes into the first lane: 45 bytes make one block,
        // then pieces of 8 and 5.
        const uint32_t n = std::min<uint32_t>(8, size - i);
        uint64_t w = 0;
        std::memcpy(&w, data + i, n);
        lane[0] = (lane[0] ^ w) * kMul;
        lane[0] ^= lane[0] >> 31;
        i += n;
    }
    // The lanes are folded in one after another with a multiplication between them, so swapping
    // the contents of two lanes changes the mix.
    uint64_t h = lane[0] * kMul;
    h = (h ^ lane[1] ^ (h >> 29)) * kMul;
    h = (h ^ lane[2] ^ (h >> 32)) * kMul;
    h = (h ^ lane[3] ^ (h >> 29)) * kMul;
    // Multiplication carries upwards only, so the better mixed upper half is folded into the lower
    // one before the cut to 32 bits.
    return static_cast<uint32_t>(h ^ (h >> 32));
}

}  // namespace platform
