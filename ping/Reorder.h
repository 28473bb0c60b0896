#pragma once

// The in-flight run's outcomes put in try order, and the sinks that bring them there from the
// lanes.
#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

#include "ping/Lane.h"
#include "ping/LaneShared.h"

namespace ping::inflight {

// Outcomes in try order: each waits here until every try before it has its verdict, while
// sending goes on. Grows as far as the pace times the deadline needs, but only for a try that
// holds the others up for a while (lost, or slow): a run thread that merely fell behind makes
// the lanes wait instead, so that a long run's memory does not creep with the machine's load.
class Reorder {
  public:
    // `initial`: the outcomes it has room for at first, a power of two.
    Reorder(Shared& shared, const RunHooks& hooks, uint64_t limit, size_t initial = kInitial)
        : shared(shared), hooks(hooks), limit(limit), ring(initial), ready(initial, 0) {
        shared.room.store(Room(initial), std::memory_order_relaxed);
    }

    void Put(ProbeOutcome&& o) {
        late += std::exchange(o.late, 0);
        duplicates += std::exchange(o.duplicates, 0);
        damaged += std::exchange(o.damagedDuplicates, 0);
        unmatched += std::exchange(o.unmatchedDamaged, 0);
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
    // What a lane saw after its last outcome.
    void AddCounts(const Lane& lane) {
        const platform::ReplyCounts c = lane.Leftover();
        late += c.late;
        duplicates += c.duplicates;
        damaged += c.damagedDuplicates;
        unmatched += c.unmatchedDamaged;
        drops += lane.LeftoverDrops();
    }

    // Hands on what is in order; returns whether anything went. The run's last try waits for
    // `final` (the lanes done), so that it carries what came after its verdict: the count's
    // last, or once the run was stopped, whichever has no verdict after it yet.
    bool Deliver(bool final = false) {
        const uint64_t before = delivered;
        for (;;) {
            const size_t at = delivered & (ring.size() - 1);
            if (ready[at] == 0 || (!final && MayBeLast())) {
                break;
            }
            ProbeOutcome& o = ring[at];
            o.late = std::exchange(late, 0);
            o.duplicates = std::exchange(duplicates, 0);
            o.damagedDuplicates = std::exchange(damaged, 0);
            o.unmatchedDamaged = std::exchange(unmatched, 0);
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

    bool MayBeLast() const {
        return delivered + 1 == shared.count ||
               (shared.Stopped() && ready[(delivered + 1) & (ring.size() - 1)] == 0);
    }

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
    uint64_t late = 0, duplicates = 0, damaged = 0, unmatched = 0, drops = 0;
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

}  // namespace ping::inflight
