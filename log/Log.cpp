#include "log/Log.h"

#include <cstdarg>

namespace {
Mutex logMutex;
// Belongs to the module, not to the logger object: it outlives CLog::Destroy.
FILE* logFile = nullptr;
}  // namespace

void CLog::SetCallback(Callback cb, void* context) {
    ScopedLock<Mutex> lock(logMutex);
    callback = cb;
    callbackContext = context;
}

int CLog::SetFile(const std::string& file) {
    ScopedLock<Mutex> lock(logMutex);
    fileName = file;
    if (logFile != nullptr) {
        fclose(logFile);
        logFile = nullptr;
    }
    if (file.empty()) {
        return -1;
    }
    logFile = fopen(fileName.c_str(), "a+");
    if (logFile != nullptr) {
        return 0;
    }
    fileName.clear();
    return -1;
}

void CLog::SetFlush(bool on) {
    ScopedLock<Mutex> lock(logMutex);
    flush = on;
}

void CLog::SetMaxFileSize(uint32_t bytes) {
    ScopedLock<Mutex> lock(logMutex);
    maxFileSize = bytes;
}

std::string CLog::GetFileName() {
    ScopedLock<Mutex> lock(logMutex);
    return fileName;
}

bool CLog::IsFileOpen() {
    ScopedLock<Mutex> lock(logMutex);
    return logFile != nullptr;
}

void CLog::Rotate() {
    // Keep the full file as the previous generation rather than emptying it.
    fclose(logFile);
    logFile = nullptr;
    const std::string previous = fileName + ".1";
    std::remove(previous.c_str());
    // If it cannot be kept aside, appending goes on rather than destroy what was logged.
    std::rename(fileName.c_str(), previous.c_str());
    logFile = fopen(fileName.c_str(), "a+");
}

void CLog::Print(const char* format, ...) {
    ScopedLock<Mutex> lock(logMutex);
    char buffer[2048];
    va_list args;
    va_start(args, format);
    int length = vsnprintf(buffer, 2046, format, args);
    va_end(args);
    if (length < 0) {
        length = 0;
    }
    // vsnprintf keeps room for its own terminator, so at most 2045 characters are formatted.
    if (length > 2045) {
        length = 2045;
    }
    buffer[length] = '\0';

    if (logFile != nullptr) {
        fwrite(buffer, 1, static_cast<size_t>(length), logFile);
        if (flush) {
            fflush(logFile);
        }
        if (maxFileSize != 0) {
            const long pos = ftell(logFile);
            if (pos > 0 && static_cast<unsigned long>(pos) > maxFileSize) {
                Rotate();
            }
        }
    }
    if (callback != nullptr) {
        callback(callbackContext, buffer);
    }
}
