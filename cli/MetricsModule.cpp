// The metrics module (see MetricsModule.h): prometheus-cpp's text serializer and a civetweb
// server for /metrics.
#include "cli/MetricsModule.h"

#include <civetweb.h>
#include <prometheus/text_serializer.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>

namespace cli {
namespace {

constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

// One connection to the server's own listening address, closed at once.
void Knock(const sockaddr_in& at) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return;
    }
    const timeval bound{0, 100000};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    static_cast<void>(connect(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at));
    close(fd);
}

class CivetMetrics final : public MetricsModule {
  public:
    ~CivetMetrics() override { Stop(); }

    std::string Text(const std::vector<prometheus::MetricFamily>& families) const override {
        std::ostringstream out;
        prometheus::TextSerializer().Serialize(out, families);
        return out.str();
    }

    bool Serve(const std::string& port, const sockaddr_in& wake, std::function<std::string()> page,
               std::string* why) override {
        pageOf = std::move(page);
        wakeAt = wake;
        // No document root: nothing but /metrics is served.
        const char* config[] = {"listening_ports",    port.c_str(), "num_threads", "2",
                                "request_timeout_ms", "5000",       nullptr};
        mg_init_library(0);
        libraryUp = true;
        mg_init_data init{};
        init.configuration_options = config;
        init.user_data = this;
        char text[256] = "";
        mg_error_data errorData{};
        errorData.text = text;
        errorData.text_buffer_size = sizeof text;
        // The server ignores SIGPIPE for the whole process; its own writes do not raise it, and
        // the rest of the program keeps the disposition it had.
        struct sigaction pipe {};
        sigaction(SIGPIPE, nullptr, &pipe);
        server = mg_start2(&init, &errorData);
        sigaction(SIGPIPE, &pipe, nullptr);
        if (server == nullptr) {
            *why = text;
            return false;
        }
        mg_set_request_handler(server, "/metrics$", &CivetMetrics::Answer, this);
        return true;
    }

    void Stop() override {
        if (server != nullptr) {
            // The server's listener looks at its stop flag only between polls of 2 s, so the
            // tool's exit waited up to that long; a connection of our own ends the poll. Knocked
            // until the server has stopped, since a knock before the flag is set is not enough.
            std::atomic<bool> stopped{false};
            std::thread knocker;
            try {
                knocker = std::thread([this, &stopped] {
                    for (int i = 0; i < 3000 && !stopped.load(); ++i) {
                        Knock(wakeAt);
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    }
                });
            } catch (const std::system_error&) {
                // Then the stop takes its time.
            }
            mg_stop(server);
            stopped.store(true);
            if (knocker.joinable()) {
                knocker.join();
            }
            server = nullptr;
        }
        if (libraryUp) {
            mg_exit_library();
            libraryUp = false;
        }
    }

  private:
    static int Answer(mg_connection* connection, void* data) {
        const mg_request_info* request = mg_get_request_info(connection);
        const bool head = std::strcmp(request->request_method, "HEAD") == 0;
        if (!head && std::strcmp(request->request_method, "GET") != 0) {
            mg_response_header_start(connection, 405);
            mg_response_header_add(connection, "Allow", "GET, HEAD", -1);
            mg_response_header_send(connection);
            return 405;
        }
        const std::string text = static_cast<const CivetMetrics*>(data)->pageOf();
        mg_send_http_ok(connection, kContentType, static_cast<long long>(text.size()));
        if (!head) {
            mg_write(connection, text.data(), text.size());
        }
        return 200;
    }

    std::function<std::string()> pageOf;
    mg_context* server = nullptr;
    sockaddr_in wakeAt{};
    bool libraryUp = false;
};

}  // namespace
}  // namespace cli

extern "C" __attribute__((visibility("default"))) cli::MetricsModule*
korvander_cli_new_metrics_module() {
    return new cli::CivetMetrics();
}
