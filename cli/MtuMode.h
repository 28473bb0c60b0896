#pragma once

// korvander-cli --mtu: the path's MTU to the target, found with verified echoes.
#include <string>

#include "cli/Options.h"
#include "cli/Output.h"
#include "platform/IpAddress.h"

namespace cli {

// The search to `address` as the options ask, its table and verdict (or its JSON) on `out`.
// The exit status: 0 a path MTU found and nothing damaged, 3 damage found, 1 no size got
// through (or the search was cut short), 2 when it could not start or `out` failed.
int RunMtuMode(const Options& options, const platform::IpAddress& address, Output& out,
               Output& err);

// What --mtu cannot be given with, or how its -c is wrong; empty when the options fit.
std::string MtuUsageError(const Options& options);

}  // namespace cli
