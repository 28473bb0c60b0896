#pragma once

#include <chrono>

#include "stats/Acceptance.h"

// The end of a run over several targets: each target's summary, then what they add up to; the
// exit status, the worst target's.
#include <vector>

#include "cli/Cli.h"
#include "cli/Options.h"
#include "cli/Output.h"
#include "stats/Report.h"
#include "stats/RunStats.h"

namespace cli {

struct TargetReport {
    const stats::ReportHeader* header;
    const stats::Summary* summary;
    bool wroteOut;  // its failure lines or periodic summaries went to standard output
    const stats::Acceptance* acceptance = nullptr;  // --accept: its verdict
    stats::ReportMeta::WallTime start{};            // its run's start, for the worst intervals
};

// A block per target in their order and one for all (text), or {"targets": [...], "all": ...}
// (--json), on out.
void WriteSummaries(const Options& o, const Io& io, Output& out,
                    const std::vector<TargetReport>& targets);

// Worst first: an output lost or usage, corruption, failures, clean.
int Worse(int a, int b);

}  // namespace cli
