#pragma once

#include <string>
#include <vector>

#include "log/Log.h"

// Makes `lines` the logger's sink: every message lands there as one entry.
inline void CaptureLog(std::vector<std::string>* lines) {
    CLog::Instance()->SetCallback(
        [](void* context, char* text) {
            static_cast<std::vector<std::string>*>(context)->push_back(text);
        },
        lines);
}
