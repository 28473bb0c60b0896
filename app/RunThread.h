#pragma once

// The window's run on a thread of its own, so no probe or wait ever holds up the GUI thread.
#include <QObject>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

// Once, on the inbox's own thread, before anything is posted to it.
void PrepareGuiInbox(QObject* inbox);
// Runs `call` on the GUI thread that owns `inbox`, in the order posted. Qt's event queue locks
// with futexes that ThreadSanitizer cannot see, so the hand-over is announced to it here.
void PostToGui(QObject* inbox, std::function<void()> call);

// Between probes the run's thread waits until the GUI thread has served everything posted to it
// so far, so a Stop click or a close that came during a probe is seen before the next probe, as
// when the run pumped the events itself. The GUI thread never waits for the run's.
//
// Locking: `mutex` guards served and abandoned; everything else belongs to one thread (noted).
class GuiHandshake {
  public:
    // `guiContext` must have been prepared with PrepareGuiInbox.
    explicit GuiHandshake(QObject* guiContext) : context(guiContext) {}
    // Run's thread: posts a marker behind whatever the GUI thread has queued; returns its ticket.
    uint64_t Ask();
    // Run's thread: until the GUI thread reached the marker, or Abandon() was called.
    void Await(uint64_t ticket);
    // GUI thread, before it joins the run's thread: nothing waits for it any more.
    void Abandon();
    // GUI thread, before a new run.
    void Renew();

  private:
    QObject* context;
    uint64_t asked = 0;  // run's thread only
    std::mutex mutex;
    std::condition_variable served_cv;
    uint64_t served = 0;
    bool abandoned = false;
};

// The thread a run executes on. Start, Join and the destructor on the GUI thread.
class RunThread {
  public:
    RunThread() = default;
    ~RunThread() { Join(); }
    RunThread(const RunThread&) = delete;
    RunThread& operator=(const RunThread&) = delete;

    // Ends a previous run's thread first.
    void Start(std::function<void()> body);
    // Waits for the thread to end; harmless when none runs.
    void Join();

  private:
    std::thread thread;
};
