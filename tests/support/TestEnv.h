#pragma once

#include <string>

namespace testenv {

bool IsRoot();
// Why a test that needs root cannot run here, or empty when it can.
std::string RootSkipReason();

}  // namespace testenv
