#pragma once

// korvander-cli --path: where on the path to the target damage and loss happen, and which way.
#include <atomic>
#include <string>

#include "cli/Options.h"
#include "cli/Output.h"
#include "platform/IpAddress.h"

namespace cli {

// Runs the path mode to `address` as the options ask; the exit status: 3 when damage was found
// anywhere, 1 for loss only, 0 when clean, 2 when it could not start. `live`: the hop table is
// redrawn on `out` as the run goes (a terminal).
int RunPathMode(const Options& options, const platform::IpAddress& address, Output& out,
                Output& err, bool live, const std::atomic<bool>& stop);

}  // namespace cli
