#include "platform/EchoStamps.h"

#include "platform/EchoSocket.h"

namespace platform {

int64_t ClockNs(clockid_t clock) {
    timespec ts;
    clock_gettime(clock, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t StampClock::BeforeSend() {
    // The offset is read between two steady readings. One read across a preemption is off by
    // its length and, with many requests out, would shift the stamps of all their replies: the
    // previous offset stays then.
    const int64_t steadyNs = ClockNs(CLOCK_MONOTONIC);
    const int64_t realNs = ClockNs(CLOCK_REALTIME);
    const int64_t afterNs = ClockNs(CLOCK_MONOTONIC);
    constexpr int64_t kOffsetReadNs = 2000;
    if (!haveOffset || afterNs - steadyNs <= kOffsetReadNs) {
        realMinusSteadyNs = realNs - steadyNs - (afterNs - steadyNs) / 2;
        haveOffset = true;
    }
    return steadyNs / 1000;
}

int64_t StampClock::ToSteady(bool haveStamp, int64_t stampNs, int64_t steadyNs, int64_t offsetNowNs,
                             bool* trusted) const {
    *trusted = false;
    if (!haveStamp) {
        return steadyNs / 1000;
    }
    // Unless the wall clock was set since the send (then the stamp says nothing reliable).
    const int64_t drift = offsetNowNs - realMinusSteadyNs;
    if (drift > 1000000 || drift < -1000000) {
        return steadyNs / 1000;
    }
    const int64_t at = stampNs - realMinusSteadyNs;
    if (at > steadyNs) {
        return steadyNs / 1000;
    }
    *trusted = true;
    return at / 1000;
}

int64_t EchoChannel::NowUs() {
    return ClockNs(CLOCK_MONOTONIC) / 1000;
}

int64_t EchoChannel::StampToSteady(bool haveStamp, int64_t stampNs, int64_t steadyNs,
                                   int64_t offsetNowNs, bool* trusted) const {
    return stamps.ToSteady(haveStamp, stampNs, steadyNs, offsetNowNs, trusted);
}

}  // namespace platform
