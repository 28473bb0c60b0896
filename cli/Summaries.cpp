/*
 * Prints the end of a run over several targets and picks the exit status that stands for them all.
 * WriteSummaries first adds the targets' summaries up, then takes one of two paths: a single JSON
 * object on one line, or text blocks followed by the totals. It only reads the reports; each one's
 * header and summary pointers must be set, while a null acceptance means that part is left out.
 * Worse compares two statuses at a time, so a caller can fold it over the targets.
 */
#include "cli/Summaries.h"

#include <algorithm>

#include "cli/Format.h"
#include "stats/JsonText.h"
#include "stats/Totals.h"

namespace cli {

void WriteSummaries(const Options& o, const Io& io, Output& out,
                    const std::vector<TargetReport>& targets) {
    std::vector<stats::Summary> summaries;
    for (const TargetReport& t : targets) {
        summaries.push_back(*t.summary);
    }
    const stats::Totals totals = stats::SumOf(summaries);
    if (o.json) {
        Json::Value v(Json::objectValue);
        Json::Value& list = v["targets"] = Json::Value(Json::arrayValue);
        for (const TargetReport& t : targets) {
            Json::Value one = stats::SummaryJson(*t.header, *t.summary);
            if (t.acceptance != nullptr) {
                one["acceptance"] = stats::AcceptanceJson(*t.acceptance, t.start);
            }
            list.append(std::move(one));
        }
        v["all"] = stats::TotalsJson(totals);
        out.Write(stats::OneLine(v) + "\n");
        return;
    }
    // A blank line parts a block from what came before it on standard output, so the first block
    // gets one only if some target already wrote there; from the second block on it is always
    // added.
    bool wrote = std::any_of(targets.begin(), targets.end(),
                             [](const TargetReport& t) { return t.wroteOut; });
    for (const TargetReport& t : targets) {
        out.Write((wrote ? "\n" : "") + PaintVerdict(stats::FormatSummary(*t.header, *t.summary),
                                                     *t.summary, io.colourOut));
        if (t.acceptance != nullptr) {
            out.Write(PaintAcceptance(stats::AcceptanceText(*t.acceptance), t.acceptance->verdict,
                                      io.colourOut));
        }
        wrote = true;
    }
    out.Write("\n" + stats::FormatTotals(totals));
}

// Worst first: an output lost or usage, corruption, failures, clean; with --accept: usage,
// FAIL, INCONCLUSIVE, PASS.
int Worse(int a, int b) {
    // The rank decides, not the status number: kExitFailures (2) against stats::kExitAcceptFail
    // (5) gives the latter. A status not named here ranks 1, just above clean, and on a tie `a`
    // stays.
    const auto rank = [](int status) {
        switch (status) {
            case kExitUsage:
                return 6;
            case stats::kExitAcceptFail:
                return 5;
            case kExitCorrupt:
                return 4;
            case stats::kExitAcceptInconclusive:
                return 3;
            case kExitFailures:
                return 2;
            default:
                return status == kExitClean ? 0 : 1;
        }
    };
    return rank(b) > rank(a) ? b : a;
}

}  // namespace cli
