#pragma once

// How fast one hop of a path is asked, and whether what it left unanswered was its rate limit or
// loss. Routers answer at a limit of their own (Linux: a burst of 6, then one a second to each
// host), so a hop asked faster stops answering without any loss on the path. The pacer finds the
// limit by asking fast for a moment, then asks just under it: what goes unanswered while it asks
// faster than the limit is the limit's, what goes unanswered under it is loss.
#include <cstdint>
#include <vector>

namespace ping {

class HopPacer {
  public:
    // Probes asked at the fastest pace first: how many a hop answers at once (its burst).
    static constexpr uint32_t kBurstProbes = 12;
    // Answers the measuring pace needs to tell the limit's rate.
    static constexpr uint32_t kMeasureAnswers = 3;
    static constexpr uint32_t kMeasureProbesMax = 40;
    // The measuring pace: faster than any limit worth finding that way.
    static constexpr int64_t kMeasureIntervalUs = 100000;
    // With no rate of the user's, the fastest pace: under Linux's overall ICMP budget (1,000 a
    // second) so that a hop without a limit of its own is not held at that one.
    static constexpr int64_t kFastestIntervalUs = 2000;
    // How far under the measured limit the pacer keeps.
    static constexpr double kMargin = 1.08;

    // maxRate: answers a second this hop is asked for at most (0: as fast as it answers).
    explicit HopPacer(double maxRate = 0);

    // When this hop's next probe may leave (steady-clock µs); may be in the past.
    int64_t DueUs() const;
    // Whether it waits on outcomes before it asks again (its measuring step is not over).
    bool Waiting() const;
    // A probe left now, on behalf of `flow` (the flows to one hop share its limit, so they
    // share its pacer); its index for Answered and Unanswered.
    uint32_t Sent(int64_t nowUs, unsigned flow = 0);
    void Answered(uint32_t probe);
    // Its deadline passed without an answer.
    void Unanswered(uint32_t probe);

    // The run's figures: probes left unanswered at the hop's limit, and lost; of one flow's
    // probes, or (-1) of all.
    uint64_t RateLimited(int flow = -1) const;
    uint64_t Lost(int flow = -1) const;
    bool Limits() const { return limited; }
    // Done finding out how fast the hop answers: what goes unanswered from now on is loss.
    bool Steady() const { return phase == Phase::Steady; }
    // Answers a second the hop gave at most; 0 while not known or when it does not limit.
    double LimitPerSecond() const { return limited ? limitPerSecond : 0; }
    int64_t IntervalUs() const { return intervalUs; }

  private:
    enum class Phase : uint8_t { Burst, Measure, Steady };
    enum class Fate : uint8_t { Pending, Answered, Unanswered };
    struct Probe {
        int64_t sentUs;
        Phase phase;
        Fate fate;
        unsigned flow;
    };
    void Settle(uint32_t probe, Fate fate);
    uint32_t Open(Phase phase) const;
    void EndBurst();
    void EndMeasure();

    const int64_t fastestUs;
    int64_t intervalUs;
    int64_t lastSentUs = INT64_MIN / 2;
    Phase phase = Phase::Burst;
    bool limited = false;
    double limitPerSecond = 0;
    uint32_t measureSent = 0, measureAnswered = 0;
    std::vector<Probe> probes;
};

}  // namespace ping
