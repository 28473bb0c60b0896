#pragma once

// The options of korvander-cli, one row each: getopt_long's name and key, --help's words and
// the setter that reads the value into Options. The parsing is Options.cpp's.
#include <getopt.h>

#include <span>
#include <string>

#include "cli/Options.h"

namespace cli {

// Options without a short form get keys above any character.
enum LongOnlyKey : int {
    kJson = 256,
    kEvents,
    kLog,
    kSocket,
    kRate,
    kMetricsFile,
    kMetricsListen,
    kSesThreshold,
    kIntervals,
    kPath,
    kHopRate,
    kFlows,
    kMaxHops,
    kUntilSure,
    kAccept,
    kMtu,
    kMtuFrag,
    kConfig,
};

// What later checks need of the options given.
struct Given {
    bool interval = false;
    std::string sizeValue, sizeTyped;
};

// What an option's setter works on. `arg` is null for an option without a value.
struct Field {
    int key;  // the row's
    const char* arg;
    const std::string value;  // arg, or empty
    const std::string typed;  // the option as typed, for messages
    Options& o;
    ParseResult& result;  // its status for --help and --version, its notes
    Given& given;
    std::string valid;  // on failure: what a valid value is
};

using Setter = bool (*)(Field& f);

struct OptionRow {
    const char* name;
    int hasArg;
    int key;              // the short option's character, or a LongOnlyKey
    const char* argName;  // for --help; nullptr without an argument
    const char* help;
    Setter set;
};

// Every row, in --help's order.
std::span<const OptionRow> OptionTable();
std::string OptionName(const OptionRow& row);
// The row of a key; null for none.
const OptionRow* RowFor(int key);

}  // namespace cli
