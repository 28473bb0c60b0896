#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

// Re-entrant for the thread that holds it, so a sink may log from inside Print.
class Mutex {
  public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;
    void Enter() { m.lock(); }
    void Leave() { m.unlock(); }

  private:
    std::recursive_mutex m;
};

template <class T>
class ScopedLock {
  public:
    explicit ScopedLock(T& mutex) : mutex(&mutex) { this->mutex->Enter(); }
    ~ScopedLock() { mutex->Leave(); }
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

  private:
    T* mutex;
};

template <class T>
class CSingleton {
  public:
    virtual ~CSingleton() = default;

    static T* Instance() {
        if (instance == nullptr) {
            instance = new T();
        }
        return instance;
    }
    // Whether the instance exists, without creating it.
    static bool Exists() { return instance != nullptr; }
    static void Destroy() {
        delete instance;
        instance = nullptr;
    }

  protected:
    CSingleton() = default;

  private:
    static inline T* instance = nullptr;
};

// How often the window and the tool flush the logger while messages wait: what a crash may
// lose of the log file.
constexpr int kLogFlushPeriodMs = 500;

class CLog : public CSingleton<CLog> {
  public:
    using Callback = void (*)(void* context, char* text);
    ~CLog() override;

    void SetCallback(Callback cb, void* context);
    // Opens (always after closing the previous file) or, with an empty path, closes the log file.
    // Only a regular file is opened; anything else under the name is a failure to open.
    int SetFile(const std::string& file);
    // Whole messages collect in memory and go out together in one write: at Flush, when the
    // next would pass 4 KiB, when the file may have passed its size limit, and when the file is
    // set again, closed or the logger destroyed. With flush on, each message goes out at once.
    void SetFlush(bool on);
    void Flush();
    // 0 means no limit. Past the limit the file is kept as "<file>.1" and a new one is started;
    // several programs sharing the file rotate it once between them.
    void SetMaxFileSize(uint32_t bytes);
    // After a write fails, file logging stops with one line to the sink; it starts again at the
    // next rotation that is due or at the next SetFile.
    void Print(const char* format, ...) __attribute__((format(printf, 2, 3)));

    std::string GetFileName();
    // Whether messages go to a file now: false while closed or stopped after a failed write.
    bool IsFileOpen();
    // Why the last open or write failed; empty after a successful SetFile.
    std::string GetLastError();

  private:
    friend class CSingleton<CLog>;
    CLog() = default;
    void WriteToFile(const char* text, size_t length);
    void WritePending();
    uint64_t EndOfFile();
    void RotateIfDue(uint64_t size);
    // `unwritten`: bytes of the messages that were lost with the write.
    void Stop(const std::string& reason, size_t unwritten);

    Callback callback = nullptr;
    void* callbackContext = nullptr;
    std::string fileName;
    bool flush = false;
    uint32_t maxFileSize = 0;
    std::string lastError;
    // While stopped: the bytes the file would hold by now, to tell when a rotation is due, and
    // which file it was.
    bool stopped = false;
    bool resuming = false;
    uint64_t stoppedSize = 0;
    uint64_t stoppedDev = 0;
    uint64_t stoppedIno = 0;
};

// Flushes the logger every kLogFlushPeriodMs on a thread of its own while it lives, and once
// more at its end: for a program without an event loop to do it.
class LogFlushThread {
  public:
    LogFlushThread();
    ~LogFlushThread();
    LogFlushThread(const LogFlushThread&) = delete;
    LogFlushThread& operator=(const LogFlushThread&) = delete;

  private:
    std::mutex mutex;
    std::condition_variable wake;
    bool quit = false;
    std::thread thread;
};
