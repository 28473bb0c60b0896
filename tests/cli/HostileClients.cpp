#include "HostileClients.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace hostile {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kRound = std::chrono::milliseconds(100);
constexpr auto kLinePeriod = std::chrono::seconds(1);

socklen_t LengthOf(const sockaddr_storage& at) {
    return at.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

int ConnectNonBlocking(const sockaddr_storage& at) {
    const int fd = socket(at.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&at), LengthOf(at)) != 0 &&
        errno != EINPROGRESS) {
        close(fd);
        return -1;
    }
    return fd;
}

bool SendAll(int fd, const std::string& text) {
    return send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

}  // namespace

sockaddr_storage Loopback(int family, uint16_t port) {
    sockaddr_storage at{};
    if (family == AF_INET6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&at);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        in6->sin6_addr = in6addr_loopback;
    } else {
        auto* in = reinterpret_cast<sockaddr_in*>(&at);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    return at;
}

Clients::Clients(const sockaddr_storage& at, int idle, int slow)
    : at(at), clients(static_cast<size_t>(idle + slow)) {
    for (size_t i = 0; i < clients.size(); ++i) {
        clients[i].slow = i >= static_cast<size_t>(idle);
        Open(clients[i]);
    }
    thread = std::thread([this] { Loop(); });
}

Clients::~Clients() {
    Stop();
}

void Clients::Stop() {
    stop = true;
    if (thread.joinable()) {
        thread.join();
    }
    for (Client& c : clients) {
        if (c.fd >= 0) {
            close(c.fd);
            c.fd = -1;
        }
    }
    held = 0;
}

bool Clients::WaitHeld(int count, std::chrono::milliseconds bound) const {
    const auto end = Clock::now() + bound;
    while (held.load() < count && Clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return held.load() >= count;
}

void Clients::Open(Client& c) {
    c.fd = ConnectNonBlocking(at);
    c.connected = false;
    c.nextLine = Clock::now();
}

// One look at every client: finished connects counted, the server's closes opened again, the
// slow ones' next line sent when due.
void Clients::Round() {
    std::vector<pollfd> polls(clients.size());
    for (size_t i = 0; i < clients.size(); ++i) {
        polls[i] = {clients[i].fd, static_cast<short>(clients[i].connected ? POLLIN : POLLOUT), 0};
    }
    poll(polls.data(), polls.size(), 0);
    int connected = 0;
    const auto now = Clock::now();
    for (size_t i = 0; i < clients.size(); ++i) {
        Client& c = clients[i];
        char byte[256];
        bool lost = c.fd < 0 || (polls[i].revents & (POLLERR | POLLHUP)) != 0;
        if (!lost && c.connected && (polls[i].revents & POLLIN) != 0) {
            lost = recv(c.fd, byte, sizeof byte, MSG_DONTWAIT) <= 0;
        }
        if (!lost && !c.connected && (polls[i].revents & POLLOUT) != 0) {
            c.connected = true;
            lost = c.slow && !SendAll(c.fd, "GET /metrics HTTP/1.1\r\nHost: korvander\r\n");
            c.nextLine = now + kLinePeriod;
        }
        if (!lost && c.slow && c.connected && now >= c.nextLine) {
            lost = !SendAll(c.fd, "X-Slow: 1\r\n");
            c.nextLine = now + kLinePeriod;
        }
        if (lost) {
            closed += c.fd >= 0 ? 1 : 0;
            if (c.fd >= 0) {
                close(c.fd);
            }
            Open(c);
            continue;
        }
        connected += c.connected ? 1 : 0;
    }
    held = connected;
}

void Clients::Loop() {
    while (!stop.load()) {
        Round();
        std::this_thread::sleep_for(kRound);
    }
}

Scrape Get(const sockaddr_storage& at, const std::string& path, std::chrono::milliseconds bound) {
    Scrape s;
    const auto start = Clock::now(), end = start + bound;
    const int fd = ConnectNonBlocking(at);
    if (fd < 0) {
        return s;
    }
    const std::string request =
        "GET " + path + " HTTP/1.1\r\nHost: korvander\r\nConnection: close\r\n\r\n";
    std::string reply;
    bool sent = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        pollfd p{fd, static_cast<short>(sent ? POLLIN : POLLOUT), 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            break;  // out of time
        }
        if (!sent) {
            if (!SendAll(fd, request)) {
                break;
            }
            sent = true;
            continue;
        }
        char buffer[16384];
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EAGAIN) {
            continue;
        }
        if (n <= 0) {
            // The whole answer, the server having closed: its status line's code.
            if (n == 0 && reply.rfind("HTTP/1.", 0) == 0 && reply.size() > 12) {
                s.status = std::atoi(reply.c_str() + 9);
            }
            break;
        }
        reply.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    s.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    return s;
}

}  // namespace hostile
