#include "log/Log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/Paths.h"

namespace {
Mutex logMutex;
// Belongs to the module, not to the logger object: it outlives CLog::Destroy.
int logFd = -1;

void CloseLog() {
    if (logFd >= 0) {
        close(logFd);
        logFd = -1;
    }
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

int CLog::SetFile(const std::string& file) {
    ScopedLock<Mutex> lock(logMutex);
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
        return 0;
    }
    fileName.clear();
    return -1;
}

void CLog::SetFlush(bool /*on*/) {
    // Nothing is held back to flush: see the header.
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
    return logFd >= 0;
}

std::string CLog::GetLastError() {
    ScopedLock<Mutex> lock(logMutex);
    return lastError;
}

void CLog::Stop(const std::string& reason) {
    struct stat st {};
    if (fstat(logFd, &st) == 0) {
        stoppedSize = static_cast<uint64_t>(st.st_size);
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
            Stop(reason);
        }
        return;
    }
    logFd = next;
    if (wasStopped) {
        stopped = false;
        stoppedSize = 0;
        resuming = true;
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
    // One write on an O_APPEND descriptor: a message lands whole, after everything that any
    // program sharing the file wrote before it. A write cut short goes on with the rest, which
    // also finds out why it was cut.
    size_t done = 0;
    while (done < length) {
        const ssize_t n = write(logFd, text + done, length - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            Stop(std::strerror(n < 0 ? errno : EIO));
            return;
        }
        done += static_cast<size_t>(n);
    }
    resuming = false;
    if (maxFileSize != 0) {
        // With O_APPEND the offset after the write is the end of the file, others' lines included.
        const off_t end = lseek(logFd, 0, SEEK_CUR);
        if (end > 0) {
            RotateIfDue(static_cast<uint64_t>(end));
        }
    }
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

    if (logFd >= 0 || stopped) {
        WriteToFile(buffer, static_cast<size_t>(length));
    }
    if (callback != nullptr) {
        callback(callbackContext, buffer);
    }
}
