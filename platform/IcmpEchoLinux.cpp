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

namespace platform {
namespace {

// One IcmpCreateFile handle: a channel, the sequence of its requests (from a random start, so
// the next one cannot be guessed from outside) and the book of what they got.
struct EchoService {
    EchoChannel channel;
    SequenceBook book;
    uint16_t sequence = 0;
};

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
        auto* record = static_cast<ICMP_ECHO_REPLY*>(replyBuffer);
        std::memset(record, 0, sizeof *record);
        record->Status = IP_GENERAL_FAILURE;
        if (handle == 0 || handle == INVALID_HANDLE_VALUE) {
            return x;
        }
        EchoService& s = *reinterpret_cast<EchoService*>(handle);
        EchoChannel& ch = s.channel;
        ch.SetOptions(options != nullptr ? options->Ttl : 128,
                      options != nullptr && (options->Flags & IP_FLAG_DF) != 0);

        // Whatever came while we idled or after the last verdict must neither push our reply
        // out of the queue nor pose as it; replies to earlier requests are counted on the way.
        // A reply whose checksum fails counts only as the current request's: damage could
        // have made its sequence, so it is never taken for an earlier one.
        const auto count = [&](const EchoEvent& e) {
            if (e.type != EchoEvent::Type::Reply || !e.checksumOk) {
                return;
            }
            switch (s.book.Book(e.sequence, e.from)) {
                case SequenceBook::Reply::Late:
                case SequenceBook::Reply::Current:  // the last request's, after it timed out
                    ++x.late;
                    break;
                case SequenceBook::Reply::Duplicate:
                    ++x.duplicates;
                    if (!s.book.SameAsSent(e.sequence,
                                           PayloadFingerprint(e.payload, e.payloadSize))) {
                        ++x.damagedDuplicates;
                    }
                    break;
                case SequenceBook::Reply::Stray:
                    break;
            }
        };
        ch.Discard(destination, count);

        const uint16_t sequence = ++s.sequence;
        s.book.Sent(sequence, destination,
                    PayloadFingerprint(static_cast<const uint8_t*>(requestData), requestSize));
        // A send held up by a flood of errors spends the probe's own time, not more.
        const int64_t deadline = EchoChannel::NowUs() + static_cast<int64_t>(timeoutMs) * 1000;
        int64_t sentUs = 0;
        if (!ch.Send(destination, sequence, static_cast<const uint8_t*>(requestData), requestSize,
                     &sentUs, deadline)) {
            record->Status = x.status = ch.SendStatus();
            return x;
        }
        for (;;) {
            const EchoEvent e = ch.Receive(destination, deadline);
            switch (e.type) {
                case EchoEvent::Type::None:
                    record->Status = x.status = IP_REQ_TIMED_OUT;
                    return x;
                case EchoEvent::Type::Error:
                    // About an earlier request, or another under this sequence (an earlier use
                    // of it, another size or other bytes).
                    if (e.sequence != sequence ||
                        !QuotesRequest(e.quotedSize, e.payload, e.payloadSize,
                                       static_cast<const uint8_t*>(requestData), requestSize)) {
                        break;
                    }
                    record->Address = e.from.ToV4();
                    x.from = e.from;
                    x.mtu = e.mtu;
                    record->Status = x.status = e.status;
                    x.icmpError = !e.local;
                    return x;
                case EchoEvent::Type::Reply:
                    if (e.sequence != sequence) {
                        count(e);
                        break;
                    }
                    // Received before the request left: queued by someone who guessed.
                    if (e.kernelStamp && e.receivedUs < sentUs) {
                        break;
                    }
                    // The kernel's stamp decides, not when we came to read it: after a stall
                    // (load, a paused machine) a reply that came past the deadline is late.
                    if (e.kernelStamp && e.receivedUs > deadline) {
                        if (e.checksumOk &&
                            s.book.Book(sequence, e.from) == SequenceBook::Reply::Current) {
                            ++x.late;
                        }
                        break;
                    }
                    if (s.book.Book(sequence, e.from) != SequenceBook::Reply::Current) {
                        break;
                    }
                    x.checksumFailed = !e.checksumOk;
                    x.stored = 1;
                    x.status = IP_SUCCESS;
                    x.from = e.from;
                    x.roundTripUs = std::max<int64_t>(0, e.receivedUs - sentUs);
                    StoreReply(record, replyBuffer, replySize, e, x.roundTripUs);
                    return x;
            }
        }
    }

  private:
    static void StoreReply(ICMP_ECHO_REPLY* record, void* replyBuffer, uint32_t replySize,
                           const EchoEvent& e, int64_t roundTripUs) {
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
        record->Options.Ttl = e.ttl;
    }
};

LinuxIcmpApi& RealApi() {
    static LinuxIcmpApi api;
    return api;
}

std::atomic<IcmpApi*> installed{nullptr};

}  // namespace

uint16_t InternetChecksum(const uint8_t* data, size_t length) {
    // Summed in the machine's own byte order, eight bytes at a time (RFC 1071: the sum does not
    // depend on the order), so a flood of long packets is checked fast enough.
    uint64_t sum = 0;
    size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        uint64_t w;
        std::memcpy(&w, data + i, sizeof w);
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
    while (sum >> 16 != 0) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return static_cast<uint16_t>(~sum & 0xFFFF);
}

IcmpApi& GetIcmpApi() {
    IcmpApi* api = installed.load();
    return api != nullptr ? *api : RealApi();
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
