#include "ping/InFlight.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/EchoSocket.h"

namespace engine {
namespace {

// Tries between the oldest not yet handed on and the newest sent. Outcomes go out in try
// order, so answered probes wait here behind a slower one; a bound well below the 16-bit
// sequence space keeps every sequence in it unambiguous.
constexpr uint64_t kReorderSpan = 16384;
// How often an idle wait looks at the stop flag.
constexpr int64_t kStopSliceUs = 5000;

enum class SeqState : uint8_t { Never, InFlight, Answered, Expired };

// The last two payloads sent under one wire sequence: the current one, and the one before it,
// which a reply that is very late may still belong to once the sequence has wrapped.
struct Use {
    uint32_t hash = 0;
    uint32_t size = 0;
    SeqState state = SeqState::Never;
};
struct SeqEntry {
    Use current;
    Use previous;
};

struct Pending {
    ProbeOutcome outcome;
    int64_t sentUs = 0;
    int64_t deadlineUs = 0;
    uint16_t slot = 0;
    bool resolved = false;
};

// Tells an old reply from a corrupt one without keeping old payloads: a replayed copy matches
// byte for byte, a damaged one almost never does.
uint32_t Fingerprint(const uint8_t* data, uint32_t size) {
    constexpr uint64_t kMul = 0x9E3779B97F4A7C15ull;
    uint64_t lane[4] = {size, kMul, ~uint64_t{size}, 0x243F6A8885A308D3ull};
    uint32_t i = 0;
    for (; i + 32 <= size; i += 32) {
        for (int k = 0; k < 4; ++k) {
            uint64_t w;
            std::memcpy(&w, data + i + 8 * k, 8);
            lane[k] = (lane[k] ^ w) * kMul;
            lane[k] ^= lane[k] >> 31;
        }
    }
    while (i < size) {
        const uint32_t n = std::min<uint32_t>(8, size - i);
        uint64_t w = 0;
        std::memcpy(&w, data + i, n);
        lane[0] = (lane[0] ^ w) * kMul;
        lane[0] ^= lane[0] >> 31;
        i += n;
    }
    uint64_t h = lane[0] * kMul;
    h = (h ^ lane[1] ^ (h >> 29)) * kMul;
    h = (h ^ lane[2] ^ (h >> 32)) * kMul;
    h = (h ^ lane[3] ^ (h >> 29)) * kMul;
    return static_cast<uint32_t>(h ^ (h >> 32));
}

class InFlightRun {
  public:
    InFlightRun(const InFlightConfig& config, ProbeChannel& channel, PayloadGenerator& payloads,
                const RunHooks& hooks, const std::atomic<bool>& stop)
        : config(config),
          channel(channel),
          payloads(payloads),
          hooks(hooks),
          stop(stop),
          window(std::clamp<uint32_t>(config.window, 1, kMaxWindow)),
          capacity(std::min(config.maxPayload, kMaxPayload)),
          slotSize((capacity + 8) & ~7u),
          timeoutUs(int64_t{config.timeoutMs} * 1000),
          ring(size_t{window} * slotSize),
          slotSizes(window, 0),
          slotUsed(window, false),
          pending(kReorderSpan),
          sequences(65536) {
        const double rateSpacing = config.rate > 0 ? 1e6 / config.rate : 0;
        spacingUs = std::max(static_cast<double>(config.run.interval.count()), rateSpacing);
        for (uint32_t s = window; s > 0; --s) {
            freeSlots.push_back(static_cast<uint16_t>(s - 1));
        }
    }

    RunResult Run() {
        startUs = channel.NowUs();
        nextSendUs = static_cast<double>(startUs);
        for (;;) {
            Deliver();
            if (!stopReason && stop.load()) {
                stopReason = EndReason::Interrupt;
            }
            const bool sending = MaySend();
            if (!sending && inFlight == 0 && delivered == nextTry) {
                break;
            }
            const int64_t now = channel.NowUs();
            if (sending && static_cast<double>(now) >= nextSendUs) {
                SendOne();
                continue;
            }
            int64_t waitUntil = now + kStopSliceUs;
            if (inFlight > 0) {
                waitUntil = std::min(waitUntil, OldestDeadline());
            }
            if (sending) {
                waitUntil = std::min(waitUntil, static_cast<int64_t>(nextSendUs));
            }
            const ChannelEvent event = channel.Receive(waitUntil);
            if (event.type == ChannelEvent::Type::None) {
                // Nothing is queued up to waitUntil: whatever was due by then has had its time.
                Expire(waitUntil);
            } else {
                Handle(event);
            }
        }
        result.endedBy = stopReason.value_or(EndReason::Count);
        return result;
    }

  private:
    uint16_t WireSequence(uint64_t tryIndex) const {
        return static_cast<uint16_t>(config.firstSequence + tryIndex);
    }
    // The try in flight under `sequence`: tries out span less than the sequence space.
    uint64_t TryOf(uint16_t sequence) const {
        const uint64_t newest = nextTry - 1;
        return newest - static_cast<uint16_t>(WireSequence(newest) - sequence);
    }
    Pending& At(uint64_t tryIndex) { return pending[tryIndex % kReorderSpan]; }
    uint8_t* SlotData(uint16_t slot) { return ring.data() + size_t{slot} * slotSize; }

    bool MaySend() const {
        return !stopReason && (config.run.count == kUnbounded || nextTry < config.run.count) &&
               inFlight < window && nextTry - delivered < kReorderSpan;
    }

    int64_t OldestDeadline() {
        while (oldest < nextTry && At(oldest).resolved) {
            ++oldest;
        }
        return oldest < nextTry ? At(oldest).deadlineUs : channel.NowUs();
    }

    void SendOne() {
        const uint64_t index = nextTry;
        if (hooks.beforeTry) {
            hooks.beforeTry(index);
        }
        Pending& p = At(index);
        p.outcome = ProbeOutcome{};
        p.outcome.seq = index + 1;
        p.resolved = false;
        ++nextTry;
        ++result.tries;

        const uint32_t size = payloads.NextSize();
        p.outcome.requestSize = size;
        if (size > capacity) {
            p.sentUs = channel.NowUs();
            Finish(p, OutcomeKind::Local, platform::IP_GENERAL_FAILURE, p.sentUs);
            return;
        }
        const uint16_t slot = freeSlots.back();
        uint8_t* data = SlotData(slot);
        payloads.Fill(data, size);
        const uint16_t sequence = WireSequence(index);
        uint32_t status = platform::IP_GENERAL_FAILURE;
        int64_t sentUs = 0;
        const bool sent = channel.Send(sequence, data, size, &sentUs, &status);
        if (!sent) {
            sentUs = channel.NowUs();
        }
        p.sentUs = sentUs;
        p.outcome.sentAtUs = sentUs - startUs;
        nextSendUs = std::max(nextSendUs, static_cast<double>(sentUs)) + spacingUs;
        if (!sent) {
            Finish(p, OutcomeKind::Local, status, sentUs);
            return;
        }
        freeSlots.pop_back();
        slotSizes[slot] = size;
        slotUsed[slot] = true;
        p.slot = slot;
        p.deadlineUs = sentUs + timeoutUs;
        ++inFlight;
        SeqEntry& e = sequences[sequence];
        e.previous = e.current;
        e.current = {Fingerprint(data, size), size, SeqState::InFlight};
    }

    void Finish(Pending& p, OutcomeKind kind, uint32_t status, int64_t atUs) {
        p.outcome.kind = kind;
        p.outcome.status = status;
        p.outcome.durationUs = atUs - p.sentUs;
        p.resolved = true;
    }

    // A probe in flight gets its verdict: its slot and sequence are free again.
    void Resolve(uint64_t tryIndex, OutcomeKind kind, uint32_t status, int64_t atUs,
                 SeqState after) {
        Pending& p = At(tryIndex);
        Finish(p, kind, status, atUs);
        slotUsed[p.slot] = false;
        freeSlots.push_back(p.slot);
        --inFlight;
        sequences[WireSequence(tryIndex)].current.state = after;
    }

    void Expire(int64_t untilUs) {
        while (inFlight > 0 && OldestDeadline() <= untilUs) {
            Pending& p = At(oldest);
            Resolve(oldest, OutcomeKind::Timeout, platform::IP_REQ_TIMED_OUT, p.deadlineUs,
                    SeqState::Expired);
        }
    }

    // An echo of an earlier use of its sequence: late when that probe had no reply yet.
    void CountOld(Use& use) {
        if (use.state == SeqState::Expired) {
            ++late;
            use.state = SeqState::Answered;
        } else {
            ++duplicates;
        }
    }

    static bool SameAs(const Use& use, const ChannelEvent& event) {
        return (use.state == SeqState::Answered || use.state == SeqState::Expired) &&
               use.size == event.payloadSize &&
               use.hash == Fingerprint(event.payload, event.payloadSize);
    }

    // A reply carrying another probe's payload byte for byte is that probe's echo under a
    // wrong sequence number, not corruption of this one.
    bool EchoesAnotherProbe(uint16_t own, const ChannelEvent& event) {
        for (uint16_t s = 0; s < window; ++s) {
            if (s != own && slotUsed[s] && slotSizes[s] == event.payloadSize &&
                std::memcmp(SlotData(s), event.payload, event.payloadSize) == 0) {
                return true;
            }
        }
        return false;
    }

    void Handle(const ChannelEvent& event) {
        SeqEntry& e = sequences[event.sequence];
        if (event.type == ChannelEvent::Type::Error) {
            if (e.current.state == SeqState::InFlight) {
                const uint64_t index = TryOf(event.sequence);
                Pending& p = At(index);
                if (event.receivedUs > p.deadlineUs) {
                    Resolve(index, OutcomeKind::Timeout, platform::IP_REQ_TIMED_OUT, p.deadlineUs,
                            SeqState::Expired);
                } else {
                    p.outcome.from = event.from;
                    Resolve(index, OutcomeKind::IcmpError, event.status, event.receivedUs,
                            SeqState::Answered);
                }
            }
            return;
        }
        if (event.from != config.destination) {
            return;
        }
        if (e.current.state != SeqState::InFlight) {
            // Any reply is late for a probe that had none; only a true copy is a duplicate.
            if (e.current.state == SeqState::Expired || SameAs(e.current, event)) {
                CountOld(e.current);
            }
            return;
        }
        const uint64_t index = TryOf(event.sequence);
        Pending& p = At(index);
        const uint8_t* sent = SlotData(p.slot);
        const uint32_t size = p.outcome.requestSize;
        const bool equal =
            event.payloadSize == size && (size == 0 || std::memcmp(event.payload, sent, size) == 0);
        if (!equal) {
            if (EchoesAnotherProbe(p.slot, event)) {
                return;
            }
            if (SameAs(e.previous, event)) {
                CountOld(e.previous);
                return;
            }
        }
        if (event.receivedUs > p.deadlineUs) {
            // Its deadline passed before it came: the probe timed out, the reply is late.
            Resolve(index, OutcomeKind::Timeout, platform::IP_REQ_TIMED_OUT, p.deadlineUs,
                    SeqState::Answered);
            ++late;
            return;
        }
        ProbeOutcome& out = p.outcome;
        out.from = event.from;
        out.replySize = event.payloadSize;
        out.roundTripUs = event.receivedUs - p.sentUs;
        if (!equal) {
            const uint32_t common = std::min(size, event.payloadSize);
            for (uint32_t i = 0; i < common; ++i) {
                if (event.payload[i] != sent[i]) {
                    out.differing.push_back({i, sent[i], event.payload[i]});
                }
            }
        }
        Resolve(index, equal ? OutcomeKind::Ok : OutcomeKind::Mismatch, platform::IP_SUCCESS,
                event.receivedUs, SeqState::Answered);
    }

    void Deliver() {
        while (delivered < nextTry && At(delivered).resolved) {
            Pending& p = At(delivered);
            p.outcome.late = late;
            p.outcome.duplicates = duplicates;
            late = duplicates = 0;
            if (hooks.outcome) {
                hooks.outcome(p.outcome);
            }
            if (p.outcome.kind != OutcomeKind::Ok) {
                ++result.errors;
                if (result.errors >= config.run.errorLimit && !stopReason) {
                    stopReason = EndReason::ErrorLimit;
                }
            }
            p.outcome.differing = {};
            ++delivered;
        }
    }

    const InFlightConfig& config;
    ProbeChannel& channel;
    PayloadGenerator& payloads;
    const RunHooks& hooks;
    const std::atomic<bool>& stop;

    const uint32_t window;
    const uint32_t capacity;  // largest payload a slot holds
    const uint32_t slotSize;
    const int64_t timeoutUs;
    double spacingUs = 0;
    std::vector<uint8_t> ring;
    std::vector<uint32_t> slotSizes;
    std::vector<bool> slotUsed;
    std::vector<uint16_t> freeSlots;
    std::vector<Pending> pending;
    std::vector<SeqEntry> sequences;

    int64_t startUs = 0;
    double nextSendUs = 0;
    uint64_t nextTry = 0;    // tries sent (or failed to send)
    uint64_t delivered = 0;  // tries handed on
    uint64_t oldest = 0;     // no try before it is in flight
    uint32_t inFlight = 0;
    uint32_t late = 0;
    uint32_t duplicates = 0;
    std::optional<EndReason> stopReason;
    RunResult result;
};

class EchoSocketChannel final : public ProbeChannel {
  public:
    static constexpr int kSendAttempts = 4;

    explicit EchoSocketChannel(platform::IPAddr destination) : destination(destination) {}
    platform::EchoChannel socket;

    int64_t NowUs() override { return platform::EchoChannel::NowUs(); }
    bool Send(uint16_t sequence, const uint8_t* payload, uint32_t size, int64_t* sentUs,
              uint32_t* status) override {
        // With many requests out, ICMP errors about them keep arriving, and each one left
        // pending on the socket fails the next send, even the facility's own second try.
        for (int attempt = 0; attempt < kSendAttempts; ++attempt) {
            if (socket.Send(destination, sequence, payload, size, sentUs)) {
                return true;
            }
        }
        *status = socket.SendStatus();
        return false;
    }
    ChannelEvent Receive(int64_t deadlineUs) override {
        const platform::EchoEvent e = socket.Receive(destination, deadlineUs);
        ChannelEvent out;
        out.type = e.type == platform::EchoEvent::Type::Reply   ? ChannelEvent::Type::Reply
                   : e.type == platform::EchoEvent::Type::Error ? ChannelEvent::Type::Error
                                                                : ChannelEvent::Type::None;
        out.sequence = e.sequence;
        out.from = e.from;
        out.payload = e.payload;
        out.payloadSize = e.payloadSize;
        out.receivedUs = e.receivedUs;
        out.status = e.status;
        return out;
    }

  private:
    const platform::IPAddr destination;
};

}  // namespace

std::unique_ptr<ProbeChannel> OpenProbeChannel(platform::EchoSocketKind kind,
                                               platform::IPAddr destination,
                                               const ProbeOptions& options, std::string* reason) {
    auto channel = std::make_unique<EchoSocketChannel>(destination);
    if (!channel->socket.Open(kind, reason)) {
        return nullptr;
    }
    channel->socket.SetOptions(options.ttl, options.dontFragment);
    // Nothing queued before the run began belongs to it.
    channel->socket.Discard();
    return channel;
}

RunResult ExecuteInFlightRun(const InFlightConfig& config, ProbeChannel& channel,
                             PayloadGenerator& payloads, const RunHooks& hooks,
                             const std::atomic<bool>& stop) {
    InFlightRun run(config, channel, payloads, hooks, stop);
    return run.Run();
}

}  // namespace engine
