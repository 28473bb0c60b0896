#include "cli/Cli.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <system_error>
#include <thread>

#include "cli/Format.h"
#include "cli/Hangup.h"
#include "cli/Metrics.h"
#include "cli/MtuMode.h"
#include "cli/Options.h"
#include "cli/Output.h"
#include "cli/PathMode.h"
#include "cli/Preflight.h"
#include "cli/Reporter.h"
#include "cli/Signals.h"
#include "cli/TargetList.h"
#include "cli/Targets.h"
#include "log/Log.h"
#include "ping/InFlight.h"
#include "ping/Payload.h"
#include "ping/Probe.h"
#include "ping/Run.h"
#include "platform/HostCounters.h"
#include "platform/IcmpApi.h"
#include "platform/Privilege.h"
#include "stats/Acceptance.h"
#include "stats/JsonText.h"
#include "stats/Report.h"
#include "stats/RunStats.h"
#include "stats/Totals.h"

namespace cli {
namespace {

constexpr const char* kProgram = "korvander-cli";

int UsageError(Output& err, const std::string& error) {
    err.Printf("%s: %s\nTry '%s --help' for more information.\n", kProgram, error.c_str(),
               kProgram);
    return kExitUsage;
}

// The options, or the status the invocation ends with (help, version, a usage error).
std::optional<int> Parse(const std::vector<std::string>& args, Output& out, Output& err,
                         Options* options) {
    const ParseResult parsed = ParseArguments(args, options);
    switch (parsed.status) {
        case ParseStatus::Help:
            out.Write(HelpText());
            return kExitClean;
        case ParseStatus::Version:
            out.Printf("%s %s\n", kProgram, KORVANDER_VERSION);
            return kExitClean;
        case ParseStatus::Usage:
            return UsageError(err, parsed.error);
        case ParseStatus::Run:
            break;
    }
    if (options->accept && options->path) {
        return UsageError(err, "--accept judges a run of echoes, not --path");
    }
    if (const std::string conflict = MtuUsageError(*options); !conflict.empty()) {
        return UsageError(err, conflict);
    }
    for (const std::string& note : parsed.notes) {
        err.Printf("%s: %s\n", kProgram, note.c_str());
    }
    return std::nullopt;
}

int RunWith(const std::vector<std::string>& args, const Io& io, Output& out, Output& err) {
    Options options;
    if (const auto status = Parse(args, out, err, &options)) {
        return *status;
    }
    std::vector<TargetSpec> specs;
    ServiceConfig config;
    std::string error;
    if (!TargetSpecs(options, &specs, &config, &error)) {
        err.Printf("%s: %s\n", kProgram, error.c_str());
        return kExitUsage;
    }
    if (options.metricsListen.empty()) {
        options.metricsListen = config.listen;
    }
    if (options.path || options.mtu) {
        const EngineScope scope;
        platform::IpAddress address;
        std::string note;
        if (!Resolve(options.host, options.family, &address, &error, &note)) {
            err.Printf("%s: %s\n", kProgram, error.c_str());
            return kExitUsage;
        }
        if (!note.empty()) {
            err.Printf("%s: %s\n", kProgram, note.c_str());
        }
        if (options.mtu) {
            return RunMtuMode(options, address, out, err);
        }
        const SignalScope signals(io.liveStatus);
        return RunPathMode(options, address, out, err, isatty(fileno(io.out)) == 1,
                           SignalScope::StopFlag());
    }
    const EngineScope scope;
    TargetSet targets(options, io, out, err);
    std::vector<std::string> common = config.defaults;
    common.insert(common.end(), options.optionWords.begin(), options.optionWords.end());
    targets.SetProbe(config.probe, std::move(common));
    if (!targets.Open(std::move(specs))) {
        return kExitUsage;
    }
    // Until the summary and every file are written: the second of the two SIGINTs a process
    // group gets for one stop may come after the run, and must not end the tool before them.
    const SignalScope signals(io.liveStatus);
    {
        const HangupScope hangups(!options.eventsFile.empty() || !options.logFile.empty() ||
                                  !options.intervalsFile.empty() || !options.configFile.empty());
        // Failure lines wait in the logger's memory between its writes; a crash loses at most
        // what came in the last period.
        std::optional<LogFlushThread> flusher;
        if (!options.logFile.empty()) {
            flusher.emplace();
        }
        targets.Execute();
    }
    return targets.Finish();
}

}  // namespace

int Run(const std::vector<std::string>& args, const Io& io) {
    const IgnoreSigpipe pipes;
    Output err(io.err, "standard error", nullptr);
    Output out(io.out, "standard output", io.err);
    const int status = RunWith(args, io, out, err);
    return out.Failed() || err.Failed() ? kExitOutputLost : status;
}

int Main(int argc, char** argv) {
    // A capability lent by the file or the service's unit stays permitted only, raised just while
    // a socket opens; before any thread starts, since each thread has its own sets.
    std::string narrowed;
    if (!platform::StartedByRoot() && platform::HoldsCapabilities() &&
        !platform::KeepRawSocketCapabilityPermitted(&narrowed)) {
        std::fprintf(stderr, "%s: %s\n", kProgram, narrowed.c_str());
        return kExitUsage;
    }
    // A standard descriptor the tool was started without is taken by /dev/null opened for reading
    // only: no socket or file opened later lands there, and writes to it fail as they should.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            const int taken = open("/dev/null", O_RDONLY);
            if (taken >= 0 && taken != fd) {
                dup2(taken, fd);
                close(taken);
            }
        }
    }
    // Failure lines are seen as they happen, also through a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // Random payloads differ from run to run, as the window's do.
    ping::SeedRandomGenerator();
    Io io;
    io.liveStatus = isatty(STDERR_FILENO) == 1;
    const char* noColour = std::getenv("NO_COLOR");
    const bool colour = noColour == nullptr || *noColour == '\0';
    io.colourOut = colour && isatty(STDOUT_FILENO) == 1;
    io.colourErr = colour && io.liveStatus;
    try {
        return Run(std::vector<std::string>(argv, argv + argc), io);
    } catch (const std::bad_alloc&) {
        // What the options decide was checked before the run; this is the rest running short.
        std::fprintf(stderr, "%s: not enough memory\n", kProgram);
        return kExitUsage;
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "%s: cannot start a thread: %s\n", kProgram,
                     e.code().message().c_str());
        return kExitUsage;
    }
}

}  // namespace cli
