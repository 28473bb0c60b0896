#pragma once

#include <string>

#include "platform/IcmpApi.h"

namespace testenv {

bool IsRoot();
// Why a test that needs root cannot run here, or empty when it can.
std::string RootSkipReason();
// Why an ICMP socket of this kind cannot be opened here, or empty when it can.
std::string EchoSocketSkipReason(platform::EchoSocketKind kind);

}  // namespace testenv
