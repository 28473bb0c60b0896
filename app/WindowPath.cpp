/*
 * Runs a path run or an MTU search on the run's thread and brings the results back to the window.
 * Both entry points mark the object as running on the GUI thread, then hand the thread a body that
 * resolves the target, opens a channel, probes and posts. Nothing in that body touches the tab or
 * the running flag directly: both are reached through calls posted to the inbox. Those are served
 * in order, so the last result is shown before the end is reported.
 */
#include "app/WindowPath.h"

#include "log/Log.h"
#include "ping/MtuSearch.h"
#include "ping/PathRun.h"
#include "ping/Ping.h"
#include "ping/TargetAddress.h"
#include "stats/PathStats.h"

namespace {

// The window's run logs why a target gets no tries; so does its path run.
TargetChoice ChooseLoggedTarget(const std::string& target) {
    TargetChoice choice = ChooseTarget(target);
    if (!choice.note.empty()) {
        CLog::Instance()->Print("%s", choice.note.c_str());
    }
    return choice;
}

// The figures as they stand, handed to the tab on the GUI thread (a copy: the run goes on).
void Post(QObject* inbox, QPointer<statsview::PathTab> tab, const stats::PathStats& figures,
          bool over, const std::string& note) {
    std::vector<stats::HopFigures> hops = figures.Hops();
    stats::PathVerdict verdict = figures.Verdict();
    PostToGui(inbox, [tab, hops = std::move(hops), verdict = std::move(verdict), over, note] {
        // Tested here, on the GUI thread, because the tab may be destroyed between the post and
        // its delivery.
        if (tab) {
            tab->Show(hops, verdict, over, QString::fromStdString(note));
        }
    });
}

}  // namespace

void WindowPath::Start(RunThread& thread, const std::string& target, statsview::PathTab* tab) {
    running = true;
    // Cleared before the thread starts, so a Stop meant for an earlier run does not end this one.
    stop.store(false);
    QPointer<statsview::PathTab> shown(tab);
    thread.Start([this, target, shown] {
        const TargetChoice choice = ChooseLoggedTarget(target);
        std::string why;
        std::unique_ptr<ping::PathChannel> channel;
        stats::PathStats figures(1);
        // An invalid address short-circuits the channel call, so `why` stays empty and the note
        // below uses its fixed wording instead.
        if (!choice.address.Valid() || !PingPathChannel(choice.address, &channel, &why)) {
            const std::string note =
                "No path run to " + target + ": " +
                (choice.address.Valid() ? why
                                        : std::string("not an address or a name that resolves"));
            Post(inbox, shown, figures, true, note);
        } else {
            ping::PathConfig config;
            config.target = choice.address;
            config.answersPerHop = kAnswersPerHop;
            config.size = kPayload;
            config.timeoutMs = kTimeoutMs;
            ping::PathHooks hooks;
            hooks.outcome = [&figures](const ping::PathOutcome& o) { figures.Add(o); };
            hooks.progress = [&](const std::vector<ping::HopPacingResult>& pacing) {
                for (const ping::HopPacingResult& p : pacing) {
                    figures.SetPacing(p.hop, p.flow, {p.rateLimited, p.lost, p.limitPerSecond});
                }
                Post(inbox, shown, figures, false, std::string());
            };
            const ping::PathResult result = ping::ExecutePathRun(config, *channel, hooks, stop);
            // The final pacing goes in before the last post, so the closing figures and verdict
            // include it.
            for (const ping::HopPacingResult& p : result.pacing) {
                figures.SetPacing(p.hop, p.flow, {p.rateLimited, p.lost, p.limitPerSecond});
            }
            channel.reset();
            Post(inbox, shown, figures, true, result.sizeNote);
        }
        Ended();
    });
}

void WindowPath::Ended() {
    // `running` belongs to the GUI thread, so it is cleared there, and before the callback, which
    // thus already sees Running() as false. The object must outlive this posted call.
    PostToGui(inbox, [this] {
        running = false;
        if (ended) {
            ended();
        }
    });
}

void WindowPath::FindMtu(RunThread& thread, const std::string& target, statsview::PathTab* tab) {
    running = true;
    QPointer<statsview::PathTab> shown(tab);
    thread.Start([this, target, shown] {
        const TargetChoice choice = ChooseLoggedTarget(target);
        std::string why, text;
        std::unique_ptr<ping::MtuChannel> channel;
        if (!choice.address.Valid() || !PingMtuChannel(choice.address, &channel, &why)) {
            text = "No MTU search to " + target + ": " +
                   (choice.address.Valid() ? why
                                           : std::string("not an address or a name that resolves"));
        } else {
            ping::MtuConfig config;
            config.interfaceMtu = ping::InterfaceMtu(choice.address);
            text = ping::MtuText(ping::SearchMtu(*channel, config));
            channel.reset();
        }
        PostToGui(inbox, [shown, text] {
            if (shown) {
                shown->ShowMtu(QString::fromStdString(text));
            }
        });
        Ended();
    });
}
