#include "ping/Lane.h"

#include <algorithm>
#include <utility>

namespace ping::inflight {
namespace {

// The same once it has nothing more to send or wait for.
constexpr int64_t kIdleSliceUs = 1000;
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
// How soon a lane held back by the host's reassembly memory looks again.
constexpr int64_t kReassemblyLookUs = 200;
// Events the last look reads at most, so that a flood cannot hold the run's end.
constexpr int kSweepLimit = 4096;

platform::ReplyRules::Limits RulesFor(const InFlightConfig& config, unsigned slots,
                                      uint32_t window) {
    platform::ReplyRules::Limits l;
    l.sockets = slots;
    l.sequences = kUsesPerSocket;
    l.probes = window;
    l.timeoutUs = int64_t{config.timeoutMs} * 1000;
    l.destination = config.destination;
    return l;
}

}  // namespace

Lane::Lane(const InFlightConfig& config, ProbeChannel& channel, PayloadGenerator&& payloads,
           Shared& shared, Sink& sink, uint32_t window, int64_t startUs)
    : config(config),
      channel(channel),
      payloads(std::move(payloads)),
      shared(shared),
      sink(sink),
      window(ClampWindow(window)),
      positions(std::max(1u, channel.Sockets())),
      slots(kTurns * positions),
      capacity(std::min(config.maxPayload, MaxPayload(config.destination.Family()))),
      slotSize(SlotSize(config.maxPayload)),
      timeoutUs(int64_t{config.timeoutMs} * 1000),
      // A reply this much after its deadline is still told from the next use of the socket.
      graceUs(std::max<int64_t>(timeoutUs / 4, 100000)),
      startUs(startUs),
      rules(RulesFor(config, slots, this->window)),
      payloadRing(size_t{this->window} * slotSize),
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
        retired[j] = j >= positions;
    }
}

void Lane::Run() {
    for (;;) {
        int64_t until = 0;
        const Turn turn = Step(&until);
        if (turn == Turn::Over) {
            break;
        }
        if (turn == Turn::Wait) {
            WaitUntil(until);
        }
    }
    Finish();
}

Lane::Turn Lane::Step(int64_t* waitUntilUs) {
    const int64_t now = channel.NowUs();
    int64_t sendDueUs = std::numeric_limits<int64_t>::max();
    const int sent = SendDue(now, &sendDueUs);
    bool allEmpty = false;
    const int read = ReadAndExpire(now, &allEmpty);
    if (now >= dropsLookedUs + kDropsLookUs) {
        // A system call per socket: not every turn.
        dropsLookedUs = now;
        NoteDrops();
    }
    if (rules.InFlight() == 0 && (rules.Counts().Any() || drops != 0) && sink.Room(1)) {
        // No verdict of this lane is coming to carry them.
        sink.Put(Counts());
    }
    sink.Flush();
    if (sendingOver && rules.InFlight() == 0) {
        if (!idle) {
            idle = true;
            shared.busyLanes.fetch_sub(1, std::memory_order_acq_rel);
        }
        // Listens on while others still wait for replies: a second copy of an echo
        // counts wherever it comes.
        if (shared.busyLanes.load(std::memory_order_acquire) == 0) {
            return Turn::Over;
        }
    }
    // Nothing read, and sent all it may for now: wait for what comes next.
    if (read != 0 || sent == kSendBurst) {
        return Turn::Again;
    }
    // A lane done with its tries ends soon after the last one's.
    int64_t waitUntil = std::min(now + (idle ? kIdleSliceUs : sliceUs), sendDueUs);
    if (rules.InFlight() > 0) {
        waitUntil = std::min(waitUntil, rules.OldestDeadline() + kQueueLagUs);
    }
    *waitUntilUs = std::max(waitUntil, now);
    return Turn::Wait;
}

void Lane::Finish() {
    Sweep();
    NoteDrops();
}

int Lane::ReadAndExpire(int64_t now, bool* allEmpty) {
    // The kernel's stamps decide: a probe times out only once every reply queued by its
    // deadline was read, and Receive's None says every socket was found empty. Until a deadline
    // may end (or a socket may close) the lane reads only the socket it sends on, and looks at
    // all of them now and then.
    const bool lookAll = lastSendSlot < 0 || now >= lookedAllUs + kLookAllUs ||
                         (rules.InFlight() != 0 && rules.OldestDeadline() <= now - kQueueLagUs);
    int read = 0;
    bool empty = false;
    while (read < kReadBurst && !empty) {
        const ChannelEvent event = lookAll
                                       ? channel.Receive(now)
                                       : channel.ReceiveFrom(static_cast<unsigned>(lastSendSlot));
        if (event.type == ChannelEvent::Type::None) {
            empty = true;
            continue;
        }
        Handle(event);
        ++read;
    }
    *allEmpty = lookAll && empty;
    if (*allEmpty) {
        lookedAllUs = now;
    }
    // Under a flood that never lets the queues empty, deadlines still end in the end.
    Expire(*allEmpty ? now - kQueueLagUs : now - kStarvedUs);
    if (lookAll) {
        // What came for a socket is read before it closes.
        RetireIdle(now);
    }
    return read;
}

void Lane::WaitUntil(int64_t untilUs) {
    // Deadlines end at the top of the loop, once the queues were read empty: after a stall (the
    // process stopped, a paused machine) replies that came in time are still queued, and their
    // kernel stamps decide, not the clock.
    const ChannelEvent event = channel.Receive(untilUs);
    if (event.type == ChannelEvent::Type::None) {
        return;
    }
    Handle(event);
    // What came with it is read before the next sends, so that the slots it frees leave in one
    // batch; no further look (a deadline of 0 has long passed).
    for (int more = 1; more < kReadBurst; ++more) {
        const ChannelEvent next = channel.Receive(0);
        if (next.type == ChannelEvent::Type::None) {
            break;
        }
        Handle(next);
    }
}

void Lane::Sweep() {
    // Copies already queued as the last verdict was given are counted: every socket is read
    // until found empty, the queues' lag after now at most.
    const int64_t until = channel.NowUs() + kQueueLagUs;
    for (int n = 0; n < kSweepLimit; ++n) {
        const ChannelEvent event = channel.Receive(until);
        if (event.type == ChannelEvent::Type::None) {
            break;
        }
        Handle(event);
    }
}

bool Lane::MaySend(int64_t now, int64_t* dueUs) {
    if (sendingOver) {
        return false;
    }
    if (shared.Stopped()) {
        sendingOver = true;
        return false;
    }
    // Taken: in flight, or made ready in this burst.
    const auto taken = static_cast<uint32_t>(window - freeSlots.size());
    if (taken >= window || !sink.Room(taken + 1) ||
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
    // What this host's reassembly may have to hold for the fragmented replies out: past it the
    // kernel drops replies of ours that the path delivered.
    const uint64_t fragments = channel.ReassemblyCost(*nextSize);
    const uint64_t reassembly = channel.ReassemblyRoom();
    if (fragments != 0 && reassembly != 0) {
        const uint64_t out = shared.reassemblyOut.load(std::memory_order_relaxed);
        if (out != 0 && out + fragments > reassembly) {
            // Another lane's verdict frees it: looked at again soon.
            *dueUs = std::min(*dueUs, now + kReassemblyLookUs);
            return false;
        }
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
    return shared.pacer.Take(now, dueUs);
}

// Takes the next try and readies its request; false when it ended without one (its verdict is
// given, or the count is reached).
bool Lane::Prepare(int64_t now, Prepared* out) {
    const uint64_t tryIndex = shared.claimed.fetch_add(1, std::memory_order_relaxed);
    if (tryIndex >= shared.count) {
        sendingOver = true;
        return false;
    }
    const uint32_t size = *nextSize;
    nextSize.reset();
    const unsigned position = PositionOf(nextLocal);
    const uint64_t use = sendsOn[position];
    const unsigned slot = SlotOf(use, position);
    if (use % kUsesPerSocket == 0 && use >= kUsesPerSocket) {
        // A later turn on this slot: a fresh socket, a fresh identifier.
        if (!channel.Reopen(slot)) {
            Put(Outcome(tryIndex, size, now), OutcomeKind::Local, platform::IP_GENERAL_FAILURE,
                now);
            sendingOver = true;
            return false;
        }
        retired[slot] = false;
        bytesOut[slot] = 0;
        rules.Reopened(slot);
    }
    if (size > capacity) {
        Put(Outcome(tryIndex, size, now), OutcomeKind::Local, platform::IP_GENERAL_FAILURE, now);
        return false;
    }
    const uint16_t buffer = freeSlots.back();
    freeSlots.pop_back();
    payloads.Fill(SlotData(buffer), size);
    // The use is taken whether or not the request leaves: the requests after it in the batch
    // carry the sequences after it.
    ++sendsOn[position];
    ++nextLocal;
    ++outOn[slot];
    bytesOut[slot] += ReplyCost(size);
    if (const uint64_t fragments = channel.ReassemblyCost(size); fragments != 0) {
        shared.reassemblyOut.fetch_add(fragments, std::memory_order_relaxed);
    }
    *out = {tryIndex, size, buffer, WireSequence(use), slot};
    return true;
}

// What Prepare took for a try, given back once the try is over.
void Lane::Release(uint16_t buffer, unsigned slot, uint32_t size) {
    freeSlots.push_back(buffer);
    --outOn[slot];
    bytesOut[slot] -= ReplyCost(size);
    if (const uint64_t fragments = channel.ReassemblyCost(size); fragments != 0) {
        shared.reassemblyOut.fetch_sub(fragments, std::memory_order_relaxed);
    }
}

// The request left, or failed to (its verdict then; its sequence is not used again).
void Lane::Commit(const Prepared& r, const SendResult& sent) {
    if (!sent.sent) {
        rules.Skipped(r.slot, r.sequence);
        Release(r.buffer, r.slot, r.size);
        const int64_t at = channel.NowUs();
        Put(Outcome(r.tryIndex, r.size, at), OutcomeKind::Local, sent.status, at);
        return;
    }
    rules.Sent(r.buffer, r.tryIndex, r.slot, r.sequence, sent.sentUs, SlotData(r.buffer), r.size,
               0);
    lastSentUs[r.slot] = sent.sentUs;
}

// Sends what is due, each socket's requests in one batch; returns the requests that ended.
int Lane::SendDue(int64_t now, int64_t* sendDueUs) {
    Prepared ready[kSendBurst];
    int n = 0, ended = 0;
    while (n + ended < kSendBurst && MaySend(now, sendDueUs)) {
        if (Prepare(now, &ready[n])) {
            ++n;
        } else {
            ++ended;
        }
    }
    // Socket by socket, in the order their first request was made ready; the rules keep the
    // tries in flight in send order, so the oldest deadline is first.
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
ProbeOutcome Lane::Counts() {
    ProbeOutcome out;
    out.seq = 0;
    CarryCounts(&out);
    return out;
}

// What was seen since the last outcome goes with this one.
void Lane::CarryCounts(ProbeOutcome* out) {
    const platform::ReplyCounts c = rules.TakeCounts();
    out->late = c.late;
    out->duplicates = c.duplicates;
    out->damagedDuplicates = c.damagedDuplicates;
    out->unmatchedDamaged = c.unmatchedDamaged;
    out->socketDrops = std::exchange(drops, 0);
}

ProbeOutcome Lane::Outcome(uint64_t tryIndex, uint32_t size, int64_t sentUs) const {
    ProbeOutcome out;
    out.seq = tryIndex + 1;
    out.requestSize = size;
    out.sentAtUs = sentUs - startUs;
    return out;
}

// A verdict: the outcome goes to the sink with what was seen since the last one.
void Lane::Put(ProbeOutcome&& out, OutcomeKind kind, uint32_t status, int64_t atUs) {
    out.kind = kind;
    out.status = status;
    out.durationUs = atUs - (out.sentAtUs + startUs);
    CarryCounts(&out);
    if (kind != OutcomeKind::Ok) {
        shared.Failed();
    }
    sink.Put(std::move(out));
}

void Lane::Deliver(platform::ReplyVerdict& v) {
    ProbeOutcome out = Outcome(v.tag, v.size, v.sentUs);
    out.identifier = channel.Identifier(v.socket);
    out.sequence = v.sequence;
    OutcomeKind kind = OutcomeKind::Timeout;
    switch (v.kind) {
        case platform::ReplyVerdict::Kind::Echo:
            out.from = v.from;
            out.roundTripUs = v.atUs - v.sentUs;
            JudgeEcho(v.sent, v.size, v.payload, v.payloadSize, v.checksumOk, &out);
            kind = out.kind;
            break;
        case platform::ReplyVerdict::Kind::Error:
            out.from = v.from;
            out.mtu = config.destination.IsV6() ? v.mtu : 0;
            out.quoteDamaged = v.quoteDamaged;
            out.differing = std::move(v.quoted);
            kind = OutcomeKind::IcmpError;
            break;
        case platform::ReplyVerdict::Kind::Timeout:
            break;
    }
    Release(v.probe, v.socket, v.size);
    Put(std::move(out), kind, v.status, v.atUs);
}

// Closes each position's earlier sockets once no reply to them could still be taken: on a raw
// socket every reply costs every open socket its filter.
void Lane::RetireIdle(int64_t now) {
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

void Lane::NoteDrops() {
    const uint64_t total = channel.SocketDrops();
    if (total > dropsSeen) {
        drops += static_cast<uint32_t>(total - dropsSeen);
        dropsSeen = total;
    }
}

}  // namespace ping::inflight
