#pragma once

// The window's path run: on the run's thread, through the sockets the window opened at start
// (so a window whose capability is gone still asks through its raw socket), its figures posted
// to the Statistics window's Path tab as they come.
#include <QObject>
#include <QPointer>
#include <atomic>
#include <functional>
#include <string>

#include "app/RunThread.h"
#include "statsview/PathTab.h"

class WindowPath {
  public:
    // What every path run of the window asks: answers of each hop, the payload (clamped to
    // what the hops quote), each probe's deadline.
    static constexpr unsigned kAnswersPerHop = 60;
    static constexpr uint32_t kPayload = 512;
    static constexpr uint32_t kTimeoutMs = 1000;

    // `inbox` prepared with PrepareGuiInbox; `ended` runs on its thread once the run is over.
    WindowPath(QObject* inbox, std::function<void()> ended)
        : inbox(inbox), ended(std::move(ended)) {}

    // Starts a run to `target` (as typed) on `thread` (no other run on it); its figures go to
    // `tab` while it lives.
    void Start(RunThread& thread, const std::string& target, statsview::PathTab* tab);
    // A path MTU search to `target` instead, its table and verdict to `tab` at the end.
    void FindMtu(RunThread& thread, const std::string& target, statsview::PathTab* tab);
    void Stop() { stop.store(true); }
    bool Running() const { return running; }

  private:
    void Ended();
    QObject* inbox;
    std::function<void()> ended;
    std::atomic<bool> stop{false};
    bool running = false;  // GUI thread only
};
