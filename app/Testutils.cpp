/*
 * Reads the steady clock and offers a wait that keeps Qt's events flowing.
 */
#include "app/Testutils.h"

#include <QCoreApplication>
#include <thread>

ClockReading ClockNow() {
    return std::chrono::steady_clock::now();
}

int ClockDiffMs(ClockReading start, ClockReading end) {
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count());
}

// With ms at 0 or below the queue is served once and abortFlag is not read; otherwise it must not
// be null. Each round sleeps at least 2 ms, so a wait of 5 ends after about 6.
void Delay(int ms, bool* abortFlag) {
    if (ms <= 0) {
        QCoreApplication::processEvents();
        return;
    }
    const ClockReading start = ClockNow();
    do {
        // Read afresh each time: handlers run by the pump set it.
        if (*static_cast<volatile bool*>(abortFlag)) {
            return;
        }
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    } while (ms > ClockDiffMs(start, ClockNow()));
}
