/*
 * Measures the path to one address and turns the outcomes into a table or JSON and an exit status.
 * The channel, the events file and the metrics are opened first, so a failure there returns before
 * ExecutePathRun is reached. During the run the outcome hook adds to one PathStats, and the
 * progress hook reads it to redraw the table and decide whether to stop. Both hooks hold that
 * object by reference; the final report and the status are drawn from it after the run.
 */
#include "cli/PathMode.h"

#include <json/writer.h>

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "cli/Metrics.h"
#include "cli/Preflight.h"
#include "ping/PathRun.h"
#include "stats/PathReport.h"
#include "stats/PathStats.h"

namespace cli {
namespace {

constexpr int kExitClean = 0;
constexpr int kExitLoss = 1;
// Also the status of a run that finished but lost its output, events or metrics.
constexpr int kExitUsage = 2;
constexpr int kExitDamage = 3;

const char* KindText(platform::EchoSocketKind kind) {
    return kind == platform::EchoSocketKind::Raw ? "raw" : "dgram";
}

// The verdict's status: damage found anywhere outweighs loss.
int ExitStatus(const std::vector<stats::HopFigures>& hops) {
    bool loss = false;
    // Damage returns at once, while loss is only remembered, since a later hop may still show
    // damage: 3 lost at hop 1 and 1 damaged at hop 4 give 3, not 1.
    for (const stats::HopFigures& h : hops) {
        if (h.counts.forwardDamage + h.counts.returnDamage != 0) {
            return kExitDamage;
        }
        loss = loss || h.counts.lost != 0;
    }
    return loss ? kExitLoss : kExitClean;
}

// Every hop answered (or lost) at least `answers` probes.
bool Asked(const stats::PathStats& figures, uint64_t answers) {
    // Lost probes count like answered ones: for 10, a hop with 7 answered and 3 lost is enough,
    // one with 7 and 2 is not. With no hops yet, or 0 asked for, the result is true.
    for (const stats::HopFigures& h : figures.Hops()) {
        if (h.counts.answered + h.counts.lost < answers) {
            return false;
        }
    }
    return true;
}

// A missing address or round trip is written as null, so those keys stay in place for a reader;
// the quote's figures are added for answers alone.
Json::Value EventJson(const ping::PathOutcome& o) {
    Json::Value e(Json::objectValue);
    e["hop"] = o.hop;
    // Flows count from 0 in the code and from 1 in the events: flow 0 is written as 1.
    e["flow"] = o.flow + 1;
    e["sent_at_us"] = static_cast<Json::Int64>(o.sentAtUs);
    switch (o.kind) {
        case ping::PathOutcome::Kind::Answer:
            // Forward damage is tested first, so an answer damaged both ways is told as forward
            // damage.
            e["result"] = o.ForwardDamage()  ? "forward_damage"
                          : o.ReturnDamage() ? "return_damage"
                                             : "answered";
            break;
        case ping::PathOutcome::Kind::Error:
            e["result"] = "error";
            e["status"] = o.status;
            break;
        case ping::PathOutcome::Kind::Unanswered:
            e["result"] = "unanswered";
            break;
    }
    e["address"] = o.from.Valid() ? Json::Value(o.from.Text()) : Json::Value();
    // A negative round trip means there is none; 0 is a valid figure and is written as such.
    e["rtt_us"] =
        o.roundTripUs >= 0 ? Json::Value(static_cast<Json::Int64>(o.roundTripUs)) : Json::Value();
    if (o.kind == ping::PathOutcome::Kind::Answer) {
        e["quote_bytes"] = o.quoteBytes;
        e["differing_bytes"] = static_cast<Json::UInt>(o.differing.size());
    }
    return e;
}

// The text carries no newline; the caller appends the one that ends the event.
std::string OneLine(const Json::Value& v) {
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    return Json::writeString(b, v);
}

}  // namespace

int RunPathMode(const Options& options, const platform::IpAddress& address, Output& out,
                Output& err, bool live, const std::atomic<bool>& stop) {
    std::string reason;
    std::unique_ptr<ping::PathChannel> channel;
    if (!ping::OpenPathChannel(options.socket, address, options.flows, &channel, &reason)) {
        err.Printf("korvander-cli: %s\n", reason.c_str());
        return kExitUsage;
    }
    std::unique_ptr<Output> events;
    if (!options.eventsFile.empty()) {
        // An opening failure comes back in reason and is printed here; later write failures are
        // told by the Output itself on the stream it is handed.
        events = Output::OpenFile("--events", options.eventsFile, err.Stream(), &reason);
        if (!events) {
            err.Printf("korvander-cli: %s\n", reason.c_str());
            return kExitUsage;
        }
    }
    // As a service: the hops' series on --metrics-listen and in --metrics-file.
    std::unique_ptr<Metrics> metrics;
    // Points into *metrics and is used only where metrics is set.
    Metrics::Target* metricsTarget = nullptr;
    if (Metrics::Wanted(options)) {
        RunNeeds needs;
        needs.metricsDescriptors = Metrics::DescriptorsNeeded(options);
        needs.serves = !options.metricsListen.empty();
        // inFlight keeps its default of false, so CheckNeeds does not go on to reserve payload
        // slots and the null last argument is never used.
        if (!CheckNeeds(needs, err, nullptr)) {
            return kExitUsage;
        }
        const RunInfo info{options.host,
                           address.Text(),
                           address.Family() == AF_INET6 ? "ipv6" : "ipv4",
                           SocketKindName(channel->Kind()),
                           KORVANDER_VERSION,
                           {}};
        if (!Metrics::Start(options, {{info, nullptr}}, err.Stream(), nullptr, &metrics, &reason)) {
            err.Printf("korvander-cli: %s\n", reason.c_str());
            return kExitUsage;
        }
        metricsTarget = metrics->TargetAt(0);
        metrics->Started(metricsTarget, std::chrono::system_clock::now());
    }
    ping::PathConfig config;
    config.target = address;
    config.maxHops = options.maxHops;
    // Capped at 2^30 before the narrowing, so a large count cannot wrap: 4294967297 becomes
    // 1073741824, where the bare cast would leave 1. A count of 0 stays 0.
    config.answersPerHop = static_cast<unsigned>(std::min<uint64_t>(options.count, 1u << 30));
    config.timeoutMs = options.timeoutMs;
    config.size = options.payload.maxSize;
    config.hopRate = options.hopRate;
    config.flows = options.flows;

    if (channel->Kind() == platform::EchoSocketKind::Datagram && !options.quiet) {
        err.Printf(
            "korvander-cli: on a datagram socket the kernel drops answers damaged on "
            "their way back before we see them: return damage shows as loss "
            "(a raw socket sees it)\n");
    }
    // One flow has nothing to be balanced against, so the note needs at least two.
    if (address.IsV6() && channel->Flows() > 1 && !channel->FlowLabelProblem().empty() &&
        !options.quiet) {
        err.Printf(
            "korvander-cli: the flows share the kernel's flow label (%s): routers that "
            "balance by it send them one way\n",
            channel->FlowLabelProblem().c_str());
    }
    stats::PathStats figures(options.flows);
    ping::PathHooks hooks;
    hooks.outcome = [&](const ping::PathOutcome& o) {
        // Added before the metrics are updated, so that they include this outcome.
        figures.Add(o);
        if (metrics) {
            metrics->PathFigures(metricsTarget, figures, false);
        }
        if (events) {
            Json::Value e = EventJson(o);
            e["target"] = options.host;
            // A failed write does not stop the run: the Output remembers it, and it is looked at
            // once, before the exit status is chosen.
            events->Write(OneLine(e) + "\n");
        }
    };
    // With --until-sure the run goes on past -c until its verdict names a link for sure; -c 0
    // until a signal ends it.
    std::atomic<bool> over{false};
    const bool untilSure = options.untilSure;
    // Taken before answersPerHop is zeroed below: -c 100 with --until-sure runs without a count,
    // but no verdict can end it before each hop has its 100. With -c 0 the verdict alone decides.
    const uint64_t atLeast = config.answersPerHop;
    if (untilSure) {
        config.answersPerHop = 0;
    }
    const bool redraw = live && !options.json && !options.quiet;
    hooks.progress = [&](const std::vector<ping::HopPacingResult>& pacing) {
        // The run watches over, not stop, so a signal is passed on at the next progress call and
        // ends the run the same way a sure verdict does.
        if (stop.load()) {
            over.store(true);
        }
        // Stored first, so that the metrics, the table and the verdict below are drawn from
        // figures with the current pacing.
        for (const ping::HopPacingResult& p : pacing) {
            figures.SetPacing(p.hop, p.flow, {p.rateLimited, p.lost, p.limitPerSecond});
        }
        if (metrics) {
            metrics->PathFigures(metricsTarget, figures, false);
        }
        if (redraw) {
            // Home and clear, then the table as it stands.
            out.Write("\x1b[H\x1b[2J" + stats::FormatPathTable(figures.Hops()));
        }
        if (untilSure && Asked(figures, atLeast)) {
            const stats::PathVerdict v = figures.Verdict();
            // A clean verdict does not end the run, however many answers stand behind it.
            if (v.kind != stats::PathVerdictKind::Clean && v.Sure()) {
                over.store(true);
            }
        }
    };
    const ping::PathResult result = ping::ExecutePathRun(config, *channel, hooks, over);
    // The run's closing pacing is stored again, so the report does not depend on when the last
    // progress call came.
    for (const ping::HopPacingResult& p : result.pacing) {
        figures.SetPacing(p.hop, p.flow, {p.rateLimited, p.lost, p.limitPerSecond});
    }
    bool metricsWritten = true;
    if (metrics) {
        // The last argument is true here alone, after the run; both hooks pass false.
        metrics->PathFigures(metricsTarget, figures, true);
        if (!metrics->Finish(&reason)) {
            err.Printf("korvander-cli: %s\n", reason.c_str());
            // Only noted: the report is still printed, and the status tells of the loss
            // afterwards.
            metricsWritten = false;
        }
    }
    int flow = -1;
    std::vector<unsigned> showing;
    const stats::PathVerdict verdict = figures.Verdict(&flow, &showing);
    // One copy serves the table, the verdict's text and the exit status, so they agree with each
    // other.
    const std::vector<stats::HopFigures> hops = figures.Hops();
    std::vector<stats::PathFlowId> ids;
    // Filled in flow order, so ids[f] belongs to flow f.
    for (unsigned f = 0; f < channel->Flows(); ++f) {
        ids.push_back({channel->Identifier(f), channel->FlowLabel(f)});
    }
    if (options.json) {
        Json::Value v(Json::objectValue);
        v["target"] = options.host;
        v["address"] = address.Text();
        v["family"] = address.IsV6() ? "ipv6" : "ipv4";
        v["socket"] = KindText(channel->Kind());
        v["reached"] = result.reached;
        v["distance"] = result.distance;
        v["size"] = result.size;
        v["size_note"] = result.sizeNote.empty() ? Json::Value() : Json::Value(result.sizeNote);
        v["interrupted"] = result.interrupted;
        v["path"] = stats::PathJson(hops, verdict, flow, showing);
        // Added to the object PathJson returned, so it must follow that assignment, which would
        // replace it.
        v["path"]["flows"] = stats::PathFlowsJson(figures, ids);
        Json::StreamWriterBuilder b;
        b["indentation"] = "  ";
        out.Write(Json::writeString(b, v) + "\n");
    } else {
        out.Printf("path to %s (%s), %u hops%s, %u payload bytes, %s socket\n",
                   options.host.c_str(), address.Text().c_str(), result.distance,
                   result.reached ? "" : " (target not reached)", result.size,
                   KindText(channel->Kind()));
        if (!result.sizeNote.empty()) {
            out.Printf("note: %s\n", result.sizeNote.c_str());
        }
        out.Write(stats::FormatPathTable(hops));
        out.Write(stats::FormatPathFlows(figures, ids));
        out.Write(stats::FormatPathVerdict(verdict, hops));
    }
    // Checked after the last write, and it outweighs the verdict: damage found but standard output
    // closed gives 2, not 3.
    if (out.Failed() || (events && events->Failed()) || !metricsWritten) {
        return kExitUsage;
    }
    return ExitStatus(hops);
}

}  // namespace cli
