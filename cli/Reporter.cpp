/*
 * Turns a stream of probe outcomes into failure lines, a status line, periodic and final
 * summaries, events, intervals and metrics. The files are opened or shared first, then Started
 * sets the time base; Outcome takes the probes one by one and ends in Tick, which does the timed
 * work. Finish closes the last interval, and the report it returns is what Judge and WriteSummary
 * work from. Reporters that share files also share the mutex behind writing, which keeps their
 * lines and the status line from mixing.
 */
#include "cli/Reporter.h"

#include <sys/time.h>

#include <algorithm>

#include "cli/Format.h"
#include "cli/Hangup.h"
#include "cli/Metrics.h"
#include "log/Log.h"
#include "stats/Events.h"

namespace cli {
namespace {

constexpr const char* kProgram = "korvander-cli";
constexpr auto kStatusPeriod = std::chrono::milliseconds(100);  // at most 10 updates a second

}  // namespace

// With --json the failure lines go to err, which leaves out to the JSON; colourLines follows the
// stream the lines go to.
Reporter::Reporter(const Options& options, const Io& io, Output& out, Output& err,
                   stats::RunStats& stats, stats::ReportHeader header)
    : options(options),
      out(out),
      err(err),
      stats(stats),
      header(std::move(header)),
      lines(options.json ? err : out),
      live(io.liveStatus && !options.quiet),
      colourLines(options.json ? io.colourErr : io.colourOut),
      colourStatus(io.colourErr),
      colourSummary(io.colourOut),
      intervalStats(stats::StatsConfig{options.sesThresholdPercent}) {
    const auto now = Clock::now();
    // Set one period back, so the first ShowProgress draws at once.
    lastStatus = now - kStatusPeriod;
    nextSummary = now + std::chrono::seconds(options.summaryEverySeconds);
    if (options.accept) {
        // Its presence alone turns on the interval bookkeeping, even without --intervals.
        worst = std::make_unique<stats::WorstIntervals>(*options.accept);
    }
}

// The logger is one for the process. Reporters that share its file have logOpened but not
// logOwned, so their end does not reset it for the others; the owner has to outlive them.
Reporter::~Reporter() {
    if (logOwned) {
        CLog::Instance()->SetFile(std::string());
    }
}

// Stops at the first file that will not open, with the reason in *error. A log that failed leaves
// logOwned false, so the destructor does not touch the logger.
bool Reporter::OpenFiles(std::string* error) {
    if (!options.eventsFile.empty()) {
        events = Output::OpenFile("--events", options.eventsFile, err.Stream(), error);
        if (!events) {
            return false;
        }
    }
    if (!options.intervalsFile.empty()) {
        intervals = Output::OpenFile("--intervals", options.intervalsFile, err.Stream(), error);
        if (!intervals) {
            return false;
        }
    }
    // The logger's file handling (its regular-file check, batched writes, rotation) writes the
    // tool's own lines.
    if (!options.logFile.empty()) {
        CLog* log = CLog::Instance();
        if (log->SetFile(options.logFile) != 0) {
            *error = "cannot open --log file '" + options.logFile + "': " + log->GetLastError();
            return false;
        }
        logOpened = logOwned = true;
    }
    return true;
}

// Copies what first holds at this moment, so first must have opened its files, and neither may be
// reporting yet, as the mutex itself is replaced here. Both get named, which puts the target
// before their failure lines.
void Reporter::ShareFiles(Reporter& first) {
    events = first.events;
    intervals = first.intervals;
    logOpened = first.logOpened;
    writing = first.writing;
    named = first.named = true;
}

void Reporter::SetParameters(const stats::RunParameters& parameters) {
    header.meta.parameters = parameters;
}

// The watch is borrowed and read until Finish; null leaves the host's counters out of the reports.
void Reporter::WatchHost(const platform::ChecksumErrorWatch* watch, bool datagramSocket) {
    host = watch;
    datagram = datagramSocket;
    header.datagramSocket = datagramSocket;
}

// Has to come before the first Outcome, whose events are timed from wallStart.
void Reporter::Started() {
    clock.Start();
    wallStart = clock.WallStart();
    if (metrics != nullptr) {
        metrics->Started(metricsTarget, wallStart);
    }
}

void Reporter::Outcome(const ping::ProbeOutcome& o) {
    // Counted first, so a summary that Tick writes for this outcome includes it.
    stats.Add(o);
    if (intervals || worst) {
        IntervalOutcome(o);
    }
    if (metrics != nullptr) {
        metrics->Outcome(metricsTarget, o);
    }
    lastRttUs = o.roundTripUs;
    if (o.kind != ping::OutcomeKind::Ok) {
        WriteFailure(o);
        if (events) {
            Json::Value event = stats::EventJson(o, wallStart);
            event["target"] = header.target;
            const std::string line = stats::OneLine(event) + "\n";
            // The line is built before the lock, so others wait for the write alone. The block
            // ends before Tick, which takes the same mutex and would deadlock otherwise.
            const std::lock_guard<std::mutex> lock(*writing);
            events->Write(line);
        }
    }
    Tick();
}

void Reporter::WriteFailure(const ping::ProbeOutcome& o) {
    const std::string line = (named ? header.target + ": " : std::string()) + FailureLine(o);
    if (logOpened) {
        // Passed as an argument, not as the format, so a percent sign in the line is printed as it
        // is.
        CLog::Instance()->Print("%s", line.c_str());
        CheckLog();
    }
    // Quiet silences the terminal only; the log above and the event in Outcome are still written.
    if (options.quiet) {
        return;
    }
    std::string text;
    if (options.timestamps) {
        timeval tv{};
        gettimeofday(&tv, nullptr);
        text = TimeStamp(tv);
    }
    // The final newline is cut off before painting and put back after, so it stays outside the
    // colour.
    text += Paint(std::string_view(line).substr(0, line.size() - 1), ToneOf(o.kind), colourLines);
    text += '\n';
    const std::lock_guard<std::mutex> lock(*writing);
    // The status line has no newline, so without this the failure would be written onto it.
    ClearStatusLocked();
    lines.Write(text);
    Wrote(lines);
}

// A failed write stops the logger's file: told once, as soon as it shows.
void Reporter::CheckLog() {
    CLog* log = CLog::Instance();
    // logLost is never cleared, so the message comes once per reporter, and OutputLost still tells
    // of the loss after a reopen that worked.
    if (logOpened && !logLost && !log->IsFileOpen()) {
        err.Printf("%s: cannot write to --log file '%s': %s\n", kProgram, options.logFile.c_str(),
                   log->GetLastError().c_str());
        logLost = true;
    }
}

// After SIGHUP (logrotate moved them away): the events, intervals and log files by their names
// again.
void Reporter::Reopen() {
    // Held throughout, so no reporter writes an event or interval while its file is being swapped.
    const std::lock_guard<std::mutex> lock(*writing);
    std::string error;
    for (auto* file : {&events, &intervals}) {
        // An earlier failure is saved before the reopen, because afterwards Failed() speaks for
        // the new file.
        if (*file) {
            (file == &events ? eventsLost : intervalsLost) |= (*file)->Failed();
            if (!(*file)->Reopen(&error)) {
                err.Printf("%s: %s\n", kProgram, error.c_str());
            }
        }
    }
    CLog* log = CLog::Instance();
    if (logOpened && log->SetFile(options.logFile) != 0) {
        err.Printf("%s: cannot open --log file '%s': %s\n", kProgram, options.logFile.c_str(),
                   log->GetLastError().c_str());
    }
}

bool Reporter::OutputLost() {
    if (logOpened) {
        // The logger batches its writes, so a failure in the last lines may show only after a
        // flush.
        CLog::Instance()->Flush();
        CheckLog();
    }
    return eventsLost || (events && events->Failed()) || intervalsLost ||
           (intervals && intervals->Failed()) || logLost;
}

// Call it once, before Judge: it writes the interval still open, which the worst intervals need.
// The clock is stopped first, so the stamped duration is final.
stats::ReportHeader Reporter::Finish(ping::EndReason endedBy) {
    clock.Stop();
    stats::ReportHeader report = header;
    report.endedBy = endedBy;
    clock.Stamp(&report.meta);
    if (host != nullptr) {
        const platform::ChecksumErrorWatch::Rises rises = host->Both();
        report.hostChecksumErrors = rises.checksumErrors;
        report.reassemblyDrops = rises.reassemblyFails;
    }
    if (intervals || worst) {
        // The last interval ends with the run, but never before its own start: with 10 s
        // intervals, a last try in interval 3 and a run of 34.2 s give 30 to 34.2.
        WriteInterval(std::max(report.meta.durationS, IntervalStartS()));
    }
    return report;
}

// Needs options.accept to be set, as it is dereferenced unchecked; the constructor then made worst
// as well.
stats::Acceptance Reporter::Judge(const stats::ReportHeader& report,
                                  const stats::Summary& summary) const {
    return stats::Evaluate(*options.accept, summary, report.endedBy, worst.get());
}

void Reporter::WriteSummary(const stats::ReportHeader& report, const stats::Summary& summary,
                            const stats::Acceptance* acceptance) {
    if (options.json) {
        Json::Value v = stats::SummaryJson(report, summary);
        if (acceptance != nullptr) {
            v["acceptance"] = stats::AcceptanceJson(*acceptance, clock.WallStart());
        }
        out.Write(stats::OneLine(v) + "\n");
        return;
    }
    std::string text = PaintVerdict(stats::FormatSummary(report, summary), summary, colourSummary);
    if (acceptance != nullptr) {
        text +=
            PaintAcceptance(stats::AcceptanceText(*acceptance), acceptance->verdict, colourSummary);
    }
    // The blank line sets the summary off from earlier text on out, and is left out when there was
    // none.
    out.Write((wroteOut ? "\n" : "") + text);
}

void Reporter::Tick() {
    if (takesHangups && HangupScope::Take()) {
        // Reopen takes the mutex itself, so it has to run before the lock below.
        Reopen();
    }
    if (metrics != nullptr) {
        metrics->Tick(metricsTarget);
    }
    if (!live && options.summaryEverySeconds == 0) {
        return;
    }
    const std::lock_guard<std::mutex> lock(*writing);
    // The summary clears the status line, so progress is drawn after it. Both expect the mutex to
    // be held.
    PeriodicSummary();
    ShowProgress();
}

void Reporter::PeriodicSummary() {
    const auto now = Clock::now();
    if (options.summaryEverySeconds == 0 || now < nextSummary) {
        return;
    }
    // Counted from now, not from the time it was due, so a late tick causes no burst: due at 20 s
    // but reached at 23 s with a 10 s period, the next comes at 33 s.
    nextSummary = now + std::chrono::seconds(options.summaryEverySeconds);
    ClearStatusLocked();
    Output& to = options.json ? err : out;
    stats::ReportHeader interim = header;
    interim.running = true;
    if (host != nullptr) {
        const platform::ChecksumErrorWatch::Rises rises = host->Both();
        interim.hostChecksumErrors = rises.checksumErrors;
        interim.reassemblyDrops = rises.reassemblyFails;
        interim.datagramSocket = datagram;
    }
    clock.Stamp(&interim.meta);
    const std::string text = stats::FormatSummary(interim, stats.Snapshot());
    to.Write((&to == &out && wroteOut ? "\n" : "") + text);
    Wrote(to);
}

void Reporter::ShowProgress() {
    const auto now = Clock::now();
    if (!live || now - lastStatus < kStatusPeriod) {
        return;
    }
    lastStatus = now;
    const stats::Summary s = stats.Snapshot();
    const Progress p{s.tries, s.errors, options.count, s.lossPercent, lastRttUs};
    // The carriage return goes back over the old status, and the erase code after the text removes
    // what a longer one left behind.
    err.Write("\r" + ProgressLine(p, colourStatus) + "\033[K");
    statusShown = true;
}

// For callers without the mutex; code that holds it must use ClearStatusLocked, or it would wait
// on itself.
void Reporter::ClearStatus() {
    const std::lock_guard<std::mutex> lock(*writing);
    ClearStatusLocked();
}

void Reporter::ClearStatusLocked() {
    if (statusShown) {
        err.Write("\r\033[K");
        statusShown = false;
    }
}

void Reporter::Wrote(const Output& o) {
    // Compared by address, since lines and the summary's target may be either out or err.
    if (&o == &out) {
        wroteOut = true;
    }
}

// Intervals follow the periodic summary when there is one, else the default length.
uint32_t Reporter::IntervalSeconds() const {
    return options.summaryEverySeconds != 0 ? options.summaryEverySeconds : kDefaultIntervalSeconds;
}

double Reporter::IntervalStartS() const {
    return static_cast<double>(interval * IntervalSeconds());
}

// Intervals are by the time a try left, so each is written once a try of a later one comes
// (tries come in the order they left); an interval without a try is written empty.
void Reporter::IntervalOutcome(const ping::ProbeOutcome& o) {
    // A negative time is taken as 0, as the unsigned index would otherwise become huge and the
    // loop below run on. The 64-bit product keeps long intervals from overflowing. With 10 s
    // intervals, a try at 25300000 us has index 2, so intervals 0 and 1 are written before it is
    // added.
    const auto index = static_cast<uint64_t>(std::max<int64_t>(o.sentAtUs, 0) /
                                             (int64_t{IntervalSeconds()} * 1000000));
    while (interval < index) {
        WriteInterval(IntervalStartS() + IntervalSeconds());
        // Raised after the write, because WriteInterval takes the start from it.
        ++interval;
    }
    intervalStats.Add(o);
}

void Reporter::WriteInterval(double endS) {
    const stats::IntervalSpan span{clock.WallStart(), IntervalStartS(), endS};
    const stats::Summary figures = intervalStats.Snapshot();
    if (worst) {
        // Empty intervals are handed over too, with the figures of no tries.
        worst->Add(span.startS, span.endS, figures);
    }
    if (intervals) {
        Json::Value line = stats::IntervalJson(span, figures);
        line["target"] = header.target;
        // Locked for the write alone; neither caller holds the mutex here.
        const std::lock_guard<std::mutex> lock(*writing);
        intervals->Write(stats::OneLine(line) + "\n");
    }
    if (intervalStats.Generation() != 0) {
        intervalStats.Reset();
    }
}

}  // namespace cli
