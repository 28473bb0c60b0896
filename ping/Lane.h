#pragma once

// One lane of the in-flight run: whole probes on one lane's sockets. It draws the payloads,
// sends, reads what comes, and hands the reply rules' verdicts (platform/ReplyRules.h) on to its
// sink as outcomes.
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "ping/LaneShared.h"
#include "platform/ReplyRules.h"

namespace ping::inflight {

class Lane {
  public:
    Lane(const InFlightConfig& config, ProbeChannel& channel, PayloadGenerator&& payloads,
         Shared& shared, Sink& sink, uint32_t window, int64_t startUs);

    void Run();
    // Run's turns, for a caller that waits for many lanes at once: one turn without its wait.
    // Again: another turn at once; Wait: nothing to do before *waitUntilUs unless an event
    // comes (then WaitUntil(0) takes what came); Over: Finish, then the lane is done.
    enum class Turn : uint8_t { Again, Wait, Over };
    Turn Step(int64_t* waitUntilUs);
    // Waits for the next event until untilUs (steady µs) and handles what came.
    void WaitUntil(int64_t untilUs);
    // What is still queued is counted once nothing more is sent or waited for.
    void Finish();
    // How long a wait may last with nothing due (5 ms: the stop flag and the run's progress are
    // looked at after it); longer for a caller that tells the lane of a stop at once.
    void SetWaitSlice(int64_t us) { sliceUs = us; }
    // The run's clock starts now (steady µs), before its first turn: a lane made ahead.
    void SetStart(int64_t us) { startUs = us; }

    // Counts seen after the lane's last outcome, for the run to hand on.
    platform::ReplyCounts Leftover() const { return rules.Counts(); }
    uint32_t LeftoverDrops() const { return drops; }

  private:
    // A request made ready to leave: its try, socket slot, sequence and payload are taken.
    struct Prepared {
        uint64_t tryIndex;
        uint32_t size;
        uint16_t buffer;
        uint16_t sequence;
        unsigned slot;
    };

    // A lane's sends go to its positions in turn; each position turns through kTurns socket
    // slots, replacing the socket as it changes to the next.
    unsigned PositionOf(uint64_t local) const { return static_cast<unsigned>(local % positions); }
    unsigned SlotOf(uint64_t use, unsigned position) const {
        return position + positions * static_cast<unsigned>((use / kUsesPerSocket) % kTurns);
    }
    uint16_t WireSequence(uint64_t use) const {
        return static_cast<uint16_t>(config.firstSequence + use % kUsesPerSocket);
    }
    uint8_t* SlotData(uint16_t slot) { return payloadRing.data() + size_t{slot} * slotSize; }

    // Reads what is queued and gives the verdicts due; returns the events read.
    int ReadAndExpire(int64_t now, bool* allEmpty);
    // Once nothing more is to be sent or waited for: what is already queued is still counted.
    void Sweep();
    bool MaySend(int64_t now, int64_t* dueUs);
    bool Prepare(int64_t now, Prepared* out);
    void Release(uint16_t buffer, unsigned slot, uint32_t size);
    void Commit(const Prepared& r, const SendResult& sent);
    int SendDue(int64_t now, int64_t* sendDueUs);
    ProbeOutcome Counts();
    void CarryCounts(ProbeOutcome* out);
    ProbeOutcome Outcome(uint64_t tryIndex, uint32_t size, int64_t sentUs) const;
    void Put(ProbeOutcome&& out, OutcomeKind kind, uint32_t status, int64_t atUs);
    // A verdict of the rules: the probe's slot is free again, its outcome goes to the sink.
    void Deliver(platform::ReplyVerdict& v);
    void Handle(const ChannelEvent& event) {
        if (rules.Judge(event, &verdict)) {
            Deliver(verdict);
        }
    }
    void Expire(int64_t untilUs) {
        while (rules.Expire(untilUs, &verdict)) {
            Deliver(verdict);
        }
    }
    void RetireIdle(int64_t now);
    void NoteDrops();
    // What a reply of `size` payload bytes may take of a receive queue: the kernel counts its
    // buffers, about twice the bytes for a reply that came in fragments.
    static uint64_t ReplyCost(uint32_t size) { return 2 * (uint64_t{size} + 64) + 1024; }

    const InFlightConfig& config;
    ProbeChannel& channel;
    PayloadGenerator payloads;
    Shared& shared;
    Sink& sink;

    const uint32_t window;
    const unsigned positions;  // sockets in use at once
    const unsigned slots;      // socket slots: kTurns for each position
    const uint32_t capacity;   // largest payload a slot holds
    const uint32_t slotSize;
    const int64_t timeoutUs;
    const int64_t graceUs;
    int64_t startUs;
    platform::ReplyRules rules;
    platform::ReplyVerdict verdict;
    std::vector<uint8_t> payloadRing;
    std::vector<uint16_t> freeSlots;
    std::vector<int64_t> lastSentUs;  // by slot
    std::vector<uint64_t> bytesOut;   // by slot: ReplyCost of the replies out on it
    std::vector<uint32_t> outOn;      // by slot: its probes in flight
    std::vector<uint64_t> sendsOn;    // by position
    std::vector<bool> retired;        // by slot: its socket closed

    std::optional<uint32_t> nextSize;  // drawn for the next send
    uint64_t nextLocal = 0;            // lane-local index of the next send
    uint32_t drops = 0;                // socket drops seen since the last outcome
    uint64_t dropsSeen = 0;
    int64_t dropsLookedUs = std::numeric_limits<int64_t>::min() / 2;
    int64_t lookedAllUs = std::numeric_limits<int64_t>::min() / 2;  // every socket found empty
    int lastSendSlot = -1;  // the socket slot of the last batch sent
    bool sendingOver = false;
    bool idle = false;       // done with its own tries
    int64_t sliceUs = 5000;  // how often an idle lane looks at the stop flag and the progress
};

}  // namespace ping::inflight
