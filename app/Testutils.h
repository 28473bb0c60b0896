#pragma once

#include <chrono>

// A reading of the monotonic wall clock. Processor time would make waits far too long.
using ClockReading = std::chrono::steady_clock::time_point;

ClockReading ClockNow();
// Whole milliseconds from start to end, truncated toward zero.
int ClockDiffMs(ClockReading start, ClockReading end);
// Waits about ms milliseconds while serving the event queue; returns early once *abortFlag is set.
void Delay(int ms, bool* abortFlag);
