#pragma once

#include <cstdint>
#include <cstdio>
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
    int SetFile(const std::string& file);
    void SetFlush(bool on);
    // 0 means no limit. Past the limit the file is kept as "<file>.1" and a new one is started.
    void SetMaxFileSize(uint32_t bytes);
    void Print(const char* format, ...) __attribute__((format(printf, 2, 3)));

    std::string GetFileName();
    bool IsFileOpen();

  private:
    friend class CSingleton<CLog>;
    CLog() = default;
    void Rotate();

    Callback callback = nullptr;
    void* callbackContext = nullptr;
    std::string fileName;
    bool flush = false;
    uint32_t maxFileSize = 0;
};
