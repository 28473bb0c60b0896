#pragma once

// The service's --config file (YAML): its targets, each with its settings and labels, the
// defaults for all, the /probe endpoint's defaults and bounds, and the metrics address. Every
// setting is the command-line option of the same name, read by the same code, so a duration
// reads as the CLI reads it (a bare number in milliseconds, or 1s, 500ms).
#include <cstdint>
#include <string>
#include <vector>

#include "cli/ConfigModule.h"

namespace cli {

struct ConfigTarget {
    std::string host;
    std::vector<std::string> words;  // its settings as command-line options
    ConfigPairs labels;              // checked: Prometheus label names, none of the tool's own
};

// The /probe endpoint's burst: its defaults, and the bounds a request cannot pass.
struct ProbeBounds {
    uint64_t count = 10, maxCount = 100;
    std::string interval = "100ms", timeout = "1s";
    uint32_t maxSeconds = 10;
};

struct ServiceConfig {
    std::vector<std::string> defaults;  // defaults: as command-line options
    std::vector<ConfigTarget> targets;
    ProbeBounds probe;
    std::string listen;  // empty: none given
};

// Reads and checks the file; false with *error, one line naming the file and where in it.
bool LoadConfig(const std::string& path, ServiceConfig* out, std::string* error);

// The most labels a target may have of its own.
constexpr size_t kMaxTargetLabels = 16;

}  // namespace cli
