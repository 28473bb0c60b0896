#pragma once

#include "ping/Probe.h"

// 0 when the echo service runs; -1 after a message box saying why it could not start.
int PingInit();
// Stops the service if it runs; harmless otherwise.
void PingCleanup();
// One echo of requestSize random bytes (at most 1024): 0 identical echo, -1 no reply or a
// rejected address text, -2 a reply whose payload differs from what was sent.
int Ping(const char* address, unsigned int requestSize);
// The same, with the whole outcome of the try in *outcome (when not null).
int Ping(const char* address, unsigned int requestSize, engine::ProbeOutcome* outcome);
// Whether PingInit succeeded and PingCleanup has not run since.
bool PingRunning();
