/*
 * Turns the command line, the -f file and the --config file into one list of targets, each with
 * complete options. ReadTargets only gathers host names; TargetSpecs joins option words in order
 * of precedence and has OptionsOf parse them as a command line, so a file's settings pass the same
 * checks as typed ones. Both append to the caller's list as they go, so after a false it may hold
 * part of the targets. TargetKey then gives a target a text that tells it from others with the
 * same host.
 */
#include "cli/TargetList.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>

namespace cli {
namespace {

// One target's options: the words read as a command line of their own, HOST last.
bool OptionsOf(const std::vector<std::string>& words, const std::string& host, Options* options,
               std::string* error) {
    std::vector<std::string> args{"korvander-cli"};
    args.insert(args.end(), words.begin(), words.end());
    args.insert(args.end(), {"--", host});
    const ParseResult parsed = ParseArguments(args, options);
    // Words that ask for help or the version parse without a usage error but start no run, so they
    // are refused here too.
    if (parsed.status != ParseStatus::Run) {
        *error = parsed.status == ParseStatus::Usage ? parsed.error : "no help or version here";
        return false;
    }
    return true;
}

}  // namespace

bool ReadTargets(const std::string& path, std::vector<std::string>* hosts, std::string* error) {
    std::ifstream in(path);
    if (!in) {
        *error = "cannot read -f file '" + path + "': " + std::strerror(errno);
        return false;
    }
    std::string line;
    while (std::getline(in, line)) {
        // Without a '#', find gives npos and substr keeps the whole line. "  host1  # lab" ends up
        // as "host1"; the '\r' trimmed below comes from files with CRLF line ends.
        line = line.substr(0, line.find('#'));
        const size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos) {
            continue;
        }
        const size_t last = line.find_last_not_of(" \t\r");
        const std::string host = line.substr(first, last - first + 1);
        if (host.find_first_of(" \t") != std::string::npos) {
            *error = "-f file '" + path + "': more than one target on a line: '" + host + "'";
            return false;
        }
        hosts->push_back(host);
    }
    // The loop ends the same way at the end of the file and on a read error; only bad() tells the
    // error, without which a cut-off list would pass as whole.
    if (in.bad()) {
        *error = "cannot read -f file '" + path + "': " + std::strerror(errno);
        return false;
    }
    return true;
}

bool TargetSpecs(const Options& o, std::vector<TargetSpec>* specs, ServiceConfig* config,
                 std::string* error) {
    if (!o.configFile.empty() && !LoadConfig(o.configFile, config, error)) {
        return false;
    }
    // *config is read even without --config, so the pointer must be valid in either case.
    std::vector<std::string> common = config->defaults;
    common.insert(common.end(), o.optionWords.begin(), o.optionWords.end());
    for (const std::string& host : o.hosts) {
        // Without --config the parsed command line is taken as it is; with it, the words are
        // parsed again, so that the file's defaults come in beneath them.
        TargetSpec spec{host, o, {}};
        if (!o.configFile.empty() && !OptionsOf(common, host, &spec.options, error)) {
            *error = "--config file '" + o.configFile + "' with '" + host + "': " + *error;
            return false;
        }
        // The copy of `o` still lists every host of the command line; from here on it names this
        // one.
        spec.options.host = host;
        spec.options.hosts = {host};
        specs->push_back(std::move(spec));
    }
    for (const ConfigTarget& t : config->targets) {
        std::vector<std::string> words = common;
        words.insert(words.end(), t.words.begin(), t.words.end());
        TargetSpec spec{t.host, {}, t.labels};
        if (!OptionsOf(words, t.host, &spec.options, error)) {
            *error = "--config file '" + o.configFile + "', target '" + t.host + "': " + *error;
            return false;
        }
        specs->push_back(std::move(spec));
    }
    std::set<std::string> seen;
    for (const TargetSpec& spec : *specs) {
        // Hosts are compared as text over both sources, so a host on the command line and again in
        // the file is refused, while two names of one address pass.
        if (!seen.insert(spec.host).second) {
            *error = "target '" + spec.host + "' given twice";
            return false;
        }
    }
    if (specs->empty()) {
        *error = "--config file '" + o.configFile + "' lists no targets, and no HOST was given";
        return false;
    }
    return true;
}

// For example "a\n--count\n5\nsite=x": host, option words, labels. The words count in the order
// given, so the same settings in another order make another key.
std::string TargetKey(const TargetSpec& spec) {
    std::string key = spec.host;
    for (const std::string& w : spec.options.optionWords) {
        key += '\n' + w;
    }
    for (const auto& [name, value] : spec.labels) {
        key += '\n' + name + '=' + value;
    }
    return key;
}

}  // namespace cli
