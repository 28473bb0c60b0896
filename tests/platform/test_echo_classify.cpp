// The classifier of what ICMP sockets deliver: every message a socket can hand us, well formed
// or not, and the book that tells the current reply from late ones, duplicates and strays.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/EchoClassify.h"

namespace {

using namespace platform;
using Bytes = std::vector<uint8_t>;

// Kept in network order, so IpHeader can copy the four bytes as they stand and the tests can
// compare an address field with no further swap.
const IPAddr kHost = htonl(0xC6336402);   // 198.51.100.2
const IPAddr kOther = htonl(0xC6336403);  // 198.51.100.3

// Writes `host` big-endian at byte `at`. The copy goes through memcpy because `at` need not suit a
// 16-bit access; `b` must already hold at + 2 bytes, as nothing here grows it.
void Put16(Bytes& b, size_t at, uint16_t host) {
    const uint16_t v = htons(host);
    std::memcpy(&b[at], &v, 2);
}

// The checksum field is zeroed first because the sum is defined over a message whose own field is
// zero. InternetChecksum returns its value already in network order, so it is copied in without
// htons.
void Sum(Bytes& icmp) {
    icmp[2] = icmp[3] = 0;
    const uint16_t s = InternetChecksum(icmp.data(), icmp.size());
    std::memcpy(&icmp[2], &s, 2);
}

// The checksum is made last, over header and payload. A test that changes a byte afterwards
// therefore holds a message whose checksum fails, which is how the damaged cases are built.
Bytes Echo(uint8_t type, uint16_t id, uint16_t seq, const Bytes& payload, uint8_t code = 0) {
    Bytes b(8, 0);
    b[0] = type;
    b[1] = code;
    Put16(b, 4, id);
    Put16(b, 6, seq);
    b.insert(b.end(), payload.begin(), payload.end());
    Sum(b);
    return b;
}

// `ihl` counts 32-bit words: 5 gives the plain 20 bytes and a first byte of 0x45, 7 gives 28 bytes
// with 8 of zeroed options. `payloadLength` goes into the total length and no payload is added, so
// a caller can claim more than it appends. The source address and the header's own checksum stay
// zero.
Bytes IpHeader(size_t payloadLength, IPAddr to, uint8_t protocol = IPPROTO_ICMP, int ihl = 5) {
    Bytes b(static_cast<size_t>(ihl) * 4, 0);
    b[0] = static_cast<uint8_t>(0x40 | ihl);
    Put16(b, 2, static_cast<uint16_t>(b.size() + payloadLength));
    b[8] = 57;  // ttl
    b[9] = protocol;
    std::memcpy(&b[16], &to, 4);
    return b;
}

// Takes `a` by value, so the caller's copy stays as it was and can be used again in another
// packet.
Bytes Cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// An ICMP error quoting `quoted` (an IP header and what follows it).
Bytes Error(uint8_t type, uint8_t code, const Bytes& quoted) {
    // The quote starts at byte 8, after the type, code, checksum and a second word left at zero.
    // The checksum covers the quote too, so a quote must be altered before it is passed in if the
    // error is to stay well formed.
    Bytes b = Cat(Bytes(8, 0), quoted);
    b[0] = type;
    b[1] = code;
    Sum(b);
    return b;
}

// The quoted IP header claims 40 bytes of ICMP however few `icmpBytes` leaves, as when a router
// quotes just the start of a packet. The default of 8 keeps the identifier and the sequence, 7
// cuts into the sequence, and 40 keeps the 32 payload bytes as well.
Bytes QuotedRequest(uint16_t id, uint16_t seq, IPAddr to, size_t icmpBytes = 8) {
    Bytes request = Echo(kIcmpEchoRequest, id, seq, Bytes(32, 0xAB));
    request.resize(icmpBytes);
    return Cat(IpHeader(32 + 8, to), request);
}

TEST(EchoClassify, EchoReplies) {
    const Bytes payload = {1, 2, 3, 4, 5};
    // Both bytes of each number differ, so a forgotten byte swap would show: 0x1234 would come out
    // as 0x3412 and 0xFFFE as 0xFEFF.
    const Bytes reply = Echo(kIcmpEchoReply, 0x1234, 0xFFFE, payload);
    const IcmpMessage m = ClassifyIcmp(reply.data(), reply.size());
    ASSERT_EQ(m.kind, IcmpKind::EchoReply);
    EXPECT_EQ(m.identifier, 0x1234);
    EXPECT_EQ(m.sequence, 0xFFFE);
    // The payload is a pointer into the caller's buffer and no copy, so the buffer must outlive
    // the message.
    EXPECT_EQ(m.payload, reply.data() + 8);
    EXPECT_EQ(m.payloadSize, payload.size());
    // There is no IP header in front here, so no TTL can be known and it stays 0.
    EXPECT_EQ(m.ttl, 0);

    const Bytes empty = Echo(kIcmpEchoReply, 1, 2, {});
    EXPECT_EQ(ClassifyIcmp(empty.data(), empty.size()).payloadSize, 0u);
    EXPECT_EQ(ClassifyIcmp(empty.data(), empty.size()).kind, IcmpKind::EchoReply);

    EXPECT_TRUE(m.checksumOk);
    // Damaged after its checksum was made: still an echo reply, marked so, with the bytes as
    // they came; a damaged error is nobody's.
    Bytes badSum = reply;
    // Byte 10 is the third payload byte, after the 8 of the header. Its value 3 becomes 0x13,
    // which the check on payload[2] expects to see unrepaired.
    badSum[10] ^= 0x10;
    const IcmpMessage damaged = ClassifyIcmp(badSum.data(), badSum.size());
    ASSERT_EQ(damaged.kind, IcmpKind::EchoReply);
    EXPECT_FALSE(damaged.checksumOk);
    EXPECT_EQ(damaged.sequence, 0xFFFE);
    EXPECT_EQ(damaged.payload[2], 3 ^ 0x10);
    Bytes badError = Error(3, 1, QuotedRequest(1, 2, kHost));
    // Byte 30 lies 22 bytes into the quote, past its 20-byte IP header, in the quoted request's
    // checksum field. The quoted type, identifier and sequence are still intact, so it is the
    // outer checksum that must reject the error.
    badError[30] ^= 0x01;

    struct Case {
        const char* what;
        Bytes bytes;
    };
    Bytes cut = reply;
    cut.resize(7);
    // The rows built by Echo carry a correct checksum, so it is their type or code that has to
    // turn them away.
    const Case invalid[] = {
        {"an error whose checksum fails", badError},
        {"shorter than a header", cut},
        {"code 1", Echo(kIcmpEchoReply, 1, 2, payload, 1)},
        {"echo request", Echo(kIcmpEchoRequest, 1, 2, payload)},
        {"timestamp reply", Echo(14, 1, 2, payload)},
        {"nothing", {}},
    };
    for (const Case& c : invalid) {
        EXPECT_EQ(ClassifyIcmp(c.bytes.data(), c.bytes.size()).kind, IcmpKind::Invalid) << c.what;
    }
    // A null pointer is refused even when a length comes with it.
    EXPECT_EQ(ClassifyIcmp(nullptr, 100).kind, IcmpKind::Invalid);
}

TEST(EchoClassify, RawPackets) {
    const Bytes reply = Echo(kIcmpEchoReply, 7, 9, Bytes(100, 0x5A));
    const Bytes packet = Cat(IpHeader(reply.size(), kHost), reply);
    const IcmpMessage m = ClassifyIpPacket(packet.data(), packet.size());
    ASSERT_EQ(m.kind, IcmpKind::EchoReply);
    EXPECT_EQ(m.ttl, 57);
    // 20 bytes of IP header and 8 of ICMP header come before the payload.
    EXPECT_EQ(m.payload, packet.data() + 28);
    EXPECT_EQ(m.payloadSize, 100u);

    // IP options move the ICMP message; bytes past the total length are no part of it.
    const Bytes withOptions =
        Cat(Cat(IpHeader(reply.size(), kHost, IPPROTO_ICMP, 7), reply), Bytes{0xEE, 0xEE, 0xEE});
    // A header of 7 words is 28 bytes, so the payload starts at 28 + 8 = 36. The total length says
    // 28 + 108 = 136 while the buffer holds 139 bytes; counting the last three would spoil both
    // the payload size and the checksum.
    const IcmpMessage o = ClassifyIpPacket(withOptions.data(), withOptions.size());
    ASSERT_EQ(o.kind, IcmpKind::EchoReply);
    EXPECT_EQ(o.payloadSize, 100u);
    EXPECT_EQ(o.payload, withOptions.data() + 36);

    Bytes v6 = packet;
    // Version 6 with the header length of 5 left as it was, so the version alone is wrong.
    v6[0] = 0x65;
    Bytes ihl4 = packet;
    // Version 4 with a header of 4 words, 16 bytes, which is less than the 20 an IPv4 header must
    // have.
    ihl4[0] = 0x44;
    Bytes longTotal = packet;
    // Claims 129 bytes where the buffer holds 128.
    Put16(longTotal, 2, static_cast<uint16_t>(packet.size() + 1));
    Bytes shortTotal = packet;
    // A total length of 19 would end inside the packet's own 20-byte header.
    Put16(shortTotal, 2, 19);
    const Bytes udp = Cat(IpHeader(reply.size(), kHost, IPPROTO_UDP), reply);
    const Bytes* invalid[] = {&v6, &ihl4, &longTotal, &shortTotal, &udp};
    // `b` is a reference to an array element, so `&b - invalid` in the message gives the index of
    // the failing case.
    for (const Bytes* b : invalid) {
        EXPECT_EQ(ClassifyIpPacket(b->data(), b->size()).kind, IcmpKind::Invalid)
            << "case " << (&b - invalid);
    }
    EXPECT_EQ(ClassifyIpPacket(packet.data(), 19).kind, IcmpKind::Invalid);

    // Cut after its checksum was made: an echo one byte short whose checksum fails.
    Bytes cutPayload = packet;
    // The total length drops the last of the 100 payload bytes although it is still in the buffer.
    // The sum made over 108 bytes no longer fits the remaining 107, yet the message is reported as
    // a reply of 99 bytes, not as invalid.
    Put16(cutPayload, 2, static_cast<uint16_t>(packet.size() - 1));
    const IcmpMessage cut = ClassifyIpPacket(cutPayload.data(), cutPayload.size());
    ASSERT_EQ(cut.kind, IcmpKind::EchoReply);
    EXPECT_FALSE(cut.checksumOk);
    EXPECT_EQ(cut.payloadSize, 99u);
}

TEST(EchoClassify, ErrorsQuotingAnEchoRequest) {
    struct Case {
        uint8_t type, code;
        uint32_t status;
    };
    // Several codes share a status: 3/6 reads as 3/0 does, 3/10 as 3/1, and 3/13 as 3/2. A change
    // to the mapping has to keep these groups.
    const Case table[] = {
        {3, 0, IP_DEST_NET_UNREACHABLE},   {3, 1, IP_DEST_HOST_UNREACHABLE},
        {3, 2, IP_DEST_PROT_UNREACHABLE},  {3, 3, IP_DEST_PORT_UNREACHABLE},
        {3, 4, IP_PACKET_TOO_BIG},         {3, 5, IP_BAD_ROUTE},
        {3, 6, IP_DEST_NET_UNREACHABLE},   {3, 10, IP_DEST_HOST_UNREACHABLE},
        {3, 13, IP_DEST_PROT_UNREACHABLE}, {4, 0, IP_SOURCE_QUENCH},
        {11, 0, IP_TTL_EXPIRED_TRANSIT},   {11, 1, IP_TTL_EXPIRED_REASSEM},
        {12, 0, IP_PARAM_PROBLEM},
    };
    for (const Case& c : table) {
        const Bytes e = Error(c.type, c.code, QuotedRequest(0xBEEF, 42, kHost));
        const IcmpMessage m = ClassifyIcmp(e.data(), e.size());
        ASSERT_EQ(m.kind, IcmpKind::Error) << int(c.type) << "/" << int(c.code);
        EXPECT_EQ(m.status, c.status) << int(c.type) << "/" << int(c.code);
        EXPECT_EQ(m.identifier, 0xBEEF);
        EXPECT_EQ(m.sequence, 42);
        // The destination comes from the quoted IP header. IsOurs needs it, because an error's own
        // sender may be a router.
        EXPECT_EQ(m.quotedDestination, kHost);
    }
    // A router may quote the whole request, behind IP options.
    const Bytes whole = Error(
        11, 0,
        Cat(IpHeader(40, kHost, IPPROTO_ICMP, 6), Echo(kIcmpEchoRequest, 3, 4, Bytes(32, 1))));
    // With a quoted header of 6 words the request begins 24 bytes into the quote, so its sequence
    // lies at 8 + 24 + 6 = 38. Assuming 20 bytes would read the request's checksum instead.
    EXPECT_EQ(ClassifyIcmp(whole.data(), whole.size()).sequence, 4);

    Bytes reply = QuotedRequest(1, 2, kHost);
    // Byte 20 is the ICMP type, right behind the quoted 20-byte IP header.
    reply[20] = kIcmpEchoReply;
    // Error sums each of these after the quote is built, so the outer checksum holds and the cause
    // of rejection is in the quote or, in the last row, in the type. The row of 19 bytes starts
    // like an IPv4 header but is one byte short of one.
    const Bytes invalid[] = {
        Error(3, 1, QuotedRequest(1, 2, kHost, 7)),  // 7 bytes of the request
        Error(3, 1, reply),                          // quotes a reply, not a request
        Error(3, 1, Cat(IpHeader(8, kHost, IPPROTO_UDP), Bytes(8, 0))),
        Error(3, 1, Bytes(19, 0x45)),
        Error(5, 1, QuotedRequest(1, 2, kHost)),  // a redirect is not read
    };
    for (const Bytes& b : invalid) {
        EXPECT_EQ(ClassifyIcmp(b.data(), b.size()).kind, IcmpKind::Invalid)
            << "case " << (&b - invalid);
    }
    // What the quote says of the request: its payload size from the quoted IP header, and its
    // payload bytes as far as quoted, held against the request sent under that sequence.
    const Bytes full = Error(11, 0, QuotedRequest(1, 2, kHost, 40));
    const IcmpMessage q = ClassifyIcmp(full.data(), full.size());
    ASSERT_EQ(q.kind, IcmpKind::Error);
    // The quoted total length of 60 less 20 bytes of IP header and 8 of ICMP header.
    EXPECT_EQ(q.quotedSize, 32);
    ASSERT_EQ(q.payloadSize, 32u);
    EXPECT_EQ(q.payload, full.data() + 8 + 20 + 8);
    const Bytes least = Error(3, 1, QuotedRequest(1, 2, kHost));
    const IcmpMessage l = ClassifyIcmp(least.data(), least.size());
    EXPECT_EQ(l.payloadSize, 0u);
    // The size still comes from the quoted IP header, though no payload byte was quoted:
    // `quotedSize` tells what was sent, `payloadSize` what can be compared.
    EXPECT_EQ(l.quotedSize, 32);
    // A quote of the first fragment tells no size; bytes past its IP length are padding.
    Bytes fragment = QuotedRequest(1, 2, kHost, 40);
    // Offset 6 holds the flags and the fragment offset; IP_MF with an offset of 0 marks a first
    // fragment.
    Put16(fragment, 6, IP_MF);
    // The length now covers 16 payload bytes while the quote carries 32, so 16 must count and the
    // rest be ignored.
    Put16(fragment, 2, 20 + 8 + 16);
    const Bytes ofFragment = Error(11, 0, fragment);
    const IcmpMessage f = ClassifyIcmp(ofFragment.data(), ofFragment.size());
    EXPECT_EQ(f.quotedSize, -1);
    EXPECT_EQ(f.payloadSize, 16u);

    // Through a raw socket, with our packet's header in front.
    const Bytes e = Error(3, 3, QuotedRequest(5, 6, kHost));
    // The outer packet is addressed to another host than the quoted request, so the two IP headers
    // cannot be mistaken for each other unnoticed.
    const Bytes packet = Cat(IpHeader(e.size(), kOther), e);
    EXPECT_EQ(ClassifyIpPacket(packet.data(), packet.size()).status, IP_DEST_PORT_UNREACHABLE);
}

// Ancillary data as recvmsg returns it, `shift` bytes into the buffer.
Bytes Control(int level, int type, const void* data, size_t size, size_t shift = 0) {
    // CMSG_SPACE adds the padding that lets another message follow, which ReceiveStamp relies on
    // when it joins two of these with Cat.
    Bytes b(shift + CMSG_SPACE(size), 0);
    // The header is filled in a local variable and copied over, because `b[shift]` may not be
    // aligned for a cmsghdr.
    cmsghdr h{};
    // The length counts the header and the data but not the padding behind them; CMSG_LEN(0) is
    // then the offset of the data.
    h.cmsg_len = CMSG_LEN(size);
    h.cmsg_level = level;
    h.cmsg_type = type;
    std::memcpy(&b[shift], &h, sizeof h);
    std::memcpy(&b[shift + CMSG_LEN(0)], data, size);
    return b;
}

// The layout of the kernel's IP_RECVERR data: the offender's address follows directly behind the
// extended error.
struct ExtendedError {
    sock_extended_err ee;
    sockaddr_in offender;
};

TEST(EchoClassify, ErrorQueueMessages) {
    const Bytes request = Echo(kIcmpEchoRequest, 0x4242, 77, Bytes(16, 0));
    ExtendedError x{};
    x.ee.ee_origin = SO_EE_ORIGIN_ICMP;
    x.ee.ee_type = 3;
    x.ee.ee_code = 1;
    x.offender.sin_family = AF_INET;
    x.offender.sin_addr.s_addr = kOther;
    // Shifts of 1 and 3 put the control data at odd offsets, so the classifier must give the same
    // answer without relying on alignment.
    for (size_t shift : {0, 1, 3}) {
        const Bytes control = Control(IPPROTO_IP, IP_RECVERR, &x, sizeof x, shift);
        // The queue hands back a copy of the request that was sent, with no IP header, so the
        // destination has to be passed in separately.
        const QueuedError q = ClassifyErrorQueue(
            request.data(), request.size(), control.data() + shift, control.size() - shift, kHost);
        ASSERT_TRUE(q.valid) << "shift " << shift;
        EXPECT_TRUE(q.icmp);
        EXPECT_EQ(q.status, IP_DEST_HOST_UNREACHABLE);
        EXPECT_EQ(q.identifier, 0x4242);
        EXPECT_EQ(q.sequence, 77);
        EXPECT_EQ(q.destination, kHost);
        EXPECT_EQ(q.offender, kOther);
    }

    // An error raised by our own kernel: no ICMP message and no offender, and the status comes
    // from the errno instead of a type and code.
    ExtendedError local{};
    local.ee.ee_origin = SO_EE_ORIGIN_LOCAL;
    local.ee.ee_errno = EMSGSIZE;
    Bytes control = Control(IPPROTO_IP, IP_RECVERR, &local, sizeof local);
    QueuedError q =
        ClassifyErrorQueue(request.data(), request.size(), control.data(), control.size(), kHost);
    ASSERT_TRUE(q.valid);
    EXPECT_FALSE(q.icmp);
    EXPECT_EQ(q.status, IP_PACKET_TOO_BIG);
    EXPECT_EQ(q.offender, 0u);

    // An error without room for the offender keeps the offender unknown.
    control = Control(IPPROTO_IP, IP_RECVERR, &x, sizeof x.ee);
    q = ClassifyErrorQueue(request.data(), request.size(), control.data(), control.size(), kHost);
    ASSERT_TRUE(q.valid);
    EXPECT_EQ(q.offender, 0u);

    // No extended error, one cut short, one that claims more than the buffer, or a copy that is
    // no echo request: nothing to believe.
    const Bytes other = Control(SOL_SOCKET, SCM_TIMESTAMPNS, &x, sizeof x);
    Bytes cut = Control(IPPROTO_IP, IP_RECVERR, &x, sizeof x.ee - 1);
    Bytes overlong = Control(IPPROTO_IP, IP_RECVERR, &x, sizeof x);
    // The message's own length field still claims the full size after the buffer has lost 12
    // bytes.
    overlong.resize(overlong.size() - 12);
    const Bytes reply = Echo(kIcmpEchoReply, 0x4242, 77, {});
    const Bytes good = Control(IPPROTO_IP, IP_RECVERR, &x, sizeof x);
    EXPECT_FALSE(ClassifyErrorQueue(request.data(), 8, other.data(), other.size(), kHost).valid);
    EXPECT_FALSE(ClassifyErrorQueue(request.data(), 8, cut.data(), cut.size(), kHost).valid);
    EXPECT_FALSE(
        ClassifyErrorQueue(request.data(), 8, overlong.data(), overlong.size(), kHost).valid);
    EXPECT_FALSE(ClassifyErrorQueue(request.data(), 8, nullptr, 0, kHost).valid);
    EXPECT_FALSE(ClassifyErrorQueue(reply.data(), 8, good.data(), good.size(), kHost).valid);
    // 7 bytes are one short of an ICMP header, so the sequence cannot be read whole.
    EXPECT_FALSE(ClassifyErrorQueue(request.data(), 7, good.data(), good.size(), kHost).valid);
}

TEST(EchoClassify, ReceiveStamp) {
    const timespec ts{1766400000, 123456789};
    // The TTL message comes first, so the search has to step over it to reach the time stamp.
    const Bytes control = Cat(Control(IPPROTO_IP, IP_TTL, "\x40\0\0\0", 4),
                              Control(SOL_SOCKET, SCM_TIMESTAMPNS, &ts, sizeof ts));
    int64_t ns = 0;
    ASSERT_TRUE(ReceiveStampNs(control.data(), control.size(), &ns));
    EXPECT_EQ(ns, 1766400000123456789);
    // A nanosecond field of 1000000000 is one past the largest valid value, 999999999.
    const timespec bad{1, 1000000000};
    const Bytes invalid = Control(SOL_SOCKET, SCM_TIMESTAMPNS, &bad, sizeof bad);
    EXPECT_FALSE(ReceiveStampNs(invalid.data(), invalid.size(), &ns));
    // The size given ends exactly after the first message and its padding, so the stamp behind it
    // is out of bounds although the bytes exist.
    EXPECT_FALSE(ReceiveStampNs(control.data(), CMSG_SPACE(4), &ns));
}

TEST(EchoClassify, OnlyOurTrafficWithTheProbedHost) {
    const Bytes reply = Echo(kIcmpEchoReply, 100, 1, {});
    const IcmpMessage r = ClassifyIcmp(reply.data(), reply.size());
    // The arguments after the message are the sender, the probed host and our identifier. For a
    // reply the sender must be the host itself.
    EXPECT_TRUE(IsOurs(r, kHost, kHost, 100));
    EXPECT_FALSE(IsOurs(r, kOther, kHost, 100));  // the right reply from another address
    EXPECT_FALSE(IsOurs(r, kHost, kHost, 101));

    const Bytes toHost = Error(3, 1, QuotedRequest(100, 1, kHost));
    const Bytes toOther = Error(3, 1, QuotedRequest(100, 1, kOther));
    const IcmpMessage e = ClassifyIcmp(toHost.data(), toHost.size());
    EXPECT_TRUE(IsOurs(e, kOther, kHost, 100));  // a router anywhere may send it
    EXPECT_FALSE(IsOurs(e, kOther, kHost, 99));
    // For an error it is the quoted destination that must be the probed host, whoever sent it.
    EXPECT_FALSE(IsOurs(ClassifyIcmp(toOther.data(), toOther.size()), kOther, kHost, 100));
    EXPECT_FALSE(IsOurs(IcmpMessage{}, kHost, kHost, 0));

    QueuedError q;
    q.identifier = 100;
    q.destination = kHost;
    // Identifier and destination already match here, so it is `valid`, false until a classifier
    // sets it, that keeps the entry out.
    EXPECT_FALSE(IsOurs(q, kHost, 100));
    q.valid = true;
    EXPECT_TRUE(IsOurs(q, kHost, 100));
    EXPECT_FALSE(IsOurs(q, kOther, 100));
    EXPECT_FALSE(IsOurs(q, kHost, 1));
}

}  // namespace

namespace {

// RFC 1071 the plain way, a 16-bit word at a time in network order.
uint16_t ReferenceChecksum(const uint8_t* data, size_t length) {
    uint32_t sum = 0;
    for (size_t i = 0; i < length; i += 2) {
        // An odd last byte is the high half of a word whose low half is zero.
        sum += static_cast<uint32_t>(data[i] << 8 | (i + 1 < length ? data[i + 1] : 0));
    }
    // One fold may carry again: 0x2FFFF gives 0xFFFF + 2 = 0x10001, which a second fold turns into
    // 2. The 32-bit sum cannot overflow before this, as 65535 bytes of 0xFF add up to less than
    // 2^31.
    while (sum >> 16 != 0) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return htons(static_cast<uint16_t>(~sum & 0xFFFF));
}

TEST(InternetChecksum, AgreesWithTheDefinitionAtEveryLengthAndAlignment) {
    // The 16 extra bytes leave room for the largest offset, 7, in front of the longest run of
    // 4096.
    std::vector<uint8_t> bytes(4096 + 16);
    // A fixed seed gives the same bytes on each run, so a failure can be repeated.
    uint32_t x = 12345;
    for (auto& b : bytes) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    // All ones: the carries wrap round and round.
    std::vector<uint8_t> ones(70000, 0xFF);
    for (size_t offset = 0; offset < 8; ++offset) {
        // The lengths sit on and around multiples of 8, and include odd ones, so leftover bytes at
        // the end are summed in many combinations.
        for (size_t length : {0, 1, 2, 3, 7, 8, 9, 15, 16, 17, 63, 1031, 4096}) {
            EXPECT_EQ(InternetChecksum(bytes.data() + offset, length),
                      ReferenceChecksum(bytes.data() + offset, length))
                << "offset " << offset << ", length " << length;
        }
    }
    // The longest length a 16-bit field can state, started at an odd offset.
    EXPECT_EQ(InternetChecksum(ones.data() + 1, 65535), ReferenceChecksum(ones.data() + 1, 65535));
}

}  // namespace
