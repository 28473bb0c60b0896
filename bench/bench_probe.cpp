// Probe cost: one echo of a random 0..1023-byte payload to 127.0.0.1 through our echo facility,
// by the engine's probe call and by Ping, against the same echo done by hand on a plain socket
// of the same kind; and over IPv6 to ::1, the engine's probe against a bare ICMPv6 loop.
#include <arpa/inet.h>
#include <linux/icmp.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "BenchSupport.h"
#include "log/Log.h"
#include "ping/Ping.h"
#include "ping/Probe.h"
#include "platform/EchoClassify.h"
#include "platform/IcmpApi.h"
#include "platform/Messages.h"

using platform::EchoSocketKind;

namespace {

// Times the same echo in up to three ways, each as a benchmark of its own, and prints the medians
// as ratios to a hand-written loop. main first tries which socket kinds open, registers benchmarks
// only for those, runs them, then rebuilds each name to look up its median. Each benchmark body
// sets up its socket, then sends one echo per iteration and hands the result to Guard, which ends
// a bad run. The socket kind goes to the engine through a process-wide setting, so it has to be
// set before the engine opens its socket.
constexpr const char* kTarget = "127.0.0.1";
constexpr const char* kTarget6 = "::1";
// Fixed rather than left to the library's calibration, so every variant sends the same number of
// probes; the printed note quotes it too.
constexpr int kProbesPerRepetition = 10000;
// A repetition is normally well under a second; this only bounds one that hangs on timeouts.
constexpr auto kRepetitionLimit = std::chrono::seconds(30);

// Written by the message hook that main installs and read by BM_Ping, so a failed PingInit can be
// reported with its reason.
std::string lastMessage;

// The result is part of the benchmark names, both when they are registered and when their medians
// are looked up, so both sides must go through here.
const char* KindName(EchoSocketKind kind) {
    return kind == EchoSocketKind::Datagram ? "datagram" : "raw";
}

// The least an echo on a plain socket takes: fill, send, poll, receive, compare.
class BareEcho {
  public:
    // Expects no socket to be open, since fd is simply overwritten. On failure it writes the
    // reason to why and leaves fd negative; on success why is untouched and the caller must call
    // Close, as there is no destructor to do it.
    bool Open(EchoSocketKind kind, std::string* why, bool ipv6 = false) {
        this->kind = kind;
        v6 = ipv6;
        const int type = (kind == EchoSocketKind::Raw ? SOCK_RAW : SOCK_DGRAM) | SOCK_CLOEXEC;
        fd = v6 ? socket(AF_INET6, type, IPPROTO_ICMPV6) : socket(AF_INET, type, IPPROTO_ICMP);
        if (fd < 0) {
            *why = std::string("socket: ") + std::strerror(errno);
            return false;
        }
        if (v6) {
            // The kernel makes and checks the checksum of a plain ICMPv6 socket of either kind.
            if (kind == EchoSocketKind::Raw) {
                icmp6_filter filter;
                // The filter starts uninitialised, so everything is blocked first and echo replies
                // are then let through; in the other order the block would undo the pass.
                ICMP6_FILTER_SETBLOCKALL(&filter);
                ICMP6_FILTER_SETPASS(ICMP6_ECHO_REPLY, &filter);
                setsockopt(fd, IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter);
                // Kept in network order so that it can be copied into the packet and compared with
                // the reply as plain bytes. Only the low 16 bits of the process id survive: 70000
                // becomes 4464.
                id = htons(static_cast<uint16_t>(getpid()));
            }
            const int hops = 255;
            setsockopt(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &hops, sizeof hops);
            return true;
        }
        if (kind == EchoSocketKind::Raw) {
            // Only echo replies, or the raw socket also reads our own request off the loopback.
            icmp_filter filter{};
            // A set bit blocks that ICMP type. Echo reply is type 0, so the mask is ~1,
            // 0xFFFFFFFE, and only type 0 passes.
            filter.data = ~(1u << ICMP_ECHOREPLY);
            setsockopt(fd, SOL_RAW, ICMP_FILTER, &filter, sizeof filter);
            id = htons(static_cast<uint16_t>(getpid()));
        }
        const int ttl = 255;
        setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
        return true;
    }

    // Resetting fd makes a second call, or one after a failed Open, do nothing.
    void Close() {
        if (fd >= 0) {
            close(fd);
        }
        fd = -1;
    }

    // Sends one request and waits for its own reply. True means a reply with the same sequence
    // number, length and payload; false covers a send or receive error, a timeout and a reply with
    // different contents. size must be at most 1024, the payload room in packet.
    bool Echo(const char* address, unsigned size) {
        sockaddr_in to4{};
        sockaddr_in6 to6{};
        to4.sin_family = AF_INET;
        to4.sin_addr.s_addr = inet_addr(address);
        to6.sin6_family = AF_INET6;
        // Both address forms are filled, though address fits only one family; the parse that does
        // not fit is harmless because v6 selects which structure is sent to.
        inet_pton(AF_INET6, address, &to6.sin6_addr);
        const auto* to =
            v6 ? reinterpret_cast<const sockaddr*>(&to6) : reinterpret_cast<const sockaddr*>(&to4);
        const socklen_t toLength = v6 ? sizeof to6 : sizeof to4;
        const uint8_t requestType = v6 ? ICMP6_ECHO_REQUEST : ICMP_ECHO;
        const uint8_t replyType = v6 ? ICMP6_ECHO_REPLY : ICMP_ECHOREPLY;
        uint8_t* payload = packet + 8;
        for (unsigned i = 0; i < size; ++i) {
            payload[i] = static_cast<uint8_t>(rand() & 0xFF);
        }
        // A new number for each call lets a late reply to an earlier probe be told from this one.
        // The first is 1, and 16 bits are enough for the 10000 probes of a repetition without a
        // repeat.
        const uint16_t seq = htons(++sequence);
        packet[0] = requestType;
        packet[1] = 0;
        // The checksum field has to be zero while the sum is taken, and the sum comes after the
        // identifier, sequence and payload are in place because it covers them all.
        packet[2] = packet[3] = 0;
        std::memcpy(packet + 4, &id, 2);
        std::memcpy(packet + 6, &seq, 2);
        const size_t length = 8 + size;
        if (kind == EchoSocketKind::Raw && !v6) {
            // The kernel fills it in for a datagram socket, not for a raw one.
            const uint16_t sum = platform::InternetChecksum(packet, length);
            std::memcpy(packet + 2, &sum, 2);
        }
        if (sendto(fd, packet, length, 0, to, toLength) < 0) {
            return false;
        }
        // Packets that are not ours send the loop back to poll, so the deadline keeps a stream of
        // them from holding it forever.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd pfd{fd, POLLIN, 0};
            // Zero is a timeout and a negative value an error; both count as a failed probe.
            if (poll(&pfd, 1, 1000) <= 0) {
                return false;
            }
            // The buffer is larger than the biggest IPv4 packet, 65535 bytes, so a reply is not
            // cut short before its length is compared.
            const ssize_t n = recv(fd, receive, sizeof receive, 0);
            if (n < 0) {
                return false;
            }
            const uint8_t* icmp = receive;
            size_t got = static_cast<size_t>(n);
            // A raw IPv4 socket delivers the IP header too, while datagram and raw ICMPv6 sockets
            // start at the ICMP header. The low four bits of the first byte give its length in
            // 32-bit words: 0x45 means 5 * 4 = 20 bytes, so a 100-byte payload arrives as 128
            // bytes and leaves got at 108.
            if (kind == EchoSocketKind::Raw && !v6) {
                const size_t ihl = static_cast<size_t>(receive[0] & 0x0F) * 4;
                if (got < ihl) {
                    continue;
                }
                icmp += ihl;
                got -= ihl;
            }
            // The length test comes first so that the header reads stay within what was received.
            // The identifier is compared only on raw sockets, which see the replies to other
            // processes as well; on a datagram socket the kernel puts in an identifier of its own
            // and delivers by it, so id stays 0 there and would not match.
            if (got < 8 || icmp[0] != replyType || std::memcmp(icmp + 6, &seq, 2) != 0 ||
                (kind == EchoSocketKind::Raw && std::memcmp(icmp + 4, &id, 2) != 0)) {
                continue;
            }
            // A reply to this request ends the wait even if its contents differ: that is a
            // failure, not a packet to skip.
            return got == length && std::memcmp(icmp + 8, payload, size) == 0;
        }
        return false;
    }

  private:
    int fd = -1;
    EchoSocketKind kind = EchoSocketKind::Raw;
    bool v6 = false;
    uint16_t id = 0;
    uint16_t sequence = 0;
    // The 8-byte ICMP header and up to 1024 bytes of payload.
    uint8_t packet[8 + 1024];
    uint8_t receive[65536];
};

// Ends a repetition that fails or hangs instead of letting it count.
class Guard {
  public:
    explicit Guard(benchmark::State& state) : state(state) {}
    // Call after every probe and leave the loop when it returns true, since SkipWithError does not
    // end the loop by itself. Ten failures are tolerated and the eleventh ends the run; the time
    // limit is checked after successful probes as well.
    bool Failed(bool ok) {
        if (!ok && ++failures > 10) {
            state.SkipWithError("more than 10 probes failed");
            return true;
        }
        if (std::chrono::steady_clock::now() - start > kRepetitionLimit) {
            state.SkipWithError("repetition took longer than 30 s");
            return true;
        }
        return false;
    }
    int failures = 0;

  private:
    benchmark::State& state;
    // Taken at construction, so a Guard is created after setup, just before the loop it bounds.
    const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
};

void BM_Ping(benchmark::State& state, EchoSocketKind kind) {
    PingCleanup();
    platform::SetEchoSocketKind(kind);
    // The kind actually opened is checked too, so that figures from one kind are not filed under
    // the other's name.
    if (PingInit() != 0 || platform::LastOpenedEchoSocketKind() != kind) {
        state.SkipWithError(("PingInit failed: " + lastMessage).c_str());
        PingCleanup();
        return;
    }
    Guard guard(state);
    for (auto _ : state) {
        // Sizes run from 0 to 1023. Drawing the size is inside the timed loop in all three
        // variants, so it weighs on both sides of the ratio.
        const unsigned size = static_cast<unsigned>(rand() % 1024);
        if (guard.Failed(Ping(kTarget, size) == 0)) {
            break;
        }
    }
    PingCleanup();
}

// The engine's probe call on a handle of its own, with the payload filled as Ping and the bare
// loop fill theirs.
void BM_ProbeEcho(benchmark::State& state, EchoSocketKind kind, bool v6) {
    platform::SetEchoSocketKind(kind);
    ping::EchoService service;
    std::string why;
    if (!service.Open(&why, v6 ? AF_INET6 : AF_INET) ||
        platform::LastOpenedEchoSocketKind() != kind) {
        state.SkipWithError(("EchoService::Open failed: " + why).c_str());
        return;
    }
    // Dereferenced without a check because both targets are literal addresses.
    const platform::IpAddress to = *platform::IpAddress::Parse(v6 ? kTarget6 : kTarget);
    const ping::ProbeOptions options;
    uint8_t payload[1024];
    Guard guard(state);
    for (auto _ : state) {
        const unsigned size = static_cast<unsigned>(rand() % 1024);
        for (unsigned i = 0; i < size; ++i) {
            payload[i] = static_cast<uint8_t>(rand() & 0xFF);
        }
        const ping::ProbeOutcome out =
            ping::ProbeEcho(service.Handle(), to, payload, size, options);
        if (guard.Failed(out.kind == ping::OutcomeKind::Ok)) {
            break;
        }
    }
}

void BM_Bare(benchmark::State& state, EchoSocketKind kind, bool v6) {
    BareEcho echo;
    std::string why;
    if (!echo.Open(kind, &why, v6)) {
        state.SkipWithError(why.c_str());
        return;
    }
    Guard guard(state);
    for (auto _ : state) {
        const unsigned size = static_cast<unsigned>(rand() % 1024);
        if (guard.Failed(echo.Echo(v6 ? kTarget6 : kTarget, size))) {
            break;
        }
    }
    echo.Close();
}

// Tries the same Open that BM_Bare uses, then closes the socket at once; why is set only when the
// result is false.
bool CanOpen(EchoSocketKind kind, std::string* why, bool v6 = false) {
    BareEcho echo;
    const bool ok = echo.Open(kind, why, v6);
    echo.Close();
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    std::cout << "== probe cost: Ping() to " << kTarget << " against a bare echo loop ==\n";
    bench::PrintMachine();
    platform::SetShowMessageHook([](const std::string& text) { lastMessage = text; });

    std::string why;
    // Has to come before the CanOpen calls: a socket belongs to the namespace it is created in,
    // and the right to open one can differ between namespaces.
    if (bench::EnterPrivateLoopback(&why)) {
        std::cout << "running in a network namespace of its own (loopback only)\n";
    } else {
        std::cout << "staying in the host's network namespace: " << why << '\n';
    }

    // A kind listed here gets no benchmarks, and its reason is printed in place of its figures.
    std::map<EchoSocketKind, std::string> unavailable;
    for (const EchoSocketKind kind : {EchoSocketKind::Datagram, EchoSocketKind::Raw}) {
        std::string reason;
        if (!CanOpen(kind, &reason)) {
            unavailable[kind] = reason;
            continue;
        }
        const std::string k = KindName(kind);
        // Real time is used because an echo spends part of its time waiting in poll, which CPU
        // time would leave out.
        benchmark::RegisterBenchmark(("probe/" + k + "/ProbeEcho").c_str(), BM_ProbeEcho, kind,
                                     false)
            ->Iterations(kProbesPerRepetition)
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("probe/" + k + "/Ping").c_str(), BM_Ping, kind)
            ->Iterations(kProbesPerRepetition)
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("probe/" + k + "/bare").c_str(), BM_Bare, kind, false)
            ->Iterations(kProbesPerRepetition)
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime();
    }
    std::map<EchoSocketKind, std::string> unavailable6;
    for (const EchoSocketKind kind : {EchoSocketKind::Datagram, EchoSocketKind::Raw}) {
        std::string reason;
        if (!CanOpen(kind, &reason, true)) {
            unavailable6[kind] = reason;
            continue;
        }
        const std::string k = KindName(kind);
        benchmark::RegisterBenchmark(("probe6/" + k + "/ProbeEcho").c_str(), BM_ProbeEcho, kind,
                                     true)
            ->Iterations(kProbesPerRepetition)
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("probe6/" + k + "/bare").c_str(), BM_Bare, kind, true)
            ->Iterations(kProbesPerRepetition)
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime();
    }

    int repetitions = 0;
    const auto medians = bench::RunBenchmarks(argc, argv, 9, &repetitions);
    CLog::Destroy();

    // Both must cost at most 1.1 times the bare loop, the price of every defence against
    // foreign traffic included.
    const struct {
        // The last part of the benchmark name; prefix is the first, and also decides which map of
        // unavailable kinds applies.
        const char* benchmark;
        const char* what;
        // The highest accepted ratio to the bare loop: at 10 us bare, 1.1 allows 11 us.
        double target;
        const char* prefix;
    } figures[] = {{"ProbeEcho", "ping::ProbeEcho of rand()%1024 bytes, ok path", 1.1, "probe"},
                   {"Ping", "Ping of rand()%1024 bytes", 1.1, "probe"},
                   {"ProbeEcho", "IPv6: ping::ProbeEcho of rand()%1024 bytes to ::1, ok path",
                    1.1, "probe6"}};
    for (const auto& figure : figures) {
        const bool v6 = std::string(figure.prefix) == "probe6";
        for (const EchoSocketKind kind : {EchoSocketKind::Datagram, EchoSocketKind::Raw}) {
            const std::string k = KindName(kind);
            const std::string name = "probe cost, " + k + " socket (" + figure.what + ")";
            auto& missing = v6 ? unavailable6 : unavailable;
            if (missing.count(kind) != 0) {
                bench::PrintUnmeasured(name, k + " socket: " + missing[kind]);
                continue;
            }
            // Must match the names used at registration, such as probe/raw/ with Ping or bare
            // after it.
            const std::string base = std::string(figure.prefix) + "/" + k + "/";
            const auto ours = medians.find(base + figure.benchmark);
            const auto bare = medians.find(base + "bare");
            // Without both medians there is no ratio, so the figure is reported as unmeasured and
            // the remaining ones still print.
            if (ours == medians.end() || bare == medians.end()) {
                bench::PrintUnmeasured(name, "a benchmark failed, see above");
                continue;
            }
            bench::PrintFigure({name, ours->second,
                                v6 ? "bare ICMPv6 send/poll/recv/compare loop, same socket kind"
                                   : "bare send/poll/recv/compare loop, same socket kind",
                                bare->second, "us per probe", figure.target,
                                "median of " + std::to_string(repetitions) +
                                    " interleaved repetitions of " +
                                    std::to_string(kProbesPerRepetition) + " probes"});
        }
    }
    return 0;
}
