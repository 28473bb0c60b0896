// The metrics module (see MetricsModule.h): prometheus-cpp's text serializer and a
// libmicrohttpd server for /metrics. The server is one thread on epoll: a connection that is
// held open idle or trickles its request costs a descriptor and a little memory, never a
// thread, so thousands of them do not keep a scrape waiting.
#include "cli/MetricsModule.h"

#include <dirent.h>
#include <microhttpd.h>
#include <prometheus/text_serializer.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>

namespace cli {
namespace {

constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";
// At most this many connections at once, fewer under a low descriptor limit; one past them is
// closed as soon as it is accepted, not queued.
constexpr unsigned kMostConnections = 8192;
// A connection that sends nothing for this long is closed (Prometheus opens a new one for its
// next scrape, or retries the request on one closed under it).
constexpr unsigned kIdleSeconds = 10;
// A scrape's request is a few hundred bytes; the page itself is not held per connection.
constexpr size_t kConnectionMemory = 8 * 1024;

unsigned OpenDescriptors() {
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return 0;
    }
    unsigned open = 0;
    while (const dirent* entry = readdir(dir)) {
        open += entry->d_name[0] != '.' ? 1 : 0;
    }
    closedir(dir);
    return open - 1;  // the listing's own
}

// Half of what the descriptor limit leaves once the server and the spare descriptors are open,
// so that an accept never fails for want of one: a server that meets the limit can only spin on
// its listener or stop answering.
unsigned ConnectionCap() {
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) {
        return kMostConnections;
    }
    // The listener is open already; the event loop and its wake-up are yet to come.
    const long used = static_cast<long>(OpenDescriptors()) + kServerDescriptors - 1;
    const long left = static_cast<long>(files.rlim_cur) - used - kSpareDescriptors;
    return static_cast<unsigned>(std::clamp<long>(left / 2, 1, kMostConnections));
}

// The server's first complaint while it starts, for the user; none are kept once it serves (a
// client refused past the cap is not news).
struct StartComplaint {
    std::atomic<bool> starting{true};
    std::string text;
};

void Complain(void* into, const char* format, va_list args) {
    auto* complaint = static_cast<StartComplaint*>(into);
    if (complaint->starting.load() && complaint->text.empty()) {
        char text[256];
        std::vsnprintf(text, sizeof text, format, args);
        complaint->text = text;
        while (!complaint->text.empty() && complaint->text.back() == '\n') {
            complaint->text.pop_back();
        }
    }
}

MHD_Result Respond(MHD_Connection* connection, unsigned status, const std::string& body,
                   const char* type) {
    MHD_Response* response = MHD_create_response_from_buffer(
        body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr) {
        return MHD_NO;
    }
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
    if (status == MHD_HTTP_METHOD_NOT_ALLOWED) {
        MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
    }
    const MHD_Result queued = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return queued;
}

class HttpMetrics final : public MetricsModule {
  public:
    ~HttpMetrics() override { Stop(); }

    std::string Text(const std::vector<prometheus::MetricFamily>& families) const override {
        std::ostringstream out;
        prometheus::TextSerializer().Serialize(out, families);
        return out.str();
    }

    bool Serve(int listener, HttpPages served, std::string* why) override {
        pages = std::move(served);
        cap = ConnectionCap();
        // The cap is ours: at its own limit the server stops accepting, which leaves new
        // connections queued in the kernel. Its limit is a fence a little beyond ours, for the
        // connections it has closed but not yet counted out.
        const unsigned fence = cap + cap / 4 + 1;
        // One client address takes at most half of them: a scraper elsewhere keeps its room.
        const unsigned perAddress = std::max(1u, cap / 2);
        // HEAD is answered by the server itself, with GET's headers and no body.
        server = MHD_start_daemon(
            MHD_USE_EPOLL_INTERNAL_THREAD | MHD_USE_ERROR_LOG | MHD_ALLOW_SUSPEND_RESUME, 0,
            &HttpMetrics::Admit, this, &HttpMetrics::Answer, this, MHD_OPTION_EXTERNAL_LOGGER,
            &Complain, &complaint, MHD_OPTION_LISTEN_SOCKET, listener, MHD_OPTION_CONNECTION_LIMIT,
            fence, MHD_OPTION_PER_IP_CONNECTION_LIMIT, perAddress, MHD_OPTION_NOTIFY_CONNECTION,
            &HttpMetrics::Count, this, MHD_OPTION_CONNECTION_TIMEOUT, kIdleSeconds,
            MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory, MHD_OPTION_NOTIFY_COMPLETED,
            &HttpMetrics::Completed, this, MHD_OPTION_END);
        if (server == nullptr) {
            // The listener is left to the process's end, which follows.
            *why = complaint.text.empty() ? "the HTTP server did not start" : complaint.text;
            return false;
        }
        complaint.starting = false;
        return true;
    }

    void Stop() override {
        // A probe in progress finishes first: its thread resumes the connection it answers.
        for (;;) {
            std::unique_lock<std::mutex> lock(probesMutex);
            if (probesRunning == 0) {
                break;
            }
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (server != nullptr) {
            MHD_stop_daemon(server);
            server = nullptr;
        }
    }

  private:
    // Past the cap a connection is closed as soon as it is accepted.
    static MHD_Result Admit(void* data, const sockaddr*, socklen_t) {
        const auto* self = static_cast<const HttpMetrics*>(data);
        return self->open.load() < self->cap ? MHD_YES : MHD_NO;
    }

    static void Count(void* data, MHD_Connection*, void**, MHD_ConnectionNotificationCode code) {
        auto* self = static_cast<HttpMetrics*>(data);
        if (code == MHD_CONNECTION_NOTIFY_STARTED) {
            self->open.fetch_add(1);
        } else if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
            self->open.fetch_sub(1);
        }
    }

    // A /probe request's state: the thread that runs it answers into it, then resumes the
    // connection, which the server answers from it.
    struct Probe {
        std::map<std::string, std::string> query;
        HttpAnswer answer;
        std::atomic<bool> done{false};
    };

    static MHD_Result Argument(void* into, MHD_ValueKind, const char* key, const char* value) {
        static_cast<std::map<std::string, std::string>*>(into)->emplace(key, value ? value : "");
        return MHD_YES;
    }

    static void Completed(void*, MHD_Connection*, void** request, MHD_RequestTerminationCode) {
        if (*request != nullptr && *request != &seen) {
            delete static_cast<Probe*>(*request);
        }
        *request = nullptr;
    }

    MHD_Result StartProbe(MHD_Connection* connection, void** request) {
        auto* probe = new Probe();
        *request = probe;
        MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, &HttpMetrics::Argument,
                                  &probe->query);
        {
            std::lock_guard<std::mutex> lock(probesMutex);
            ++probesRunning;
        }
        MHD_suspend_connection(connection);
        std::thread([this, probe, connection] {
            probe->answer = pages.probe(probe->query);
            probe->done = true;
            MHD_resume_connection(connection);
            std::lock_guard<std::mutex> lock(probesMutex);
            --probesRunning;
        }).detach();
        return MHD_YES;
    }

    static MHD_Result Answer(void* data, MHD_Connection* connection, const char* url,
                             const char* method, const char*, const char*, size_t* uploaded,
                             void** request) {
        auto* self = static_cast<HttpMetrics*>(data);
        // Answered once the whole request is read (an answer before it costs the connection its
        // keep-alive); a body is read and dropped.
        if (*request == nullptr) {
            *request = &seen;
            return MHD_YES;
        }
        if (*uploaded != 0) {
            *uploaded = 0;
            return MHD_YES;
        }
        if (*request != &seen) {
            auto* probe = static_cast<Probe*>(*request);
            return probe->done ? Respond(connection, probe->answer.status, probe->answer.body,
                                         probe->answer.type.c_str())
                               : MHD_YES;
        }
        const bool metrics = std::strcmp(url, "/metrics") == 0 && self->pages.metrics;
        const bool landing = std::strcmp(url, "/") == 0 && self->pages.landing;
        const bool probe = std::strcmp(url, "/probe") == 0 && self->pages.probe;
        if (!metrics && !landing && !probe) {
            return Respond(connection, MHD_HTTP_NOT_FOUND, "Not Found\n", "text/plain");
        }
        if (std::strcmp(method, MHD_HTTP_METHOD_GET) != 0 &&
            std::strcmp(method, MHD_HTTP_METHOD_HEAD) != 0) {
            return Respond(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "", "text/plain");
        }
        if (probe) {
            return self->StartProbe(connection, request);
        }
        return metrics ? Respond(connection, MHD_HTTP_OK, self->pages.metrics(), kContentType)
                       : Respond(connection, MHD_HTTP_OK, self->pages.landing(),
                                 "text/html; charset=utf-8");
    }

    static inline char seen;
    HttpPages pages;
    std::mutex probesMutex;
    unsigned probesRunning = 0;
    unsigned cap = 1;
    std::atomic<unsigned> open{0};  // connections being served
    MHD_Daemon* server = nullptr;
    StartComplaint complaint;
};

}  // namespace
}  // namespace cli

extern "C" __attribute__((visibility("default"))) cli::MetricsModule*
korvander_cli_new_metrics_module() {
    return new cli::HttpMetrics();
}
