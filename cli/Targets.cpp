#include "cli/Targets.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "cli/Format.h"
#include "cli/Hangup.h"
#include "cli/Metrics.h"
#include "cli/Preflight.h"
#include "cli/Reporter.h"
#include "cli/Signals.h"
#include "cli/Summaries.h"
#include "ping/InFlight.h"
#include "ping/Run.h"
#include "platform/HostCounters.h"
#include "platform/IcmpApi.h"
#include "stats/Report.h"
#include "stats/RunStats.h"
#include "stats/Totals.h"

namespace cli {
namespace {

constexpr const char* kProgram = "korvander-cli";
constexpr auto kSupervisePeriod = std::chrono::milliseconds(20);
// How long a reading of the host's counters serves the targets that share it.
constexpr int64_t kWatchReuseUs = 2000;
// Probes a second one fleet's thread is given at most: it keeps 100,000 a second on this
// development machine's loopback at 97 % of the pace asked.
constexpr double kPacePerFleet = 40000;

// The probes a second a target sends at most (with neither a pause nor a rate, as its round
// trips allow: taken as 10,000).
double PaceOf(const Options& o) {
    const double spacingUs =
        std::max(static_cast<double>(o.interval.count()), o.rate > 0 ? 1e6 / o.rate : 0.0);
    return 1e6 / std::max(spacingUs, 100.0);
}

}  // namespace

TargetSet::TargetSet(const Options& options, const Io& io, Output& out, Output& err)
    : options(options), io(io), out(out), err(err) {}

TargetSet::~TargetSet() {
    EndFleets(true);
    for (auto* list : {&targets, &retired}) {
        for (auto& t : *list) {
            StopAndJoin(*t);
        }
    }
}

// A target resolved, its statistics and reporter made and its socket opened; false, told on err.
bool TargetSet::Prepare(Target& t, bool first) {
    return Resolve(t) && MakeReporter(t, first) && Connect(t, false);
}

bool TargetSet::Resolve(Target& t) {
    std::string error, note;
    if (!cli::Resolve(t.host, t.options.family, &t.address, &error, &note)) {
        err.Printf("%s: %s\n", kProgram, error.c_str());
        return false;
    }
    if (!note.empty()) {
        err.Printf("%s: %s\n", kProgram, note.c_str());
    }
    return true;
}

// Its statistics and reporter; the first target's opens the files, the others write to them.
bool TargetSet::MakeReporter(Target& t, bool first) {
    t.stats = std::make_unique<stats::RunStats>(stats::StatsConfig{t.options.sesThresholdPercent});
    // With several targets no live status: one line cannot tell them all.
    Io each = io;
    each.liveStatus = io.liveStatus && !threaded;
    t.reporter = std::make_unique<Reporter>(
        t.options, each, out, err, *t.stats,
        stats::ReportHeader{t.host, t.address.Text(), ping::EndReason::Count});
    if (first) {
        std::string error;
        if (!t.reporter->OpenFiles(&error)) {
            err.Printf("%s: %s\n", kProgram, error.c_str());
            return false;
        }
    } else {
        t.reporter->ShareFiles(*(targets.empty() ? retired : targets).front()->reporter);
    }
    if (!options.configFile.empty()) {
        t.reporter->LeaveHangups();
    }
    return true;
}

// Its payload slots and socket.
bool TargetSet::Connect(Target& t, bool together) {
    const RunNeeds needs = NeedsOf(t.options);
    if (needs.inFlight && t.slots.empty() &&
        !ping::ReservePayloadSlots(needs.window, needs.maxPayload, &t.slots)) {
        err.Printf("%s: %s for target '%s': not enough memory for the payload slots\n", kProgram,
                   needs.options.c_str(), t.host.c_str());
        return false;
    }
    if (!OpenChannel(t.options, t.address, needs, err, &t.channel)) {
        return false;
    }
    t.reporter->SetParameters(Parameters(t.options, SocketKindName(t.channel.opened)));
    // Damaged echoes that a datagram socket's kernel drops show only in the host's count.
    // The host's counters: one watch for the targets that start together.
    auto& shared = watches[t.address.IsV6() ? 1 : 0];
    if (!shared || !together) {
        shared = std::make_shared<platform::ChecksumErrorWatch>(t.address.IsV6(), kWatchReuseUs);
    }
    t.hostChecksums = shared;
    t.reporter->WatchHost(t.hostChecksums.get(),
                          t.channel.opened == platform::EchoSocketKind::Datagram);
    return true;
}

bool TargetSet::Open(std::vector<TargetSpec> specs) {
    threaded = specs.size() > 1 || !options.configFile.empty();
    for (TargetSpec& spec : specs) {
        auto t = std::make_unique<Target>();
        t->key = TargetKey(spec);
        t->host = std::move(spec.host);
        t->options = std::move(spec.options);
        t->labels = std::move(spec.labels);
        targets.push_back(std::move(t));
    }
    for (auto& t : targets) {
        if (!Resolve(*t)) {
            return false;
        }
    }
    for (auto& t : targets) {
        if (!MakeReporter(*t, &t == &targets.front())) {
            return false;
        }
    }
    // What the machine must give every target, checked before the first socket opens.
    RunNeeds all = NeedsOf(targets.front()->options);
    all.descriptors = 0;
    for (const auto& t : targets) {
        all.descriptors += NeedsOf(t->options).descriptors;
    }
    if (!CheckNeeds(all, err, &targets.front()->slots)) {
        return false;
    }
    for (auto& t : targets) {
        if (!Connect(*t, true)) {
            return false;
        }
    }
    if (!Metrics::Wanted(options)) {
        return true;
    }
    std::vector<MetricsTarget> list;
    for (const auto& t : targets) {
        list.push_back({InfoOf(*t), t->stats.get()});
    }
    std::string error;
    if (!Metrics::Start(
            options, list, io.err,
            [this](const std::map<std::string, std::string>& query) { return Burst(query); },
            &metrics, &error)) {
        err.Printf("%s: %s\n", kProgram, error.c_str());
        return false;
    }
    metrics->WatchHost(targets.front()->hostChecksums.get());
    for (size_t i = 0; i < targets.size(); ++i) {
        targets[i]->metrics = metrics->TargetAt(i);
        targets[i]->reporter->SetMetrics(metrics.get(), targets[i]->metrics);
    }
    return true;
}

void TargetSet::Start(Target& t, size_t index) {
    const std::chrono::microseconds offset = StartOffset(t.options, index, targets.size());
    if (!fleets.empty()) {
        // The fleet with the fewest probes a second to send.
        const size_t k = static_cast<size_t>(
            std::min_element(fleets.begin(), fleets.end(),
                             [](const auto& a, const auto& b) { return a->pace < b->pace; }) -
            fleets.begin());
        if (JoinFleet(fleets[k]->fleet, t, offset)) {
            t.fleet = k;
            fleets[k]->pace += PaceOf(t.options);
            return;
        }
    }
    t.thread = std::thread([&t, offset] {
        ping::Wait(offset, t.stop);
        t.reporter->Started();
        t.result = RunOne(t, t.stop);
        // Its report's times are its own run's, not the last target's.
        t.header = t.reporter->Finish(t.result.endedBy);
        t.done = true;
    });
}

void TargetSet::StopAndJoin(Target& t) {
    t.stop = true;
    if (t.fleetId != 0 && fleets[t.fleet]->thread.joinable()) {
        fleets[t.fleet]->fleet.Remove(t.fleetId);
        fleets[t.fleet]->pace -= PaceOf(t.options);
        t.fleetId = 0;
    }
    if (t.thread.joinable()) {
        t.thread.join();
    }
}

// The targets of a run of several share a few threads, each with one wait over its targets'
// sockets: a thread of their own each would wake as often as they all send.
void TargetSet::StartFleets() {
    double pace = 0;
    for (const auto& t : targets) {
        pace += PaceOf(t->options);
    }
    const unsigned most = std::max(1u, std::thread::hardware_concurrency() - 1);
    const auto wanted = std::clamp<size_t>(static_cast<size_t>(pace / kPacePerFleet) + 1, 1, most);
    for (size_t k = 0; k < wanted; ++k) {
        auto made = std::make_unique<FleetThread>();
        std::string error;
        if (!made->fleet.Open(&error)) {
            break;  // the targets left over run on threads of their own
        }
        ping::Fleet* fleet = &made->fleet;
        made->thread = std::thread([fleet] { fleet->Run(); });
        fleets.push_back(std::move(made));
    }
}

void TargetSet::EndFleets(bool stopped) {
    for (auto& f : fleets) {
        if (f->thread.joinable()) {
            if (stopped) {
                f->fleet.StopAll();
            }
            f->fleet.Close();
            f->thread.join();
        }
    }
}

void TargetSet::Execute() {
    if (!threaded) {
        // One target on the calling thread, as the run always went.
        Target& t = *targets.front();
        t.reporter->Started();
        t.result = RunOne(t, SignalScope::StopFlag());
        return;
    }
    StartFleets();
    for (size_t i = 0; i < targets.size(); ++i) {
        Start(*targets[i], i);
    }
    const bool stopped = Supervise();
    EndFleets(stopped);
    for (auto& t : targets) {
        StopAndJoin(*t);
    }
}

// Until every target ended or a signal stops them all; with --config, SIGHUP reads it again.
bool TargetSet::Supervise() {
    const std::atomic<bool>& stop = SignalScope::StopFlag();
    for (;;) {
        if (stop) {
            for (auto& t : targets) {
                t->stop = true;
            }
            return true;
        }
        if (std::all_of(targets.begin(), targets.end(),
                        [](const auto& t) { return t->done.load(); })) {
            return false;
        }
        if (!options.configFile.empty() && HangupScope::Take()) {
            targets.front()->reporter->ReopenFiles();
            Reload();
        }
        std::this_thread::sleep_for(kSupervisePeriod);
    }
}

// The file read again: targets that stay keep their runs and counters; the new ones are made
// whole before anything changes, so a file or a target that cannot be had leaves the run as it
// was, with the reason on standard error.
void TargetSet::Reload() {
    std::vector<TargetSpec> specs;
    ServiceConfig config;
    std::string error;
    if (!TargetSpecs(options, &specs, &config, &error)) {
        err.Printf("%s: SIGHUP: the configuration is kept as it was: %s\n", kProgram,
                   error.c_str());
        return;
    }
    std::map<std::string, size_t> running;  // by key, its place in `targets`
    for (size_t i = 0; i < targets.size(); ++i) {
        running[targets[i]->key] = i;
    }
    std::vector<bool> kept(targets.size(), false);
    std::vector<std::unique_ptr<Target>> made(specs.size());  // null: a running one stays
    std::vector<std::string> keys;
    for (size_t k = 0; k < specs.size(); ++k) {
        keys.push_back(TargetKey(specs[k]));
        const auto at = running.find(keys.back());
        if (at != running.end()) {
            kept[at->second] = true;
            continue;
        }
        auto t = std::make_unique<Target>();
        t->key = keys.back();
        t->host = std::move(specs[k].host);
        t->options = std::move(specs[k].options);
        t->labels = std::move(specs[k].labels);
        if (!Prepare(*t, false)) {
            err.Printf(
                "%s: SIGHUP: the configuration is kept as it was: target '%s' cannot be "
                "probed\n",
                kProgram, t->host.c_str());
            return;
        }
        made[k] = std::move(t);
    }
    size_t dropped = 0, fresh = 0;
    for (size_t i = 0; i < targets.size(); ++i) {
        if (!kept[i]) {
            StopAndJoin(*targets[i]);
            if (metrics) {
                metrics->Remove(std::exchange(targets[i]->metrics, nullptr));
            }
            ++dropped;
        }
    }
    std::vector<std::unique_ptr<Target>> order;
    for (size_t k = 0; k < specs.size(); ++k) {
        order.push_back(made[k] ? std::move(made[k]) : std::move(targets[running[keys[k]]]));
    }
    for (size_t i = 0; i < targets.size(); ++i) {
        if (!kept[i]) {
            retired.push_back(std::move(targets[i]));
        }
    }
    targets = std::move(order);
    for (auto& t : targets) {
        if (t->thread.joinable() || t->fleetId != 0 || t->done) {
            continue;
        }
        if (metrics) {
            t->metrics = metrics->Add({InfoOf(*t), t->stats.get()});
            t->reporter->SetMetrics(metrics.get(), t->metrics);
        }
        Start(*t, 0);
        ++fresh;
    }
    err.Printf("%s: SIGHUP: %zu targets, %zu new, %zu dropped\n", kProgram, targets.size(), fresh,
               dropped);
}

int TargetSet::Finish() {
    targets.front()->reporter->ClearStatus();
    for (auto& t : targets) {
        if (!threaded) {
            t->header = t->reporter->Finish(t->result.endedBy);
        }
        t->summary = t->stats->Snapshot();
        if (t->options.accept) {
            t->acceptance = t->reporter->Judge(t->header, t->summary);
            if (metrics) {
                metrics->Judged(t->metrics, *t->acceptance);
            }
        }
        if (metrics) {
            metrics->Ended(t->metrics, t->header);
        }
    }
    int status = kExitClean;
    for (const auto& t : targets) {
        // Under --accept the verdict is the status a script reads; the run's own is in the
        // summary.
        status = Worse(status, t->acceptance ? stats::AcceptanceExitStatus(t->acceptance->verdict)
                                             : ExitStatus(t->summary));
    }
    std::vector<TargetReport> reports;
    for (const auto& t : targets) {
        reports.push_back({&t->header, &t->summary, t->reporter->WroteOut(),
                           t->acceptance ? &*t->acceptance : nullptr, t->reporter->WallStart()});
    }
    if (reports.size() == 1) {
        const Target& t = *targets.front();
        t.reporter->WriteSummary(t.header, t.summary, t.acceptance ? &*t.acceptance : nullptr);
    } else {
        WriteSummaries(options, io, out, reports);
    }
    bool lost = false;
    for (auto* list : {&targets, &retired}) {
        for (auto& t : *list) {
            lost = t->reporter->OutputLost() || lost;
        }
    }
    std::string error;
    if (metrics && !metrics->Finish(&error)) {
        err.Printf("%s: %s\n", kProgram, error.c_str());
        lost = true;
    }
    return lost ? kExitOutputLost : status;
}

}  // namespace cli
