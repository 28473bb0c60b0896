#pragma once

// The run's targets and each one's options: the command line's HOSTs (and -f FILE's) with its
// options, then the --config file's targets, each with the file's defaults, the command line's
// options and its own settings, in that order, the later deciding.
#include <string>
#include <vector>

#include "cli/Config.h"
#include "cli/Options.h"

namespace cli {

struct TargetSpec {
    std::string host;
    Options options;     // host and hosts: this target alone
    ConfigPairs labels;  // the configuration's, on each of its series
};

// false with *error, one line for the user. *config: the file's, when --config was given.
bool TargetSpecs(const Options& o, std::vector<TargetSpec>* specs, ServiceConfig* config,
                 std::string* error);

// -f FILE's targets appended to *hosts: one a line, blanks around it and '#' to the line's end
// left out; false with *error (a file that cannot be read, two targets on a line).
bool ReadTargets(const std::string& path, std::vector<std::string>* hosts, std::string* error);

// The target's key in a list of them: the same host with other settings is another target.
std::string TargetKey(const TargetSpec& spec);

}  // namespace cli
