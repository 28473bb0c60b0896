#pragma once

// korvander-cli: the engine's run without a window, for servers and scripts.
#include <cstdio>
#include <string>
#include <vector>

namespace cli {

// Exit statuses; scripts tell corruption from loss by them.
constexpr int kExitClean = 0;       // no probe failed
constexpr int kExitFailures = 1;    // some failed, but no echo came back corrupt
constexpr int kExitUsage = 2;       // usage error, a name that does not resolve, no ICMP socket
constexpr int kExitOutputLost = 2;  // a write of the summary, the events or the log failed
constexpr int kExitCorrupt = 3;     // an echo came back corrupt, or a hop quoted a damaged request
constexpr int kExitInterrupted = 130;  // a second SIGINT

struct Io {
    FILE* out = stdout;
    FILE* err = stderr;
    // Show the one-line live status on err (the program sets it when stderr is a terminal).
    bool liveStatus = false;
    // Colours on out and on err: failure lines, the verdict, the live status' errors (the
    // program sets them for a terminal unless NO_COLOR is set).
    bool colourOut = false;
    bool colourErr = false;
};

// One whole invocation: args[0] is the program name. Installs SIGINT and SIGTERM handlers for
// the run and ignores SIGPIPE for the invocation, putting the previous ones back afterwards.
int Run(const std::vector<std::string>& args, const Io& io);

// The program's entry: the standard streams, the live status while stderr is a terminal,
// colours on a terminal unless NO_COLOR is set (and not empty).
int Main(int argc, char** argv);

}  // namespace cli
