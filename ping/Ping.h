#pragma once

#include <memory>
#include <string>

#include "ping/Probe.h"
#include "platform/IpAddress.h"

// 0 when the echo service runs; -1 after a message box saying why it could not start.
int PingInit();
// Stops the service if it runs; harmless otherwise.
void PingCleanup();
// One echo of requestSize random bytes (at most 1024): 0 identical echo, -1 no reply or a
// rejected address text, -2 a reply whose payload differs from what was sent.
int Ping(const char* address, unsigned int requestSize);
// The same, with the whole outcome of the try in *outcome (when not null).
int Ping(const char* address, unsigned int requestSize, ping::ProbeOutcome* outcome);
// Whether PingInit succeeded and PingCleanup has not run since.
bool PingRunning();

// The same probe to an address already worked out (an IPv6 address or a resolved name, as the
// window's run has them); over IPv6 on the ICMPv6 service, which PingStart6 starts.
int Ping(const platform::IpAddress& address, unsigned int requestSize, ping::ProbeOutcome* outcome);
// Starts the ICMPv6 echo service beside the IPv4 one, once, while PingInit's runs; PingCleanup
// stops both. false with *reason when it cannot: tries over IPv6 then fail as without a
// service.
bool PingStart6(std::string* reason);

namespace ping {
class PathChannel;
class MtuChannel;
}  // namespace ping
// The path mode's channel on the socket PingInit (or PingStart6, for an IPv6 target) opened, so
// that a window whose capability is gone still asks through its raw socket, in *channel; false
// with *reason when that service is not running. Not while a probe of Ping's is under way.
// The MTU search's channel on the same socket, as PingPathChannel.
bool PingMtuChannel(const platform::IpAddress& target, std::unique_ptr<ping::MtuChannel>* channel,
                    std::string* reason);
bool PingPathChannel(const platform::IpAddress& target, std::unique_ptr<ping::PathChannel>* channel,
                     std::string* reason);
