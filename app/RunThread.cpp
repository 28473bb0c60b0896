/*
 * Hands closures from the run's thread to the GUI thread through Qt's event queue, and lets the
 * run wait until that queue has caught up. Ask posts a numbered marker, the filter set by
 * PrepareGuiInbox runs it on the inbox's thread, and Await wakes once served reaches that number
 * or the run is abandoned.
 */
#include "app/RunThread.h"

#include <QCoreApplication>
#include <QEvent>
#include <algorithm>

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#define KV_TSAN_ACQUIRE(p) __tsan_acquire(p)
#define KV_TSAN_RELEASE(p) __tsan_release(p)
#else
#define KV_TSAN_ACQUIRE(p) static_cast<void>(p)
#define KV_TSAN_RELEASE(p) static_cast<void>(p)
#endif

namespace {

const QEvent::Type kCallEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

class CallEvent : public QEvent {
  public:
    explicit CallEvent(std::function<void()> f) : QEvent(kCallEvent), call(std::move(f)) {}
    std::function<void()> call;
};

// Filters the inbox's events: a posted call runs on the inbox's thread.
class CallFilter : public QObject {
  public:
    using QObject::QObject;
    bool eventFilter(QObject*, QEvent* event) override {
        // Before the event is read at all: ours were released when posted, others never were.
        KV_TSAN_ACQUIRE(event);
        if (event->type() != kCallEvent) {
            return false;
        }
        // The cast holds because CallEvent alone is built with the type registered above.
        static_cast<CallEvent*>(event)->call();
        return true;
    }
};

}  // namespace

void PrepareGuiInbox(QObject* inbox) {
    inbox->installEventFilter(new CallFilter(inbox));
}

void PostToGui(QObject* inbox, std::function<void()> call) {
    auto* event = new CallEvent(std::move(call));
    // Must come before postEvent: from then on Qt owns the event and may already have run and
    // deleted it on the other thread.
    KV_TSAN_RELEASE(event);
    QCoreApplication::postEvent(inbox, event);
}

uint64_t GuiHandshake::Ask() {
    const uint64_t ticket = ++asked;
    PostToGui(context, [this, ticket] {
        {
            std::lock_guard<std::mutex> lock(mutex);
            served = std::max(served, ticket);
        }
        served_cv.notify_all();
    });
    return ticket;
}

void GuiHandshake::Await(uint64_t ticket) {
    std::unique_lock<std::mutex> lock(mutex);
    served_cv.wait(lock, [&] { return abandoned || served >= ticket; });
}

void GuiHandshake::Abandon() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Set under the mutex, or a waiter between testing its condition and falling asleep would
        // miss the notification.
        abandoned = true;
    }
    served_cv.notify_all();
}

// Needs the previous run's thread joined first, since Ask changes asked without the lock.
void GuiHandshake::Renew() {
    std::lock_guard<std::mutex> lock(mutex);
    abandoned = false;
    served = 0;
    asked = 0;
}

void RunThread::Start(std::function<void()> body) {
    // Assigning to a std::thread that is still joinable would terminate the program.
    Join();
    thread = std::thread(std::move(body));
}

void RunThread::Join() {
    if (thread.joinable()) {
        thread.join();
    }
}
