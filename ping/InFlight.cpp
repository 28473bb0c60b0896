#include "ping/InFlight.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/EchoClassify.h"
#include "platform/EchoSocket.h"

namespace engine {
namespace {

// Tries between the oldest not yet handed on and the newest sent. Outcomes go out in try
// order, so answered probes wait here behind a slower one; a bound well below the 16-bit
// sequence space keeps every sequence in it unambiguous.
constexpr uint64_t kReorderSpan = 16384;
// How often an idle wait looks at the stop flag.
constexpr int64_t kStopSliceUs = 5000;
// How long past a deadline the run waits for what its sockets still hold, and how often it
// looks meanwhile.
constexpr int64_t kUnreadGraceUs = 20000;
constexpr int64_t kStallUs = 5000;  // woken this much after its wait's end: a stall
constexpr int64_t kUnreadLookUs = 1000;

enum class SeqState : uint8_t { Never, InFlight, Answered, Expired };

uint32_t ClampWindow(uint32_t window) {
    return std::clamp<uint32_t>(window, 1, kMaxWindow);
}

// A slot holds the largest payload, rounded up to whole words.
uint32_t SlotSize(uint32_t maxPayload) {
    return (std::min(maxPayload, kMaxPayload) + 8) & ~7u;
}

std::vector<uint8_t> TakeSlots(const InFlightConfig& config) {
    const uint64_t bytes = PayloadSlotBytes(config.window, config.maxPayload);
    if (config.slots != nullptr && config.slots->size() == bytes) {
        return std::move(*config.slots);
    }
    return std::vector<uint8_t>(bytes);
}

// The last two payloads sent under one wire sequence: the current one, and the one before it,
// which a reply that is very late may still belong to once the sequence has wrapped.
struct Use {
    uint32_t hash = 0;
    uint32_t size = 0;
    uint16_t lane = 0;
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
    bool confirmed = false;  // its send time is known: it may time out
    bool resolved = false;
};

uint32_t Fingerprint(const uint8_t* data, uint32_t size) {
    return platform::PayloadFingerprint(data, size);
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
          window(ClampWindow(config.window)),
          capacity(std::min(config.maxPayload, MaxPayload(config.destination.Family()))),
          slotSize(SlotSize(config.maxPayload)),
          timeoutUs(int64_t{config.timeoutMs} * 1000),
          ring(TakeSlots(config)),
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
            ChannelEvent event = channel.Receive(waitUntil);
            // Woken well after its wait's end, the run was stalled (the process stopped, a
            // paused machine): the sockets may hold replies that came in time but were not read
            // yet, and their kernel stamps decide, not the clock. Bounded, so that a flood
            // cannot hold the deadlines off.
            const int64_t woken = channel.NowUs();
            if (event.type == ChannelEvent::Type::None && woken - waitUntil > kStallUs) {
                const int64_t graceUntil = woken + kUnreadGraceUs;
                while (event.type == ChannelEvent::Type::None && channel.Unread() &&
                       channel.NowUs() < graceUntil) {
                    event = channel.Receive(std::min(graceUntil, channel.NowUs() + kUnreadLookUs));
                }
            }
            if (event.type == ChannelEvent::Type::None) {
                // Nothing is queued up to waitUntil: whatever was due by then has had its time.
                Expire(waitUntil);
            } else {
                Handle(event);
            }
        }
        // Every try has been handed on: each failure among them was counted as it became known.
        result.errors = failures;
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
        const SendResult sent = channel.Send(sequence, data, size);
        const int64_t sentUs = sent.sent ? sent.sentUs : channel.NowUs();
        SetSent(p, sentUs);
        nextSendUs = std::max(nextSendUs, static_cast<double>(sentUs)) + spacingUs;
        if (!sent.sent) {
            Finish(p, OutcomeKind::Local, sent.status, sentUs);
            return;
        }
        freeSlots.pop_back();
        p.slot = slot;
        p.confirmed = !sent.confirmLater;
        ++inFlight;
        SeqEntry& e = sequences[sequence];
        e.previous = e.current;
        e.current = {Fingerprint(data, size), size, sent.lane, SeqState::InFlight};
    }

    void SetSent(Pending& p, int64_t sentUs) {
        p.sentUs = sentUs;
        p.deadlineUs = sentUs + timeoutUs;
        p.outcome.sentAtUs = sentUs - startUs;
    }

    void Finish(Pending& p, OutcomeKind kind, uint32_t status, int64_t atUs) {
        p.outcome.kind = kind;
        p.outcome.status = status;
        p.outcome.durationUs = atUs - p.sentUs;
        p.resolved = true;
        // The limit counts failures as they are known, not as they are handed on: behind one
        // probe that waits for its deadline, thousands may be answered, failures among them.
        if (kind != OutcomeKind::Ok && ++failures >= config.run.errorLimit && !stopReason) {
            stopReason = EndReason::ErrorLimit;
        }
    }

    // A probe in flight gets its verdict: its slot and sequence are free again.
    void Resolve(uint64_t tryIndex, OutcomeKind kind, uint32_t status, int64_t atUs,
                 SeqState after) {
        Pending& p = At(tryIndex);
        Finish(p, kind, status, atUs);
        freeSlots.push_back(p.slot);
        --inFlight;
        sequences[WireSequence(tryIndex)].current.state = after;
    }

    void Expire(int64_t untilUs) {
        while (inFlight > 0 && OldestDeadline() <= untilUs) {
            Pending& p = At(oldest);
            if (!p.confirmed) {
                // Its request may not have left yet, and its slot is still being read.
                break;
            }
            Resolve(oldest, OutcomeKind::Timeout, platform::IP_REQ_TIMED_OUT, p.deadlineUs,
                    SeqState::Expired);
        }
    }

    // A further reply to a use of a sequence: late when that probe had no reply yet, else a
    // duplicate, damaged when its bytes are not what was sent.
    void CountOld(Use& use, const ChannelEvent& event) {
        if (use.state == SeqState::Expired) {
            ++late;
            use.state = SeqState::Answered;
        } else {
            ++duplicates;
            damagedDuplicates += SameBytes(use, event) ? 0 : 1;
        }
    }

    static bool SameBytes(const Use& use, const ChannelEvent& event) {
        return use.size == event.payloadSize &&
               use.hash == Fingerprint(event.payload, event.payloadSize);
    }

    // A reply to this use, on its socket, once its probe had its verdict.
    static bool Old(const Use& use, const ChannelEvent& event) {
        return (use.state == SeqState::Answered || use.state == SeqState::Expired) &&
               use.lane == event.lane;
    }

    void Handle(const ChannelEvent& event) {
        SeqEntry& e = sequences[event.sequence];
        const bool mine = e.current.state == SeqState::InFlight && e.current.lane == event.lane;
        if (event.type == ChannelEvent::Type::Sent) {
            if (mine && !At(TryOf(event.sequence)).confirmed) {
                const uint64_t index = TryOf(event.sequence);
                Pending& p = At(index);
                p.confirmed = true;
                if (event.status == platform::IP_SUCCESS) {
                    SetSent(p, event.receivedUs);
                } else {
                    Resolve(index, OutcomeKind::Local, event.status, event.receivedUs,
                            SeqState::Answered);
                }
            }
            return;
        }
        if (event.type == ChannelEvent::Type::Error) {
            if (mine && QuotesSent(At(TryOf(event.sequence)), event)) {
                const uint64_t index = TryOf(event.sequence);
                Pending& p = At(index);
                if (event.receivedUs > p.deadlineUs) {
                    Resolve(index, OutcomeKind::Timeout, platform::IP_REQ_TIMED_OUT, p.deadlineUs,
                            SeqState::Expired);
                } else {
                    p.outcome.from = event.from;
                    p.outcome.mtu = event.mtu;
                    Resolve(index, OutcomeKind::IcmpError, event.status, event.receivedUs,
                            SeqState::Answered);
                }
            }
            return;
        }
        if (event.from != config.destination) {
            return;
        }
        if (!event.checksumOk) {
            HandleDamaged(event, mine);
            return;
        }
        if (e.current.state != SeqState::InFlight) {
            // The sequence says whose reply it is, whatever it carries.
            if (Old(e.current, event)) {
                CountOld(e.current, event);
            }
            return;
        }
        if (!mine) {
            // Under its sequence, but on another socket than its request: not its echo.
            return;
        }
        const uint64_t index = TryOf(event.sequence);
        Pending& p = At(index);
        const uint8_t* sent = SlotData(p.slot);
        const uint32_t size = p.outcome.requestSize;
        const bool equal =
            event.payloadSize == size && (size == 0 || std::memcmp(event.payload, sent, size) == 0);
        // Stamped before this use's request left (unconfirmed, it has not left yet: the lane
        // hands on its send before what it reads next), or carrying the earlier use's bytes and
        // not these: a reply to that use, or nobody's.
        const bool beforeSend = !p.confirmed || event.receivedUs < p.sentUs;
        if (beforeSend || (!equal && Old(e.previous, event) && SameBytes(e.previous, event))) {
            if (Old(e.previous, event)) {
                CountOld(e.previous, event);
            }
            return;
        }
        if (event.receivedUs > p.deadlineUs) {
            // Its deadline passed before it came: the probe timed out, the reply is late.
            Resolve(index, OutcomeKind::Timeout, platform::IP_REQ_TIMED_OUT, p.deadlineUs,
                    SeqState::Answered);
            ++late;
            return;
        }
        TakeEcho(index, event);
    }

    // The probe's reply, in time: its verdict.
    void TakeEcho(uint64_t index, const ChannelEvent& event) {
        Pending& p = At(index);
        ProbeOutcome& out = p.outcome;
        out.from = event.from;
        // Never stamped before its request left: such a reply is another use's.
        out.roundTripUs = event.receivedUs - p.sentUs;
        JudgeEcho(SlotData(p.slot), out.requestSize, event.payload, event.payloadSize,
                  event.checksumOk, &out);
        Resolve(index, out.kind, platform::IP_SUCCESS, event.receivedUs, SeqState::Answered);
    }

    // A reply whose checksum fails: damage may have made any of its bytes, so only the probe in
    // flight under its sequence, on its socket, sent before and due after it, takes it. Never
    // a late reply or a duplicate of another.
    void HandleDamaged(const ChannelEvent& event, bool mine) {
        if (!mine) {
            return;
        }
        const uint64_t index = TryOf(event.sequence);
        const Pending& p = At(index);
        if (!p.confirmed || event.receivedUs < p.sentUs || event.receivedUs > p.deadlineUs) {
            return;
        }
        TakeEcho(index, event);
    }

    // Whether an ICMP error quotes the request this probe sent.
    bool QuotesSent(Pending& p, const ChannelEvent& event) {
        return platform::QuotesRequest(event.quotedSize, event.payload, event.payloadSize,
                                       SlotData(p.slot), p.outcome.requestSize);
    }

    void Deliver() {
        while (delivered < nextTry && At(delivered).resolved) {
            Pending& p = At(delivered);
            p.outcome.late = late;
            p.outcome.duplicates = duplicates;
            p.outcome.damagedDuplicates = damagedDuplicates;
            late = duplicates = damagedDuplicates = 0;
            if (hooks.outcome) {
                hooks.outcome(p.outcome);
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
    uint32_t damagedDuplicates = 0;
    uint64_t failures = 0;  // verdicts that were not Ok, handed on or not
    std::optional<EndReason> stopReason;
    RunResult result;
};

// Opens one of a channel's sockets as the run needs it: nothing queued before the run began
// belongs to it.
bool OpenEchoSocket(platform::EchoChannel& socket, platform::EchoSocketKind kind, int family,
                    const ProbeOptions& options, std::string* reason) {
    if (!socket.Open(kind, family, reason)) {
        return false;
    }
    socket.SetOptions(options.ttl, options.dontFragment);
    socket.Discard();
    return true;
}

void FromEchoEvent(const platform::EchoEvent& e, ChannelEvent* out) {
    out->type = e.type == platform::EchoEvent::Type::Reply   ? ChannelEvent::Type::Reply
                : e.type == platform::EchoEvent::Type::Error ? ChannelEvent::Type::Error
                                                             : ChannelEvent::Type::None;
    out->sequence = e.sequence;
    out->from = e.from;
    out->payload = e.payload;
    out->payloadSize = e.payloadSize;
    out->receivedUs = e.receivedUs;
    out->status = e.status;
    out->mtu = e.mtu;
    out->checksumOk = e.checksumOk;
    out->quotedSize = e.quotedSize;
}

// One socket, used on the run's own thread.
class EchoSocketChannel final : public ProbeChannel {
  public:
    EchoSocketChannel(const platform::IpAddress& destination, const ProbeOptions& options)
        : destination(destination), retryUs(int64_t{options.timeoutMs} * 1000) {}
    platform::EchoChannel socket;

    int64_t NowUs() override { return platform::EchoChannel::NowUs(); }
    SendResult Send(uint16_t sequence, const uint8_t* payload, uint32_t size) override {
        SendResult r;
        // Under a flood of errors about earlier requests, the send tries on for the probe's
        // own deadline.
        r.sent = socket.Send(destination, sequence, payload, size, &r.sentUs, NowUs() + retryUs);
        r.status = socket.SendStatus();
        return r;
    }
    ChannelEvent Receive(int64_t deadlineUs) override {
        ChannelEvent out;
        FromEchoEvent(socket.Receive(destination, deadlineUs), &out);
        return out;
    }
    platform::EchoSocketKind Kind() const override { return socket.Kind(); }

  private:
    const platform::IpAddress destination;
    const int64_t retryUs;  // how long a send may try on under an error flood
};

// Several sockets, each served by a thread of its own that sends what the run hands it and
// passes on what comes in: the kernel's work for an echo, which bounds one thread on a fast
// path, runs on as many processors.
class LanesChannel final : public ProbeChannel {
  public:
    LanesChannel(const platform::IpAddress& destination, const ProbeOptions& options,
                 unsigned count)
        : destination(destination),
          retryUs(int64_t{options.timeoutMs} * 1000),
          ring(kEntries),
          // Not cleared: pages are only made resident as echoes are written to them.
          storage(new uint8_t[size_t{kEntries} * kEntryBytes]) {
        for (unsigned i = 0; i < count; ++i) {
            lanes.push_back(std::make_unique<Lane>());
        }
    }

    ~LanesChannel() override {
        {
            std::lock_guard<std::mutex> lock(inMutex);
            quit = true;
        }
        inSpace.notify_all();
        for (auto& lane : lanes) {
            if (lane->thread.joinable()) {
                Wake(*lane);
                lane->thread.join();
            }
            if (lane->wake >= 0) {
                close(lane->wake);
            }
        }
    }

    bool Open(platform::EchoSocketKind kind, const ProbeOptions& options, std::string* reason) {
        for (auto& lane : lanes) {
            if (!OpenEchoSocket(lane->socket, kind, destination.Family(), options, reason)) {
                return false;
            }
            lane->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            if (lane->wake < 0) {
                *reason = std::string("eventfd: ") + std::strerror(errno);
                return false;
            }
            // Taken here, where running short is told, not in the lane's thread.
            lane->jobs.reserve(kMaxWindow);
            lane->batch.reserve(kMaxWindow);
        }
        for (size_t i = 0; i < lanes.size(); ++i) {
            lanes[i]->thread = std::thread([this, i] { Serve(static_cast<uint16_t>(i)); });
        }
        return true;
    }

    int64_t NowUs() override { return platform::EchoChannel::NowUs(); }
    // Every lane opens the same kind.
    platform::EchoSocketKind Kind() const override { return lanes.front()->socket.Kind(); }

    SendResult Send(uint16_t sequence, const uint8_t* payload, uint32_t size) override {
        const auto index = static_cast<uint16_t>(next++ % lanes.size());
        Lane& lane = *lanes[index];
        {
            std::lock_guard<std::mutex> lock(lane.mutex);
            lane.jobs.push_back({sequence, payload, size});
        }
        if (lane.sleeping.load()) {
            Wake(lane);
        }
        SendResult r;
        r.sent = true;
        r.confirmLater = true;
        r.sentUs = NowUs();
        r.status = platform::IP_SUCCESS;
        r.lane = index;
        return r;
    }

    // A lane that is awake may be between reading a message and handing it on.
    bool Unread() override {
        std::vector<pollfd> fds;
        for (const auto& lane : lanes) {
            if (!lane->sleeping.load()) {
                return true;
            }
            fds.push_back({lane->socket.Fd(), POLLIN, 0});
        }
        return poll(fds.data(), fds.size(), 0) > 0;
    }

    ChannelEvent Receive(int64_t deadlineUs) override {
        std::unique_lock<std::mutex> lock(inMutex);
        if (holding) {
            // The event handed out last is done with: its entry may be written again.
            head = (head + 1) % kEntries;
            --count;
            holding = false;
            inSpace.notify_one();
        }
        if (count == 0) {
            const std::chrono::steady_clock::time_point until{
                std::chrono::microseconds(deadlineUs)};
            inReady.wait_until(lock, until, [this] { return count > 0; });
        }
        if (count == 0) {
            return {};
        }
        holding = true;
        ChannelEvent e = ring[head];
        e.payload = storage.get() + size_t{head} * kEntryBytes;
        return e;
    }

  private:
    // Entries waiting for the run; each holds the largest echo payload there can be.
    static constexpr unsigned kEntries = 128;
    static constexpr size_t kEntryBytes = 65536;

    struct Job {
        uint16_t sequence;
        const uint8_t* payload;
        uint32_t size;
    };
    struct Lane {
        platform::EchoChannel socket;
        int wake = -1;  // eventfd: a job came while the lane slept
        std::mutex mutex;
        std::vector<Job> jobs;
        std::vector<Job> batch;  // the lane thread's, swapped with jobs
        std::atomic<bool> sleeping{false};
        std::thread thread;
    };

    static void Wake(Lane& lane) {
        const uint64_t one = 1;
        if (write(lane.wake, &one, sizeof one) < 0) {
            // Full counter: the lane is being woken anyway.
        }
    }

    // Hands an event to the run, waiting while all entries are taken.
    void Push(const ChannelEvent& e) {
        std::unique_lock<std::mutex> lock(inMutex);
        inSpace.wait(lock, [this] { return count < kEntries || quit; });
        if (quit) {
            return;
        }
        const unsigned at = (head + count) % kEntries;
        ring[at] = e;
        const uint32_t stored = std::min<uint32_t>(e.payloadSize, kEntryBytes);
        if (stored > 0) {
            std::memcpy(storage.get() + size_t{at} * kEntryBytes, e.payload, stored);
        }
        ring[at].payloadSize = stored;
        ring[at].payload = nullptr;
        ++count;
        lock.unlock();
        inReady.notify_one();
    }

    // Read by the lanes on every turn without the run's lock; set under it, for the waits.
    bool Quitting() const { return quit.load(); }

    void PushEcho(const platform::EchoEvent& e, uint16_t index) {
        ChannelEvent out;
        FromEchoEvent(e, &out);
        out.lane = index;
        Push(out);
    }

    void Serve(uint16_t index) {
        Lane& lane = *lanes[index];
        std::vector<Job>& batch = lane.batch;
        constexpr int kReadsPerTurn = 64;
        while (!Quitting()) {
            {
                std::lock_guard<std::mutex> lock(lane.mutex);
                batch.swap(lane.jobs);
            }
            for (const Job& job : batch) {
                ChannelEvent sent;
                sent.type = ChannelEvent::Type::Sent;
                sent.sequence = job.sequence;
                sent.lane = index;
                const bool ok = lane.socket.Send(destination, job.sequence, job.payload, job.size,
                                                 &sent.receivedUs, NowUs() + retryUs);
                sent.status = lane.socket.SendStatus();
                if (!ok) {
                    sent.receivedUs = NowUs();
                }
                Push(sent);
            }
            const bool sentSome = !batch.empty();
            batch.clear();
            bool readSome = false;
            for (int i = 0; i < kReadsPerTurn; ++i) {
                const platform::EchoEvent e = lane.socket.Receive(destination, 0);
                if (e.type == platform::EchoEvent::Type::None) {
                    break;
                }
                PushEcho(e, index);
                readSome = true;
            }
            if (sentSome || readSome) {
                continue;
            }
            lane.sleeping = true;
            {
                std::lock_guard<std::mutex> lock(lane.mutex);
                if (!lane.jobs.empty()) {
                    lane.sleeping = false;
                    continue;
                }
            }
            pollfd fds[2] = {{lane.socket.Fd(), POLLIN, 0}, {lane.wake, POLLIN, 0}};
            constexpr int kQuitCheckMs = 20;
            poll(fds, 2, kQuitCheckMs);
            lane.sleeping = false;
            if ((fds[1].revents & POLLIN) != 0) {
                uint64_t value;
                if (read(lane.wake, &value, sizeof value) < 0) {
                    // Nothing to clear.
                }
            }
            if ((fds[0].revents & (POLLIN | POLLERR)) != 0) {
                // A short wait lets the facility look at its error queue too.
                constexpr int64_t kErrorLookUs = 20;
                const platform::EchoEvent e =
                    lane.socket.Receive(destination, NowUs() + kErrorLookUs);
                if (e.type != platform::EchoEvent::Type::None) {
                    PushEcho(e, index);
                }
            }
        }
    }

    const platform::IpAddress destination;
    const int64_t retryUs;  // how long a send may try on under an error flood
    std::vector<std::unique_ptr<Lane>> lanes;
    uint64_t next = 0;

    std::mutex inMutex;
    std::condition_variable inReady;
    std::condition_variable inSpace;
    std::vector<ChannelEvent> ring;
    std::unique_ptr<uint8_t[]> storage;
    unsigned head = 0;
    unsigned count = 0;
    bool holding = false;
    std::atomic<bool> quit{false};
};

}  // namespace

uint64_t PayloadSlotBytes(uint32_t window, uint32_t maxPayload) {
    return uint64_t{ClampWindow(window)} * SlotSize(maxPayload);
}

bool ReservePayloadSlots(uint32_t window, uint32_t maxPayload, std::vector<uint8_t>* slots) {
    try {
        slots->assign(PayloadSlotBytes(window, maxPayload), 0);
        return true;
    } catch (const std::bad_alloc&) {
        slots->clear();
        slots->shrink_to_fit();
        return false;
    }
}

unsigned LanesFor(uint32_t window) {
    constexpr uint32_t kPerLane = 16;
    constexpr unsigned kMaxLanes = 4;
    const unsigned processors = std::max(1u, std::thread::hardware_concurrency());
    const unsigned byWindow = std::max<uint32_t>(1, window / kPerLane);
    return std::min({byWindow, kMaxLanes, std::max(1u, processors / 2)});
}

std::unique_ptr<ProbeChannel> OpenProbeChannel(platform::EchoSocketKind kind,
                                               const platform::IpAddress& destination,
                                               const ProbeOptions& options, unsigned lanes,
                                               std::string* reason) {
    // The sockets' buffers and the lanes' threads are what a window decides: when the memory
    // or the threads cannot be had, that is told like a socket that cannot be opened.
    try {
        if (lanes > 1) {
            auto channel = std::make_unique<LanesChannel>(destination, options, lanes);
            if (!channel->Open(kind, options, reason)) {
                return nullptr;
            }
            return channel;
        }
        auto channel = std::make_unique<EchoSocketChannel>(destination, options);
        if (!OpenEchoSocket(channel->socket, kind, destination.Family(), options, reason)) {
            return nullptr;
        }
        return channel;
    } catch (const std::bad_alloc&) {
        *reason = kNoMemoryForSockets;
    } catch (const std::system_error& e) {
        *reason = std::string(kNoThreadForSocket) + ": " + e.code().message();
    }
    return nullptr;
}

RunResult ExecuteInFlightRun(const InFlightConfig& config, ProbeChannel& channel,
                             PayloadGenerator& payloads, const RunHooks& hooks,
                             const std::atomic<bool>& stop) {
    InFlightRun run(config, channel, payloads, hooks, stop);
    return run.Run();
}

}  // namespace engine
