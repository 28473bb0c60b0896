#pragma once

// Reliability judged in seconds, as test sets judge a digital path (ITU-T G.826 practice,
// applied to echo requests): every try belongs to the second, counted from the run's start, in
// which its request left; a try that failed by timeout, mismatch or ICMP error is an errored
// block. A local failure left no request: it is our host's fault, not the path's, and neither
// makes a second observed nor errored.
#include <cstddef>
#include <cstdint>

#include "ping/Probe.h"

namespace stats {

constexpr double kDefaultSesThresholdPercent = 30;
// Consecutive severely errored seconds that start unavailable time, and consecutive others that
// end it.
constexpr uint32_t kUnavailableRun = 10;

// The seconds figures of a run (all counts of observed seconds; seconds without a try that left
// are not judged, and neither break nor extend a run of consecutive ones).
struct SecondsFigures {
    double sesThresholdPercent = kDefaultSesThresholdPercent;
    uint64_t observed = 0;         // at least one try left in it
    uint64_t errorFree = 0;        // EFS: observed, no errored block
    uint64_t errored = 0;          // ES: observed, at least one errored block
    uint64_t severelyErrored = 0;  // SES: errored blocks at least the threshold of its tries
    // Starts with the first of kUnavailableRun consecutive SES (those are unavailable) and ends
    // with the first of kUnavailableRun consecutive non-SES (those are available).
    uint64_t unavailable = 0;
    bool unavailableNow = false;  // the last judged second is in unavailable time

    // Over available seconds only.
    uint64_t available = 0;
    uint64_t availableErrored = 0, availableSeverelyErrored = 0;
    // Tries and errored blocks of available seconds that are not SES: the background blocks.
    uint64_t backgroundBlocks = 0, backgroundErrored = 0;

    // Each has<X> false: its denominator is zero and the value 0.
    bool hasAvailability = false;  // available / observed, in percent
    double availabilityPercent = 0;
    bool hasRatios = false;  // ESR and SESR: over available seconds
    double esr = 0, sesr = 0;
    bool hasBber = false;  // BBER: backgroundErrored / backgroundBlocks
    double bber = 0;
};

// The per-second accounting: constant memory however long the run. A second is judged once a
// try from kOpenSeconds seconds later has been added (tries come in the order they left, give
// or take the threads that send them). Figures(Ending) judges what is still open, and puts the
// seconds whose side waits on those after them on the side the run is on, as if the run ended
// there; Figures(Settled) counts only what no later try can change, so each of its counts only
// grows (for counters read while the run goes on). Neither changes the account.
class SecondsAccount {
  public:
    static constexpr int64_t kOpenSeconds = 4;

    enum class View { Ending, Settled };

    explicit SecondsAccount(double sesThresholdPercent = kDefaultSesThresholdPercent);
    void Add(const ping::ProbeOutcome& outcome) {
        const auto kind = static_cast<size_t>(outcome.kind);
        const uint64_t tally = kind < ping::kOutcomeKinds ? kTallyOf[kind] : 0;
        // Nearly every try falls in the newest second: those take one comparison and one add.
        // (Unsigned, a try before that second is far outside it.)
        if (static_cast<uint64_t>(outcome.sentAtUs) - static_cast<uint64_t>(newestStartUs) <
            static_cast<uint64_t>(kSecondUs)) {
            open[newestSlot].tally += tally;
        } else if (tally != 0) {
            AddElsewhere(outcome, tally);
        }
    }
    SecondsFigures Figures(View view = View::Ending) const;
    double SesThresholdPercent() const { return threshold; }

  private:
    struct Second {
        int64_t index = -1;  // -1: the slot is free
        // Tries in the low half, errored blocks in the high: one add a try.
        uint64_t tally = 0;
        uint32_t Blocks() const { return static_cast<uint32_t>(tally); }
        uint32_t Errored() const { return static_cast<uint32_t>(tally >> 32); }
    };
    // What a try adds to its second, by ping::OutcomeKind: a local failure nothing.
    static constexpr uint64_t kErrored = uint64_t{1} << 32 | 1;
    static constexpr uint64_t kTallyOf[ping::kOutcomeKinds] = {1, kErrored, kErrored, kErrored,
                                                                 0};
    // Figures of judged seconds; the ones whose availability waits on what follows are in
    // `pending`, all of one kind (SES while available, non-SES while unavailable).
    struct Tally {
        uint64_t seconds = 0, errored = 0, severe = 0, blocks = 0, erroredBlocks = 0;
        void Add(const Tally& t);
    };
    struct State {
        SecondsFigures figures;  // counts only; ratios are filled in by Figures()
        Tally pending;
        uint32_t run = 0;  // seconds in pending
    };

    void AddElsewhere(const ping::ProbeOutcome& outcome, uint64_t tally);
    bool Severe(const Second& s) const;
    static void Judge(State& state, const Second& second, bool severe);
    static void Available(SecondsFigures& f, const Tally& t);
    static void Fill(SecondsFigures& f);  // the ratios from the counts
    void CloseUpTo(int64_t last);

    static constexpr int64_t kSecondUs = 1000000;

    double threshold;
    Second open[kOpenSeconds];
    int64_t newest = -1;
    // The newest second's slot and start, for the tries that fall in it.
    size_t newestSlot = 0;
    int64_t newestStartUs = INT64_MAX;
    State state;
};

}  // namespace stats
