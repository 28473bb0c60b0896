#pragma once

// The checks before the run: the host resolved once, and what the options need of the machine
// (descriptors, memory for the payloads in flight, an ICMP socket) told before anything is
// opened, with what the options ask for, rather than met mid-run.
#include <cstdint>
#include <string>
#include <vector>

#include "cli/Options.h"
#include "cli/Output.h"
#include "platform/IpAddress.h"

namespace cli {

// An address as typed, else the first the resolver gives of the families this host has
// addresses of (or of the one asked for).
// *note: a scope the address does not take (it is ignored), or left empty.
bool Resolve(const std::string& host, int family, platform::IpAddress* address, std::string* error,
             std::string* note);

// What a run of these options needs of the machine beyond the fixed minimum: the memory for
// its payloads in flight, and a socket (with a wake-up descriptor and a thread once there are
// several) for each lane.
struct RunNeeds {
    uint32_t window = 1;
    uint32_t maxPayload = 0;
    bool inFlight = false;
    unsigned lanes = 1;
    uint64_t slotBytes = 0;
    unsigned descriptors = 1;         // the probes'
    unsigned metricsDescriptors = 0;  // the metrics server's and file's
    bool serves = false;              // --metrics-listen
    std::string options;              // "-w 1024 -s 65507", for the messages
};

RunNeeds NeedsOf(const Options& o);

// Told on err when the machine will not give it; the payload slots reserved in *slots.
bool CheckNeeds(const RunNeeds& n, Output& err, std::vector<uint8_t>* slots);

// Why no ICMP socket opened, with the advice that follows the cause.
void ExplainNoSocket(Output& err, std::string reason, const RunNeeds& needs);

}  // namespace cli
