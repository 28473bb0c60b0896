#pragma once

// The lanes' echo sockets: each lane's channel over platform::EchoChannel.
#include <memory>
#include <string>

#include "ping/InFlight.h"

namespace ping::inflight {

// `lanes` channels of the facility's echo sockets to `destination`, as OpenProbeLanes says.
std::unique_ptr<ProbeLanes> OpenLanes(platform::EchoSocketKind kind,
                                      const platform::IpAddress& destination,
                                      const ProbeOptions& options, unsigned lanes, uint32_t window,
                                      uint32_t maxPayload, std::string* reason);

}  // namespace ping::inflight
