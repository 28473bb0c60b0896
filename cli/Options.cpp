// Parsing korvander-cli's command line with getopt_long over the option table, and the checks
// that need every option read.
#include "cli/Options.h"

#include <getopt.h>

#include <cstring>
#include <mutex>
#include <optional>

#include "cli/Format.h"
#include "cli/OptionTable.h"
#include "cli/TargetList.h"
#include "ping/Probe.h"

namespace cli {
namespace {

ParseResult Usage(std::string error) {
    return {ParseStatus::Usage, std::move(error), {}};
}

// The option as the user typed it: "-c", "--count", or an abbreviation such as "--cou" with the
// name it stands for. `word` is the argument it was in (its value after '=' left out).
std::string Typed(const OptionRow& row, bool longForm, const std::string& word) {
    if (!longForm) {
        return std::string("-") + static_cast<char>(row.key);
    }
    // Without '=' find gives npos and the whole word is kept. "--cou=5" becomes "--cou (--count)",
    // "--count=5" just "--count".
    const std::string typed = word.substr(0, word.find('='));
    return typed == OptionName(row) ? typed : typed + " (" + OptionName(row) + ")";
}

// What getopt_long calls '?' for a word starting with "--": no such option, more than one that
// it abbreviates, or a value for an option that takes none.
std::string LongOptionError(const std::string& word) {
    const std::string name = word.substr(2, word.find('=') - 2);
    std::vector<const OptionRow*> matches;
    for (const auto& row : OptionTable()) {
        if (name == row.name) {
            matches.assign(1, &row);
            break;
        }
        if (!name.empty() && std::strncmp(row.name, name.c_str(), name.size()) == 0) {
            matches.push_back(&row);
        }
    }
    const std::string typed = "--" + name;
    if (matches.size() > 1) {
        std::string names;
        for (const OptionRow* row : matches) {
            names += (names.empty() ? "" : ", ") + OptionName(*row);
        }
        return "option '" + typed + "' is ambiguous: it may be " + names;
    }
    if (matches.size() == 1 && word.find('=') != std::string::npos &&
        matches[0]->hasArg == no_argument) {
        return "option '" + Typed(*matches[0], true, word) + "' takes no value";
    }
    return "unknown option '" + word.substr(0, word.find('=')) + "'";
}

// getopt_long's tables from the option table.
struct GetoptTables {
    std::vector<option> longOptions;
    std::string shortOptions = ":";  // ':' reports a missing value apart from an unknown option
    GetoptTables() {
        for (const auto& row : OptionTable()) {
            longOptions.push_back({row.name, row.hasArg, nullptr, row.key});
            if (row.key < 256) {
                shortOptions += static_cast<char>(row.key);
                if (row.hasArg == required_argument) {
                    shortOptions += ':';
                }
            }
        }
        longOptions.push_back({nullptr, 0, nullptr, 0});
    }
};

// What getopt_long's '?' and ':' mean, in words. `word` is the argument it looked at last.
std::string GetoptError(int key, const std::string& word) {
    if (key == '?') {
        return word.rfind("--", 0) == 0
                   ? LongOptionError(word)
                   : std::string("unknown option '-") + static_cast<char>(optopt) + "'";
    }
    const OptionRow* missing = RowFor(optopt);
    return "option '" +
           (word.rfind("--", 0) == 0 ? word.substr(0, word.find('='))
                                     : std::string("-") + static_cast<char>(optopt)) +
           "' needs a value" +
           (missing != nullptr ? std::string(" (") + missing->argName + ")" : "");
}

// Over IPv4 a payload of at most kMaxPayload: a literal IPv4 target, or -6 not given.
std::optional<std::string> SizeFits(const Given& given, const Options& o) {
    for (const std::string& host : o.hosts) {
        const auto literal = platform::IpAddress::Parse(host);
        const bool overIpv6 = o.family == AF_INET6 || (literal.has_value() && literal->IsV6());
        if (o.payload.maxSize > ping::kMaxPayload && !overIpv6) {
            return "invalid value '" + given.sizeValue + "' for " + given.sizeTyped +
                   " (at most 65507 bytes over IPv4, 65527 over IPv6)";
        }
    }
    return std::nullopt;
}

// The run's targets and what can be checked only once they are known.
ParseResult Finish(const Given& given, Options& o, const ParseResult& result, int argc, char** argv,
                   Options* options) {
    o.hosts.assign(argv + optind, argv + argc);
    std::string error;
    if (!o.targetsFile.empty() && !ReadTargets(o.targetsFile, &o.hosts, &error)) {
        return Usage(error);
    }
    if (o.hosts.empty() && o.configFile.empty()) {
        return Usage(o.targetsFile.empty()
                         ? "no HOST given"
                         : "no HOST given, and -f file '" + o.targetsFile + "' lists none");
    }
    if (o.hosts.size() > 1 && o.path) {
        return Usage("--path takes one HOST: '" + o.hosts[0] + "', '" + o.hosts[1] + "'");
    }
    if (o.rate > 0 && !given.interval) {
        // The rate spaces the sends; a pause of its own would only cap it.
        o.interval = std::chrono::microseconds(0);
    }
    for (const std::string& host : o.hosts) {
        if (host.empty()) {
            return Usage("an empty HOST");
        }
    }
    if (o.path && !o.configFile.empty()) {
        return Usage("--path takes one HOST, not --config");
    }
    o.host = o.hosts.empty() ? std::string() : o.hosts.front();
    if (const auto tooLarge = SizeFits(given, o)) {
        return Usage(*tooLarge);
    }
    *options = std::move(o);
    return result;
}

}  // namespace

std::string HelpText() {
    std::string text =
        "Usage: korvander-cli [options] HOST...\n"
        "Sends ICMP echo requests to each HOST (an IPv4 or IPv6 address, or a name) and checks\n"
        "every echo byte for byte; prints the failures and a summary of the run, one per HOST.\n\n";
    for (const auto& row : OptionTable()) {
        std::string line = row.key < 256 ? std::string("  -") + static_cast<char>(row.key) + ", "
                                         : std::string("      ");
        line += OptionName(row);
        if (row.argName != nullptr) {
            line += std::string(" ") + row.argName;
        }
        constexpr size_t kHelpColumn = 25;
        line += line.size() < kHelpColumn ? std::string(kHelpColumn - line.size(), ' ') : "  ";
        text += line + row.help + "\n";
    }
    text +=
        "\nTIME is a number with a unit, us, ms, s or m: 250us, 200ms, 0.5s, 1m.\n"
        "\nExit status: 0 no probe failed, 1 some failed but no echo came back corrupt, 3 at\n"
        "least one echo came back corrupt, 2 usage error, unknown host, no ICMP socket or an\n"
        "output that could not be written; with several HOSTs the worst target's, in the order\n"
        "2, 3, 1, 0. With --accept: 0 PASS, 4 FAIL, 5 INCONCLUSIVE, 2 as above (several HOSTs:\n"
        "2, 4, 5, 0). With --mtu: 0 a path MTU found and nothing damaged, 3 damage found, 1 no\n"
        "size got through, 2 as above.\n"
        "\nCRITERIA are NAME OP VALUE items, comma-separated, OP one of <= < >= > =; a ratio\n"
        "as 0.01% or 0.0001, a time as 5ms, a count as 3. corrupt=0 and min-tries=1000 hold\n"
        "unless given.\n" +
        Wrapped("Names: " + stats::CriteriaNames() + ".", 80);
    return text;
}

ParseResult ParseArguments(const std::vector<std::string>& args, Options* options) {
    static const GetoptTables tables;
    // getopt's state is the process's: a /probe burst and a SIGHUP's reload read options at once.
    static std::mutex getopt;
    const std::lock_guard<std::mutex> lock(getopt);
    // getopt_long permutes its vector; it gets a copy of its own.
    std::vector<std::string> words =
        args.empty() ? std::vector<std::string>{"korvander-cli"} : args;
    std::vector<char*> argv;
    for (auto& w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    const int argc = static_cast<int>(words.size());

    Options o;
    ParseResult result;
    Given given;
    optind = 0;  // GNU: start over, as for a new program
    opterr = 0;
    for (;;) {
        int index = -1;
        const int key = getopt_long(argc, argv.data(), tables.shortOptions.c_str(),
                                    tables.longOptions.data(), &index);
        if (key == -1) {
            break;
        }
        // The word getopt looked at last; a value of its own word comes after the option's.
        const std::string word = optind > 0 && optind <= argc ? argv[optind - 1] : "";
        if (key == '?' || key == ':') {
            return Usage(GetoptError(key, word));
        }
        const OptionRow* row = RowFor(key);
        const bool separateValue = optarg != nullptr && optind >= 2 && optarg == argv[optind - 1];
        Field f{key,
                optarg,
                optarg != nullptr ? optarg : "",
                Typed(*row, index >= 0, separateValue ? argv[optind - 2] : word),
                o,
                result,
                given,
                {}};
        if (!row->set(f)) {
            return Usage("invalid value '" + f.value + "' for " + f.typed + " (" + f.valid + ")");
        }
        if (result.status != ParseStatus::Run) {
            return result;
        }
        if (key != 'f' && key != kConfig) {
            o.optionWords.push_back(OptionName(*row));
            if (optarg != nullptr) {
                o.optionWords.emplace_back(optarg);
            }
        }
    }
    return Finish(given, o, result, argc, argv.data(), options);
}

}  // namespace cli
