/*
 * Turns raw ICMPv6 bytes and socket ancillary data into message records with IP_STATUS codes.
 * There are two paths: ClassifyIcmp6 parses a received packet and, for an error, digs the echo
 * request out of the quoted packet, while ClassifyErrorQueue6 starts from the request itself and
 * takes the cause from the extended error beside it. Both map ICMPv6 errors through
 * StatusFromIcmp6Error. The IsOurs overloads then match a result to a destination and identifier.
 * Nothing is kept between calls, and a payload pointer in a classified packet points into the
 * caller's buffer, so it lasts only as long as that buffer's contents.
 */
#include "platform/EchoClassify6.h"

#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <netinet/icmp6.h>
#include <netinet/ip6.h>

#include <algorithm>
#include <cstring>

#include "platform/ControlMessages.h"

namespace platform {
namespace {

// Copied through memcpy because a field in a packet may lie at any alignment. The caller has
// checked that both bytes exist.
uint16_t Read16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return ntohs(v);
}

uint32_t Read32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return ntohl(v);
}

bool IsError6Type(uint8_t type) {
    return type == kIcmp6DestUnreachable || type == kIcmp6PacketTooBig ||
           type == kIcmp6TimeExceeded || type == kIcmp6ParameterProblem;
}

// Past the IPv6 header and its extension headers to the quoted ICMPv6 message; nullptr when
// the quote holds none (another protocol, a later fragment, a header cut short). *fragment:
// the quote is of a first fragment, so the request's size is not known.
const uint8_t* QuotedIcmp6(const uint8_t* ip, size_t length, size_t* icmpLength, bool* fragment) {
    if (length < kIp6HeaderSize || (ip[0] >> 4) != 6) {
        return nullptr;
    }
    // Byte 6 of the IPv6 header names the header that follows it; each extension header passes the
    // chain on in its own first byte.
    uint8_t next = ip[6];
    size_t at = kIp6HeaderSize;
    *fragment = false;
    // A bounded walk: a forged chain of headers cannot hold us.
    for (int hops = 0; hops < 16; ++hops) {
        if (next == IPPROTO_ICMPV6) {
            *icmpLength = length - at;
            // At least 8 bytes are promised to the caller, which reads identifier and sequence
            // unchecked. When this gives nullptr, *icmpLength means nothing.
            return at + kIcmpHeaderSize <= length ? ip + at : nullptr;
        }
        // No extension header is shorter than 8 bytes, so this also covers the reads of h[0] to
        // h[3] below.
        if (at + 8 > length) {
            return nullptr;
        }
        const uint8_t* h = ip + at;
        size_t size = 0;
        switch (next) {
            case IPPROTO_HOPOPTS:
            case IPPROTO_ROUTING:
            case IPPROTO_DSTOPTS:
                // The length byte counts 8-byte units beyond the first: 0 means 8 bytes, 2 means
                // 24.
                size = (static_cast<size_t>(h[1]) + 1) * 8;
                break;
            case IPPROTO_FRAGMENT:
                // The upper 13 bits are the fragment offset; the mask drops the flag bits. 0x0001
                // is a first fragment with more to come, 0x0008 one that starts 8 bytes in.
                if ((Read16(h + 2) & 0xFFF8) != 0) {
                    return nullptr;  // not the first fragment: no ICMPv6 header in it
                }
                *fragment = true;
                size = 8;
                break;
            case IPPROTO_AH:
                // The authentication header counts 4-byte units, less two: a length byte of 4
                // means 24 bytes.
                size = (static_cast<size_t>(h[1]) + 2) * 4;
                break;
            default:
                return nullptr;
        }
        next = h[0];
        at += size;
    }
    return nullptr;
}

}  // namespace

uint16_t Icmp6Checksum(const in6_addr& source, const in6_addr& destination, const uint8_t* data,
                       size_t length) {
    // The pseudo-header's sum, folded into the message's own: the one's complement sum does not
    // care in which order the words come.
    uint8_t pseudo[40];
    std::memcpy(pseudo, &source, 16);
    std::memcpy(pseudo + 16, &destination, 16);
    // The pseudo-header holds the length as 32 bits in network order, then three zero bytes and
    // the protocol number, 40 bytes in all.
    const uint32_t upper = htonl(static_cast<uint32_t>(length));
    std::memcpy(pseudo + 32, &upper, 4);
    pseudo[36] = pseudo[37] = pseudo[38] = 0;
    pseudo[39] = IPPROTO_ICMPV6;
    // Each checksum is complemented back to its plain sum, so that the two can be added and
    // complemented once at the end.
    const uint16_t p = static_cast<uint16_t>(~InternetChecksum(pseudo, sizeof pseudo));
    const uint16_t d = static_cast<uint16_t>(~InternetChecksum(data, length));
    uint32_t sum = uint32_t{p} + d;
    // One fold is enough for two 16-bit sums: the largest, 0x1FFFE, becomes 0xFFFE + 1 = 0xFFFF.
    sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum & 0xFFFF);
}

Icmp6Message ClassifyIcmp6(const uint8_t* data, size_t length, const in6_addr* source,
                           const in6_addr* destination, bool damagedErrors) {
    Icmp6Message r;
    IcmpMessage& m = r.m;
    if (data == nullptr || length < kIcmpHeaderSize || length > 0xFFFF) {
        return r;
    }
    // A source without a destination cannot be checked, so the result stays as constructed.
    if (source != nullptr && destination == nullptr) {
        return r;
    }
    // Without addresses the residue is 0 and the message counts as intact, though nothing was
    // computed here.
    const uint16_t residue =
        source == nullptr ? 0 : Icmp6Checksum(*source, *destination, data, length);
    const bool checksumOk = residue == 0;
    const uint8_t type = data[0];
    const uint8_t code = data[1];
    if (type == kIcmp6EchoReply) {
        if (code != 0) {
            return r;
        }
        ReadEchoReply(data, length, checksumOk, &m);
        m.checksumResidue = residue;
        return r;
    }
    // With damagedErrors an error whose checksum fails is still parsed, and checksumOk carries the
    // failure to the caller.
    if ((!checksumOk && !damagedErrors) || !IsError6Type(type)) {
        return r;
    }
    const uint8_t* quoted = data + kIcmpHeaderSize;
    size_t requestLength = 0;
    bool fragment = false;
    const uint8_t* request =
        QuotedIcmp6(quoted, length - kIcmpHeaderSize, &requestLength, &fragment);
    if (request == nullptr || request[0] != kIcmp6EchoRequest || request[1] != 0) {
        return r;
    }
    m.kind = IcmpKind::Error;
    m.checksumOk = checksumOk;
    m.type = type;
    m.code = code;
    m.identifier = Read16(request + 4);
    m.sequence = Read16(request + 6);
    m.status = StatusFromIcmp6Error(type, code);
    // The destination address is at bytes 24 to 39 of the IPv6 header; QuotedIcmp6 has made sure
    // that all 40 are there.
    std::memcpy(&r.quotedDestination, quoted + 24, 16);
    if (type == kIcmp6PacketTooBig) {
        r.mtu = Read32(data + 4);
    }
    // As much of the request's payload as the quote holds, but no more than its IPv6 header
    // says there was.
    const size_t headers = static_cast<size_t>(request - quoted) - kIp6HeaderSize;
    const size_t payloadLength = Read16(quoted + 4);
    // Cannot wrap: a non-null request has at least its 8-byte header in the quote.
    const size_t available = requestLength - kIcmpHeaderSize;
    m.payload = request + kIcmpHeaderSize;
    m.payloadSize = static_cast<uint32_t>(available);
    // With a quoted payload length of 64, no extension headers and 20 payload bytes in the quote,
    // size is 56, payloadSize 20 and quotedSize 56. A length too small for the headers leaves
    // payloadSize at what is available and quotedSize unset.
    if (payloadLength >= headers + kIcmpHeaderSize) {
        const size_t size = payloadLength - headers - kIcmpHeaderSize;
        m.payloadSize = static_cast<uint32_t>(std::min(available, size));
        if (!fragment) {
            m.quotedSize = static_cast<int32_t>(size);
        }
    }
    return r;
}

Queued6Error ClassifyErrorQueue6(const uint8_t* data, size_t length, const uint8_t* control,
                                 size_t controlLength, const IpAddress& destination) {
    Queued6Error r;
    QueuedError& q = r.q;
    // The error queue hands back the request that failed, not the ICMPv6 error, so the type to
    // expect is an echo request.
    if (data == nullptr || length < kIcmpHeaderSize || data[0] != kIcmp6EchoRequest ||
        data[1] != 0) {
        return r;
    }
    sock_extended_err ee{};
    sockaddr_in6 offender{};
    if (!ReadExtendedError(control, controlLength, IPPROTO_IPV6, IPV6_RECVERR, &ee, &offender)) {
        return r;
    }
    ReadQueuedRequest(data, length, &q);
    r.destination = destination;
    if (ee.ee_origin == SO_EE_ORIGIN_ICMP6) {
        q.icmp = true;
        q.status = StatusFromIcmp6Error(ee.ee_type, ee.ee_code);
        // The family stays 0 unless an address was filled in, and r.offender then stays empty.
        if (offender.sin6_family == AF_INET6) {
            r.offender = IpAddress::V6(offender.sin6_addr, offender.sin6_scope_id);
        }
    } else {
        q.status = StatusFromErrno(static_cast<int>(ee.ee_errno));
    }
    // Goes by the status rather than the origin, so a local error that maps to the same status
    // reports its MTU too.
    if (q.status == IP_PACKET_TOO_BIG) {
        r.mtu = ee.ee_info;
    }
    return r;
}

bool ReceiveInfo6(const uint8_t* control, size_t controlLength, in6_addr* destination,
                  uint8_t* hopLimit) {
    bool found = false;
    ForEachControlMessage(control, controlLength,
                          [&](const cmsghdr& c, const uint8_t* p, size_t n) {
                              if (c.cmsg_level != IPPROTO_IPV6) {
                                  return;
                              }
                              if (c.cmsg_type == IPV6_PKTINFO && n >= sizeof(in6_pktinfo)) {
                                  in6_pktinfo info;
                                  std::memcpy(&info, p, sizeof info);
                                  *destination = info.ipi6_addr;
                                  // Only the address counts as found: a hop limit alone may be
                                  // stored, yet the result is still false.
                                  found = true;
                              } else if (c.cmsg_type == IPV6_HOPLIMIT && n >= sizeof(int)) {
                                  int v;
                                  std::memcpy(&v, p, sizeof v);
                                  if (v >= 0 && v <= 255) {
                                      *hopLimit = static_cast<uint8_t>(v);
                                  }
                              }
                          });
    return found;
}

bool IsOurs(const Icmp6Message& r, const IpAddress& from, const IpAddress& destination,
            uint16_t identifier) {
    if (!destination.IsV6() || r.m.identifier != identifier) {
        return false;
    }
    switch (r.m.kind) {
        case IcmpKind::EchoReply:
            // A reply must come from the address that was pinged. An error may come from any
            // router on the way, so it is matched by the quoted destination instead.
            return from == destination;
        case IcmpKind::Error:
            // The quote carries no scope: the address alone must be the destination's.
            return std::memcmp(&r.quotedDestination, &destination.ToV6(), 16) == 0;
        case IcmpKind::Invalid:
            break;
    }
    return false;
}

// Compares the 16 address bytes only, so a differing scope does not matter.
bool IsOurs(const Queued6Error& r, const IpAddress& destination, uint16_t identifier) {
    return r.q.valid && destination.IsV6() && r.q.identifier == identifier &&
           std::memcmp(&r.destination.ToV6(), &destination.ToV6(), 16) == 0;
}

uint32_t StatusFromIcmp6Error(uint8_t type, uint8_t code) {
    switch (type) {
        case kIcmp6DestUnreachable:
            switch (code) {
                case ICMP6_DST_UNREACH_NOROUTE:
                    return IP_DEST_NET_UNREACHABLE;
                case ICMP6_DST_UNREACH_ADDR:
                    return IP_DEST_HOST_UNREACHABLE;
                case ICMP6_DST_UNREACH_NOPORT:
                    return IP_DEST_PORT_UNREACHABLE;
                default:  // administratively prohibited, beyond scope, policy, reject route
                    return IP_DEST_PROT_UNREACHABLE;
            }
        case kIcmp6PacketTooBig:
            return IP_PACKET_TOO_BIG;
        case kIcmp6TimeExceeded:
            // Only the reassembly code is told apart; any other code counts as the hop limit
            // running out in transit.
            return code == ICMP6_TIME_EXCEED_REASSEMBLY ? IP_TTL_EXPIRED_REASSEM
                                                        : IP_TTL_EXPIRED_TRANSIT;
        case kIcmp6ParameterProblem:
            return IP_PARAM_PROBLEM;
        // ClassifyIcmp6 filters the types before it asks, but the error queue path passes on
        // whatever type the kernel gave.
        default:
            return IP_GENERAL_FAILURE;
    }
}

}  // namespace platform
