#pragma once

#include <string>

#include "platform/IcmpApi.h"

// Whether the probe takes `text` as the target's address. When it does not, every try of a run
// fails at once without a log line of its own, which looks just like a dead link; so this logs
// one line naming the text. Called once when a run starts.
bool CheckTargetAddress(const char* text);

// The address the probes go to for `text`, as they read it ("127.1" is 127.0.0.1), dotted; empty
// when they take none.
std::string ProbedAddress(const std::string& text);
