#pragma once

#include <cstdint>
#include <mutex>
#include <string>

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

class CLog : public CSingleton<CLog> {
  public:
    using Callback = void (*)(void* context, char* text);

    void SetCallback(Callback cb, void* context);
    // Opens (always after closing the previous file) or, with an empty path, closes the log file.
    // Only a regular file is opened; anything else under the name is a failure to open.
    int SetFile(const std::string& file);
    // Every message reaches the system with its own write; with flush on, nothing more is done.
    void SetFlush(bool on);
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
    void RotateIfDue(uint64_t size);
    void Stop(const std::string& reason);

    Callback callback = nullptr;
    void* callbackContext = nullptr;
    std::string fileName;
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
