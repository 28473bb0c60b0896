// The ICMPv6 classifier: what an ICMPv6 socket can hand us, with the checksum over the
// pseudo-header that the raw path checks itself, and errors quoting our request behind any
// extension headers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/EchoClassify6.h"

namespace {

using namespace platform;
using Bytes = std::vector<uint8_t>;

// The result is in network order, byte for byte as it stands in a packet, so it can be copied into
// headers and compared with memcmp.
in6_addr Addr(const char* text) {
    in6_addr a{};
    EXPECT_EQ(inet_pton(AF_INET6, text, &a), 1) << text;
    return a;
}

const in6_addr kHost = Addr("fd00:6b76::2");
const in6_addr kUs = Addr("fd00:6b76::1");
const in6_addr kRouter = Addr("2001:db8::fe");
// Differs from kHost in the last byte alone, so a comparison that stops early would take the two
// for one host.
const in6_addr kOther = Addr("fd00:6b76::3");

// Copies by memcpy since `at` may not be aligned; the two bytes must already exist in `b`.
void Put16(Bytes& b, size_t at, uint16_t host) {
    const uint16_t v = htons(host);
    std::memcpy(&b[at], &v, 2);
}

// RFC 4443's checksum, word by word in network order: a second, plain way to the same value.
uint16_t PlainChecksum(const in6_addr& src, const in6_addr& dst, const Bytes& icmp) {
    // Builds the pseudo-header in front of the message: 16 bytes of source, 16 of destination, a
    // 32-bit length, three zero bytes and the next header number, 40 bytes in all. The checksum
    // field is summed as it stands, so a caller making a new checksum must zero it first.
    Bytes all(src.s6_addr, src.s6_addr + 16);
    all.insert(all.end(), dst.s6_addr, dst.s6_addr + 16);
    // Taken before any padding is added, because the length in the pseudo-header is that of the
    // real message.
    const auto n = static_cast<uint32_t>(icmp.size());
    for (int shift : {24, 16, 8, 0}) {
        all.push_back(static_cast<uint8_t>(n >> shift));
    }
    all.insert(all.end(), {0, 0, 0, IPPROTO_ICMPV6});
    all.insert(all.end(), icmp.begin(), icmp.end());
    // An odd message is summed as if one zero byte followed; an even one is left alone.
    if (all.size() % 2 != 0) {
        all.push_back(0);
    }
    uint32_t sum = 0;
    for (size_t i = 0; i < all.size(); i += 2) {
        sum += static_cast<uint32_t>(all[i] << 8 | all[i + 1]);
    }
    // Folds the carries back until none is left, since adding them in can produce another one.
    while (sum >> 16 != 0) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return htons(static_cast<uint16_t>(~sum & 0xFFFF));
}

// Needs the addresses the packet travels between, as they are part of the sum: a reply goes from
// the host to us, an error from the router to us.
void Sum(Bytes& icmp, const in6_addr& src, const in6_addr& dst) {
    icmp[2] = icmp[3] = 0;
    const uint16_t s = PlainChecksum(src, dst, icmp);
    std::memcpy(&icmp[2], &s, 2);
}

// Leaves the checksum at zero, as it cannot be made without the two addresses. Messages meant for
// the raw path need Sum afterwards. Quoted requests keep the zero and are still recognised, so the
// classifier does not hold a quote's inner checksum against it.
Bytes Echo(uint8_t type, uint16_t id, uint16_t seq, const Bytes& payload, uint8_t code = 0) {
    Bytes b(8, 0);
    b[0] = type;
    b[1] = code;
    Put16(b, 4, id);
    Put16(b, 6, seq);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

// The IPv6 header of a packet to `to`, `next` the first header after it.
Bytes Ip6Header(size_t payloadLength, const in6_addr& to, uint8_t next = IPPROTO_ICMPV6) {
    // The length field leaves out the 40 bytes of this header, unlike IPv4's total length. The
    // source is our own address because these headers stand in front of requests we sent, quoted
    // back to us.
    Bytes b(40, 0);
    b[0] = 0x60;
    Put16(b, 4, static_cast<uint16_t>(payloadLength));
    b[6] = next;
    b[7] = 64;
    std::memcpy(&b[8], &kUs, 16);
    std::memcpy(&b[24], &to, 16);
    return b;
}

// `a` is a copy, so chains can be built from pieces that are used again later.
Bytes Cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// An ICMPv6 error from the router to us, quoting `quoted`; `word` is its second 32-bit word.
Bytes Error(uint8_t type, uint8_t code, const Bytes& quoted, uint32_t word = 0) {
    Bytes b = Cat(Bytes(8, 0), quoted);
    b[0] = type;
    b[1] = code;
    // Written before Sum is called, because the checksum covers this word as well.
    const uint32_t w = htonl(word);
    std::memcpy(&b[4], &w, 4);
    Sum(b, kRouter, kUs);
    return b;
}

// The request is quoted whole: 40 bytes of IPv6 header, 8 of ICMPv6 header and 24 of payload, 72
// in all.
Bytes QuotedRequest(uint16_t id, uint16_t seq, const in6_addr& to) {
    const Bytes request = Echo(kIcmp6EchoRequest, id, seq, Bytes(24, 0xAB));
    return Cat(Ip6Header(request.size(), to), request);
}

// Passing both addresses asks for the checksum to be verified, as on a raw socket. With both null
// the check is skipped, and with the destination alone missing the message is invalid.
Icmp6Message Raw(const Bytes& b, const in6_addr& src, const in6_addr& dst) {
    return ClassifyIcmp6(b.data(), b.size(), &src, &dst);
}

TEST(EchoClassify6, ChecksumCoversThePseudoHeader) {
    // 65527 bytes of payload and 8 of header make 65535, the largest length a 16-bit field can
    // hold. Sizes 1, 7 and 33 leave an odd byte at the end, and 0 is a bare header.
    for (size_t size : {0, 1, 7, 8, 33, 1000, 65527}) {
        Bytes reply = Echo(kIcmp6EchoReply, 7, 9, Bytes(size, 0));
        for (size_t i = 8; i < reply.size(); ++i) {
            // A varied pattern, so that bytes summed in the wrong place would change the result.
            reply[i] = static_cast<uint8_t>(i * 131 + 7);
        }
        // Echo left the checksum field at zero, so this is the value to be sent.
        const uint16_t ours = Icmp6Checksum(kHost, kUs, reply.data(), reply.size());
        EXPECT_EQ(ours, PlainChecksum(kHost, kUs, reply)) << size;
        std::memcpy(&reply[2], &ours, 2);
        // With its own checksum in place an intact message sums to all ones, whose complement is
        // 0. This is the test a receiver can make without zeroing the field.
        EXPECT_EQ(Icmp6Checksum(kHost, kUs, reply.data(), reply.size()), 0) << size;
    }
}

TEST(EchoClassify6, EchoRepliesOnTheRawPathHaveTheirChecksumChecked) {
    const Bytes payload = {1, 2, 3, 4, 5};
    Bytes reply = Echo(kIcmp6EchoReply, 0x1234, 0xFFFE, payload);
    Sum(reply, kHost, kUs);
    const Icmp6Message r = Raw(reply, kHost, kUs);
    ASSERT_EQ(r.m.kind, IcmpKind::EchoReply);
    EXPECT_EQ(r.m.identifier, 0x1234);
    EXPECT_EQ(r.m.sequence, 0xFFFE);
    // A pointer into `reply`, not a copy, so `reply` must stay alive while the message is used.
    EXPECT_EQ(r.m.payload, reply.data() + 8);
    EXPECT_EQ(r.m.payloadSize, payload.size());

    Bytes flipped = reply;
    // Changes the third payload byte after the sum was made, and leaves the header alone.
    flipped[10] ^= 0x10;
    Bytes code1 = Echo(kIcmp6EchoReply, 1, 2, payload, 1);
    Sum(code1, kHost, kUs);
    Bytes request = Echo(kIcmp6EchoRequest, 1, 2, payload);
    Sum(request, kHost, kUs);
    // Type 0 with a correct ICMPv6 checksum, so the type alone is what must be refused.
    Bytes v4Reply = Echo(0, 1, 2, payload);
    Sum(v4Reply, kHost, kUs);
    struct Case {
        const char* what;
        Icmp6Message m;
    };
    // Damaged on its way back: still an echo reply, its checksum failing.
    for (const Icmp6Message& damaged :
         {Raw(flipped, kHost, kUs), Raw(reply, kOther, kUs), Raw(reply, kHost, kOther)}) {
        // The first of the three has a changed payload byte. The other two are the intact bytes
        // given with a wrong source or destination, and fail because both addresses are part of
        // the sum.
        EXPECT_EQ(damaged.m.kind, IcmpKind::EchoReply);
        EXPECT_FALSE(damaged.m.checksumOk);
    }
    EXPECT_TRUE(r.m.checksumOk);
    // The first three rows carry a correct checksum, so their code or type must reject them. With
    // one address known and the other missing the checksum cannot be worked out, and the message
    // is refused instead of being passed unchecked.
    const Case invalid[] = {
        {"code 1", Raw(code1, kHost, kUs)},
        {"an echo request", Raw(request, kHost, kUs)},
        {"ICMPv4's echo reply type", Raw(v4Reply, kHost, kUs)},
        {"shorter than a header", ClassifyIcmp6(reply.data(), 7, &kHost, &kUs)},
        {"the packet's destination unknown",
         ClassifyIcmp6(reply.data(), reply.size(), &kHost, nullptr)},
        {"nothing", ClassifyIcmp6(nullptr, 16, &kHost, &kUs)},
    };
    for (const Case& c : invalid) {
        EXPECT_EQ(c.m.m.kind, IcmpKind::Invalid) << c.what;
    }
    // A datagram socket's kernel has checked the checksum: it is not looked at again.
    EXPECT_EQ(ClassifyIcmp6(flipped.data(), flipped.size(), nullptr, nullptr).m.kind,
              IcmpKind::EchoReply);
}

TEST(EchoClassify6, ErrorsMapToTheStatusCodes) {
    struct Case {
        uint8_t type, code;
        uint32_t status;
    };
    // Type 1 has codes with no status of their own: 1, 2, 5 and 6 share the protocol-unreachable
    // one, while 0, 3 and 4 map to the net, host and port statuses.
    const Case table[] = {
        {1, 0, IP_DEST_NET_UNREACHABLE},  {1, 1, IP_DEST_PROT_UNREACHABLE},
        {1, 2, IP_DEST_PROT_UNREACHABLE}, {1, 3, IP_DEST_HOST_UNREACHABLE},
        {1, 4, IP_DEST_PORT_UNREACHABLE}, {1, 5, IP_DEST_PROT_UNREACHABLE},
        {1, 6, IP_DEST_PROT_UNREACHABLE}, {2, 0, IP_PACKET_TOO_BIG},
        {3, 0, IP_TTL_EXPIRED_TRANSIT},   {3, 1, IP_TTL_EXPIRED_REASSEM},
        {4, 0, IP_PARAM_PROBLEM},         {4, 1, IP_PARAM_PROBLEM},
    };
    for (const Case& c : table) {
        // The word is 1280 for each type, so the check on `mtu` shows that other types do not
        // report it.
        const Bytes e = Error(c.type, c.code, QuotedRequest(0xBEEF, 42, kHost), 1280);
        const Icmp6Message r = Raw(e, kRouter, kUs);
        ASSERT_EQ(r.m.kind, IcmpKind::Error) << int(c.type) << "/" << int(c.code);
        EXPECT_EQ(r.m.status, c.status) << int(c.type) << "/" << int(c.code);
        EXPECT_EQ(r.m.identifier, 0xBEEF);
        EXPECT_EQ(r.m.sequence, 42);
        EXPECT_EQ(std::memcmp(&r.quotedDestination, &kHost, 16), 0);
        // Only a packet too big carries an MTU in that word.
        EXPECT_EQ(r.mtu, c.type == 2 ? 1280u : 0u);
        // The quoted payload length of 32 less the 8 bytes of the ICMPv6 header.
        EXPECT_EQ(r.m.quotedSize, 24);
        ASSERT_EQ(r.m.payloadSize, 24u);
        EXPECT_EQ(r.m.payload[0], 0xAB);
    }
}

TEST(EchoClassify6, ErrorsQuoteTheRequestBehindExtensionHeaders) {
    const Bytes request = Echo(kIcmp6EchoRequest, 5, 6, Bytes(16, 1));
    // Hop-by-hop options (8 bytes), destination options (16), a first fragment, then ICMPv6.
    Bytes hop(8, 0), dst(16, 0), fragment(8, 0);
    // The first byte of each extension header names the header that follows it, so the kinds
    // written here are always one step ahead.
    hop[0] = IPPROTO_DSTOPTS;
    dst[0] = IPPROTO_FRAGMENT;
    // The second byte counts units of 8 bytes beyond the first 8, so 1 makes 16 bytes, while the 0
    // left in `hop` makes 8.
    dst[1] = 1;
    fragment[0] = IPPROTO_ICMPV6;
    // The offset fills the upper 13 bits of this field and the lowest bit says that more fragments
    // follow.
    Put16(fragment, 2, 0x0001);  // offset 0, more fragments follow
    // 8 + 16 + 8 bytes of headers stand before the 24 of the request, so a reader that gets one
    // length wrong misses the identifier.
    const Bytes chain = Cat(Cat(Cat(hop, dst), fragment), request);
    const Bytes quoted = Cat(Ip6Header(chain.size(), kHost, IPPROTO_HOPOPTS), chain);
    const Icmp6Message r = Raw(Error(3, 0, quoted), kRouter, kUs);
    ASSERT_EQ(r.m.kind, IcmpKind::Error);
    EXPECT_EQ(r.m.identifier, 5);
    EXPECT_EQ(r.m.sequence, 6);
    EXPECT_EQ(r.m.payloadSize, 16u);
    EXPECT_EQ(r.m.quotedSize, -1) << "a fragment's size is not the request's";
    // Without the fragment the size is the request's; a quote cut short keeps what it holds.
    const Bytes plain = Cat(Cat(hop, Bytes(8, 0)), request);
    Bytes plainChain = plain;
    // `hop` names destination options as next, so the 8 zero bytes behind it are that header, and
    // byte 8 is its next-header field.
    plainChain[8] = IPPROTO_ICMPV6;
    // Dropping 6 bytes leaves 10 of the 16 payload bytes, while the IPv6 header below still states
    // the full 40. The size is then 40 - 16 - 8 = 16, and the bytes that can be compared are 10.
    const Bytes cut(plainChain.begin(), plainChain.end() - 6);
    const Icmp6Message c = Raw(
        Error(3, 0, Cat(Ip6Header(plainChain.size(), kHost, IPPROTO_HOPOPTS), cut)), kRouter, kUs);
    ASSERT_EQ(c.m.kind, IcmpKind::Error);
    EXPECT_EQ(c.m.quotedSize, 16);
    EXPECT_EQ(c.m.payloadSize, 10u);

    Bytes later = fragment;
    // The value 8 is an offset of one 8-byte unit with the more-fragments bit clear, hence the
    // last piece of a packet whose ICMPv6 header travelled in an earlier one.
    Put16(later, 2, 0x0008);  // offset 8: no ICMPv6 header in it
    const Bytes laterChain = Cat(later, request);
    Bytes udp = request;
    Bytes reply = Echo(kIcmp6EchoReply, 5, 6, {});
    Bytes v4Request = Echo(8, 5, 6, {});
    Bytes badSum = Error(1, 3, QuotedRequest(5, 6, kHost));
    // Altered after Error made the checksum, so the sum no longer fits.
    badSum[12] ^= 1;
    const Bytes whole = QuotedRequest(5, 6, kHost);
    Bytes loop = Bytes(8, 0);  // a header that names itself as the next, over and over
    loop[0] = IPPROTO_DSTOPTS;
    Bytes loops;
    // 20 headers of 8 bytes fill 160 bytes with no ICMPv6 header at the end, so the walk must stop
    // and report nothing.
    for (int i = 0; i < 20; ++i) {
        loops = Cat(loops, loop);
    }
    struct Case {
        const char* what;
        Bytes error;
    };
    // Error gives each of these a correct outer checksum, so the quote must be the reason for
    // refusal. The two cut ones end one byte short of a limit: 39 of the 40 bytes of IPv6 header,
    // and 47 where 40 + 8 are needed to reach the whole sequence.
    const Case invalid[] = {
        {"a later fragment",
         Error(3, 0, Cat(Ip6Header(laterChain.size(), kHost, IPPROTO_FRAGMENT), laterChain))},
        {"a UDP datagram", Error(1, 4, Cat(Ip6Header(udp.size(), kHost, IPPROTO_UDP), udp))},
        {"an echo reply", Error(1, 3, Cat(Ip6Header(reply.size(), kHost), reply))},
        {"an ICMPv4 echo request", Error(1, 3, Cat(Ip6Header(8, kHost), v4Request))},
        {"an IPv6 header cut short", Error(1, 3, Bytes(whole.begin(), whole.begin() + 39))},
        {"the request's header cut short", Error(1, 3, Bytes(whole.begin(), whole.begin() + 47))},
        {"endless extension headers",
         Error(1, 3, Cat(Ip6Header(loops.size(), kHost, IPPROTO_DSTOPTS), loops))},
    };
    for (const Case& c : invalid) {
        EXPECT_EQ(Raw(c.error, kRouter, kUs).m.kind, IcmpKind::Invalid) << c.what;
    }
    EXPECT_EQ(Raw(badSum, kRouter, kUs).m.kind, IcmpKind::Invalid) << "a bad checksum";
}

TEST(EchoClassify6, OnlyOurTrafficWithTheProbedHost) {
    const IpAddress host = IpAddress::V6(kHost);
    const IpAddress other = IpAddress::V6(kOther);
    Bytes reply = Echo(kIcmp6EchoReply, 100, 1, {});
    Sum(reply, kHost, kUs);
    const Icmp6Message r = Raw(reply, kHost, kUs);
    // After the message come the sender, the probed host and our identifier; a reply must match on
    // both of the last two and come from the host itself.
    EXPECT_TRUE(IsOurs(r, host, host, 100));
    EXPECT_FALSE(IsOurs(r, other, host, 100));  // the right reply from another address
    EXPECT_FALSE(IsOurs(r, host, host, 101));
    // A scope is kept only where it names the link: a unique local address is one host from
    // every link, a link-local one on another link another host.
    EXPECT_TRUE(IsOurs(r, IpAddress::V6(kHost, 2), host, 100));
    const in6_addr link = Addr("fe80::6b76:2");
    Bytes linkReply = Echo(kIcmp6EchoReply, 100, 1, {});
    Sum(linkReply, link, kUs);
    const Icmp6Message l = Raw(linkReply, link, kUs);
    // The same link-local address matches when the scope is the same on both sides; the next check
    // changes the sender's scope from 2 to 3 and must fail.
    EXPECT_TRUE(IsOurs(l, IpAddress::V6(link, 2), IpAddress::V6(link, 2), 100));
    EXPECT_FALSE(IsOurs(l, IpAddress::V6(link, 3), IpAddress::V6(link, 2), 100));
    // A probed host of the other family never matches an ICMPv6 message, even when the identifier
    // does.
    EXPECT_FALSE(IsOurs(r, host, IpAddress::V4(htonl(0x7F000001)), 100));

    const Icmp6Message e = Raw(Error(1, 3, QuotedRequest(100, 1, kHost)), kRouter, kUs);
    EXPECT_TRUE(IsOurs(e, IpAddress::V6(kRouter), host, 100));  // a router anywhere may send it
    EXPECT_FALSE(IsOurs(e, IpAddress::V6(kRouter), host, 99));
    // The sender of an error is not compared; the destination in its quote is, and here that is
    // kHost while the probe went to kOther.
    EXPECT_FALSE(IsOurs(e, IpAddress::V6(kRouter), other, 100));
}

// Ancillary data of one message, at an offset (the kernel aligns it; bytes may not be).
Bytes Control(int level, int type, const void* data, size_t size) {
    // The buffer includes the trailing padding, so that a second message joined by Cat starts
    // where the walk expects it.
    Bytes b(CMSG_SPACE(size), 0);
    cmsghdr h{};
    h.cmsg_level = level;
    h.cmsg_type = type;
    // States header and data without the padding, which is how a reader learns the real size of
    // the data.
    h.cmsg_len = CMSG_LEN(size);
    std::memcpy(b.data(), &h, sizeof h);
    std::memcpy(&b[CMSG_LEN(0)], data, size);
    return b;
}

// The layout of the kernel's IPV6_RECVERR data, with the offender's address directly behind the
// extended error.
struct ExtendedError {
    sock_extended_err ee;
    sockaddr_in6 offender;
};

TEST(EchoClassify6, ErrorQueueMessages) {
    // Stands for the copy of our request that the error queue returns. It has no IPv6 header, so
    // the destination is handed to the classifier separately as `host`.
    const Bytes request = Echo(kIcmp6EchoRequest, 0x4242, 77, Bytes(16, 0));
    const IpAddress host = IpAddress::V6(kHost);
    ExtendedError x{};
    x.ee.ee_origin = SO_EE_ORIGIN_ICMP6;
    x.ee.ee_type = kIcmp6PacketTooBig;
    // For a packet too big the kernel passes the MTU in this field.
    x.ee.ee_info = 1400;
    x.offender.sin6_family = AF_INET6;
    x.offender.sin6_addr = kRouter;
    const Bytes control = Control(IPPROTO_IPV6, IPV6_RECVERR, &x, sizeof x);
    const Queued6Error q =
        ClassifyErrorQueue6(request.data(), request.size(), control.data(), control.size(), host);
    ASSERT_TRUE(q.q.valid);
    EXPECT_TRUE(q.q.icmp);
    EXPECT_EQ(q.q.status, IP_PACKET_TOO_BIG);
    EXPECT_EQ(q.mtu, 1400u);
    EXPECT_EQ(q.q.identifier, 0x4242);
    EXPECT_EQ(q.q.sequence, 77);
    // Points into the request's copy just after its 8-byte header, so that buffer must outlive the
    // result.
    EXPECT_EQ(q.q.quoted, request.data() + 8);
    EXPECT_EQ(q.q.quotedBytes, 16u);
    EXPECT_EQ(q.offender, IpAddress::V6(kRouter));
    // The match is on the destination we sent to and the identifier; the offender, here a router,
    // plays no part.
    EXPECT_TRUE(IsOurs(q, host, 0x4242));
    EXPECT_FALSE(IsOurs(q, IpAddress::V6(kOther), 0x4242));
    EXPECT_FALSE(IsOurs(q, host, 0x4243));

    // `ee_info` still holds 1400 from before. The MTU of 0 expected below shows that it is read as
    // one only for a packet too big.
    x.ee.ee_type = kIcmp6DestUnreachable;
    x.ee.ee_code = 4;
    const Bytes port = Control(IPPROTO_IPV6, IPV6_RECVERR, &x, sizeof x);
    const Queued6Error p =
        ClassifyErrorQueue6(request.data(), request.size(), port.data(), port.size(), host);
    EXPECT_EQ(p.q.status, IP_DEST_PORT_UNREACHABLE);
    EXPECT_EQ(p.mtu, 0u);

    // An error from our own kernel: the status comes from the errno, and the offender's zeroed
    // family leaves no valid address.
    ExtendedError local{};
    local.ee.ee_origin = SO_EE_ORIGIN_LOCAL;
    local.ee.ee_errno = EMSGSIZE;
    const Bytes localControl = Control(IPPROTO_IPV6, IPV6_RECVERR, &local, sizeof local);
    const Queued6Error l = ClassifyErrorQueue6(request.data(), request.size(), localControl.data(),
                                               localControl.size(), host);
    ASSERT_TRUE(l.q.valid);
    EXPECT_FALSE(l.q.icmp);
    EXPECT_EQ(l.q.status, IP_PACKET_TOO_BIG);
    EXPECT_FALSE(l.offender.Valid());

    // IPv4's level, a copy that is no ICMPv6 echo request, or no control at all: nothing.
    const Bytes v4Level = Control(IPPROTO_IP, IP_RECVERR, &x, sizeof x);
    // Type 8 is an echo request in ICMPv4 but not here, and the control data passed with it is the
    // good one from above, so the copy alone causes the refusal.
    const Bytes v4Request = Echo(8, 0x4242, 77, {});
    EXPECT_FALSE(
        ClassifyErrorQueue6(request.data(), request.size(), v4Level.data(), v4Level.size(), host)
            .q.valid);
    EXPECT_FALSE(ClassifyErrorQueue6(v4Request.data(), v4Request.size(), control.data(),
                                     control.size(), host)
                     .q.valid);
    EXPECT_FALSE(ClassifyErrorQueue6(request.data(), request.size(), nullptr, 0, host).q.valid);
}

TEST(EchoClassify6, ReceiveInfo) {
    in6_pktinfo info{};
    info.ipi6_addr = kUs;
    const int hops = 61;
    // Two messages in one buffer, the wanted address in the second, so the walk has to go on after
    // it has found the hop limit.
    const Bytes control = Cat(Control(IPPROTO_IPV6, IPV6_HOPLIMIT, &hops, sizeof hops),
                              Control(IPPROTO_IPV6, IPV6_PKTINFO, &info, sizeof info));
    in6_addr to{};
    uint8_t hopLimit = 0;
    ASSERT_TRUE(ReceiveInfo6(control.data(), control.size(), &to, &hopLimit));
    EXPECT_EQ(std::memcmp(&to, &kUs, 16), 0);
    // The kernel's value is an int, here narrowed to the 8 bits a hop limit takes in the IPv6
    // header.
    EXPECT_EQ(hopLimit, 61);
    const Bytes onlyHops = Control(IPPROTO_IPV6, IPV6_HOPLIMIT, &hops, sizeof hops);
    // A hop limit alone is not enough: without the packet's destination the raw path cannot verify
    // a checksum.
    EXPECT_FALSE(ReceiveInfo6(onlyHops.data(), onlyHops.size(), &to, &hopLimit));
}

}  // namespace
