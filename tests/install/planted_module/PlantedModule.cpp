// A stand-in for korvander-cli's metrics module, as a user would plant one: loaded, it writes
// the loading process's capability lines to the file KORVANDER_PLANTED_MARKER names, and its
// entry makes no instance. The tool must never load it with a capability, and must tell a NULL
// from the entry as an error.
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

struct Marker {
    Marker() {
        const char* path = std::getenv("KORVANDER_PLANTED_MARKER");
        if (path == nullptr) {
            return;
        }
        std::ifstream status("/proc/self/status");
        std::ofstream marker(path);
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("Cap", 0) == 0) {
                marker << line << '\n';
            }
        }
        marker << "loaded\n";
    }
} marker;

}  // namespace

extern "C" __attribute__((visibility("default"))) void* korvander_cli_new_metrics_module() {
    return nullptr;
}
