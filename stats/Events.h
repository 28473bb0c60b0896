#pragma once

// One failed try as a JSON object: the tool's --events lines and the window's "Save failures...".
#include <json/value.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "ping/Probe.h"
#include "stats/JsonText.h"

namespace stats {

// {"time", "seq", "kind", "status", "size", "rtt_us"}, "from" for an ICMP error, "reply_size",
// "checksum" and "differing" ([offset, sent, received] each) for a mismatch. `start` is the run's
// wall-clock start; the time is the request's. `differingOmitted` > 0 (bytes the keeper of the
// outcome did not keep) adds "differing_omitted".
Json::Value EventJson(const ping::ProbeOutcome& o, std::chrono::system_clock::time_point start,
                      uint32_t differingOmitted = 0);

// When the failed try's request left, on the wall clock: the run's start plus its send time.
// The one time both the saved lines and the window's list show.
std::chrono::system_clock::time_point FailureTime(std::chrono::system_clock::time_point start,
                                                  const ping::ProbeOutcome& o);

}  // namespace stats
