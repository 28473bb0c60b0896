/*
 * Publishes each target's figures for a text file, an HTTP server, or both. Run threads build
 * immutable samples and swap them in under a mutex; the file writer and the server's page
 * callbacks copy the current pointers and render them without holding it. Start loads the module,
 * adds the targets and starts the outputs, and Finish writes the file once more and stops them.
 * For a run judged by criteria, Judged must come before Ended, which publishes the stored verdict.
 */
#include "cli/Metrics.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "cli/LandingPage.h"
#include "cli/MetricsFamilies.h"
#include "cli/MetricsModule.h"
#include "cli/Module.h"
#include "cli/Options.h"
#include "platform/Paths.h"
#include "platform/Privilege.h"

namespace cli {
namespace {

using Clock = std::chrono::steady_clock;

// The least time between a target's routine samples, so a fast run does not take a snapshot for
// every probe. Starting, ending and the last path figures publish regardless.
constexpr auto kPublishPeriod = std::chrono::milliseconds(100);
constexpr uint32_t kDefaultFileSeconds = 15;

double UnixSeconds(std::chrono::system_clock::time_point t) {
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

constexpr const char* kExpositionType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace

std::string SocketKindName(platform::EchoSocketKind kind) {
    switch (kind) {
        case platform::EchoSocketKind::Datagram:
            return "dgram";
        case platform::EchoSocketKind::Raw:
            return "raw";
        case platform::EchoSocketKind::Automatic:
            break;
    }
    return "auto";
}

// What one target's run thread keeps, and the sample it published last.
struct Metrics::Target {
    Target(RunInfo info, const stats::RunStats* stats) : info(std::move(info)), stats(stats) {}
    const RunInfo info;
    const stats::RunStats* const stats;  // null: a --path run's
    // The target's run thread's own.
    double startSeconds = UnixSeconds(std::chrono::system_clock::now());
    int64_t lastReplyUs = -1;  // after the run's start
    Clock::time_point lastPublish;
    // --accept: the run's verdict, criterion by criterion, once it ended.
    std::vector<std::pair<std::string, double>> acceptance;
    // A published sample is not changed again, only replaced, so a reader may go on using its copy
    // of the pointer after the lock is released.
    std::shared_ptr<const MetricsSample> published;  // under the state's mutex
};

// Shared by the run threads, the writer thread and the server's callbacks. The threads and
// callbacks hold its `this`, so it lives behind a unique_ptr and stays at one address.
struct Metrics::State {
    State(const Options& options, std::unique_ptr<MetricsModule> module, FILE* err)
        : module(std::move(module)),
          err(err),
          file(options.metricsFile),
          criteria(options.accept),
          filePeriod(options.summaryEverySeconds != 0 ? options.summaryEverySeconds
                                                      : kDefaultFileSeconds) {}

    ~State() {
        // Both must stop before the members go, since the writer and the page callbacks use them.
        // After Finish the writer part does nothing.
        StopWriter();
        StopServer();
    }

    Target* Add(const MetricsTarget& t) {
        // Each target has its own allocation, so the pointer handed out stays valid while the
        // vector grows, until Remove.
        auto target = std::make_unique<Target>(t.info, t.stats);
        Target* added = target.get();
        {
            std::lock_guard<std::mutex> lock(mutex);
            targets.push_back(std::move(target));
        }
        if (t.stats != nullptr) {
            Publish(*added);
        } else {
            PublishPath(*added, std::make_shared<PathSample>());
        }
        return added;
    }

    void Remove(Target* target) {
        // Declared before the lock, so it is destroyed after it: the target is freed with the
        // mutex already released. A pointer not in the list is ignored.
        std::unique_ptr<Target> gone;
        std::lock_guard<std::mutex> lock(mutex);
        const auto at = std::find_if(targets.begin(), targets.end(),
                                     [&](const auto& t) { return t.get() == target; });
        if (at != targets.end()) {
            gone = std::move(*at);
            targets.erase(at);
        }
    }

    // `report`: the target's final header; nullptr while it goes on.
    void Publish(Target& t, const stats::ReportHeader* report = nullptr) {
        if (t.stats == nullptr) {
            return;  // a --path run publishes through PublishPath
        }
        // The sample is built without the lock, which then covers only the swap, so a slow
        // snapshot does not hold up the readers.
        auto sample = std::make_shared<MetricsSample>();
        sample->summary = t.stats->Snapshot();
        // While the run goes on the rates rest on the settled seconds; the final report takes the
        // full duration.
        sample->seconds =
            report != nullptr ? sample->summary.seconds : sample->summary.settledSeconds;
        sample->acceptance = report != nullptr ? t.acceptance : JudgedSoFar(sample->summary);
        if (report != nullptr) {
            sample->hostChecksumErrors = report->hostChecksumErrors;
        } else if (host != nullptr) {
            sample->hostChecksumErrors = host->Rise();
        }
        sample->startSeconds = t.startSeconds;
        // With a start at 1000.0 and a last reply 2500000 us later this gives 1002.5; -1 says
        // there has been no reply.
        sample->lastReplySeconds =
            t.lastReplyUs < 0 ? -1 : t.startSeconds + static_cast<double>(t.lastReplyUs) / 1e6;
        // Takes the replaced sample out of the locked block, so that if this was its last owner it
        // is freed after the mutex is released.
        std::shared_ptr<const MetricsSample> old;
        {
            std::lock_guard<std::mutex> lock(mutex);
            old = std::exchange(t.published, std::move(sample));
        }
        t.lastPublish = Clock::now();
    }

    void PublishPath(Target& t, std::shared_ptr<const PathSample> path) {
        auto sample = std::make_shared<MetricsSample>();
        sample->startSeconds = t.startSeconds;
        sample->path = std::move(path);
        std::shared_ptr<const MetricsSample> old;
        {
            std::lock_guard<std::mutex> lock(mutex);
            old = std::exchange(t.published, std::move(sample));
        }
        t.lastPublish = Clock::now();
    }

    // --accept while the run goes on: what it measured so far, on the settled seconds the
    // counters show.
    std::vector<std::pair<std::string, double>> JudgedSoFar(stats::Summary s) const {
        std::vector<std::pair<std::string, double>> judged;
        if (criteria) {
            // `s` is this function's own copy, so changing its duration leaves the published
            // summary alone. Without --accept the list is empty.
            s.seconds = s.settledSeconds;
            for (const stats::CriterionResult& r :
                 stats::Evaluate(*criteria, s, std::nullopt).criteria) {
                judged.emplace_back(r.criterion.name, stats::AcceptanceMetricValue(r.result));
            }
        }
        return judged;
    }

    Published Latest() const {
        // Only the run information and the pointers are copied under the lock. The samples stay
        // alive through these pointers even if a run publishes a newer one or its target is
        // removed.
        Published list;
        std::lock_guard<std::mutex> lock(mutex);
        list.reserve(targets.size());
        for (const auto& t : targets) {
            list.emplace_back(t->info, t->published);
        }
        return list;
    }

    std::string Text() const { return module->Text(Families(Latest())); }

    // A temporary file beside it, renamed over it: a reader sees the old or the new whole.
    bool WriteFile(std::string* error) const {
        std::string why;
        if (!platform::ReplaceFileContents(file, Text(), &why)) {
            *error = "cannot write --metrics-file '" + file + "': " + why;
            return false;
        }
        return true;
    }

    void StartWriter() {
        writer = std::thread([this] {
            std::unique_lock<std::mutex> lock(writerMutex);
            bool failing = false;
            // False means the period passed and a write is due; true means StopWriter asked for
            // the end, and the loop leaves without writing again.
            while (!wake.wait_for(lock, filePeriod, [this] { return stopping; })) {
                // Released during the write, so StopWriter can set its flag meanwhile; it still
                // waits in join for that write to finish.
                lock.unlock();
                std::string error;
                const bool ok = WriteFile(&error);
                // Once per spell of failures: a full disk for an hour is one line.
                if (!ok && !failing) {
                    std::fprintf(err, "korvander-cli: %s\n", error.c_str());
                }
                // For the results failed, failed, written, failed, two lines are printed: one for
                // each time a spell begins.
                failing = !ok;
                lock.lock();
            }
        });
    }

    void StopWriter() {
        // Makes a second call harmless, as both Finish and the destructor come here, and covers a
        // run that never started a writer.
        if (!writer.joinable()) {
            return;
        }
        {
            // Set under the lock so that the change cannot fall between the writer's test of the
            // flag and its going to sleep, which would lose the wake-up for a whole period.
            std::lock_guard<std::mutex> lock(writerMutex);
            stopping = true;
        }
        wake.notify_all();
        writer.join();
    }

    bool StartServer(const ListenAddress& listen, std::string* error) {
        const int listener = OpenListener(listen, error);
        if (listener < 0) {
            return false;
        }
        std::string why;
        HttpPages pages;
        // The callbacks render when called, so each request gets the samples current at that
        // moment.
        pages.metrics = [this] { return Text(); };
        pages.landing = [this] {
            std::vector<RunInfo> infos;
            for (const auto& [info, sample] : Latest()) {
                infos.push_back(info);
            }
            return LandingPage(infos, prober != nullptr);
        };
        // Decided once, here: the prober must be set before the server starts, or no probe page is
        // registered.
        if (prober) {
            pages.probe = [this](const std::map<std::string, std::string>& query) {
                return ProbeAnswer(prober(query));
            };
        }
        if (!module->Serve(listener, std::move(pages), &why)) {
            *error = "cannot listen on --metrics-listen " + listen.Text() + ": " + why;
            return false;
        }
        return true;
    }

    void StopServer() { module->Stop(); }

    HttpAnswer ProbeAnswer(const ProbeBurst& burst) const {
        // A failed burst is answered with its own status and a line of text; a good one is
        // rendered alone, apart from the targets' published samples.
        if (!burst.error.empty()) {
            return HttpAnswer{burst.status, burst.error + "\n"};
        }
        return HttpAnswer{200, module->Text(ProbeFamilies(burst)), kExpositionType};
    }

    const std::unique_ptr<MetricsModule> module;
    FILE* const err;
    const std::string file;
    const std::optional<stats::Criteria> criteria;
    // Follows the summary interval when one is given, and is 15 seconds when that is 0.
    const std::chrono::seconds filePeriod;
    Prober prober;
    const platform::ChecksumErrorWatch* host = nullptr;

    mutable std::mutex mutex;  // held only to change `targets` or copy what they published
    std::vector<std::unique_ptr<Target>> targets;

    std::thread writer;
    std::mutex writerMutex;
    std::condition_variable wake;
    bool stopping = false;
};

bool Metrics::Wanted(const Options& options) {
    return !options.metricsFile.empty() || !options.metricsListen.empty();
}

unsigned Metrics::DescriptorsNeeded(const Options& options) {
    // The server's share and one descriptor for the file being written; with --metrics-file alone
    // the answer is 1.
    return (options.metricsListen.empty() ? 0 : kServingDescriptors) +
           (options.metricsFile.empty() ? 0 : 1);
}

bool Metrics::Start(const Options& options, const std::vector<MetricsTarget>& targets, FILE* err,
                    Prober prober, std::unique_ptr<Metrics>* metrics, std::string* error) {
    const auto entry = reinterpret_cast<NewMetricsModuleFn>(
        ModuleEntry(kMetricsModuleFile, kNewMetricsModule, "metrics", error));
    if (entry == nullptr) {
        return false;
    }
    std::unique_ptr<MetricsModule> module(entry());
    if (!module) {
        *error = std::string("the metrics module ") + kMetricsModuleFile + " made no instance";
        return false;
    }
    auto state = std::make_unique<State>(options, std::move(module), err);
    // Before StartServer, which looks at it, and the targets next, so that the first request
    // already finds them listed.
    state->prober = std::move(prober);
    for (const MetricsTarget& t : targets) {
        state->Add(t);
    }
    // The address first: when it cannot be served, no file is written either.
    ListenAddress listen;
    if (ParseListenAddress(options.metricsListen, &listen) && !state->StartServer(listen, error)) {
        return false;
    }
    if (!options.metricsFile.empty()) {
        // The first write is made here and not in the thread, so a path that cannot be written
        // fails the start. The state is then destroyed, which also stops a server already running.
        if (!state->WriteFile(error)) {
            return false;
        }
        state->StartWriter();
    }
    // *metrics is set only once everything has started; on a failure it keeps its old value.
    metrics->reset(new Metrics(std::move(state)));
    return true;
}

Metrics::Metrics(std::unique_ptr<State> state) : state(std::move(state)) {}

// Defined here because the unique_ptr member needs the complete State to destroy it.
Metrics::~Metrics() = default;

Metrics::Target* Metrics::Add(const MetricsTarget& target) {
    return state->Add(target);
}

void Metrics::Remove(Target* target) {
    state->Remove(target);
}

// The index is the place in the current list, so removing an earlier target shifts it; past the
// end the result is nullptr.
Metrics::Target* Metrics::TargetAt(size_t index) const {
    std::lock_guard<std::mutex> lock(state->mutex);
    return index < state->targets.size() ? state->targets[index].get() : nullptr;
}

void Metrics::Started(Target* target, std::chrono::system_clock::time_point wallStart) {
    target->startSeconds = UnixSeconds(wallStart);
    // Does nothing for a --path target, whose new start time shows with its next path figures.
    state->Publish(*target);
}

void Metrics::Outcome(Target* target, const ping::ProbeOutcome& o) {
    if (o.GotReply()) {
        // Replies may be handled out of order: one at 2900000 us followed by one at 2501000 us
        // must not move the time of the last reply back.
        target->lastReplyUs = std::max(target->lastReplyUs, o.sentAtUs + o.roundTripUs);
    }
    Tick(target);
}

void Metrics::Tick(Target* target) {
    if (Clock::now() - target->lastPublish >= kPublishPeriod) {
        state->Publish(*target);
    }
}

void Metrics::WatchHost(const platform::ChecksumErrorWatch* watch) {
    // The watch is borrowed, not owned, and Publish reads the pointer without the mutex.
    state->host = watch;
}

void Metrics::Judged(Target* target, const stats::Acceptance& acceptance) {
    // Only stored on the target here; it reaches the readers when Ended publishes.
    target->acceptance.clear();
    for (const stats::CriterionResult& r : acceptance.criteria) {
        target->acceptance.emplace_back(r.criterion.name, stats::AcceptanceMetricValue(r.result));
    }
}

void Metrics::PathFigures(Target* target, const stats::PathStats& figures, bool last) {
    // The last figures skip the time limit, as no later call would make up for them.
    if (!last && Clock::now() - target->lastPublish < kPublishPeriod) {
        return;
    }
    auto path = std::make_shared<PathSample>();
    path->hops = figures.Hops();
    path->verdict = figures.Verdict().kind;
    state->PublishPath(*target, std::move(path));
}

void Metrics::Ended(Target* target, const stats::ReportHeader& report) {
    state->Publish(*target, &report);
}

bool Metrics::Finish(std::string* error) {
    // The writer ends first so that it cannot write the file at the same time as the final write
    // below.
    state->StopWriter();
    const bool written = state->file.empty() || state->WriteFile(error);
    // Stopped after the write and whatever its result, so a failed file does not leave the server
    // running.
    state->StopServer();
    return written;
}

}  // namespace cli
