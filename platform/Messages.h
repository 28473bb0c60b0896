#pragma once

#include <functional>
#include <string>

namespace platform {

// Modal message box with the application title; the first line is the message proper.
void ShowMessage(const std::string& text);

// Tests capture messages instead of opening boxes. An empty function restores the box.
void SetShowMessageHook(std::function<void(const std::string&)> hook);

}  // namespace platform
