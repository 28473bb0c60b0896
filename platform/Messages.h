#pragma once

#include <functional>
#include <string>

namespace platform {

// Modal message box with the application title; the first line is the message proper. Without
// a window program (the command-line tool) the text goes to standard error.
void ShowMessage(const std::string& text);

// Tests capture messages instead of opening boxes. An empty function restores the box.
void SetShowMessageHook(std::function<void(const std::string&)> hook);

// How a message is shown when no test hook is set: the window program installs its message
// box here (InstallGuiPlatform); the engine alone prints to standard error.
void SetMessagePresenter(std::function<void(const std::string&)> presenter);

}  // namespace platform
