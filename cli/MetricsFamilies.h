#pragma once

// The metrics' families of the targets' published samples, in prometheus-cpp's types for the
// module to write. The run's figures come from the table of figures (stats/Figures.h); a path
// run's hops and a /probe burst's outcome are shapes of their own.
#include <prometheus/metric_family.h>

#include <memory>
#include <utility>
#include <vector>

#include "cli/Metrics.h"

namespace cli {

using Published = std::vector<std::pair<RunInfo, std::shared_ptr<const MetricsSample>>>;

// One target's families; the host's checksum count is the host's, not the target's, and only
// Families gives it, once.
std::vector<prometheus::MetricFamily> TargetFamilies(const RunInfo& info,
                                                     const MetricsSample& sample);
// Every target's: each family once with every target's series in it, the host's last.
std::vector<prometheus::MetricFamily> Families(const Published& targets);
// A /probe burst's own series with its target's labels, its success and its duration.
std::vector<prometheus::MetricFamily> ProbeFamilies(const ProbeBurst& burst);

}  // namespace cli
