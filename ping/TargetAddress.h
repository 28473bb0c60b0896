#pragma once

// Whether the probe takes `text` as the target's address. When it does not, every try of a run
// fails at once without a log line of its own, which looks just like a dead link; so this logs
// one line naming the text. Called once when a run starts.
bool CheckTargetAddress(const char* text);
