#pragma once

// The page the metrics server answers at /: the targets, and links to their series.
#include <string>
#include <vector>

#include "cli/Metrics.h"

namespace cli {

// HTML; with `probes`, a link to a /probe of each target and a line on the endpoint.
std::string LandingPage(const std::vector<RunInfo>& targets, bool probes);

}  // namespace cli
