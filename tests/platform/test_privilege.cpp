// Raw echo sockets opened ahead and the capability dropped: what the window does at its start.
// Each case that changes the process's capabilities runs in a child of its own, inside a network
// namespace of the test's own (tests/support/in-netns.sh), as root.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/icmp.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ping/Ping.h"
#include "platform/EchoSocket.h"
#include "platform/IcmpApi.h"
#include "platform/IpAddress.h"
#include "platform/Messages.h"
#include "platform/Privilege.h"

namespace {

using platform::EchoChannel;
using platform::EchoSocketKind;

void NeedRootInNamespace() {
    // Raw sockets and changes of capabilities need root. The variable marks the test's own
    // namespace; its mere presence counts, whatever its value.
    if (geteuid() != 0 || std::getenv("KORVANDER_TEST_IN_NETNS") == nullptr) {
        GTEST_SKIP() << "needs root inside the test's own network namespace; CI runs it";
    }
}

// `body` in a child process; its failures come back as the text it printed to the pipe.
std::string InChild(const std::function<std::string()>& body) {
    int fds[2];
    if (pipe(fds) != 0) {
        // Any text returned counts as a failure for the callers, which expect an empty string.
        return "no pipe";
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const std::string failure = body();
        // On success the text is empty and the write of zero bytes returns 0, so only a real write
        // error leads to status 2.
        if (write(fds[1], failure.data(), failure.size()) < 0) {
            _exit(2);
        }
        // _exit leaves without running the exit handlers or flushing the output buffers copied
        // from the parent, which would otherwise print their contents twice.
        _exit(0);
    }
    // The parent's copy of the write end has to go first: while it is open, the read below never
    // meets the end of the pipe, even after the child has ended.
    close(fds[1]);
    std::string failure;
    char buffer[512];
    // The pipe is emptied before the wait. The other way round, a child with more text than the
    // pipe holds would block in its write while the parent waited for it.
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) {
        failure.append(buffer, static_cast<size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A child that crashed may have written nothing, so its status is added to make the text
    // non-empty. The number is the raw wait status: an exit with 2 shows as 512.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        failure += " (the child ended with status " + std::to_string(status) + ")";
    }
    return failure;
}

// The options a channel sets on its socket, as the kernel reports them.
std::vector<int> SocketSetup(int fd, int family) {
    // The values are compared by position, so the order of the reads below must be the same for
    // both sockets of one family.
    std::vector<int> values;
    const auto get = [&](int level, int name) {
        // A value no option is expected to have: if the read fails on one socket only, the two
        // lists differ.
        int v = -12345;
        socklen_t len = sizeof v;
        getsockopt(fd, level, name, &v, &len);
        values.push_back(v);
    };
    get(SOL_SOCKET, SO_TIMESTAMPNS);
    get(SOL_SOCKET, SO_RCVBUF);
    // The kernel filter's length: getsockopt(SO_ATTACH_FILTER) with no room reports it.
    socklen_t instructions = 0;
    getsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, nullptr, &instructions);
    // Only the number of instructions is compared, not the instructions themselves.
    values.push_back(static_cast<int>(instructions));
    if (family == AF_INET6) {
        get(IPPROTO_IPV6, IPV6_TCLASS);
        get(IPPROTO_IPV6, IPV6_UNICAST_HOPS);
        get(SOL_RAW, IPV6_CHECKSUM);
        get(IPPROTO_IPV6, IPV6_RECVPKTINFO);
        get(IPPROTO_IPV6, IPV6_RECVHOPLIMIT);
        // The ICMPv6 type filter has one bit for each of 256 types, in eight words. Every word
        // goes into the list, so a difference in a single type shows.
        icmp6_filter types{};
        socklen_t len = sizeof types;
        getsockopt(fd, IPPROTO_ICMPV6, ICMP6_FILTER, &types, &len);
        for (const uint32_t word : types.icmp6_filt) {
            values.push_back(static_cast<int>(word));
        }
    } else {
        get(IPPROTO_IP, IP_TOS);
        get(IPPROTO_IP, IP_TTL);
        // The IPv4 type filter is a single word, with a bit for each of the types 0 to 31.
        icmp_filter types{};
        socklen_t len = sizeof types;
        getsockopt(fd, SOL_RAW, ICMP_FILTER, &types, &len);
        values.push_back(static_cast<int>(types.data));
    }
    return values;
}

// One channel opens its own socket, the other is handed one opened earlier. Equal lists of options
// show that adoption leaves none of the listed set-up out.
TEST(OpenedAhead, AnAdoptedSocketIsSetUpAsAFreshOne) {
    NeedRootInNamespace();
    for (const int family : {AF_INET, AF_INET6}) {
        SCOPED_TRACE(family == AF_INET6 ? "IPv6" : "IPv4");
        EchoChannel fresh, adopted;
        std::string why;
        ASSERT_TRUE(fresh.Open(EchoSocketKind::Raw, family, &why)) << why;
        const int ahead = platform::OpenRawEchoSocketAhead(family);
        ASSERT_GE(ahead, 0);
        ASSERT_TRUE(adopted.Adopt(ahead, family, &why)) << why;
        EXPECT_EQ(adopted.Kind(), EchoSocketKind::Raw);
        // The kernel assigns no echo identifier to a raw socket, so the channel must have a
        // non-zero one of its own after adoption too.
        EXPECT_NE(adopted.Identifier(), 0);
        EXPECT_EQ(SocketSetup(adopted.Fd(), family), SocketSetup(fresh.Fd(), family));
    }
}

TEST(OpenedAhead, NothingQueuesBeforeAdoptionAndOnlyARawIcmpSocketIsTaken) {
    NeedRootInNamespace();
    // The kernel gives each raw ICMP socket a copy of the messages its filters pass, so without a
    // filter that holds them back the five probes below would leave echoes queued here.
    const int ahead = platform::OpenRawEchoSocketAhead(AF_INET);
    ASSERT_GE(ahead, 0);
    platform::SetEchoSocketKind(EchoSocketKind::Raw);
    ASSERT_EQ(PingInit(), 0);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(Ping("127.0.0.1", 64), 0);
    }
    PingCleanup();
    // The kind is a setting of the whole process, and this test runs in no child, so it is put
    // back for the tests after it.
    platform::SetEchoSocketKind(EchoSocketKind::Automatic);
    char byte;
    // With MSG_DONTWAIT an empty queue makes the call fail at once. One byte of room is enough to
    // tell whether a message is there.
    EXPECT_LT(recv(ahead, &byte, 1, MSG_DONTWAIT), 0) << "an echo queued on the socket ahead";
    close(ahead);

    struct Case {
        const char* what;
        int fd;
        int family;
    };
    // Each case breaks one condition: the protocol, the family, and having a descriptor at all.
    const Case cases[] = {
        {"a UDP socket", socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP), AF_INET},
        {"IPv4 taken as IPv6", platform::OpenRawEchoSocketAhead(AF_INET), AF_INET6},
        {"no socket", -1, AF_INET},
    };
    for (const Case& c : cases) {
        EchoChannel channel;
        std::string why;
        // A refusal must leave the channel closed and give a reason.
        EXPECT_FALSE(channel.Adopt(c.fd, c.family, &why)) << c.what;
        EXPECT_FALSE(channel.IsOpen()) << c.what;
        EXPECT_FALSE(why.empty()) << c.what;
        if (c.fd >= 0) {
            EXPECT_NE(fcntl(c.fd, F_GETFD), 0) << c.what << ": left open";
        }
    }
}

// The window's start: sockets ahead, capabilities dropped, then the echo service as before.
TEST(OpenedAhead, AfterTheDropTheServiceProbesThroughTheSocketsOpenedAhead) {
    NeedRootInNamespace();
    // Dropped capabilities do not come back, so the drop happens in a child; the tests that follow
    // in this process still need theirs.
    const std::string failure = InChild([] {
        platform::SetShowMessageHook([](const std::string&) {});
        // This has to come before the drop, as opening a raw socket takes the capability that the
        // drop gives up.
        platform::OpenEchoSocketsAhead();
        std::string why;
        if (!platform::DropCapabilities(&why)) {
            return "drop: " + why;
        }
        if (platform::HoldsCapabilities()) {
            return std::string("capabilities left");
        }
        // Shows that the drop took hold. The raw sockets reported further down can then only be
        // those opened ahead.
        EchoChannel late;
        if (late.Open(EchoSocketKind::Raw, AF_INET, &why)) {
            return std::string("a raw socket opened after the drop");
        }
        // Success alone would prove little, since PingInit also succeeds with a datagram socket;
        // hence the check of the kind. IPv6 is started and checked separately below.
        if (PingInit() != 0 || platform::LastOpenedEchoSocketKind() != EchoSocketKind::Raw) {
            return std::string("PingInit did not take the raw socket");
        }
        if (!PingStart6(&why) || platform::LastOpenedEchoSocketKind() != EchoSocketKind::Raw) {
            return "PingStart6: " + why;
        }
        // Each round probes over IPv4 and then IPv6, so both sockets are shown to serve many
        // probes, not just the first.
        for (int i = 0; i < 20; ++i) {
            ping::ProbeOutcome outcome;
            if (Ping("127.0.0.1", 100, nullptr) != 0 ||
                Ping(platform::IpAddress::V6(in6addr_loopback), 100, &outcome) != 0) {
                return "probe " + std::to_string(i) + " failed";
            }
        }
        PingCleanup();
        return std::string();
    });
    EXPECT_EQ(failure, "");
}

// The namespace's kernel answers no echo while this lives: the test's own responder does.
struct KernelEchoOff {
    KernelEchoOff() { Write("1"); }
    // Writes 0 rather than the value found before, so it counts on the namespace answering echoes
    // by default.
    ~KernelEchoOff() { Write("0"); }
    static void Write(const char* value) {
        std::ofstream("/proc/sys/net/ipv4/icmp_echo_ignore_all") << value;
    }
};

// Answers one echo request read from `fd` (a raw ICMP socket) with its payload's first byte
// flipped after the checksum was made: damage on the way back, which only a raw socket sees.
void AnswerDamaged(int fd) {
    uint8_t packet[2048];
    // Bounds the wait: 50 polls of 100 ms make about 5 seconds if no request comes, after which
    // the thread ends and can be joined.
    for (int tries = 0; tries < 50; ++tries) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) {
            continue;
        }
        const ssize_t n = recv(fd, packet, sizeof packet, 0);
        // A raw IPv4 socket delivers the IP header too. Its length is in the low four bits of the
        // first byte, in units of 4 bytes: 0x45 gives 5 * 4 = 20.
        const size_t header = n > 0 ? static_cast<size_t>(packet[0] & 0x0F) * 4 : 0;
        // Nine bytes are the ICMP header of 8 and the one payload byte to be flipped. Messages
        // other than echo requests are passed over.
        if (n <= 0 || static_cast<size_t>(n) < header + 9 || packet[header] != ICMP_ECHO) {
            continue;
        }
        uint8_t* icmp = packet + header;
        const size_t length = static_cast<size_t>(n) - header;
        // The request is turned into its reply in place, so identifier, sequence number and
        // payload stay those the prober expects.
        icmp[0] = ICMP_ECHOREPLY;
        // The checksum is computed with its own field at zero.
        icmp[2] = icmp[3] = 0;
        const uint16_t sum = platform::InternetChecksum(icmp, length);
        std::memcpy(icmp + 2, &sum, 2);
        // Byte 8 is the first after the ICMP header. A change of one bit always alters the
        // Internet checksum, so the damage cannot go unnoticed.
        icmp[8] ^= 0x01;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sendto(fd, icmp, length, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        return;
    }
}

// The window's raw path after the drop: an echo damaged on its way back is seen as such.
TEST(OpenedAhead, AfterTheDropADamagedEchoIsSeen) {
    NeedRootInNamespace();
    // Lives in the parent, so the setting is made before the fork and undone after the child has
    // ended, even if the child crashes.
    const KernelEchoOff kernelSilent;
    const std::string failure = InChild([] {
        platform::SetShowMessageHook([](const std::string&) {});
        // The responder's socket, like the window's, opened before the drop.
        const int responder = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
        platform::OpenEchoSocketsAhead();
        std::string why;
        // The order matters: PingInit runs only after the drop, so it has to make do with the
        // sockets opened ahead. If something other than the drop fails, `why` may be empty, but
        // the prefix still makes this a failure.
        if (responder < 0 || !platform::DropCapabilities(&why) || PingInit() != 0) {
            return "set-up: " + why;
        }
        // Ping waits for its answer, so the responder needs a thread of its own. Its socket is
        // already open and queues the request, whichever of the two gets going first.
        std::thread answer(AnswerDamaged, responder);
        ping::ProbeOutcome outcome;
        Ping("127.0.0.1", 64, &outcome);
        // Joined before any return, since destroying a thread that is still joinable ends the
        // process.
        answer.join();
        // Both are asked for: the kind alone would not say that it was the checksum that failed.
        if (outcome.kind != ping::OutcomeKind::Mismatch || !outcome.checksumFailed) {
            return std::string("the damaged echo was taken for ") + ping::KindName(outcome.kind);
        }
        return std::string();
    });
    EXPECT_EQ(failure, "");
}

// No capability is dropped here, so a raw socket could be used; the datagram one must come from
// the setting alone. The setting is made in the child and ends with it.
TEST(OpenedAhead, ADatagramSocketAskedForLeavesTheRawOneUnused) {
    NeedRootInNamespace();
    const std::string failure = InChild([] {
        platform::SetShowMessageHook([](const std::string&) {});
        platform::OpenEchoSocketsAhead();
        platform::SetEchoSocketKind(EchoSocketKind::Datagram);
        if (PingInit() != 0 || platform::LastOpenedEchoSocketKind() != EchoSocketKind::Datagram) {
            return std::string("PingInit did not open a datagram socket");
        }
        return Ping("127.0.0.1", 10) == 0 ? std::string() : std::string("the probe failed");
    });
    EXPECT_EQ(failure, "");
}

// The tool's rule: the capability permitted only, effective just while a socket opens.
TEST(Capability, PermittedOnlyIsRaisedJustForTheOpen) {
    NeedRootInNamespace();
    const std::string failure = InChild([] {
        std::string why;
        // The kernel checks the effective set when a raw socket is opened; a capability that is
        // merely permitted can be raised later but does not count until then.
        if (!platform::KeepRawSocketCapabilityPermitted(&why)) {
            return "narrow: " + why;
        }
        // Closes what it opens, so it can be asked before, during and after the raise.
        const auto rawOpens = [] {
            const int fd = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
            if (fd >= 0) {
                close(fd);
            }
            return fd >= 0;
        };
        if (rawOpens()) {
            return std::string("a raw socket opened with the capability only permitted");
        }
        {
            // The capability is effective for as long as this object lives; the end of the block
            // lowers it again, which the next check confirms.
            const platform::RawSocketCapability raised;
            if (!rawOpens()) {
                return std::string("the raised capability did not open a raw socket");
            }
        }
        if (rawOpens()) {
            return std::string("the capability stayed raised");
        }
        // Nothing is raised here by the test: the channel has to raise the capability for its own
        // open.
        EchoChannel channel;
        if (!channel.Open(EchoSocketKind::Raw, AF_INET6, &why)) {
            return "the channel's open: " + why;
        }
        // The permitted capability must still be held at the end, or no later socket could be
        // opened; this is the opposite of what is expected after DropCapabilities.
        return platform::HoldsCapabilities() ? std::string() : std::string("nothing permitted");
    });
    EXPECT_EQ(failure, "");
}

}  // namespace
