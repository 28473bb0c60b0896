#pragma once

// Clients that try to shut an HTTP endpoint: idle ones connect and send nothing; slowloris ones
// send a request line and then one header line a second, never ending the header. A thread of
// their own keeps them held: one the server closes is opened again, at most once per round.
// Shared by the metrics tests and the benchmark.
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace hostile {

class Clients {
  public:
    // Connections to `at` (an IPv4 or IPv6 address); the caller's descriptor limit must allow
    // idle + slow more.
    Clients(const sockaddr_storage& at, int idle, int slow);
    ~Clients();
    Clients(const Clients&) = delete;
    Clients& operator=(const Clients&) = delete;

    // Waits up to `bound` until at least `count` are connected; whether they are.
    bool WaitHeld(int count, std::chrono::milliseconds bound) const;
    int Held() const { return held.load(); }
    // How many times the server closed one of them.
    uint64_t Closed() const { return closed.load(); }
    // Closes them all; the destructor does it too.
    void Stop();

  private:
    struct Client {
        int fd = -1;
        bool slow = false;
        bool connected = false;
        std::chrono::steady_clock::time_point nextLine;
    };
    void Open(Client& c);
    void Round();
    void Loop();

    sockaddr_storage at;
    std::vector<Client> clients;
    std::atomic<int> held{0};
    std::atomic<uint64_t> closed{0};
    std::atomic<bool> stop{false};
    std::thread thread;
};

// The whole of one GET /metrics on a new connection within `bound`: its status (0 when none
// came) and the time it took.
struct Scrape {
    int status = 0;
    double ms = 0;
};
Scrape Get(const sockaddr_storage& at, const std::string& path, std::chrono::milliseconds bound);

// 127.0.0.1 or ::1 and a port.
sockaddr_storage Loopback(int family, uint16_t port);

}  // namespace hostile
