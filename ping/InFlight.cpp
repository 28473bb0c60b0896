#include "ping/InFlight.h"

#include <poll.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/EchoClassify.h"
#include "platform/EchoSocket.h"

namespace engine {
namespace {

// How often an idle lane looks at the stop flag and the run's progress.
constexpr int64_t kStopSliceUs = 5000;
// The same once it has nothing more to send or wait for.
constexpr int64_t kIdleSliceUs = 1000;
// Uses of one socket before it is replaced: half the sequence space, so that no sequence is
// used twice under one identifier.
constexpr uint32_t kUsesPerSocket = 32768;
// Socket slots each position turns through: a slot's socket is replaced only once its replies
// could no longer be taken (its last send, the deadline and a grace ago), so a fast lane needs
// this many turns of 32768 uses to cover that time.
constexpr unsigned kTurns = 8;
// Requests sent before the replies already queued are read, so that a queue never fills
// behind a burst of sends.
constexpr int kSendBurst = 16;
// Replies read before the lane looks at its sends and deadlines again.
constexpr int kReadBurst = 64;
// How long a reply may wait in a queue that never empties before its probe times out anyway.
constexpr int64_t kStarvedUs = 200000;
// A reply is stamped as it arrives and queued on its socket a little later: a deadline ends
// only once the queues were found empty this long after it.
constexpr int64_t kQueueLagUs = 100;
// How often a busy lane reads its sockets' drop counts.
constexpr int64_t kDropsLookUs = 10000;
// How long a busy lane with no deadline due reads only the socket it sends on: the others
// (replaced, or their turn to come) are looked at again after this.
constexpr int64_t kLookAllUs = 1000;

enum class SeqState : uint8_t { Never, InFlight, Answered, Expired };

// What a (socket, sequence) was last used for, in 4 bytes: a lane keeps one for each sequence
// of each of its socket slots, all of them from the start.
class Use {
  public:
    SeqState State() const { return static_cast<SeqState>(bits & 3); }
    // While in flight: the payload slot it was sent from.
    uint16_t Slot() const { return static_cast<uint16_t>(bits >> 2 & (kMaxWindow - 1)); }
    void SetInFlight(uint16_t slot) {
        bits = uint32_t{slot} << 2 | static_cast<uint32_t>(SeqState::InFlight);
    }
    // Done: `fingerprint` is of the payload sent, so that a copy that differs shows as damaged.
    void SetDone(SeqState state, uint32_t fingerprint) {
        bits = (fingerprint & ~3u) | static_cast<uint32_t>(state);
    }
    void SetState(SeqState state) { bits = (bits & ~3u) | static_cast<uint32_t>(state); }
    bool SameAs(uint32_t fingerprint) const { return (fingerprint & ~3u) == (bits & ~3u); }

  private:
    uint32_t bits = 0;
};
static_assert(sizeof(Use) == 4 && kMaxWindow <= 1u << 14 && (kMaxWindow & (kMaxWindow - 1)) == 0);

constexpr uint16_t kNoSlot = 0xFFFF;

// A try in flight, kept in its payload slot: a lane holds no more than its window. The slots
// in flight form a list in send order; as every deadline is its send time plus the same
// timeout, the head holds the oldest deadline.
struct Pending {
    uint64_t tryIndex = 0;
    uint64_t local = 0;  // the lane-local index of its send
    int64_t sentUs = 0;
    uint32_t size = 0;
    uint32_t fingerprint = 0;  // of the payload sent
    uint16_t prev = kNoSlot;
    uint16_t next = kNoSlot;
};

// Tells a damaged copy from a true one without keeping old payloads.
uint32_t Fingerprint(const uint8_t* data, uint32_t size) {
    return platform::PayloadFingerprint(data, size);
}

uint32_t ClampWindow(uint32_t window) {
    return std::clamp<uint32_t>(window, 1, kMaxWindow);
}

// A slot holds the largest payload, rounded up to whole words.
uint32_t SlotSize(uint32_t maxPayload) {
    return (std::min(maxPayload, kMaxPayload) + 8) & ~7u;
}

uint64_t PowerOfTwoAtLeast(uint64_t n) {
    uint64_t p = 1;
    while (p < n) {
        p <<= 1;
    }
    return p;
}

// The send schedule all lanes share: one time slot per request, `spacing` apart, taken in
// turn. A lane that fell behind catches up by at most `slack`, never by a burst past the rate.
class Pacer {
  public:
    explicit Pacer(double spacingUs)
        : spacingNs(static_cast<int64_t>(spacingUs * 1000 + 0.5)),
          slackNs(std::max<int64_t>(4 * spacingNs, 1000000)) {}
    // true: a send may leave now (its slot is taken); else *dueUs says when one may.
    bool Take(int64_t nowUs, int64_t* dueUs) {
        if (spacingNs == 0) {
            return true;
        }
        const int64_t nowNs = nowUs * 1000;
        int64_t due = nextNs.load(std::memory_order_relaxed);
        // The schedule starts with the first send, however long the lanes took to start.
        while (due == kUnstarted) {
            if (nextNs.compare_exchange_weak(due, nowNs + spacingNs, std::memory_order_relaxed)) {
                return true;
            }
        }
        for (;;) {
            if (due > nowNs) {
                *dueUs = (due + 999) / 1000;
                return false;
            }
            const int64_t from = std::max(due, nowNs - slackNs);
            if (nextNs.compare_exchange_weak(due, from + spacingNs, std::memory_order_relaxed)) {
                return true;
            }
        }
    }

  private:
    static constexpr int64_t kUnstarted = std::numeric_limits<int64_t>::min();
    const int64_t spacingNs;
    const int64_t slackNs;
    std::atomic<int64_t> nextNs{kUnstarted};
};

// What the lanes and the run share.
struct Shared {
    Shared(const InFlightConfig& config, double spacingUs)
        : count(config.run.count), errorLimit(config.run.errorLimit), pacer(spacingUs) {}
    const uint64_t count;
    const uint64_t errorLimit;
    Pacer pacer;
    std::atomic<uint64_t> claimed{0};    // try indices handed out
    std::atomic<uint64_t> delivered{0};  // tries handed on
    std::atomic<uint64_t> room{0};       // tries the run can hold between delivered and claimed
    std::atomic<uint64_t> failures{0};   // verdicts that were not Ok, handed on or not
    std::atomic<int> stopReason{-1};     // an EndReason once nothing more may be sent
    std::atomic<unsigned> busyLanes{1};  // lanes with tries still out or to send

    void Stop(EndReason reason) {
        int none = -1;
        stopReason.compare_exchange_strong(none, static_cast<int>(reason));
    }
    bool Stopped() const { return stopReason.load(std::memory_order_relaxed) >= 0; }
    // The limit counts failures as they are known, not as they are handed on: behind one probe
    // that waits for its deadline, thousands may be answered, failures among them.
    void Failed() {
        if (failures.fetch_add(1, std::memory_order_relaxed) + 1 >= errorLimit) {
            Stop(EndReason::ErrorLimit);
        }
    }
};

// Where a lane's finished outcomes go. late, duplicates, damagedDuplicates and socketDrops
// carry what the lane saw since its last outcome.
class Sink {
  public:
    virtual ~Sink() = default;
    // Whether n more outcomes fit.
    virtual bool Room(uint32_t n) = 0;
    virtual void Put(ProbeOutcome&& outcome) = 0;
    // The outcomes put so far go on; for the lane on the run's thread also the stop flag.
    virtual void Flush() = 0;
};

// Whole probes on one lane's sockets: draws the payloads, sends, receives and verifies, and
// hands finished outcomes to its sink.
class Lane {
  public:
    Lane(const InFlightConfig& config, ProbeChannel& channel, PayloadGenerator&& payloads,
         Shared& shared, Sink& sink, uint32_t window, int64_t startUs)
        : config(config),
          channel(channel),
          payloads(std::move(payloads)),
          shared(shared),
          sink(sink),
          window(std::clamp<uint32_t>(window, 1, kMaxWindow)),
          positions(std::max(1u, channel.Sockets())),
          slots(kTurns * positions),
          capacity(std::min(config.maxPayload, MaxPayload(config.destination.Family()))),
          slotSize(SlotSize(config.maxPayload)),
          timeoutUs(int64_t{config.timeoutMs} * 1000),
          // A reply this much after its deadline is still told from the next use of the socket.
          graceUs(std::max<int64_t>(timeoutUs / 4, 100000)),
          startUs(startUs),
          payloadRing(size_t{this->window} * slotSize),
          pending(this->window),
          // Taken and touched whole now, so that a run's memory does not creep as it goes
          // through the sequence space.
          uses(size_t{slots} * kUsesPerSocket),
          generation(slots, 0),
          lastSentUs(slots, std::numeric_limits<int64_t>::min() / 2),
          bytesOut(slots, 0),
          outOn(slots, 0),
          sendsOn(positions, 0),
          retired(slots, false) {
        for (uint32_t s = this->window; s > 0; --s) {
            freeSlots.push_back(static_cast<uint16_t>(s - 1));
        }
        for (unsigned j = 0; j < slots; ++j) {
            // The spare slots' sockets open as their first turn comes.
            generation[j] = j / positions;
            retired[j] = j >= positions;
        }
    }

    void Run() {
        for (;;) {
            const int64_t now = channel.NowUs();
            int64_t sendDueUs = std::numeric_limits<int64_t>::max();
            const int sent = SendDue(now, &sendDueUs);
            // The kernel's stamps decide: a probe times out only once every reply queued by
            // its deadline was read, and Receive's None says every socket was found empty.
            // Until a deadline may end (or a socket may close) the lane reads only the socket
            // it sends on, and looks at all of them now and then.
            const bool lookAll =
                lastSendSlot < 0 || now >= lookedAllUs + kLookAllUs ||
                (head != kNoSlot && DeadlineOf(pending[head]) <= now - kQueueLagUs);
            int read = 0;
            bool empty = false;
            while (read < kReadBurst && !empty) {
                const ChannelEvent event =
                    lookAll ? channel.Receive(now)
                            : channel.ReceiveFrom(static_cast<unsigned>(lastSendSlot));
                if (event.type == ChannelEvent::Type::None) {
                    empty = true;
                    continue;
                }
                Handle(event);
                ++read;
            }
            const bool allEmpty = lookAll && empty;
            if (allEmpty) {
                lookedAllUs = now;
            }
            // Under a flood that never lets the queues empty, deadlines still end in the end.
            Expire(allEmpty ? now - kQueueLagUs : now - kStarvedUs);
            if (now >= dropsLookedUs + kDropsLookUs) {
                // A system call per socket: not every turn.
                dropsLookedUs = now;
                NoteDrops();
            }
            if (lookAll) {
                // What came for a socket is read before it closes.
                RetireIdle(now);
            }
            if (inFlight == 0 && late + duplicates + damagedDuplicates + drops != 0 &&
                sink.Room(1)) {
                // No verdict of this lane is coming to carry them.
                sink.Put(Counts());
            }
            sink.Flush();
            if (sendingOver && inFlight == 0) {
                if (!idle) {
                    idle = true;
                    shared.busyLanes.fetch_sub(1, std::memory_order_acq_rel);
                }
                // Listens on while others still wait for replies: a second copy of an echo
                // counts wherever it comes.
                if (shared.busyLanes.load(std::memory_order_acquire) == 0) {
                    break;
                }
            }
            // Nothing read, and sent all it may for now: wait for what comes next.
            if (read != 0 || sent == kSendBurst) {
                continue;
            }
            // A lane done with its tries ends soon after the last one's.
            int64_t waitUntil = std::min(now + (idle ? kIdleSliceUs : kStopSliceUs), sendDueUs);
            if (inFlight > 0) {
                waitUntil = std::min(waitUntil, OldestDeadline() + kQueueLagUs);
            }
            // Deadlines end at the top of the loop, once the queues were read empty: after a
            // stall (the process stopped, a paused machine) replies that came in time are still
            // queued, and their kernel stamps decide, not the clock.
            const ChannelEvent event = channel.Receive(std::max(waitUntil, now));
            if (event.type != ChannelEvent::Type::None) {
                Handle(event);
                // What came with it is read before the next sends, so that the slots it frees
                // leave in one batch; no further look (a deadline of 0 has long passed).
                for (int more = 1; more < kReadBurst; ++more) {
                    const ChannelEvent next = channel.Receive(0);
                    if (next.type == ChannelEvent::Type::None) {
                        break;
                    }
                    Handle(next);
                }
            }
        }
        NoteDrops();
    }

    // Counts seen after the lane's last outcome, for the run to hand on.
    uint32_t late = 0;
    uint32_t duplicates = 0;
    uint32_t damagedDuplicates = 0;
    uint32_t drops = 0;

  private:
    // A lane's sends go to its positions in turn; each position turns through kTurns socket
    // slots, replacing the socket as it changes to the next.
    unsigned PositionOf(uint64_t local) const { return static_cast<unsigned>(local % positions); }
    unsigned SlotOf(uint64_t use, unsigned position) const {
        return position + positions * static_cast<unsigned>((use / kUsesPerSocket) % kTurns);
    }
    uint16_t WireSequence(uint64_t use) const {
        return static_cast<uint16_t>(config.firstSequence + use % kUsesPerSocket);
    }
    Use& UseOf(unsigned slot, uint16_t sequence) {
        return uses[size_t{slot} * kUsesPerSocket +
                    (static_cast<uint16_t>(sequence - config.firstSequence) &
                     (kUsesPerSocket - 1))];
    }
    uint8_t* SlotData(uint16_t slot) { return payloadRing.data() + size_t{slot} * slotSize; }

    // The lane-local index of the use of `sequence` on socket slot `slot`, if it was one of
    // ours on the socket there now.
    std::optional<uint64_t> LocalOf(unsigned slot, uint16_t sequence) const {
        const auto offset = static_cast<uint16_t>(sequence - config.firstSequence);
        if (offset >= kUsesPerSocket) {
            return std::nullopt;
        }
        const unsigned position = slot % positions;
        const uint64_t use = generation[slot] * kUsesPerSocket + offset;
        if (use >= sendsOn[position]) {
            return std::nullopt;
        }
        return use * positions + position;
    }

    bool MaySend(int64_t now, int64_t* dueUs) {
        if (sendingOver) {
            return false;
        }
        if (shared.Stopped()) {
            sendingOver = true;
            return false;
        }
        if (inFlight >= window || !sink.Room(inFlight + 1) ||
            shared.claimed.load(std::memory_order_relaxed) >=
                shared.delivered.load(std::memory_order_acquire) +
                    shared.room.load(std::memory_order_relaxed)) {
            return false;
        }
        const unsigned position = PositionOf(nextLocal);
        const uint64_t use = sendsOn[position];
        const unsigned slot = SlotOf(use, position);
        if (!nextSize) {
            nextSize = payloads.NextSize();
        }
        // What the socket's queue may have to hold for the replies out on it.
        const uint64_t room = channel.ReceiveRoom(slot);
        if (room != 0 && bytesOut[slot] != 0 && bytesOut[slot] + ReplyCost(*nextSize) > room) {
            return false;
        }
        if (use % kUsesPerSocket == 0 && use >= kTurns * kUsesPerSocket) {
            // The slot's socket was last used kTurns turns ago: it is replaced only once its
            // replies could no longer be taken, late ones included, and its last probe has its
            // verdict (a starved lane ends deadlines late).
            const int64_t free = lastSentUs[slot] + timeoutUs + graceUs;
            if (now < free) {
                *dueUs = std::min(*dueUs, free);
                return false;
            }
            if (outOn[slot] != 0) {
                return false;
            }
        }
        if (!shared.pacer.Take(now, dueUs)) {
            return false;
        }
        return true;
    }

    // What a reply of `size` payload bytes may take of a receive queue: the kernel counts its
    // buffers, about twice the bytes for a reply that came in fragments.
    static uint64_t ReplyCost(uint32_t size) { return 2 * (uint64_t{size} + 64) + 1024; }

    // A request made ready to leave: its try, socket slot, sequence and payload are taken.
    struct Prepared {
        uint64_t tryIndex;
        uint64_t local;
        uint32_t size;
        uint16_t buffer;
        uint16_t sequence;
        unsigned slot;
    };

    // Takes the next try and readies its request; false when it ended without one (its verdict
    // is given, or the count is reached).
    bool Prepare(int64_t now, Prepared* out) {
        const uint64_t tryIndex = shared.claimed.fetch_add(1, std::memory_order_relaxed);
        if (tryIndex >= shared.count) {
            sendingOver = true;
            return false;
        }
        const uint32_t size = *nextSize;
        nextSize.reset();
        const uint64_t local = nextLocal;
        const unsigned position = PositionOf(local);
        const uint64_t use = sendsOn[position];
        const unsigned slot = SlotOf(use, position);
        if (use % kUsesPerSocket == 0 && use >= kUsesPerSocket) {
            // A later turn on this slot: a fresh socket, a fresh identifier.
            if (!channel.Reopen(slot)) {
                ProbeOutcome o = Outcome(tryIndex, size, now);
                Put(std::move(o), OutcomeKind::Local, platform::IP_GENERAL_FAILURE, now);
                sendingOver = true;
                return false;
            }
            generation[slot] = use / kUsesPerSocket;
            retired[slot] = false;
            bytesOut[slot] = 0;
            std::fill_n(&uses[size_t{slot} * kUsesPerSocket], kUsesPerSocket, Use{});
        }
        if (size > capacity) {
            ProbeOutcome o = Outcome(tryIndex, size, now);
            Put(std::move(o), OutcomeKind::Local, platform::IP_GENERAL_FAILURE, now);
            return false;
        }
        const uint16_t buffer = freeSlots.back();
        freeSlots.pop_back();
        payloads.Fill(SlotData(buffer), size);
        // The use is taken whether or not the request leaves: the requests after it in the
        // batch carry the sequences after it.
        ++sendsOn[position];
        ++nextLocal;
        ++inFlight;
        ++outOn[slot];
        bytesOut[slot] += ReplyCost(size);
        *out = {tryIndex, local, size, buffer, WireSequence(use), slot};
        return true;
    }

    // What Prepare took for a try, given back once the try is over.
    void Release(uint16_t buffer, unsigned slot, uint32_t size) {
        freeSlots.push_back(buffer);
        --inFlight;
        --outOn[slot];
        bytesOut[slot] -= ReplyCost(size);
    }

    // The request left, or failed to (its verdict then; its sequence is not used again).
    void Commit(const Prepared& r, const SendResult& sent) {
        if (!sent.sent) {
            Release(r.buffer, r.slot, r.size);
            const int64_t at = channel.NowUs();
            Put(Outcome(r.tryIndex, r.size, at), OutcomeKind::Local, sent.status, at);
            return;
        }
        pending[r.buffer] = Pending{
            r.tryIndex, r.local, sent.sentUs, r.size, Fingerprint(SlotData(r.buffer), r.size),
            tail,       kNoSlot};
        (tail == kNoSlot ? head : pending[tail].next) = r.buffer;
        tail = r.buffer;
        lastSentUs[r.slot] = sent.sentUs;
        UseOf(r.slot, r.sequence).SetInFlight(r.buffer);
    }

    // Sends what is due, each socket's requests in one batch; returns the requests that ended.
    int SendDue(int64_t now, int64_t* sendDueUs) {
        Prepared ready[kSendBurst];
        int n = 0, ended = 0;
        while (n + ended < kSendBurst && MaySend(now, sendDueUs)) {
            if (Prepare(now, &ready[n])) {
                ++n;
            } else {
                ++ended;
            }
        }
        // Socket by socket, in the order their first request was made ready; the list of tries
        // in flight stays in send order, so its head has the oldest deadline.
        bool done[kSendBurst] = {};
        for (int i = 0; i < n; ++i) {
            if (done[i]) {
                continue;
            }
            SendRequest batch[kSendBurst];
            int of[kSendBurst];
            unsigned m = 0;
            for (int j = i; j < n; ++j) {
                if (!done[j] && ready[j].slot == ready[i].slot) {
                    done[j] = true;
                    of[m] = j;
                    batch[m++] = {ready[j].sequence, SlotData(ready[j].buffer), ready[j].size};
                }
            }
            SendResult results[kSendBurst];
            channel.SendBatch(ready[i].slot, batch, m, results);
            lastSendSlot = static_cast<int>(ready[i].slot);
            for (unsigned k = 0; k < m; ++k) {
                Commit(ready[of[k]], results[k]);
            }
        }
        return n + ended;
    }

    // Counts only, for the run to hand on with its next outcome (seq 0: no try).
    ProbeOutcome Counts() {
        ProbeOutcome out;
        out.seq = 0;
        CarryCounts(&out);
        return out;
    }

    // What was seen since the last outcome goes with this one.
    void CarryCounts(ProbeOutcome* out) {
        out->late = std::exchange(late, 0);
        out->duplicates = std::exchange(duplicates, 0);
        out->damagedDuplicates = std::exchange(damagedDuplicates, 0);
        out->socketDrops = std::exchange(drops, 0);
    }

    ProbeOutcome Outcome(uint64_t tryIndex, uint32_t size, int64_t sentUs) const {
        ProbeOutcome out;
        out.seq = tryIndex + 1;
        out.requestSize = size;
        out.sentAtUs = sentUs - startUs;
        return out;
    }

    // A verdict: the outcome goes to the sink with what was seen since the last one.
    void Put(ProbeOutcome&& out, OutcomeKind kind, uint32_t status, int64_t atUs) {
        out.kind = kind;
        out.status = status;
        out.durationUs = atUs - (out.sentAtUs + startUs);
        CarryCounts(&out);
        if (kind != OutcomeKind::Ok) {
            shared.Failed();
        }
        sink.Put(std::move(out));
    }

    // A probe in flight gets its verdict: its payload slot is free again.
    void Resolve(uint16_t buffer, ProbeOutcome&& out, OutcomeKind kind, uint32_t status,
                 int64_t atUs, SeqState after) {
        const Pending& p = pending[buffer];
        (p.prev == kNoSlot ? head : pending[p.prev].next) = p.next;
        (p.next == kNoSlot ? tail : pending[p.next].prev) = p.prev;
        const unsigned position = PositionOf(p.local);
        const uint64_t use = p.local / positions;
        const unsigned slot = SlotOf(use, position);
        Release(buffer, slot, p.size);
        UseOf(slot, WireSequence(use)).SetDone(after, p.fingerprint);
        out.identifier = channel.Identifier(slot);
        out.sequence = WireSequence(use);
        Put(std::move(out), kind, status, atUs);
    }

    int64_t DeadlineOf(const Pending& p) const { return p.sentUs + timeoutUs; }

    int64_t OldestDeadline() {
        return head != kNoSlot ? DeadlineOf(pending[head]) : channel.NowUs();
    }

    void Expire(int64_t untilUs) {
        while (head != kNoSlot && DeadlineOf(pending[head]) <= untilUs) {
            const Pending& p = pending[head];
            Resolve(head, Outcome(p.tryIndex, p.size, p.sentUs), OutcomeKind::Timeout,
                    platform::IP_REQ_TIMED_OUT, DeadlineOf(p), SeqState::Expired);
        }
    }

    // Closes each position's earlier sockets once no reply to them could still be taken: on a
    // raw socket every reply costs every open socket its filter.
    void RetireIdle(int64_t now) {
        for (unsigned position = 0; position < positions; ++position) {
            const uint64_t use = sendsOn[position];
            const unsigned current = SlotOf(use == 0 ? 0 : use - 1, position);
            for (unsigned turn = 0; turn < kTurns; ++turn) {
                const unsigned other = position + positions * turn;
                if (other != current && !retired[other] &&
                    now >= lastSentUs[other] + timeoutUs + graceUs) {
                    channel.Retire(other);
                    retired[other] = true;
                }
            }
        }
    }

    void NoteDrops() {
        const uint64_t total = channel.SocketDrops();
        if (total > dropsSeen) {
            drops += static_cast<uint32_t>(total - dropsSeen);
            dropsSeen = total;
        }
    }

    // A further reply to a use of a sequence: late when that probe had no reply yet, else a
    // duplicate, damaged when its bytes are not what was sent.
    void CountOld(Use& use, const ChannelEvent& event) {
        if (use.State() == SeqState::Expired) {
            ++late;
            use.SetState(SeqState::Answered);
        } else {
            ++duplicates;
            const bool same = use.SameAs(Fingerprint(event.payload, event.payloadSize));
            damagedDuplicates += same ? 0 : 1;
        }
    }

    void Handle(const ChannelEvent& event) {
        const unsigned slot = event.socket;
        if (slot >= slots || !LocalOf(slot, event.sequence)) {
            return;
        }
        Use& use = UseOf(slot, event.sequence);
        const bool inFlightNow = use.State() == SeqState::InFlight;
        const uint16_t buffer = use.Slot();
        if (event.type == ChannelEvent::Type::Error) {
            if (inFlightNow && QuotesSent(buffer, event)) {
                const Pending& p = pending[buffer];
                ProbeOutcome out = Outcome(p.tryIndex, p.size, p.sentUs);
                if (event.receivedUs > DeadlineOf(p)) {
                    Resolve(buffer, std::move(out), OutcomeKind::Timeout,
                            platform::IP_REQ_TIMED_OUT, DeadlineOf(p), SeqState::Expired);
                } else {
                    out.from = event.from;
                    out.mtu = event.mtu;
                    Resolve(buffer, std::move(out), OutcomeKind::IcmpError, event.status,
                            event.receivedUs, SeqState::Answered);
                }
            }
            return;
        }
        if (event.from != config.destination) {
            return;
        }
        if (!inFlightNow) {
            // The sequence says whose reply it is, whatever it carries; damage may have made
            // any byte of one whose checksum fails, so that one is nobody's.
            if (event.checksumOk &&
                (use.State() == SeqState::Answered || use.State() == SeqState::Expired)) {
                CountOld(use, event);
            }
            return;
        }
        const Pending& p = pending[buffer];
        if (event.receivedUs < p.sentUs) {
            // Stamped before its request left: not its echo, whatever it holds.
            return;
        }
        if (event.receivedUs > DeadlineOf(p)) {
            if (!event.checksumOk) {
                return;
            }
            // Its deadline passed before it came: the probe timed out, the reply is late.
            Resolve(buffer, Outcome(p.tryIndex, p.size, p.sentUs), OutcomeKind::Timeout,
                    platform::IP_REQ_TIMED_OUT, DeadlineOf(p), SeqState::Answered);
            ++late;
            return;
        }
        ProbeOutcome out = Outcome(p.tryIndex, p.size, p.sentUs);
        out.from = event.from;
        out.roundTripUs = event.receivedUs - p.sentUs;
        JudgeEcho(SlotData(buffer), p.size, event.payload, event.payloadSize, event.checksumOk,
                  &out);
        const OutcomeKind kind = out.kind;
        Resolve(buffer, std::move(out), kind, platform::IP_SUCCESS, event.receivedUs,
                SeqState::Answered);
    }

    // Whether an ICMP error quotes the request sent from payload slot `buffer`.
    bool QuotesSent(uint16_t buffer, const ChannelEvent& event) {
        return platform::QuotesRequest(event.quotedSize, event.payload, event.payloadSize,
                                       SlotData(buffer), pending[buffer].size);
    }

    const InFlightConfig& config;
    ProbeChannel& channel;
    PayloadGenerator payloads;
    Shared& shared;
    Sink& sink;

    const uint32_t window;
    const unsigned positions;  // sockets in use at once
    const unsigned slots;      // socket slots: two for each position
    const uint32_t capacity;   // largest payload a slot holds
    const uint32_t slotSize;
    const int64_t timeoutUs;
    const int64_t graceUs;
    const int64_t startUs;
    std::vector<uint8_t> payloadRing;
    std::vector<uint16_t> freeSlots;
    std::vector<Pending> pending;      // by payload slot
    std::vector<Use> uses;             // by socket slot, then sequence
    std::vector<uint64_t> generation;  // of each slot's socket: its uses start at this * 32768
    std::vector<int64_t> lastSentUs;   // by slot
    std::vector<uint64_t> bytesOut;    // by slot: ReplyCost of the replies out on it
    std::vector<uint32_t> outOn;       // by slot: its probes in flight
    std::vector<uint64_t> sendsOn;     // by position
    std::vector<bool> retired;         // by slot: its socket closed

    std::optional<uint32_t> nextSize;  // drawn for the next send
    uint64_t nextLocal = 0;            // lane-local index of the next send
    uint16_t head = kNoSlot;           // the payload slots in flight, oldest first
    uint16_t tail = kNoSlot;
    uint32_t inFlight = 0;
    uint64_t dropsSeen = 0;
    int64_t dropsLookedUs = std::numeric_limits<int64_t>::min() / 2;
    int64_t lookedAllUs = std::numeric_limits<int64_t>::min() / 2;  // every socket found empty
    int lastSendSlot = -1;  // the socket slot of the last batch sent
    bool sendingOver = false;
    bool idle = false;  // done with its own tries
};

// Outcomes in try order: each waits here until every try before it has its verdict, while
// sending goes on. Grows as far as the pace times the deadline needs, but only for a try that
// holds the others up for a while (lost, or slow): a run thread that merely fell behind makes
// the lanes wait instead, so that a long run's memory does not creep with the machine's load.
class Reorder {
  public:
    Reorder(Shared& shared, const RunHooks& hooks, uint64_t limit)
        : shared(shared), hooks(hooks), limit(limit), ring(kInitial), ready(kInitial, 0) {
        shared.room.store(Room(kInitial), std::memory_order_relaxed);
    }

    void Put(ProbeOutcome&& o) {
        late += std::exchange(o.late, 0);
        duplicates += std::exchange(o.duplicates, 0);
        damaged += std::exchange(o.damagedDuplicates, 0);
        drops += std::exchange(o.socketDrops, 0);
        if (o.seq == 0) {
            return;
        }
        const uint64_t index = o.seq - 1;
        while (index - delivered >= ring.size()) {
            Grow();
        }
        const size_t at = index & (ring.size() - 1);
        ring[at] = std::move(o);
        ready[at] = 1;
    }

    // Grows once the lanes have waited for room behind a try without its verdict for
    // kHeldUpUs; `nowUs` on the steady clock.
    void Check(int64_t nowUs) {
        const bool blocked = shared.claimed.load(std::memory_order_relaxed) >=
                             delivered + shared.room.load(std::memory_order_relaxed);
        if (!blocked || ready[delivered & (ring.size() - 1)] != 0 || ring.size() >= limit) {
            heldUpSince = -1;
            return;
        }
        if (heldUpSince < 0) {
            heldUpSince = nowUs;
        } else if (nowUs - heldUpSince >= kHeldUpUs) {
            Grow();
            heldUpSince = -1;
        }
    }
    void AddCounts(const Lane& lane) {
        late += lane.late;
        duplicates += lane.duplicates;
        damaged += lane.damagedDuplicates;
        drops += lane.drops;
    }

    // Hands on what is in order; returns whether anything went.
    bool Deliver() {
        const uint64_t before = delivered;
        for (;;) {
            const size_t at = delivered & (ring.size() - 1);
            if (ready[at] == 0) {
                break;
            }
            ProbeOutcome& o = ring[at];
            o.late = std::exchange(late, 0);
            o.duplicates = std::exchange(duplicates, 0);
            o.damagedDuplicates = std::exchange(damaged, 0);
            o.socketDrops = std::exchange(drops, 0);
            if (hooks.outcome) {
                hooks.outcome(o);
            }
            o.differing = {};
            ready[at] = 0;
            ++delivered;
        }
        shared.delivered.store(delivered, std::memory_order_release);
        return delivered != before;
    }
    uint64_t Delivered() const { return delivered; }

  private:
    // Room for a lane that was not scheduled for some 10 ms at a million probes a second.
    static constexpr size_t kInitial = 16384;
    // The lanes may claim this far past the oldest try without its verdict: all but a margin
    // for the few that claim at once after looking.
    static uint64_t Room(size_t ringSize) {
        return ringSize - std::min<size_t>(ringSize / 2, 1024);
    }
    static constexpr int64_t kHeldUpUs = 5000;

    void Grow() {
        std::vector<ProbeOutcome> bigger(ring.size() * 2);
        std::vector<uint8_t> flags(ring.size() * 2, 0);
        for (uint64_t i = delivered; i < delivered + ring.size(); ++i) {
            const size_t from = i & (ring.size() - 1);
            if (ready[from] != 0) {
                bigger[i & (bigger.size() - 1)] = std::move(ring[from]);
                flags[i & (bigger.size() - 1)] = 1;
            }
        }
        ring.swap(bigger);
        ready.swap(flags);
        shared.room.store(Room(ring.size()), std::memory_order_relaxed);
    }

    Shared& shared;
    const RunHooks& hooks;
    const uint64_t limit;
    std::vector<ProbeOutcome> ring;
    std::vector<uint8_t> ready;
    uint64_t delivered = 0;
    int64_t heldUpSince = -1;
    uint64_t late = 0, duplicates = 0, damaged = 0, drops = 0;
};

// The lane on the run's own thread: outcomes go straight into order.
class DirectSink final : public Sink {
  public:
    DirectSink(Reorder& reorder, Shared& shared, ProbeChannel& clock, const std::atomic<bool>& stop)
        : reorder(reorder), shared(shared), clock(clock), stop(stop) {}
    bool Room(uint32_t) override { return true; }
    void Put(ProbeOutcome&& o) override { reorder.Put(std::move(o)); }
    void Flush() override {
        reorder.Deliver();
        reorder.Check(clock.NowUs());
        if (stop.load()) {
            shared.Stop(EndReason::Interrupt);
        }
    }

  private:
    Reorder& reorder;
    Shared& shared;
    ProbeChannel& clock;
    const std::atomic<bool>& stop;
};

// A lane on a thread of its own hands its outcomes to the run through this ring, a batch per
// turn, without a lock: one writer (the lane), one reader (the run).
class RingSink final : public Sink {
  public:
    explicit RingSink(uint32_t window)
        : slots(PowerOfTwoAtLeast(2 * uint64_t{window} + 1024)), ring(slots) {}

    bool Room(uint32_t n) override {
        return written + n <= readDone.load(std::memory_order_acquire) + slots;
    }
    void Put(ProbeOutcome&& o) override { ring[written++ & (slots - 1)] = std::move(o); }
    void Flush() override { published.store(written, std::memory_order_release); }

    // The run's side: moves what the lane published into `reorder`.
    bool Drain(Reorder& reorder) {
        const uint64_t end = published.load(std::memory_order_acquire);
        const uint64_t from = read;
        for (; read < end; ++read) {
            reorder.Put(std::move(ring[read & (slots - 1)]));
        }
        readDone.store(read, std::memory_order_release);
        return read != from;
    }

  private:
    const uint64_t slots;
    std::vector<ProbeOutcome> ring;
    uint64_t written = 0;  // the lane's
    alignas(64) std::atomic<uint64_t> published{0};
    alignas(64) std::atomic<uint64_t> readDone{0};
    uint64_t read = 0;  // the run's
};

double SpacingUs(const InFlightConfig& config) {
    const double rateSpacing = config.rate > 0 ? 1e6 / config.rate : 0;
    return std::max(static_cast<double>(config.run.interval.count()), rateSpacing);
}

// The most outcomes the run holds in order: the pace times the deadline, with room to spare.
uint64_t ReorderLimit(const InFlightConfig& config) {
    const double spacing = SpacingUs(config);
    const double pace = spacing > 0 ? 1e6 / spacing : 4e6;
    const double held = pace * (config.timeoutMs / 1000.0 + 0.5) * 1.25;
    return PowerOfTwoAtLeast(std::clamp<uint64_t>(static_cast<uint64_t>(held), 8192, 1u << 21));
}

// The memory the tool set aside for the payloads goes back as the lanes take theirs.
void GiveBackSlots(const InFlightConfig& config) {
    if (config.slots != nullptr) {
        config.slots->clear();
        config.slots->shrink_to_fit();
    }
}

RunResult Finish(const Shared& shared, uint64_t tries) {
    RunResult result;
    result.tries = tries;
    result.errors = shared.failures.load();
    const int reason = shared.stopReason.load();
    result.endedBy = reason >= 0 ? static_cast<EndReason>(reason) : EndReason::Count;
    return result;
}

// Opens one of a lane's sockets as the run needs it: nothing queued before belongs to it, and
// its queue holds what the lane may have out on it.
bool OpenEchoSocket(platform::EchoChannel& socket, platform::EchoSocketKind kind, int family,
                    const ProbeOptions& options, int queueBytes, std::string* reason) {
    if (!socket.Open(kind, family, reason)) {
        return false;
    }
    socket.SetOptions(options.ttl, options.dontFragment);
    if (socket.ReceiveBufferBytes() < queueBytes) {
        socket.GrowReceiveBuffer(queueBytes);
    }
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

// Identifiers the run's sockets have had: none is taken twice in a run, so an identifier and a
// sequence name one request of it (raw sockets choose theirs at random).
class IdentifierBook {
  public:
    bool Claim(uint16_t id) {
        std::lock_guard<std::mutex> lock(mutex);
        return used.insert(id).second;
    }

  private:
    std::mutex mutex;
    std::set<uint16_t> used;
};

// A lane's echo sockets: `positions` in use at once, each with kTurns - 1 more slots for the
// sockets that replace it while those it replaced may still get replies.
class EchoSocketsChannel final : public ProbeChannel {
  public:
    EchoSocketsChannel(const platform::IpAddress& destination, const ProbeOptions& options,
                       platform::EchoSocketKind kind, unsigned positions, int queueBytes,
                       unsigned perSocket, std::shared_ptr<IdentifierBook> identifiers)
        : identifiers(std::move(identifiers)),
          destination(destination),
          options(options),
          wanted(kind),
          positions(positions),
          queueBytes(queueBytes),
          retryUs(int64_t{options.timeoutMs} * 1000),
          sockets(kTurns * positions),
          room(kTurns * positions, 0),
          dropsBefore(kTurns * positions, 0) {
        for (size_t j = 0; j < sockets.size(); ++j) {
            // One thread reads them in turn: one set of buffers serves them all.
            sockets[j] = j == 0 ? std::make_unique<platform::EchoChannel>()
                                : std::make_unique<platform::EchoChannel>(*sockets[0]);
            // One read for the replies out on it and a little more, so that it comes back short
            // (the queue empty) without a further look; more take another.
            sockets[j]->SetReadBatch(perSocket + 4);
        }
    }

    // The sockets in use at first; the spare ones open as their turn comes.
    bool Open(std::string* reason) {
        for (unsigned j = 0; j < positions; ++j) {
            if (!OpenSlot(j, reason)) {
                return false;
            }
        }
        return true;
    }

    int64_t NowUs() override { return platform::EchoChannel::NowUs(); }
    unsigned Sockets() const override { return positions; }
    platform::EchoSocketKind Kind() const override { return sockets.front()->Kind(); }
    uint64_t ReceiveRoom(unsigned socket) const override { return room[socket]; }
    uint16_t Identifier(unsigned socket) const override { return sockets[socket]->Identifier(); }

    SendResult Send(unsigned socket, uint16_t sequence, const uint8_t* payload,
                    uint32_t size) override {
        SendResult r;
        platform::EchoChannel& s = *sockets[socket];
        // Under a flood of errors about earlier requests, the send tries on for the probe's
        // own deadline.
        r.sent = s.Send(destination, sequence, payload, size, &r.sentUs, NowUs() + retryUs);
        r.status = s.SendStatus();
        return r;
    }

    void SendBatch(unsigned socket, const SendRequest* requests, unsigned n,
                   SendResult* results) override {
        platform::EchoChannel& s = *sockets[socket];
        constexpr unsigned kMost = platform::EchoChannel::kSendBatch;
        for (unsigned k = 0; k < n; k += kMost) {
            const unsigned m = std::min(n - k, kMost);
            platform::EchoRequest batch[kMost];
            int64_t sentUs[kMost];
            bool sent[kMost];
            uint32_t status[kMost];
            for (unsigned i = 0; i < m; ++i) {
                batch[i] = {requests[k + i].sequence, requests[k + i].payload,
                            requests[k + i].size};
            }
            s.SendBatch(destination, batch, m, sentUs, sent, status, NowUs() + retryUs);
            for (unsigned i = 0; i < m; ++i) {
                results[k + i] = {sent[i], sentUs[i], status[i]};
            }
        }
    }

    ChannelEvent ReceiveFrom(unsigned socket) override {
        // What an earlier look left to read goes first, as Receive hands it out.
        if (current >= 0 || readable != 0 || socket >= sockets.size() ||
            !sockets[socket]->IsOpen()) {
            return Receive(0);
        }
        for (unsigned j = 0; j < sockets.size(); ++j) {
            if (j != socket && sockets[j]->HoldsReadAhead()) {
                return Receive(0);
            }
        }
        ChannelEvent out;
        // A system call only when something was sent on it since its last read came back short.
        const platform::EchoEvent e =
            sockets[socket]->ReadQueued(destination, false, (errors & 1u << socket) != 0);
        if (e.type != platform::EchoEvent::Type::None) {
            FromEchoEvent(e, &out);
            out.socket = static_cast<uint16_t>(socket);
        }
        return out;
    }

    ChannelEvent Receive(int64_t deadlineUs) override {
        ChannelEvent out;
        for (;;) {
            if (current >= 0) {
                const unsigned j = static_cast<unsigned>(current);
                const platform::EchoEvent e = sockets[j]->ReadQueued(
                    destination, (fresh & 1u << j) != 0, (errors & 1u << j) != 0);
                fresh &= ~(1u << j);
                if (e.type != platform::EchoEvent::Type::None) {
                    FromEchoEvent(e, &out);
                    out.socket = static_cast<uint16_t>(j);
                    return out;
                }
                if (sockets[j]->MayHaveMore()) {
                    // Stopped at its bound under a flood of messages not ours: read on, but
                    // not for ever (then the caller's deadlines end as under a flood). What
                    // it read ahead goes first: the sockets share their buffers.
                    if (!sockets[j]->HoldsReadAhead()) {
                        current = -1;
                        readable |= 1u << j;
                    }
                    lookedAtUs = -1;
                    if (++bounded >= kBoundedReads) {
                        bounded = 0;
                        return out;
                    }
                    continue;
                }
                current = -1;
                errors &= ~(1u << j);
            }
            // What a socket read ahead goes before any other socket is read: they share their
            // buffers (a socket opened meanwhile may have read some as it dropped its queue).
            for (unsigned j = 0; j < sockets.size(); ++j) {
                if (sockets[j]->HoldsReadAhead()) {
                    current = static_cast<int>(j);
                    break;
                }
            }
            if (current >= 0) {
                continue;
            }
            if (readable != 0) {
                current = __builtin_ctz(readable);
                readable &= readable - 1;
                continue;
            }
            // Every socket poll reported was read empty: nothing was queued at that look, so
            // a deadline it had reached may end.
            const int64_t now = NowUs();
            if (lookedAtUs >= deadlineUs) {
                lookedAtUs = -1;
                bounded = 0;
                return out;
            }
            // One look at every open socket, waiting until the deadline at most.
            pollfd fds[kTurns * kMaxPositions];
            unsigned of[kTurns * kMaxPositions];
            nfds_t n = 0;
            for (unsigned j = 0; j < sockets.size(); ++j) {
                if (sockets[j]->IsOpen()) {
                    of[n] = j;
                    fds[n++] = {sockets[j]->Fd(), POLLIN, 0};
                }
            }
            const int64_t left = std::max<int64_t>(0, deadlineUs - now);
            const timespec ts{static_cast<time_t>(left / 1000000),
                              static_cast<long>(left % 1000000) * 1000};
            const int ready = ppoll(fds, n, &ts, nullptr);
            if (ready <= 0) {
                if (ready == 0 && (left == 0 || NowUs() >= deadlineUs)) {
                    lookedAtUs = -1;
                    bounded = 0;
                    return out;
                }
                continue;  // interrupted, or woke early
            }
            lookedAtUs = now;
            for (nfds_t i = 0; i < n; ++i) {
                const unsigned bit = 1u << of[i];
                if ((fds[i].revents & POLLIN) != 0) {
                    readable |= bit;
                    fresh |= bit;
                }
                if ((fds[i].revents & POLLERR) != 0) {
                    readable |= bit;
                    errors |= bit;
                }
            }
        }
    }

    bool Reopen(unsigned socket) override {
        Forget(socket);
        std::string reason;
        dropsBefore[socket] += sockets[socket]->Drops();
        // The same buffers serve the new socket: a long run does not take fresh ones each turn.
        return OpenSlot(socket, &reason);
    }

    void Retire(unsigned socket) override {
        Forget(socket);
        dropsBefore[socket] += sockets[socket]->Drops();
        sockets[socket]->Close();
    }

    uint64_t SocketDrops() override {
        uint64_t total = 0;
        for (unsigned j = 0; j < sockets.size(); ++j) {
            total += dropsBefore[j] + sockets[j]->Drops();
        }
        return total;
    }

    static constexpr unsigned kMaxPositions = 4;
    static_assert(kTurns * kMaxPositions <= 32, "a bit for each socket");

  private:
    // What poll said about a socket that is replaced or closed no longer holds.
    void Forget(unsigned socket) {
        const unsigned bit = 1u << socket;
        readable &= ~bit;
        fresh &= ~bit;
        errors &= ~bit;
        if (current == static_cast<int>(socket)) {
            current = -1;
        }
    }

    bool OpenSlot(unsigned j, std::string* reason) {
        constexpr int kAttempts = 16;
        for (int attempt = 0;; ++attempt) {
            if (!OpenEchoSocket(*sockets[j], wanted, destination.Family(), options, queueBytes,
                                reason)) {
                return false;
            }
            if (identifiers->Claim(sockets[j]->Identifier())) {
                break;
            }
            if (attempt + 1 == kAttempts) {
                *reason = "No unused ICMP identifier left for another echo socket.";
                return false;
            }
        }
        // The kernel reports twice what it was asked for, and counts its buffers against that.
        room[j] = static_cast<uint64_t>(std::max(0, sockets[j]->ReceiveBufferBytes()));
        return true;
    }

    const std::shared_ptr<IdentifierBook> identifiers;
    const platform::IpAddress destination;
    const ProbeOptions options;
    const platform::EchoSocketKind wanted;
    const unsigned positions;
    const int queueBytes;
    const int64_t retryUs;  // how long a send may try on under an error flood
    std::vector<std::unique_ptr<platform::EchoChannel>> sockets;
    std::vector<uint64_t> room;
    std::vector<uint64_t> dropsBefore;  // of the sockets each slot had before
    // What the last poll said, by socket bit: to be read, with news of replies, of errors.
    unsigned readable = 0, fresh = 0, errors = 0;
    int current = -1;         // the socket being read, until it has nothing more
    int64_t lookedAtUs = -1;  // when that poll began, until all it reported was read
    unsigned bounded = 0;     // reads that stopped at their bound since the last None
    static constexpr unsigned kBoundedReads = 4;
};

unsigned UsableProcessors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        return std::max(1, CPU_COUNT(&set));
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

std::unique_ptr<ProbeLanes> OpenLanes(platform::EchoSocketKind kind,
                                      const platform::IpAddress& destination,
                                      const ProbeOptions& options, unsigned lanes, uint32_t window,
                                      uint32_t maxPayload, std::string* reason) {
    lanes = std::max(1u, lanes);
    auto result = std::make_unique<ProbeLanes>();
    const auto identifiers = std::make_shared<IdentifierBook>();
    const uint32_t perLane = (std::max<uint32_t>(window, 1) + lanes - 1) / lanes;
    // One socket in use per lane: its requests go in one batch, its replies come in one read
    // (and every raw socket sees every reply).
    const unsigned positions = 1;
    const uint64_t perSocket = (perLane + positions - 1) / positions;
    const uint64_t want =
        perSocket * (2 * (uint64_t{std::min(maxPayload, kMaxPayload)} + 64) + 1024) * 2;
    const int queueBytes = static_cast<int>(std::clamp<uint64_t>(want, 1u << 20, 1u << 30));
    for (unsigned i = 0; i < lanes; ++i) {
        auto channel = std::make_unique<EchoSocketsChannel>(
            destination, options, kind, positions, queueBytes,
            static_cast<unsigned>(std::min<uint64_t>(perSocket, kMaxWindow)), identifiers);
        if (!channel->Open(reason)) {
            return nullptr;
        }
        if (i == 0) {
            // The others get the kind the first one got.
            kind = channel->Kind();
        }
        result->lanes.push_back(std::move(channel));
    }
    return result;
}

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

unsigned SocketsFor(unsigned lanes) {
    // One position, each with the socket of its turn and those it replaced.
    return kTurns * std::max(1u, lanes);
}

unsigned LanesFor(uint32_t window) {
    constexpr uint32_t kPerLane = 8;
    const unsigned byWindow = std::max<uint32_t>(1, window / kPerLane);
    return std::max(1u, std::min(byWindow, UsableProcessors() - 1));
}

std::unique_ptr<ProbeLanes> OpenProbeLanes(platform::EchoSocketKind kind,
                                           const platform::IpAddress& destination,
                                           const ProbeOptions& options, unsigned lanes,
                                           uint32_t window, uint32_t maxPayload,
                                           std::string* reason) {
    try {
        return OpenLanes(kind, destination, options, lanes, window, maxPayload, reason);
    } catch (const std::bad_alloc&) {
        *reason = kNoMemoryForSockets;
    }
    return nullptr;
}

RunResult ExecuteInFlightRun(const InFlightConfig& config, ProbeChannel& channel,
                             PayloadGenerator& payloads, const RunHooks& hooks,
                             const std::atomic<bool>& stop) {
    GiveBackSlots(config);
    const int64_t startUs = channel.NowUs();
    Shared shared(config, SpacingUs(config));
    Reorder reorder(shared, hooks, ReorderLimit(config));
    DirectSink sink(reorder, shared, channel, stop);
    Lane lane(config, channel, PayloadGenerator(payloads.Spec()), shared, sink, config.window,
              startUs);
    lane.Run();
    reorder.AddCounts(lane);
    reorder.Deliver();
    return Finish(shared, reorder.Delivered());
}

RunResult ExecuteInFlightRun(const InFlightConfig& config, ProbeLanes& lanes,
                             PayloadGenerator& payloads, const RunHooks& hooks,
                             const std::atomic<bool>& stop) {
    if (lanes.lanes.size() == 1) {
        return ExecuteInFlightRun(config, *lanes.lanes.front(), payloads, hooks, stop);
    }
    GiveBackSlots(config);
    const int64_t startUs = platform::EchoChannel::NowUs();
    Shared shared(config, SpacingUs(config));
    Reorder reorder(shared, hooks, ReorderLimit(config));
    const size_t n = lanes.lanes.size();
    shared.busyLanes.store(static_cast<unsigned>(n));
    const uint32_t perLane = static_cast<uint32_t>((config.window + n - 1) / n);
    std::vector<std::unique_ptr<RingSink>> sinks;
    std::vector<PayloadGenerator> generators;
    std::vector<std::unique_ptr<Lane>> workers(n);
    std::vector<std::atomic<bool>> done(n);
    for (size_t i = 0; i < n; ++i) {
        sinks.push_back(std::make_unique<RingSink>(perLane));
        // Each lane draws from a generator of its own, seeded here from the caller's.
        generators.emplace_back(payloads.Spec());
    }
    std::vector<std::thread> threads;
    for (size_t i = 0; i < n; ++i) {
        try {
            threads.emplace_back([&, i] {
                // Each lane takes and clears its tables on its own thread, all at once.
                try {
                    workers[i] =
                        std::make_unique<Lane>(config, *lanes.lanes[i], std::move(generators[i]),
                                               shared, *sinks[i], perLane, startUs);
                } catch (const std::bad_alloc&) {
                    // As a lane whose thread did not start: it sends nothing.
                    shared.busyLanes.fetch_sub(1, std::memory_order_acq_rel);
                    done[i].store(true, std::memory_order_release);
                    return;
                }
                workers[i]->Run();
                done[i].store(true, std::memory_order_release);
            });
        } catch (const std::system_error&) {
            // The run goes on with the lanes it could start; those it could not send nothing.
            for (size_t j = i; j < n; ++j) {
                done[j].store(true);
            }
            shared.busyLanes.fetch_sub(static_cast<unsigned>(n - i));
            if (i == 0) {
                return ExecuteInFlightRun(config, *lanes.lanes.front(), payloads, hooks, stop);
            }
            break;
        }
    }
    // The run's thread puts the outcomes in order and hands them on, in batches: while they
    // flow it looks every kBusyLookNs (each look is a wake-up and takes the lanes' ring indices
    // to its processor and back), and a little less often each time it finds nothing, up to a
    // millisecond. The lanes' rings hold many times what comes in that time.
    constexpr int64_t kBusyLookNs = 200000;
    constexpr int64_t kIdleLookNs = 1000000;
    int64_t idleNs = 0;
    for (;;) {
        if (stop.load()) {
            shared.Stop(EndReason::Interrupt);
        }
        bool finished = true;
        for (size_t i = 0; i < n; ++i) {
            finished = done[i].load(std::memory_order_acquire) && finished;
        }
        bool moved = false;
        for (auto& sink : sinks) {
            moved = sink->Drain(reorder) || moved;
        }
        moved = reorder.Deliver() || moved;
        reorder.Check(platform::EchoChannel::NowUs());
        if (finished && !moved) {
            break;
        }
        if (finished) {
            continue;  // what the lanes left goes on at once
        }
        idleNs = moved ? kBusyLookNs : std::clamp<int64_t>(idleNs * 2, kBusyLookNs, kIdleLookNs);
        const timespec ts{0, static_cast<long>(idleNs)};
        nanosleep(&ts, nullptr);
    }
    for (auto& t : threads) {
        t.join();
    }
    for (auto& sink : sinks) {
        sink->Drain(reorder);
    }
    for (const auto& w : workers) {
        if (w) {
            reorder.AddCounts(*w);
        }
    }
    reorder.Deliver();
    return Finish(shared, reorder.Delivered());
}

}  // namespace engine
