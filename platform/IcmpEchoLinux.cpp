// The echo facility over Linux sockets: a raw ICMP socket where the process may open one (root
// or cap_net_raw), else an unprivileged ICMP datagram ("ping") socket.
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>

#include "platform/EchoClassify.h"
#include "platform/EchoSocket.h"
#include "platform/IcmpApi.h"
#include "platform/Random.h"
#include "platform/ReplyRules.h"

namespace platform {
namespace {

// One IcmpCreateFile handle: a channel, the sequence of its requests (from a random start, so
// the next one cannot be guessed from outside) and the rules for what they get: a run of one
// in flight that remembers its latest 64 requests.
struct EchoService {
    EchoChannel channel;
    ReplyRules rules{ReplyRules::Limits{1, 64, 1, 0, {}}};
    uint16_t sequence = 0;
};

void TakeCounts(ReplyRules& rules, EchoExchange* x) {
    const ReplyCounts c = rules.TakeCounts();
    x->late = c.late;
    x->duplicates = c.duplicates;
    x->damagedDuplicates = c.damagedDuplicates;
    x->unmatchedDamaged = c.unmatchedDamaged;
}

void StoreReply(ICMP_ECHO_REPLY* record, void* replyBuffer, uint32_t replySize,
                const ReplyVerdict& e, int64_t roundTripUs) {
    auto* area = static_cast<uint8_t*>(replyBuffer) + sizeof(ICMP_ECHO_REPLY);
    const size_t capacity = replySize - sizeof(ICMP_ECHO_REPLY);
    // A payload longer than the area is kept cut; its size still differs from the request.
    const size_t kept = std::min({size_t{e.payloadSize}, capacity, size_t{0xFFFF}});
    if (kept > 0) {
        std::memcpy(area, e.payload, kept);
    }
    record->Address = e.from.ToV4();
    record->Status = IP_SUCCESS;
    record->RoundTripTime = static_cast<uint32_t>(roundTripUs / 1000);
    record->DataSize = static_cast<uint16_t>(kept);
    record->Data = area;
    record->Options.Ttl = e.replyTtl;
}

void ClearRecord(void* replyBuffer) {
    auto* record = static_cast<ICMP_ECHO_REPLY*>(replyBuffer);
    std::memset(record, 0, sizeof *record);
    record->Status = IP_GENERAL_FAILURE;
}

std::atomic<EchoSocketKind> requestedKind{EchoSocketKind::Automatic};
// Raw sockets opened before the capability was dropped (IPv4, IPv6), each for one handle.
std::atomic<int> openedAhead[2] = {-1, -1};

class LinuxIcmpApi final : public IcmpApi {
  public:
    // The facility is compiled into the program: there is no library to load, no entry point
    // to resolve and no socket layer to start, so these steps cannot fail here.
    bool LoadLibrary() override { return true; }
    bool ResolveEntryPoints() override { return true; }
    void FreeLibrary() override {}
    int WSAStartup(uint16_t requested, uint16_t* granted) override {
        *granted = requested;
        return 0;
    }
    void WSACleanup() override {}

    IPAddr inet_addr(const char* text) override { return ::inet_addr(text); }

    IcmpHandle IcmpCreateFile(std::string* reason) override { return Create(AF_INET, reason); }
    IcmpHandle Icmp6CreateFile(std::string* reason) override { return Create(AF_INET6, reason); }

    IcmpHandle Create(int family, std::string* reason) {
        auto s = std::make_unique<EchoService>();
        std::string why;
        const EchoSocketKind kind = requestedKind.load();
        // A socket opened ahead serves unless a datagram one is asked for.
        const int ahead = openedAhead[family == AF_INET6 ? 1 : 0].exchange(-1);
        if (ahead >= 0 && kind == EchoSocketKind::Datagram) {
            close(ahead);
        }
        if (!(ahead >= 0 && kind != EchoSocketKind::Datagram
                  ? s->channel.Adopt(ahead, family, &why)
                  : s->channel.Open(kind, family, &why))) {
            if (reason != nullptr) {
                *reason = why;
            }
            return INVALID_HANDLE_VALUE;
        }
        s->sequence = static_cast<uint16_t>(SystemRandom32());
        return reinterpret_cast<IcmpHandle>(s.release());
    }

    void IcmpCloseHandle(IcmpHandle handle) override {
        if (handle == 0 || handle == INVALID_HANDLE_VALUE) {
            return;
        }
        delete reinterpret_cast<EchoService*>(handle);
    }

    uint32_t IcmpSendEcho(IcmpHandle handle, IPAddr destination, const void* requestData,
                          uint16_t requestSize, const IP_OPTION_INFORMATION* options,
                          void* replyBuffer, uint32_t replySize, uint32_t timeoutMs) override {
        return IcmpSendEchoEx(handle, IpAddress::V4(destination), requestData, requestSize, options,
                              replyBuffer, replySize, timeoutMs)
            .stored;
    }

    EchoExchange IcmpSendEchoEx(IcmpHandle handle, const IpAddress& destination,
                                const void* requestData, uint16_t requestSize,
                                const IP_OPTION_INFORMATION* options, void* replyBuffer,
                                uint32_t replySize, uint32_t timeoutMs) override {
        EchoExchange x;
        if (replyBuffer == nullptr || replySize < sizeof(ICMP_ECHO_REPLY)) {
            return x;
        }
        ClearRecord(replyBuffer);
        if (handle == 0 || handle == INVALID_HANDLE_VALUE) {
            return x;
        }
        EchoService& s = *reinterpret_cast<EchoService*>(handle);
        EchoChannel& ch = s.channel;
        ch.SetOptions(options != nullptr ? options->Ttl : 128,
                      options != nullptr && (options->Flags & IP_FLAG_DF) != 0);
        ReplyRules& rules = s.rules;
        rules.SetDestination(destination);
        rules.SetTimeout(static_cast<int64_t>(timeoutMs) * 1000);
        ReplyVerdict v;

        // Whatever came while we idled or after the last verdict must neither push our reply
        // out of the queue nor pose as it; the rules count it on the way (nothing is in flight).
        ch.Discard(destination, [&](const EchoEvent& e) { rules.Judge(e, &v); });

        const uint16_t sequence = ++s.sequence;
        const auto* sent = static_cast<const uint8_t*>(requestData);
        // A send held up by a flood of errors spends the probe's own time, not more.
        const int64_t deadline = EchoChannel::NowUs() + static_cast<int64_t>(timeoutMs) * 1000;
        int64_t sentUs = 0;
        if (!ch.Send(destination, sequence, sent, requestSize, &sentUs, deadline)) {
            rules.Skipped(0, sequence);
            return FinishEchoExchange(rules, nullptr, ch.SendStatus(), destination, sentUs,
                                      replyBuffer, replySize);
        }
        rules.Sent(0, 0, 0, sequence, sentUs, sent, requestSize,
                   options != nullptr ? options->Ttl : 128);
        for (;;) {
            const EchoEvent e = ch.Receive(destination, deadline);
            if (e.type == EchoEvent::Type::None ? rules.Expire(INT64_MAX, &v)
                                                : rules.Judge(e, &v)) {
                break;
            }
        }
        return FinishEchoExchange(rules, &v, IP_SUCCESS, destination, sentUs, replyBuffer,
                                  replySize);
    }
};

}  // namespace

EchoExchange FinishEchoExchange(ReplyRules& rules, ReplyVerdict* verdict, uint32_t sendStatus,
                                const IpAddress& destination, int64_t sentUs, void* replyBuffer,
                                uint32_t replySize) {
    EchoExchange x;
    ClearRecord(replyBuffer);
    auto* record = static_cast<ICMP_ECHO_REPLY*>(replyBuffer);
    TakeCounts(rules, &x);
    if (verdict == nullptr) {
        record->Status = x.status = sendStatus;
        return x;
    }
    ReplyVerdict& v = *verdict;
    switch (v.kind) {
        case ReplyVerdict::Kind::Timeout:
            record->Status = x.status = IP_REQ_TIMED_OUT;
            return x;
        case ReplyVerdict::Kind::Error:
            record->Address = v.from.ToV4();
            x.from = v.from;
            x.mtu = destination.IsV6() ? v.mtu : 0;
            record->Status = x.status = v.status;
            x.icmpError = !v.local;
            x.quoteDamaged = v.quoteDamaged;
            x.quoted = std::move(v.quoted);
            return x;
        case ReplyVerdict::Kind::Echo:
            break;
    }
    x.checksumFailed = !v.checksumOk;
    x.stored = 1;
    x.status = IP_SUCCESS;
    x.from = v.from;
    x.roundTripUs = std::max<int64_t>(0, v.atUs - sentUs);
    StoreReply(record, replyBuffer, replySize, v, x.roundTripUs);
    return x;
}

namespace {

LinuxIcmpApi& RealApi() {
    static LinuxIcmpApi api;
    return api;
}

std::atomic<IcmpApi*> installed{nullptr};

}  // namespace

IcmpApi& GetIcmpApi() {
    IcmpApi* api = installed.load();
    return api != nullptr ? *api : RealApi();
}

EchoChannel* LendEchoChannel(IcmpHandle handle, uint16_t** nextSequence) {
    if (installed.load() != nullptr || handle == 0 || handle == INVALID_HANDLE_VALUE) {
        return nullptr;
    }
    EchoService& s = *reinterpret_cast<EchoService*>(handle);
    *nextSequence = &s.sequence;
    return s.channel.IsOpen() ? &s.channel : nullptr;
}

void SetIcmpApi(IcmpApi* api) {
    installed = api;
}
void OpenEchoSocketsAhead() {
    for (const int family : {AF_INET, AF_INET6}) {
        const int fd = OpenRawEchoSocketAhead(family);
        const int old = openedAhead[family == AF_INET6 ? 1 : 0].exchange(fd);
        if (old >= 0) {
            close(old);
        }
    }
}

void SetEchoSocketKind(EchoSocketKind kind) {
    requestedKind = kind;
}

}  // namespace platform
