#include "log/Log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/Paths.h"

namespace {
Mutex logMutex;
// Belong to the module, not to the logger object: they outlive CLog::Destroy.
int logFd = -1;
// Whole messages waiting to go out in one write.
constexpr size_t kPendingBytes = 4096;
// A message is formatted in place behind those waiting: room for the longest one past the 4 KiB.
constexpr size_t kMessageBytes = 2046;
char pending[kPendingBytes + kMessageBytes];
size_t pendingLength = 0;
// Where the file ended after our last write (others' lines included), for the rotation check.
uint64_t fileEnd = 0;

void CloseLog() {
    if (logFd >= 0) {
        close(logFd);
        logFd = -1;
    }
}

// At exit, as the C library flushes its files: what still waits goes out.
struct WriteAtExit {
    ~WriteAtExit() {
        ScopedLock<Mutex> lock(logMutex);
        size_t done = 0;
        while (logFd >= 0 && done < pendingLength) {
            const ssize_t n = write(logFd, pending + done, pendingLength - done);
            if (n <= 0 && errno != EINTR) {
                break;
            }
            done += n > 0 ? static_cast<size_t>(n) : 0;
        }
        pendingLength = 0;
    }
} writeAtExit;

// vsnprintf keeps room for its own terminator, so at most 2045 characters are formatted.
size_t CapLength(int length) {
    return length < 0 ? 0 : std::min<size_t>(static_cast<size_t>(length), kMessageBytes - 1);
}

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

void CLog::SetCallback(Callback cb, void* context) {
    ScopedLock<Mutex> lock(logMutex);
    callback = cb;
    callbackContext = context;
}

CLog::~CLog() {
    ScopedLock<Mutex> lock(logMutex);
    WritePending();
}

int CLog::SetFile(const std::string& file) {
    ScopedLock<Mutex> lock(logMutex);
    WritePending();
    fileName = file;
    CloseLog();
    stopped = false;
    resuming = false;
    stoppedSize = 0;
    lastError.clear();
    if (file.empty()) {
        return -1;
    }
    logFd = platform::OpenAppendRegular(fileName, &lastError);
    if (logFd >= 0) {
        fileEnd = EndOfFile();
        return 0;
    }
    fileName.clear();
    return -1;
}

void CLog::SetFlush(bool on) {
    ScopedLock<Mutex> lock(logMutex);
    flush = on;
    if (flush) {
        WritePending();
    }
}

void CLog::Flush() {
    ScopedLock<Mutex> lock(logMutex);
    WritePending();
}

void CLog::SetMaxFileSize(uint32_t bytes) {
    ScopedLock<Mutex> lock(logMutex);
    maxFileSize = bytes;
    if (logFd >= 0) {
        fileEnd = EndOfFile();  // not followed while there was no limit
    }
}

std::string CLog::GetFileName() {
    ScopedLock<Mutex> lock(logMutex);
    return fileName;
}

bool CLog::IsFileOpen() {
    ScopedLock<Mutex> lock(logMutex);
    return logFd >= 0;
}

std::string CLog::GetLastError() {
    ScopedLock<Mutex> lock(logMutex);
    return lastError;
}

void CLog::Stop(const std::string& reason, size_t unwritten) {
    pendingLength = 0;
    struct stat st {};
    if (fstat(logFd, &st) == 0) {
        stoppedSize = static_cast<uint64_t>(st.st_size) + unwritten;
        stoppedDev = st.st_dev;
        stoppedIno = st.st_ino;
    } else {
        stoppedSize = 0;
        stoppedDev = 0;
        stoppedIno = 0;
    }
    CloseLog();
    stopped = true;
    lastError = reason;
    // A file reopened after a stop that fails at once has not started again: no second line.
    const bool tell = !resuming;
    resuming = false;
    if (tell && callback != nullptr) {
        std::string line = "File logging to \"" + fileName + "\" stopped: " + reason + "\n";
        callback(callbackContext, line.data());
    }
}

// Several programs may share the file (the window and the command-line tool, several windows):
// whoever sees it too large takes the lock, and rotates only if the file under the name is still
// the one it wrote to and still too large; otherwise someone else rotated and it moves over to
// the new file. Holding the old file's lock until the new file exists keeps the others waiting
// from rotating the new one. While stopped, `size` counts what the file would hold; the
// rotation then also frees the space a full disk lacked, and writing is tried again.
void CLog::RotateIfDue(uint64_t size) {
    if (maxFileSize == 0 || size <= maxFileSize) {
        return;
    }
    const bool wasStopped = stopped;
    std::string reason;
    int held = logFd;
    if (wasStopped) {
        held = platform::OpenAppendRegular(fileName, &reason);
        if (held < 0) {
            lastError = reason;
            stoppedSize = 0;  // the next try comes after as many bytes again
            return;
        }
    }
    while (flock(held, LOCK_EX) != 0 && errno == EINTR) {
    }
    struct stat mine {};
    struct stat named {};
    if (fstat(held, &mine) == 0 && lstat(fileName.c_str(), &named) == 0 && SameFile(mine, named) &&
        (static_cast<uint64_t>(mine.st_size) > maxFileSize ||
         (wasStopped && mine.st_dev == stoppedDev && mine.st_ino == stoppedIno))) {
        // The previous generation goes; a directory of that name stays (rename then fails).
        const std::string previous = fileName + ".1";
        unlink(previous.c_str());
        // If it cannot be kept aside, appending goes on rather than destroy what was logged.
        rename(fileName.c_str(), previous.c_str());
    }
    const int next = platform::OpenAppendRegular(fileName, &reason);
    close(held);  // while stopped logFd is -1 already
    logFd = -1;
    if (next < 0) {
        if (wasStopped) {
            lastError = reason;
            stoppedSize = 0;
        } else {
            Stop(reason, 0);
        }
        return;
    }
    logFd = next;
    fileEnd = EndOfFile();
    if (wasStopped) {
        stopped = false;
        stoppedSize = 0;
        resuming = true;
    }
}

uint64_t CLog::EndOfFile() {
    const off_t end = lseek(logFd, 0, SEEK_END);
    return end > 0 ? static_cast<uint64_t>(end) : 0;
}

// One write on an O_APPEND descriptor: whole messages land together, after everything that any
// program sharing the file wrote before them. A write cut short goes on with the rest, which
// also finds out why it was cut.
void CLog::WritePending() {
    if (pendingLength == 0 || logFd < 0) {
        return;
    }
    const size_t length = pendingLength;
    size_t done = 0;
    while (done < length) {
        const ssize_t n = write(logFd, pending + done, length - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            Stop(std::strerror(n < 0 ? errno : EIO), length - done);
            return;
        }
        done += static_cast<size_t>(n);
    }
    pendingLength = 0;
    resuming = false;
    if (maxFileSize != 0) {
        // With O_APPEND the offset after the write is the end of the file, others' lines
        // included.
        const off_t end = lseek(logFd, 0, SEEK_CUR);
        fileEnd = end > 0 ? static_cast<uint64_t>(end) : fileEnd + length;
        RotateIfDue(fileEnd);
    }
}

void CLog::WriteToFile(const char* text, size_t length) {
    if (stopped) {
        stoppedSize += length;
        RotateIfDue(stoppedSize);
        if (stopped) {
            return;
        }
    }
    if (logFd < 0) {
        return;
    }
    if (pendingLength + length > kPendingBytes) {
        WritePending();
        if (logFd < 0) {
            return;
        }
    }
    std::memcpy(pending + pendingLength, text, length);
    pendingLength += length;
    // Out at once when asked for, and when the file may have come past its limit: the rotation
    // check looks at the file's end after the write.
    if (flush || (maxFileSize != 0 && fileEnd + pendingLength > maxFileSize)) {
        WritePending();
    }
}

void CLog::Print(const char* format, ...) {
    ScopedLock<Mutex> lock(logMutex);
    va_list args;
    va_start(args, format);
    if (logFd < 0 || stopped) {
        char buffer[2048];
        const size_t length = CapLength(vsnprintf(buffer, kMessageBytes, format, args));
        va_end(args);
        buffer[length] = '\0';
        if (stopped) {
            WriteToFile(buffer, length);
        }
        if (callback != nullptr) {
            callback(callbackContext, buffer);
        }
        return;
    }
    // The common case, formatted straight behind the messages that wait.
    char* text = pending + pendingLength;
    const size_t length = CapLength(vsnprintf(text, kMessageBytes, format, args));
    va_end(args);
    text[length] = '\0';
    if (pendingLength + length > kPendingBytes) {
        // Those before go out; this one waits at the front.
        WritePending();
        std::memmove(pending, text, length + 1);
        text = pending;
    }
    // Lost with them if their write failed.
    pendingLength = logFd >= 0 ? pendingLength + length : 0;
    if (flush || (maxFileSize != 0 && fileEnd + pendingLength > maxFileSize)) {
        WritePending();
    }
    if (callback != nullptr) {
        // A sink that logs would move what waits: it gets a copy.
        char copy[2048];
        std::memcpy(copy, text, length + 1);
        callback(callbackContext, copy);
    }
}

LogFlushThread::LogFlushThread()
    : thread([this] {
          std::unique_lock<std::mutex> lock(mutex);
          while (!wake.wait_for(lock, std::chrono::milliseconds(kLogFlushPeriodMs),
                                [this] { return quit; })) {
              lock.unlock();
              CLog::Instance()->Flush();
              lock.lock();
          }
      }) {}

LogFlushThread::~LogFlushThread() {
    {
        const std::lock_guard<std::mutex> lock(mutex);
        quit = true;
    }
    wake.notify_all();
    thread.join();
    CLog::Instance()->Flush();
}
