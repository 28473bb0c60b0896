#include "cli/Preflight.h"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli/Metrics.h"
#include "ping/InFlight.h"
#include "ping/TargetAddress.h"
#include "platform/IcmpApi.h"

namespace cli {
namespace {

constexpr const char* kProgram = "korvander-cli";

std::string ProgramPath() {
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string(kProgram);
}

std::string Mebibytes(uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.0f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
    return bytes >= 1024 * 1024 ? text : std::to_string((bytes + 1023) / 1024) + " KiB";
}

std::string SocketsText(const RunNeeds& n) {
    return n.lanes > 1 ? std::to_string(n.lanes) + " lanes, each a thread with sockets of its own"
                       : std::string("sockets of its own");
}

// Descriptors open now; the limit of them when /proc cannot even be read.
unsigned OpenDescriptors(rlim_t limit) {
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return errno == EMFILE ? static_cast<unsigned>(limit) : STDERR_FILENO + 1;
    }
    unsigned open = 0;
    while (const dirent* entry = readdir(dir)) {
        open += entry->d_name[0] != '.' ? 1 : 0;
    }
    closedir(dir);
    return open - 1;  // the listing's own
}

std::string DescriptorAdvice(const RunNeeds& n, rlim_t limit, unsigned open) {
    const unsigned needed = n.descriptors + n.metricsDescriptors;
    const std::string metrics = n.metricsDescriptors == 0
                                    ? std::string()
                                    : ", " + std::to_string(n.metricsDescriptors) +
                                          " for the metrics" +
                                          (n.serves ? " server and its connections" : " file");
    return n.options + " needs " + std::to_string(needed) + " more file descriptor" +
           (needed == 1 ? "" : "s") + " (" + SocketsText(n) + metrics + ") besides the " +
           std::to_string(open) + " open, and the limit is " + std::to_string(limit) +
           ": raise it (ulimit -n)" + (n.lanes > 1 ? " or use a smaller -w" : "");
}

// A server of metrics takes a descriptor for each connection: it may have all the hard limit
// allows, which many distributions set far above the soft one.
void RaiseDescriptorLimit() {
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
}

bool ReasonIs(const std::string& reason, int error) {
    return reason.find(std::strerror(error)) != std::string::npos;
}

}  // namespace

bool Resolve(const std::string& host, int family, platform::IpAddress* address, std::string* error,
             std::string* note) {
    const char* familyName = family == AF_INET6 ? "IPv6" : "IPv4";
    // A literal needs no configured address of its family: ::1 works on a host with loopback
    // only, as ping has it.
    using ScopeUse = platform::IpAddress::ScopeUse;
    ScopeUse scope;
    if (const auto literal = platform::IpAddress::Parse(host, &scope)) {
        if (family != AF_UNSPEC && literal->Family() != family) {
            *error = "'" + host + "' is not an " + familyName + " address";
            return false;
        }
        if (scope == ScopeUse::Ignored) {
            *note = "the scope of '" + host +
                    "' is ignored: only a link-local or multicast address takes one";
        }
        *address = *literal;
        return true;
    }
    if (scope == ScopeUse::NoSuchInterface) {
        *error = "'" + host + "': the scope '" + host.substr(host.find('%') + 1) +
                 "' names no interface of this host";
        return false;
    }
    if (!ResolveHost(host, family, address, error)) {
        *error = "cannot resolve '" + host + "': " + *error;
        return false;
    }
    return true;
}

RunNeeds NeedsOf(const Options& o) {
    RunNeeds n;
    n.window = o.window;
    n.maxPayload = o.payload.maxSize;
    // More than one in flight, or a rate to keep: the in-flight run on a channel of its own.
    n.inFlight = o.window > 1 || o.rate > 0;
    n.options = "-w " + std::to_string(o.window) + " -s " + std::to_string(o.payload.minSize) +
                (o.payload.minSize != o.payload.maxSize ? "-" + std::to_string(o.payload.maxSize)
                                                        : std::string());
    if (n.inFlight) {
        n.lanes = ping::LanesFor(o.window);
        n.slotBytes = ping::PayloadSlotBytes(o.window, o.payload.maxSize);
        n.descriptors = ping::SocketsFor(n.lanes);
    }
    n.metricsDescriptors = Metrics::DescriptorsNeeded(o);
    n.serves = !o.metricsListen.empty();
    return n;
}

// The checks before anything is opened for the run: what these options need and the machine
// will not give is told now, with what the options ask for, rather than met mid-run.
bool CheckNeeds(const RunNeeds& n, Output& err, std::vector<uint8_t>* slots) {
    if (n.serves) {
        RaiseDescriptorLimit();
    }
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
        const unsigned open = OpenDescriptors(files.rlim_cur);
        if (open + n.descriptors + n.metricsDescriptors > files.rlim_cur) {
            err.Printf("%s: %s\n", kProgram, DescriptorAdvice(n, files.rlim_cur, open).c_str());
            return false;
        }
    }
    if (n.inFlight && !ping::ReservePayloadSlots(n.window, n.maxPayload, slots)) {
        err.Printf("%s: %s needs about %s of payload slots: not enough memory\n", kProgram,
                   n.options.c_str(), Mebibytes(n.slotBytes).c_str());
        return false;
    }
    return true;
}

// The advice follows the cause: what the window needs, the descriptor limit, or permission.
void ExplainNoSocket(Output& err, std::string reason, const RunNeeds& needs) {
    if (reason == ping::kNoMemoryForSockets || reason.rfind(ping::kNoThreadForSocket, 0) == 0) {
        err.Printf("%s: %s needs %s: %s\n", kProgram, needs.options.c_str(),
                   SocketsText(needs).c_str(), reason.c_str());
        return;
    }
    // The facility's reason may carry its own short advice; the fuller one with this program's
    // path follows, so the cause alone is kept.
    const size_t advice = reason.find(". ");
    if (advice != std::string::npos &&
        reason.find("ping_group_range", advice) != std::string::npos) {
        reason.resize(advice);
    }
    std::vector<std::string> lines{"cannot open an ICMP socket: " + reason};
    rlimit files{};
    // ENFILE's words hold EMFILE's.
    if (ReasonIs(reason, ENFILE)) {
        lines.emplace_back("the system's table of open files is full (sysctl fs.file-max)");
    } else if (ReasonIs(reason, EMFILE) && getrlimit(RLIMIT_NOFILE, &files) == 0) {
        lines.push_back(DescriptorAdvice(needs, files.rlim_cur, OpenDescriptors(files.rlim_cur)));
    } else if (ReasonIs(reason, EACCES) || ReasonIs(reason, EPERM)) {
        lines.insert(lines.end(),
                     {"to allow ICMP echo, either open ping sockets to the users' groups:",
                      "  sysctl -w net.ipv4.ping_group_range=\"0 2147483647\"",
                      "or give the program the capability cap_net_raw (not with --socket dgram):",
                      "  setcap cap_net_raw+ep " + ProgramPath()});
    }
    for (const auto& line : lines) {
        err.Printf("%s: %s\n", kProgram, line.c_str());
    }
}

}  // namespace cli
