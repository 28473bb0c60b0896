#pragma once

// The tool's modules: libraries that only a run that needs them loads, so that every other start
// maps none of them.
#include <string>

namespace cli {

// The entry `symbol` of the module `file`, loaded once and never closed; nullptr with *error
// (one line for the user; `what` names the module: "metrics").
void* ModuleEntry(const char* file, const char* symbol, const char* what, std::string* error);

}  // namespace cli
