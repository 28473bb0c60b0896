/*
 * Sorts tries into seconds and counts how many of these were clean, errored, severely errored,
 * available or unavailable. Tries gather in a small ring of open seconds; AddElsewhere moves the
 * ring on, and CloseUpTo hands the seconds that fall out of it to Judge, oldest first. Judge folds
 * each into the state, holding back those whose side is not decided yet. Figures does the rest on
 * a copy of the state, so reading leaves the run's account as it was.
 */
#include "stats/Seconds.h"

#include <algorithm>

namespace stats {

// Only the two ends are pinned: the kinds between them all add kErrored, so their order does not
// matter to the tally.
static_assert(static_cast<int>(ping::OutcomeKind::Ok) == 0 &&
                  static_cast<int>(ping::OutcomeKind::Local) == ping::kOutcomeKinds - 1,
              "kTallyOf is by kind: ok first, local last");

void SecondsAccount::Tally::Add(const Tally& t) {
    seconds += t.seconds;
    errored += t.errored;
    severe += t.severe;
    blocks += t.blocks;
    erroredBlocks += t.erroredBlocks;
}

SecondsAccount::SecondsAccount(double sesThresholdPercent) : threshold(sesThresholdPercent) {
    state.figures.sesThresholdPercent = threshold;
}

// The zero test keeps a clean second from being severe at a threshold of 0, where 0 >= 0 would
// hold.
bool SecondsAccount::Severe(const Second& s) const {
    // At least the threshold: 3 errored of 10 tries is severe at 30 %.
    return s.Errored() != 0 &&
           static_cast<double>(s.Errored()) * 100 >= threshold * static_cast<double>(s.Blocks());
}

void SecondsAccount::Available(SecondsFigures& f, const Tally& t) {
    f.available += t.seconds;
    f.availableErrored += t.errored;
    f.availableSeverelyErrored += t.severe;
    f.backgroundBlocks += t.blocks;
    f.backgroundErrored += t.erroredBlocks;
}

void SecondsAccount::Judge(State& st, const Second& second, bool severe) {
    SecondsFigures& f = st.figures;
    ++f.observed;
    ++(second.Errored() != 0 ? f.errored : f.errorFree);
    f.severelyErrored += severe ? 1 : 0;
    // A severe second brings no blocks, so Available can add them to the background counts without
    // asking for the kind again.
    const Tally t{1, second.Errored() != 0 ? 1u : 0u, severe ? 1u : 0u,
                  severe ? 0 : second.Blocks(), severe ? 0 : second.Errored()};
    // A second that would change the state waits until kUnavailableRun of its kind have come,
    // or another kind ends the wait and puts the waiting ones on the side they were on.
    if (severe != f.unavailableNow) {
        st.pending.Add(t);
        // Nine severe seconds and then a clean one: the nine wait here, and the clean one puts
        // them on the available side. A tenth severe one instead turns the state, and all ten
        // become unavailable.
        if (++st.run < kUnavailableRun) {
            return;
        }
        if (f.unavailableNow) {
            Available(f, st.pending);
        } else {
            f.unavailable += st.pending.seconds;
        }
        f.unavailableNow = !f.unavailableNow;
    } else if (f.unavailableNow) {
        f.unavailable += st.pending.seconds + 1;
    } else {
        Available(f, st.pending);
        Available(f, t);
    }
    st.pending = Tally{};
    st.run = 0;
}

void SecondsAccount::CloseUpTo(int64_t last) {
    for (;;) {
        Second* oldest = nullptr;
        for (Second& s : open) {
            // Judge depends on the order of seconds, but slots go by index modulo kOpenSeconds, so
            // the lowest index is searched for each time.
            if (s.index >= 0 && s.index <= last && (oldest == nullptr || s.index < oldest->index)) {
                oldest = &s;
            }
        }
        if (oldest == nullptr) {
            return;
        }
        Judge(state, *oldest, Severe(*oldest));
        *oldest = Second{};
    }
}

void SecondsAccount::AddElsewhere(const ping::ProbeOutcome& o, uint64_t tally) {
    int64_t index = std::max<int64_t>(o.sentAtUs, 0) / kSecondUs;
    if (index > newest) {
        // A try in second 7 closes everything up to 3. Seconds 4 to 7 stay open, and no two of
        // them share a slot.
        CloseUpTo(index - kOpenSeconds);
        newest = index;
        newestSlot = static_cast<size_t>(index % kOpenSeconds);
        // Add compares with this start and then writes to newestSlot unchecked, so both must
        // change together with newest.
        newestStartUs = index * kSecondUs;
    } else if (index <= newest - kOpenSeconds) {
        index = newest - kOpenSeconds + 1;  // later than any sender lags: the oldest still open
    }
    Second& s = open[static_cast<size_t>(index % kOpenSeconds)];
    if (s.index != index) {
        s = Second{index, 0};
    }
    s.tally += tally;
}

SecondsFigures SecondsAccount::Figures(View view) const {
    State st = state;
    if (view == View::Settled) {
        // The waiting seconds are judged but on neither side yet.
        Fill(st.figures);
        return st.figures;
    }
    Second sorted[kOpenSeconds];
    std::copy(std::begin(open), std::end(open), sorted);
    std::sort(std::begin(sorted), std::end(sorted),
              [](const Second& a, const Second& b) { return a.index < b.index; });
    for (const Second& s : sorted) {
        // Free slots carry index -1, so they sort to the front and are skipped.
        if (s.index >= 0) {
            Judge(st, s, Severe(s));
        }
    }
    // Seconds still waiting stay on the side the run was on: fewer than kUnavailableRun did not
    // change it.
    SecondsFigures f = st.figures;
    if (f.unavailableNow) {
        f.unavailable += st.pending.seconds;
    } else {
        Available(f, st.pending);
    }
    Fill(f);
    return f;
}

void SecondsAccount::Fill(SecondsFigures& f) {
    auto ratio = [](uint64_t part, uint64_t whole) {
        return whole != 0 ? static_cast<double>(part) / static_cast<double>(whole) : 0.0;
    };
    f.hasAvailability = f.observed != 0;
    // In the Settled view observed already includes the waiting seconds and available does not: 95
    // available and 5 waiting of 100 give 95 %.
    f.availabilityPercent = 100 * ratio(f.available, f.observed);
    f.hasRatios = f.available != 0;
    f.esr = ratio(f.availableErrored, f.available);
    f.sesr = ratio(f.availableSeverelyErrored, f.available);
    f.hasBber = f.backgroundBlocks != 0;
    f.bber = ratio(f.backgroundErrored, f.backgroundBlocks);
}

}  // namespace stats
