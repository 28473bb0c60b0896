#pragma once

#include <string>

namespace platform {

// Full path of the running executable.
std::string ExeName();

// Where the settings and the log file live: "<exe base>.json"/".log" beside a portable copy,
// or the per-user folders for an installed one. One decision, made in one place.
std::string SettingsFileName();
std::string LogFileName();

}  // namespace platform
