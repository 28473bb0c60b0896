#pragma once

// What the service's --config file holds, as the YAML reader in its module (yaml-cpp) hands it
// over: its structure with every value still as text. Only a run with --config loads the module.
#include <string>
#include <utility>
#include <vector>

namespace cli {

using ConfigPairs = std::vector<std::pair<std::string, std::string>>;

struct ConfigEntry {
    std::string where;     // "targets[2]", for messages
    ConfigPairs settings;  // key, scalar value as written, in the file's order
    ConfigPairs labels;
    bool hasLabels = false;
};

struct ConfigText {
    ConfigEntry defaults;
    std::vector<ConfigEntry> targets;
    ConfigPairs probe, accept;
    std::string listen;
    bool hasListen = false;
};

// The module's one entry: false with *error (one line: where in the file, what is wrong).
using ReadConfigFn = bool (*)(const std::string& text, ConfigText* out, std::string* error);
constexpr const char* kReadConfig = "korvander_cli_read_config";
constexpr const char* kConfigModuleFile = "korvander-cli-config.so";

}  // namespace cli
