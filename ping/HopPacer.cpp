#include "ping/HopPacer.h"

#include <algorithm>
#include <cmath>

namespace ping {

HopPacer::HopPacer(double maxRate)
    : fastestUs(maxRate > 0 ? std::max<int64_t>(kFastestIntervalUs,
                                                static_cast<int64_t>(std::llround(1e6 / maxRate)))
                            : kFastestIntervalUs),
      intervalUs(fastestUs) {}

int64_t HopPacer::DueUs() const {
    return lastSentUs + intervalUs;
}

bool HopPacer::Waiting() const {
    switch (phase) {
        case Phase::Burst:
            return probes.size() >= kBurstProbes;
        case Phase::Measure:
            // Enough asked to tell the rate: their outcomes decide before any more leave.
            return measureAnswered >= kMeasureAnswers || measureSent >= kMeasureProbesMax;
        case Phase::Steady:
            break;
    }
    return false;
}

uint32_t HopPacer::Sent(int64_t nowUs, unsigned flow) {
    lastSentUs = nowUs;
    measureSent += phase == Phase::Measure ? 1 : 0;
    probes.push_back({nowUs, phase, Fate::Pending, flow});
    return static_cast<uint32_t>(probes.size() - 1);
}

void HopPacer::Answered(uint32_t probe) {
    Settle(probe, Fate::Answered);
}

void HopPacer::Unanswered(uint32_t probe) {
    Settle(probe, Fate::Unanswered);
}

uint32_t HopPacer::Open(Phase which) const {
    uint32_t open = 0;
    for (const Probe& p : probes) {
        open += p.phase == which && p.fate == Fate::Pending ? 1 : 0;
    }
    return open;
}

void HopPacer::Settle(uint32_t probe, Fate fate) {
    if (probe >= probes.size() || probes[probe].fate != Fate::Pending) {
        return;
    }
    probes[probe].fate = fate;
    measureAnswered += probes[probe].phase == Phase::Measure && fate == Fate::Answered ? 1 : 0;
    if (phase == Phase::Burst && probes.size() >= kBurstProbes && Open(Phase::Burst) == 0) {
        EndBurst();
    } else if (phase == Phase::Measure) {
        EndMeasure();
    }
}

// Every probe of the burst answered: the hop keeps up with the fastest pace. Else it may limit.
void HopPacer::EndBurst() {
    const auto unanswered = std::count_if(probes.begin(), probes.end(), [](const Probe& p) {
        return p.phase == Phase::Burst && p.fate == Fate::Unanswered;
    });
    if (unanswered == 0 || fastestUs >= kMeasureIntervalUs) {
        phase = Phase::Steady;
        return;
    }
    phase = Phase::Measure;
    intervalUs = kMeasureIntervalUs;
}

// The limit's rate from the answers to the measuring pace: the time between the first and last
// answered sends over the answers between them. Answers that keep up with that pace mean the
// burst's silence was loss, not a limit.
void HopPacer::EndMeasure() {
    uint32_t sent = 0, settled = 0, answered = 0;
    int64_t first = 0, last = 0;
    for (const Probe& p : probes) {
        if (p.phase != Phase::Measure) {
            continue;
        }
        ++sent;
        settled += p.fate != Fate::Pending ? 1 : 0;
        if (p.fate == Fate::Answered) {
            first = answered++ == 0 ? p.sentUs : first;
            last = p.sentUs;
        }
    }
    // Enough answers tell the rate at once (what is still out of the measuring pace stays its,
    // limit or loss as the measure finds); without them, every probe's outcome is waited for.
    if (answered < kMeasureAnswers && (sent < kMeasureProbesMax || settled < sent)) {
        return;
    }
    phase = Phase::Steady;
    if (answered * 2 >= settled) {
        // It answered at least every other probe of a pace ten times Linux's limit: what it
        // left unanswered is loss, not a limit.
        intervalUs = fastestUs;
        return;
    }
    if (answered == 0) {
        // Silent: a hop that does not answer at all, whose probes are all lost; asked once a
        // second so that its silence is seen to last.
        intervalUs = std::max<int64_t>(fastestUs, 1000000);
        return;
    }
    limited = true;
    if (answered >= 2 && last > first) {
        limitPerSecond = (answered - 1) * 1e6 / static_cast<double>(last - first);
    } else {
        limitPerSecond = answered * 1e6 / static_cast<double>(sent * kMeasureIntervalUs);
    }
    limitPerSecond = std::max(limitPerSecond, 0.05);
    intervalUs =
        std::max(fastestUs, static_cast<int64_t>(std::llround(kMargin * 1e6 / limitPerSecond)));
}

uint64_t HopPacer::RateLimited(int flow) const {
    if (!limited) {
        return 0;
    }
    return static_cast<uint64_t>(
        std::count_if(probes.begin(), probes.end(), [flow](const Probe& p) {
            return (flow < 0 || p.flow == static_cast<unsigned>(flow)) &&
                   p.phase != Phase::Steady && p.fate == Fate::Unanswered;
        }));
}

uint64_t HopPacer::Lost(int flow) const {
    const auto all = std::count_if(probes.begin(), probes.end(), [flow](const Probe& p) {
        return (flow < 0 || p.flow == static_cast<unsigned>(flow)) && p.fate == Fate::Unanswered;
    });
    return static_cast<uint64_t>(all) - RateLimited(flow);
}

}  // namespace ping
