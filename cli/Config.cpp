/*
 * Turns the service's configuration file into a ServiceConfig whose settings are command-line
 * option words. LoadConfig reads the whole file, fetches the YAML reader through ModuleEntry, and
 * has it fill a ConfigText that holds plain strings; Check then judges the contents. Setting
 * values such as durations are passed on unjudged as words, while labels, the probe bounds, the
 * accept criteria and the listen address are checked here. The helpers share one convention: the
 * first problem stops the work with false and a message in *error, and LoadConfig puts the file's
 * name in front.
 */
#include "cli/Config.h"

#include "stats/Acceptance.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "cli/Metrics.h"
#include "cli/Module.h"

namespace cli {
namespace {

// The label names the tool's own series use: a target's labels must not shadow them.
const std::set<std::string> kOwnLabels = {"target", "address",   "family", "hop",
                                          "result", "criterion", "socket", "version",
                                          "state",  "direction", "le"};

// The settings a target (and defaults:) may have, and the option each one is.
const std::pair<const char*, const char*> kSettings[] = {
    {"interval", "--interval"}, {"timeout", "--timeout"}, {"size", "--size"},
    {"pattern", "--pattern"},   {"window", "--window"},   {"socket", "--socket"},
};

// Refuses an empty name before looking at name[0], and a leading digit separately, because the
// character test below accepts digits anywhere. The rfind from position 0 is a prefix test:
// "_zone" passes, "__zone" does not.
bool IsLabelName(const std::string& name) {
    if (name.empty() || name.rfind("__", 0) == 0 || (name[0] >= '0' && name[0] <= '9')) {
        return false;
    }
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_';
    });
}

// The pairs are a list, not a map, so a repeated name is still visible here. Repeats count towards
// the limit as well, because the size is compared before the names are looked at.
bool CheckLabels(const ConfigEntry& e, std::string* error) {
    if (e.labels.size() > kMaxTargetLabels) {
        *error = e.where + ".labels: " + std::to_string(e.labels.size()) + " labels, at most " +
                 std::to_string(kMaxTargetLabels);
        return false;
    }
    std::set<std::string> seen;
    for (const auto& [name, value] : e.labels) {
        if (!IsLabelName(name)) {
            *error = e.where + ".labels: '" + name +
                     "' is not a Prometheus label name ([a-zA-Z_][a-zA-Z0-9_]*, not __ first)";
            return false;
        }
        if (kOwnLabels.count(name) != 0) {
            *error = e.where + ".labels: '" + name + "' is a label of the tool's own";
            return false;
        }
        if (!seen.insert(name).second) {
            *error = e.where + ".labels: '" + name + "' given twice";
            return false;
        }
    }
    return true;
}

// An entry's settings as options; `host` taken out when it is a target.
bool Words(const ConfigEntry& e, bool target, std::string* host, std::vector<std::string>* words,
           std::string* error) {
    // Words come out in the order of the file. In defaults (target false) a host key is not taken
    // out; it falls through to the kSettings lookup and is refused there as unknown.
    for (const auto& [key, value] : e.settings) {
        if (target && key == "host") {
            *host = value;
            continue;
        }
        // Family needs its own branch because its options are bare flags: "ipv6" becomes the
        // single word "-6", with no value after it.
        if (key == "family") {
            if (value != "ipv4" && value != "ipv6") {
                *error = e.where + ".family: '" + value + "' is not ipv4 or ipv6";
                return false;
            }
            words->push_back(value == "ipv4" ? "-4" : "-6");
            continue;
        }
        // The init-capture gives the structured binding a name of its own, since C++17 does not
        // let a lambda capture a binding directly.
        const auto* setting =
            std::find_if(std::begin(kSettings), std::end(kSettings),
                         [&name = key](const auto& s) { return name == s.first; });
        if (setting == std::end(kSettings)) {
            *error = e.where + ": '" + key +
                     "' is not a setting (host, interval, timeout, size, pattern, window, "
                     "socket, family, labels)";
            return false;
        }
        // Option and value go in as two separate words, so interval: 500ms becomes "--interval",
        // "500ms".
        words->insert(words->end(), {setting->second, value});
    }
    // Covers both a missing host key and one written as an empty string, as *host starts out empty
    // in the ConfigTarget that Check passes.
    if (target && host->empty()) {
        *error = e.where + ": no host";
        return false;
    }
    return true;
}

bool Number(const std::string& where, const std::string& text, uint64_t min, uint64_t max,
            uint64_t* out, std::string* error) {
    // Nineteen digits at most keeps std::stoull from throwing: the largest such number,
    // 9999999999999999999, is still below 2^64. The digits-only test also keeps out signs and
    // spaces, which stoull would accept.
    const bool digits = !text.empty() && text.size() <= 19 &&
                        text.find_first_not_of("0123456789") == std::string::npos;
    const uint64_t value = digits ? std::stoull(text) : 0;
    if (!digits || value < min || value > max) {
        *error = where + ": '" + text + "' is not a whole number from " + std::to_string(min) +
                 " to " + std::to_string(max);
        return false;
    }
    *out = value;
    return true;
}

// Overwrites just the bounds the file names; the others keep the values ProbeBounds starts with.
// Interval and timeout are stored as text without being parsed here.
bool Probe(const ConfigPairs& pairs, ProbeBounds* p, std::string* error) {
    for (const auto& [key, value] : pairs) {
        uint64_t n = 0;
        if (key == "count" || key == "max_count") {
            if (!Number("probe." + key, value, 1, 100000, &n, error)) {
                return false;
            }
            (key == "count" ? p->count : p->maxCount) = n;
        } else if (key == "max_seconds") {
            if (!Number("probe.max_seconds", value, 1, 600, &n, error)) {
                return false;
            }
            p->maxSeconds = static_cast<uint32_t>(n);
        } else if (key == "interval" || key == "timeout") {
            (key == "interval" ? p->interval : p->timeout) = value;
        } else {
            *error = "probe: '" + key +
                     "' is not a setting (count, max_count, interval, timeout, max_seconds)";
            return false;
        }
    }
    // Compared after the loop, so the order of the keys does not matter and a default can take
    // part: count: 500 without max_count is refused against the default 100.
    if (p->count > p->maxCount) {
        *error = "probe.count " + std::to_string(p->count) + " is above probe.max_count " +
                 std::to_string(p->maxCount);
        return false;
    }
    return true;
}

bool Check(const ConfigText& text, ServiceConfig* out, std::string* error) {
    std::string none;
    if (!Words(text.defaults, false, &none, &out->defaults, error)) {
        return false;
    }
    // Tests hasLabels rather than the list, so an empty labels map under defaults is refused too.
    if (text.defaults.hasLabels) {
        *error = "defaults: labels belong to a target";
        return false;
    }
    std::set<std::string> hosts;
    for (const ConfigEntry& e : text.targets) {
        ConfigTarget t;
        if (!Words(e, true, &t.host, &t.words, error) || !CheckLabels(e, error)) {
            return false;
        }
        // Hosts are compared as written, with no name lookup, so two spellings of one machine
        // count as two targets.
        if (!hosts.insert(t.host).second) {
            *error = e.where + ": host '" + t.host + "' is given twice";
            return false;
        }
        t.labels = e.labels;
        out->targets.push_back(std::move(t));
    }
    if (!text.accept.empty()) {
        // Each key a criterion, its value the operator and limit (loss: "<=0.01%"): for every
        // target, as --accept would give them, so the one parser reads both.
        std::string criteria;
        // Joins name and limit without a space and puts a comma before every criterion but the
        // first: loss with "<=0.01%" gives "loss<=0.01%".
        for (const auto& [name, limit] : text.accept) {
            criteria += (criteria.empty() ? "" : ",") + name + limit;
        }
        std::string why;
        // Parsed just to find a mistake now, while the message can name accept; the result is
        // dropped and the text itself travels on as an option word.
        if (!stats::ParseCriteria(criteria, &why)) {
            *error = "accept: " + why;
            return false;
        }
        out->defaults.push_back("--accept");
        out->defaults.push_back(criteria);
    }
    // Guarded by hasListen because an absent key is fine: listen then stays empty, which
    // ServiceConfig takes as none given.
    if (text.hasListen && !ParseListenAddress(text.listen, nullptr)) {
        *error = "listen: '" + text.listen + "' is not ADDR:PORT (127.0.0.1:9474, [::1]:9474)";
        return false;
    }
    out->listen = text.listen;
    return Probe(text.probe, &out->probe, error);
}

}  // namespace

bool LoadConfig(const std::string& path, ServiceConfig* out, std::string* error) {
    const std::string prefix = "--config file '" + path + "': ";
    std::ifstream in(path);
    std::ostringstream text;
    // Inserting a buffer that yields no characters sets failbit on the string stream, so a failed
    // insertion alone does not prove an error; the state of the file stream decides.
    if (!in || !(text << in.rdbuf())) {
        // An empty file reads as nothing written, not as a failure.
        if (!in.is_open() || in.bad()) {
            *error = prefix + std::strerror(errno);
            return false;
        }
    }
    // The cast to ReadConfigFn hides the signature from the compiler, so a change to the module's
    // entry function must be made in that type as well.
    const auto read = reinterpret_cast<ReadConfigFn>(
        ModuleEntry(kConfigModuleFile, kReadConfig, "configuration", error));
    if (read == nullptr) {
        return false;
    }
    // Both results are built in locals, so *out is untouched on every failure and a caller never
    // sees a half-checked configuration.
    ConfigText parsed;
    ServiceConfig config;
    // Check runs only on text that parsed. Either one leaves a message without the file's name,
    // and the prefix is added once here, giving for example "--config file 'a.yaml': targets[2]:
    // no host".
    if (!read(text.str(), &parsed, error) || !Check(parsed, &config, error)) {
        *error = prefix + *error;
        return false;
    }
    *out = std::move(config);
    return true;
}

}  // namespace cli
