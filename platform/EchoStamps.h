#pragma once

// The kernel's receive stamps are wall-clock time; the program's deadlines and round trips are
// steady time. The offset between the two, taken at each send, converts the stamps.
#include <time.h>

#include <cstdint>

namespace platform {

int64_t ClockNs(clockid_t clock);

class StampClock {
  public:
    // The steady clock just before a send, in µs; takes the wall clock's offset for the stamps.
    int64_t BeforeSend();
    // A stamp in steady µs, given the steady clock and the wall clock's offset from it when the
    // reply was read; *trusted false (the read's time given) where the stamp says nothing.
    int64_t ToSteady(bool haveStamp, int64_t stampNs, int64_t steadyNs, int64_t offsetNowNs,
                     bool* trusted) const;

  private:
    // CLOCK_REALTIME minus the steady clock, in ns, taken at the last send.
    int64_t realMinusSteadyNs = 0;
    bool haveOffset = false;
};

}  // namespace platform
