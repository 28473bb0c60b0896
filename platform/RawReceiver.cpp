/*
 * Receives ICMP and ICMPv6 messages on a raw socket and hands each to the sink registered for its
 * echo identifier. BuildReceiveFilter generates a classic BPF program that selects in the kernel
 * by message type, by identifier and, unless all replies are wanted, by checksum, letting damaged
 * replies through. Open sets up the socket with a filter that drops everything, Assign then
 * installs the program and the routes, and Drain reads batches and gives each message to Deliver,
 * which looks up the sink. Open has to precede Assign, because it clears the routes.
 */
#include "platform/RawReceiver.h"

#include <arpa/inet.h>
#include <linux/icmp.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/ControlMessages.h"
#include "platform/EchoClassify.h"
#include "platform/EchoClassify6.h"
#include "platform/IcmpApi.h"
#include "platform/Privilege.h"

namespace platform {
namespace {

constexpr uint32_t kAccept = 0xFFFFFFFFu;
constexpr size_t kMaxProgram = BPF_MAXINSNS;
constexpr size_t kLeaf = 8;        // identifiers compared one after the other
// A conditional jump reaches 255 instructions and a word takes five. With 32 words the first
// word's jump to the fold spans 159; with 64 it would not fit.
constexpr size_t kFoldEvery = 32;  // words summed between two copies of the fold

using Program = std::vector<sock_filter>;

sock_filter Stmt(uint16_t code, uint32_t k) {
    return BPF_STMT(code, k);
}
sock_filter Jump(uint16_t code, uint32_t k, size_t jt, size_t jf) {
    // The instruction has 8 bits for each offset and the cast drops the rest, so callers must keep
    // both within 255.
    return BPF_JUMP(code, k, static_cast<uint8_t>(jt), static_cast<uint8_t>(jf));
}

// A decision tree over the sorted identifiers in A: each match jumps (through a JA, whose
// reach is unbounded) to the instruction after the tree, whose index is patched in later.
void Tree(Program& p, const uint16_t* ids, size_t n, std::vector<size_t>* toMatch) {
    if (n <= kLeaf) {
        // A match on entry i skips the n - i - 1 comparisons left and the return, and lands on the
        // JA. With three identifiers the first jumps 3: over two comparisons and the RET.
        for (size_t i = 0; i < n; ++i) {
            p.push_back(Jump(BPF_JMP | BPF_JEQ | BPF_K, ids[i], n - i, 0));
        }
        p.push_back(Stmt(BPF_RET | BPF_K, 0));
        toMatch->push_back(p.size());
        p.push_back(Stmt(BPF_JMP | BPF_JA, 0));
        return;
    }
    const size_t half = n / 2;
    // An identifier of at least ids[half] falls into the JA towards the right half; a smaller one
    // steps over it into the left half. The detour through a JA is needed because the left half
    // can be longer than a conditional jump reaches.
    p.push_back(Jump(BPF_JMP | BPF_JGE | BPF_K, ids[half], 0, 1));
    const size_t toRight = p.size();
    p.push_back(Stmt(BPF_JMP | BPF_JA, 0));
    Tree(p, ids, half, toMatch);
    // The left half has been emitted, so the distance is known. It counts from the instruction
    // after the JA.
    p[toRight].k = static_cast<uint32_t>(p.size() - toRight - 1);
    Tree(p, ids + half, n - half, toMatch);
}

// The one's-complement sum in X folded to 16 bits: a message whose checksum holds sums to
// 0xFFFF, and is dropped; any other passes.
void Fold(Program& p) {
    // Each round adds the high half of X to its low half, with scratch cell 0 holding the high
    // one. One round can carry again: 0x1FFFF becomes 0x10000, and the second round makes it 1.
    // The last TAX leaves the result in A as well, where the comparison below needs it.
    for (int round = 0; round < 2; ++round) {
        p.push_back(Stmt(BPF_MISC | BPF_TXA, 0));
        p.push_back(Stmt(BPF_ALU | BPF_RSH | BPF_K, 16));
        p.push_back(Stmt(BPF_ST, 0));
        p.push_back(Stmt(BPF_MISC | BPF_TXA, 0));
        p.push_back(Stmt(BPF_ALU | BPF_AND | BPF_K, 0xFFFF));
        p.push_back(Stmt(BPF_LDX | BPF_MEM, 0));
        p.push_back(Stmt(BPF_ALU | BPF_ADD | BPF_X, 0));
        p.push_back(Stmt(BPF_MISC | BPF_TAX, 0));
    }
    p.push_back(Jump(BPF_JMP | BPF_JEQ | BPF_K, 0xFFFF, 0, 1));
    p.push_back(Stmt(BPF_RET | BPF_K, 0));
    p.push_back(Stmt(BPF_RET | BPF_K, kAccept));
}

// Adds the 16-bit words of the message from `start` (a constant offset in the packet) to the
// packet's end into X, the last odd byte already in it; the fold at the end.
void SumWords(Program& p, uint32_t start, uint32_t words) {
    // The 32-bit sum needs no folding on the way: 65537 words of 0xFFFF still fit, far more than a
    // program of permitted length can add.
    std::vector<size_t> toFold;
    for (uint32_t i = 0; i < words; ++i) {
        const uint32_t at = start + 2 * i;
        // The length is tested before each load, because a load past the end makes the program
        // return 0 and would drop the message unjudged. With start 20 the fourth word lies at 26
        // and needs a length of 28; a shorter packet leaves for the fold.
        p.push_back(Stmt(BPF_LD | BPF_W | BPF_LEN, 0));
        toFold.push_back(p.size());
        p.push_back(Jump(BPF_JMP | BPF_JGE | BPF_K, at + 2, 0, 0));
        p.push_back(Stmt(BPF_LD | BPF_H | BPF_ABS, at));
        p.push_back(Stmt(BPF_ALU | BPF_ADD | BPF_X, 0));
        p.push_back(Stmt(BPF_MISC | BPF_TAX, 0));
        if ((i + 1) % kFoldEvery == 0 || i + 1 == words) {
            // A longer message has to go on to the next word, so it jumps over this copy of the
            // fold, which ends in a return on both ways.
            if (i + 1 != words) {
                p.push_back(Stmt(BPF_JMP | BPF_JA, 0));  // past this copy of the fold
            }
            const size_t fold = p.size();
            for (const size_t j : toFold) {
                // The way out for a packet that ends here. jt stays 0, so a word that is present
                // goes on to its load.
                p[j].jf = static_cast<uint8_t>(fold - j - 1);
            }
            toFold.clear();
            Fold(p);
            if (i + 1 != words) {
                p[fold - 1].k = static_cast<uint32_t>(p.size() - fold);
            }
        }
    }
}

// X = the packet's last byte as the high half of a word when its length is odd, else 0.
void OddByte(Program& p) {
    // The checksum treats an odd message as padded with a zero byte, so a last byte of 0xAB counts
    // as 0xAB00. An even length jumps 7 ahead to the LDX of 0, which the odd path's final JA
    // skips. This has to run before any summing, since it uses X as the index and overwrites it.
    p.push_back(Stmt(BPF_LD | BPF_W | BPF_LEN, 0));
    p.push_back(Stmt(BPF_ALU | BPF_AND | BPF_K, 1));
    p.push_back(Jump(BPF_JMP | BPF_JEQ | BPF_K, 0, 7, 0));
    p.push_back(Stmt(BPF_LD | BPF_W | BPF_LEN, 0));
    p.push_back(Stmt(BPF_ALU | BPF_SUB | BPF_K, 1));
    p.push_back(Stmt(BPF_MISC | BPF_TAX, 0));
    p.push_back(Stmt(BPF_LD | BPF_B | BPF_IND, 0));
    p.push_back(Stmt(BPF_ALU | BPF_LSH | BPF_K, 8));
    p.push_back(Stmt(BPF_MISC | BPF_TAX, 0));
    p.push_back(Stmt(BPF_JMP | BPF_JA, 1));
    p.push_back(Stmt(BPF_LDX | BPF_IMM, 0));
}

// Passes what is longer than the program sums: `headerBytes` before the ICMP message.
void PassLonger(Program& p, uint32_t headerBytes, uint32_t covered) {
    p.push_back(Stmt(BPF_LD | BPF_W | BPF_LEN, 0));
    // A sum over part of a message proves nothing, so the rest is left to the receiver. With 20
    // header bytes and 64 covered, a packet of 84 bytes is summed and one of 85 passes.
    p.push_back(Jump(BPF_JMP | BPF_JGT | BPF_K, headerBytes + covered, 0, 1));
    p.push_back(Stmt(BPF_RET | BPF_K, kAccept));
}

// On an IPv4 raw socket the filter sees the IP header too, so the message starts at 20 when there
// are no options. The sum uses constant offsets, which is why the header length is tested first.
void Checksum4(Program& p, uint32_t covered) {
    // IP options move the message: the caller checks those few itself.
    p.push_back(Stmt(BPF_LDX | BPF_B | BPF_MSH, 0));
    p.push_back(Stmt(BPF_MISC | BPF_TXA, 0));
    p.push_back(Jump(BPF_JMP | BPF_JEQ | BPF_K, 20, 1, 0));
    p.push_back(Stmt(BPF_RET | BPF_K, kAccept));
    PassLonger(p, 20, covered);
    OddByte(p);
    SumWords(p, 20, (covered + 1) / 2);
}

// On an ICMPv6 raw socket the packet starts at the ICMP message itself, so the sum starts at 0 and
// the message length is the packet length.
void Checksum6(Program& p, uint32_t covered) {
    PassLonger(p, 0, covered);
    OddByte(p);
    // The pseudo-header: the length, the next header and both addresses of the IPv6 header.
    p.push_back(Stmt(BPF_LD | BPF_W | BPF_LEN, 0));
    p.push_back(Stmt(BPF_ALU | BPF_ADD | BPF_K, IPPROTO_ICMPV6));
    // X already carries the odd byte, so it is added in before TAX overwrites it.
    p.push_back(Stmt(BPF_ALU | BPF_ADD | BPF_X, 0));
    p.push_back(Stmt(BPF_MISC | BPF_TAX, 0));
    for (uint32_t at = 8; at < 40; at += 2) {
        // SKF_NET_OFF makes the load relative to the network header, which lies before the data
        // this filter sees. Bytes 8 to 39 hold the source and destination, sixteen words together.
        p.push_back(Stmt(BPF_LD | BPF_H | BPF_ABS, static_cast<uint32_t>(SKF_NET_OFF) + at));
        p.push_back(Stmt(BPF_ALU | BPF_ADD | BPF_X, 0));
        p.push_back(Stmt(BPF_MISC | BPF_TAX, 0));
    }
    SumWords(p, 0, (covered + 1) / 2);
}

// Up to the identifier in A: echo replies go on at `reply`, the errors we read pass.
void Types4(Program& p) {
    p.push_back(Stmt(BPF_LDX | BPF_B | BPF_MSH, 0));
    p.push_back(Stmt(BPF_LD | BPF_B | BPF_IND, 0));
    // Offsets count from the next instruction. A reply skips 6, over four tests and two returns,
    // to the load of its identifier; the error types skip 4, 3, 2 and 1 to the accepting return. A
    // test added here changes the counts of those before it.
    p.push_back(Jump(BPF_JMP | BPF_JEQ | BPF_K, kIcmpEchoReply, 6, 0));
    p.push_back(Jump(BPF_JMP | BPF_JEQ | BPF_K, kIcmpDestUnreachable, 4, 0));
    p.push_back(Jump(BPF_JMP | BPF_JEQ | BPF_K, kIcmpSourceQuench, 3, 0));
    p.push_back(Jump(BPF_JMP | BPF_JEQ | BPF_K, kIcmpTimeExceeded, 2, 0));
    p.push_back(Jump(BPF_JMP | BPF_JEQ | BPF_K, kIcmpParameterProblem, 1, 0));
    p.push_back(Stmt(BPF_RET | BPF_K, 0));
    // Errors pass whatever identifier they quote; IdentifierOf4 extracts it after the read.
    p.push_back(Stmt(BPF_RET | BPF_K, kAccept));
    p.push_back(Stmt(BPF_LD | BPF_H | BPF_IND, 4));
}

void Types6(Program& p) {
    p.push_back(Stmt(BPF_LD | BPF_B | BPF_ABS, 0));
    p.push_back(Jump(BPF_JMP | BPF_JEQ | BPF_K, kIcmp6EchoReply, 4, 0));
    // The error types form one range, 1 to 4 in ICMPv6, so two comparisons bound it. A higher type
    // jumps to the dropping return, and a type of 0 falls into it.
    p.push_back(Jump(BPF_JMP | BPF_JGT | BPF_K, kIcmp6ParameterProblem, 1, 0));
    p.push_back(Jump(BPF_JMP | BPF_JGE | BPF_K, kIcmp6DestUnreachable, 1, 0));
    p.push_back(Stmt(BPF_RET | BPF_K, 0));
    p.push_back(Stmt(BPF_RET | BPF_K, kAccept));
    p.push_back(Stmt(BPF_LD | BPF_H | BPF_ABS, 4));
}

// Returning 0 keeps no byte of a message, which drops it. This is also the program for an empty
// list of identifiers.
const Program kNothing = {BPF_STMT(BPF_RET | BPF_K, 0)};

bool Attach(int fd, const Program& code) {
    // The kernel copies the program while attaching it, so the vector need not outlive the call.
    sock_fprog program{static_cast<unsigned short>(code.size()),
                       const_cast<sock_filter*>(code.data())};
    return setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == 0;
}

// SO_TIMESTAMPNS reports this same clock, so a time taken here can stand in for a kernel stamp.
int64_t RealNowNs() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

uint16_t Read16(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

// Reads errno, so it has to run before anything that closes the socket.
std::string Failure(const char* step) {
    std::string why = std::string(step) + std::strerror(errno);
    if (errno == EPERM || errno == EACCES) {
        why += " (raw sockets need root or the capability cap_net_raw)";
    }
    return why;
}

// The identifier a message is about: a reply's own, or that of the echo request an error
// quotes. false for anything else.
bool IdentifierOf4(const uint8_t* icmp, uint32_t size, uint16_t* id, bool* error) {
    if (size < kIcmpHeaderSize) {
        return false;
    }
    *error = icmp[0] != kIcmpEchoReply;
    if (!*error) {
        *id = Read16(icmp + 4);
        return true;
    }
    const uint8_t* quoted = icmp + kIcmpHeaderSize;
    const uint32_t left = size - kIcmpHeaderSize;
    if (left < 20 || quoted[9] != IPPROTO_ICMP) {
        return false;
    }
    const uint32_t ihl = (quoted[0] & 0x0Fu) * 4;
    // The header length comes from the packet, so it is checked before anything behind it is read.
    // A first byte of 0x45 gives 20, which puts the quoted ICMP header at 20 and requires 28
    // bytes.
    if (ihl < 20 || left < ihl + kIcmpHeaderSize || quoted[ihl] != kIcmpEchoRequest) {
        return false;
    }
    *id = Read16(quoted + ihl + 4);
    return true;
}

bool IdentifierOf6(const uint8_t* icmp, uint32_t size, uint16_t* id, bool* error) {
    if (size < kIcmpHeaderSize) {
        return false;
    }
    *error = icmp[0] != kIcmp6EchoReply;
    if (!*error) {
        *id = Read16(icmp + 4);
        return true;
    }
    // The quoted request, right after the quoted IPv6 header (no extension headers).
    constexpr uint32_t kQuote = kIcmpHeaderSize + 40;
    // With 8 bytes of ICMP header the quoted request starts at 48 and its identifier lies at 52,
    // so 56 bytes are needed. Byte 14 is the quoted header's next-header field.
    if (size < kQuote + kIcmpHeaderSize || icmp[kIcmpHeaderSize + 6] != IPPROTO_ICMPV6 ||
        icmp[kQuote] != kIcmp6EchoRequest) {
        return false;
    }
    *id = Read16(icmp + kQuote + 4);
    return true;
}

}  // namespace

std::vector<sock_filter> BuildReceiveFilter(int family, std::vector<uint16_t> ids, RawPass pass,
                                            uint32_t largestMessage) {
    const uint32_t covered =
        std::clamp<uint32_t>(largestMessage, kIcmpHeaderSize, kChecksumCovered);
    // Tree halves the list by value and therefore needs it sorted. Duplicates would only lengthen
    // the program.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    if (ids.empty() || ids.size() > kMaxIdentifiers) {
        // No identifiers means a program that drops everything; too many means an empty program,
        // which Assign takes as a refusal. A program over the kernel's length limit ends the same
        // way below.
        return ids.empty() ? kNothing : Program{};
    }
    Program p;
    family == AF_INET6 ? Types6(p) : Types4(p);
    std::vector<size_t> toMatch;
    Tree(p, ids.data(), ids.size(), &toMatch);
    // The code emitted next is where each match goes on: the accepting return or the checksum
    // part.
    for (const size_t j : toMatch) {
        p[j].k = static_cast<uint32_t>(p.size() - j - 1);
    }
    if (pass == RawPass::AllReplies) {
        p.push_back(Stmt(BPF_RET | BPF_K, kAccept));
    } else {
        family == AF_INET6 ? Checksum6(p, covered) : Checksum4(p, covered);
    }
    return p.size() <= kMaxProgram ? p : Program{};
}

// Holds one batch for recvmmsg, with a slot per message. The icmp pointer a sink receives points
// into it, so the bytes are good only until the next batch is read.
struct RawReceiver::Buffers {
    static constexpr size_t kMessage = 65536 + 64;  // the largest IP packet, and some
    // Not value-initialised: only what the kernel writes is ever touched.
    std::unique_ptr<uint8_t[]> data{new uint8_t[kBatch * kMessage]};
    mmsghdr messages[kBatch];
    iovec iov[kBatch];
    sockaddr_storage names[kBatch];
    alignas(cmsghdr) uint8_t control[kBatch][128];
};

RawReceiver::~RawReceiver() {
    Close();
}

bool RawReceiver::Open(int familyWanted, RawPass passWanted, std::string* reason,
                       uint32_t largest) {
    Close();
    family = familyWanted;
    pass = passWanted;
    largestMessage = largest;
    const bool v6 = family == AF_INET6;
    {
        // Where the capability is only permitted (the tool narrows it so), for this call alone.
        const RawSocketCapability capability;
        fd = socket(family, SOCK_RAW | SOCK_CLOEXEC, v6 ? int{IPPROTO_ICMPV6} : int{IPPROTO_ICMP});
    }
    const char* step = fd < 0 ? "Cannot open a raw ICMP socket: " : nullptr;
    const int on = 1, off = -1, buffer = 4 << 20;
    // Attached before the other options, so that little collects in the queue during setup. It
    // stays until Assign replaces it.
    if (step == nullptr && !Attach(fd, kNothing)) {
        step = "Cannot filter the raw ICMP socket: ";
    } else if (step == nullptr && v6) {
        icmp6_filter types;
        ICMP6_FILTER_SETBLOCKALL(&types);
        for (const uint8_t type : {kIcmp6EchoReply, kIcmp6DestUnreachable, kIcmp6PacketTooBig,
                                   kIcmp6TimeExceeded, kIcmp6ParameterProblem}) {
            ICMP6_FILTER_SETPASS(type, &types);
        }
        // The kernel's checksum check off: a damaged reply is ours to see.
        if (setsockopt(fd, IPPROTO_ICMPV6, ICMP6_FILTER, &types, sizeof types) < 0 ||
            setsockopt(fd, SOL_RAW, IPV6_CHECKSUM, &off, sizeof off) < 0 ||
            setsockopt(fd, IPPROTO_IPV6, IPV6_RECVHOPLIMIT, &on, sizeof on) < 0 ||
            setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on) < 0) {
            step = "Cannot set up the raw ICMPv6 socket: ";
        }
    } else if (step == nullptr) {
        icmp_filter types{};
        // A set bit blocks its type, hence the complement. An echo reply is type 0, so bit 0 ends
        // up clear and replies pass.
        types.data =
            ~((1u << kIcmpEchoReply) | (1u << kIcmpDestUnreachable) | (1u << kIcmpSourceQuench) |
              (1u << kIcmpTimeExceeded) | (1u << kIcmpParameterProblem));
        if (setsockopt(fd, SOL_RAW, ICMP_FILTER, &types, sizeof types) < 0) {
            step = "Cannot set up the raw ICMP socket: ";
        }
    }
    if (step == nullptr && setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) < 0) {
        step = "Cannot have the raw ICMP socket's receive times: ";
    }
    if (step != nullptr) {
        if (reason != nullptr) {
            *reason = Failure(step);
        }
        Close();
        return false;
    }
    // The forced variant may exceed the system's limit but needs CAP_NET_ADMIN; the plain one is
    // capped at that limit. The outcome is not checked, since a smaller queue still works.
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) != 0) {
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    }
    // What slipped in before the filter was on.
    uint8_t byte;
    // Reading one byte removes the whole message, as the socket discards the rest. An empty
    // message returns 0 and counts as read too; the loop ends when nothing is queued.
    while (recv(fd, &byte, 1, MSG_DONTWAIT) >= 0) {
    }
    buffers = new Buffers;
    return true;
}

// Returns the object to its state before Open, and can be repeated. With fd at -1, Drain returns 0
// and Assign returns false.
void RawReceiver::Close() {
    if (fd >= 0) {
        close(fd);
    }
    fd = -1;
    routes.clear();
    delete buffers;
    buffers = nullptr;
}

bool RawReceiver::Assign(std::vector<std::pair<uint16_t, Sink>> sinks) {
    std::vector<uint16_t> ids;
    ids.reserve(sinks.size());
    for (const auto& s : sinks) {
        ids.push_back(s.first);
    }
    const Program program = BuildReceiveFilter(family, ids, pass, largestMessage);
    // An empty program is the builder's refusal. An empty list of sinks is no refusal, as its
    // program has one instruction.
    if (fd < 0 || program.empty()) {
        return false;
    }
    // The kernel charges the old program and the new one to the socket's option memory while
    // it swaps them, and refuses two long ones: the old one goes first then. Meanwhile every
    // message passes, and Deliver and the sinks judge it.
    const int unused = 0;
    if (!Attach(fd, program) &&
        (errno != ENOMEM ||
         setsockopt(fd, SOL_SOCKET, SO_DETACH_FILTER, &unused, sizeof unused) != 0 ||
         !Attach(fd, program))) {
        return false;
    }
    // SinkFor searches by halves and needs this order. Of two entries with the same identifier one
    // is reached, and the sort does not fix which.
    std::sort(sinks.begin(), sinks.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    // Reached only with the new program attached, so a refused set leaves the earlier routes in
    // place.
    routes = std::move(sinks);
    return true;
}

const RawReceiver::Sink* RawReceiver::SinkFor(uint16_t id) const {
    const auto it = std::lower_bound(routes.begin(), routes.end(), id,
                                     [](const auto& r, uint16_t v) { return r.first < v; });
    // An entry whose function is empty counts as no sink, so Deliver does not call it.
    return it != routes.end() && it->first == id && it->second ? &it->second : nullptr;
}

unsigned RawReceiver::Drain(int timeoutMs, unsigned limit) {
    if (fd < 0) {
        return 0;
    }
    // A timeout of 0 or less skips the wait and takes what is already queued.
    if (timeoutMs > 0) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0) {
            return 0;
        }
    }
    Buffers& b = *buffers;
    unsigned read = 0;
    while (read < limit) {
        // The last batch shrinks to what the limit leaves: with a limit of kBatch + 1 the second
        // batch asks for one message.
        const unsigned want = std::min(kBatch, limit - read);
        for (unsigned k = 0; k < want; ++k) {
            b.iov[k] = {b.data.get() + k * Buffers::kMessage, Buffers::kMessage};
            // The kernel overwrites the name and control lengths with what it filled in, so each
            // batch needs fresh headers. Stale lengths would cut off later addresses and control
            // data.
            b.messages[k].msg_hdr = msghdr{};
            b.messages[k].msg_hdr.msg_name = &b.names[k];
            b.messages[k].msg_hdr.msg_namelen = sizeof b.names[k];
            b.messages[k].msg_hdr.msg_iov = &b.iov[k];
            b.messages[k].msg_hdr.msg_iovlen = 1;
            b.messages[k].msg_hdr.msg_control = b.control[k];
            b.messages[k].msg_hdr.msg_controllen = sizeof b.control[k];
        }
        const int got = recvmmsg(fd, b.messages, want, MSG_DONTWAIT, nullptr);
        // An empty queue and an error both end the loop; messages from earlier batches still
        // count.
        if (got <= 0) {
            break;
        }
        for (int k = 0; k < got; ++k) {
            const msghdr& h = b.messages[k].msg_hdr;
            Deliver(static_cast<const uint8_t*>(h.msg_iov->iov_base), b.messages[k].msg_len,
                    h.msg_name, h.msg_namelen, static_cast<const uint8_t*>(h.msg_control),
                    h.msg_controllen);
        }
        // Counts what left the queue, including messages that Deliver discards.
        read += static_cast<unsigned>(got);
        if (static_cast<unsigned>(got) < want) {
            break;  // the queue is empty
        }
    }
    return read;
}

void RawReceiver::Deliver(const uint8_t* data, uint32_t size, const void* name, uint32_t nameSize,
                          const uint8_t* control, size_t controlSize) {
    RawMessage m;
    const bool v6 = family == AF_INET6;
    // ICMPv6 arrives without its IP header, so its hop limit and destination come from the control
    // messages below. For IPv4 both are read from the header that precedes the message.
    if (v6) {
        m.icmp = data;
        m.icmpSize = size;
    } else {
        const uint32_t ihl = size > 0 ? (data[0] & 0x0Fu) * 4 : 0;
        // The length field must give at least 20 bytes, all of them present, before the TTL and
        // the destination are read. A first byte of 0x46 gives 24, four of them options.
        if (ihl < 20 || size < ihl) {
            return;
        }
        m.ttl = data[8];
        IPAddr destination;
        std::memcpy(&destination, data + 16, sizeof destination);
        m.to = IpAddress::V4(destination);
        m.icmp = data + ihl;
        m.icmpSize = size - ihl;
    }
    const bool known = v6 ? IdentifierOf6(m.icmp, m.icmpSize, &m.identifier, &m.error)
                          : IdentifierOf4(m.icmp, m.icmpSize, &m.identifier, &m.error);
    // The lookup is needed despite the filter: errors pass it whatever they quote, and Assign may
    // have it detached for a moment.
    const Sink* sink = known ? SinkFor(m.identifier) : nullptr;
    if (sink == nullptr) {
        return;
    }
    m.from = IpAddress::FromSockaddr(static_cast<const sockaddr*>(name), nameSize);
    ForEachControlMessage(control, controlSize, [&](const cmsghdr& c, const uint8_t* p, size_t n) {
        if (c.cmsg_level == SOL_SOCKET && c.cmsg_type == SO_TIMESTAMPNS && n >= sizeof(timespec)) {
            timespec ts;
            std::memcpy(&ts, p, sizeof ts);
            m.stampNs = static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
            m.kernelStamp = true;
        } else if (c.cmsg_level == IPPROTO_IPV6 && c.cmsg_type == IPV6_PKTINFO &&
                   n >= sizeof(in6_pktinfo)) {
            in6_pktinfo info;
            std::memcpy(&info, p, sizeof info);
            m.to = IpAddress::V6(info.ipi6_addr);
        } else if (c.cmsg_level == IPPROTO_IPV6 && c.cmsg_type == IPV6_HOPLIMIT && n >= 4) {
            int hops;
            std::memcpy(&hops, p, sizeof hops);
            m.ttl = static_cast<uint8_t>(hops);
        }
    });
    // Without the kernel's stamp the time of reading is used, which includes the wait in the
    // queue. kernelStamp stays false to tell the sink.
    if (!m.kernelStamp) {
        m.stampNs = RealNowNs();
    }
    (*sink)(m);
}

bool RawChecksumHolds(const RawMessage& m) {
    if (m.icmp == nullptr) {
        return false;
    }
    if (m.from.IsV6()) {
        // The ICMPv6 checksum covers both addresses, so without a known destination the answer is
        // false.
        return m.to.IsV6() && Icmp6Checksum(m.from.ToV6(), m.to.ToV6(), m.icmp, m.icmpSize) == 0;
    }
    return InternetChecksum(m.icmp, m.icmpSize) == 0;
}

// Opens a raw socket whose incoming messages are all blocked, because a raw socket otherwise
// queues copies of the host's ICMP traffic that nobody reads here. It raises no capability itself,
// unlike Open, so the caller needs CAP_NET_RAW effective. The caller owns the descriptor returned.
int OpenSendOnlyRaw(int family, std::string* reason) {
    const bool v6 = family == AF_INET6;
    const int fd =
        socket(family, SOCK_RAW | SOCK_CLOEXEC, v6 ? int{IPPROTO_ICMPV6} : int{IPPROTO_ICMP});
    bool ok = fd >= 0;
    if (ok && v6) {
        icmp6_filter types;
        ICMP6_FILTER_SETBLOCKALL(&types);
        ok = setsockopt(fd, IPPROTO_ICMPV6, ICMP6_FILTER, &types, sizeof types) == 0;
    } else if (ok) {
        icmp_filter types{};
        // Each set bit blocks one type, which covers 0 to 31.
        types.data = ~0u;
        ok = setsockopt(fd, SOL_RAW, ICMP_FILTER, &types, sizeof types) == 0;
    }
    // The IPv4 mask has no bits for types 32 and up, which it lets through: a program that
    // passes nothing keeps them out of the queue.
    ok = ok && Attach(fd, kNothing);
    if (!ok) {
        // The text is made before the close below, which could change errno.
        if (reason != nullptr) {
            *reason = Failure("Cannot open a sending raw ICMP socket: ");
        }
        if (fd >= 0) {
            close(fd);
        }
        return -1;
    }
    return fd;
}

}  // namespace platform
