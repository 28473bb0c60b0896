/*
 * Runs one path MTU search and reports it: the options become a search configuration, the search
 * runs over an opened channel, and its result is written as JSON or text. RunMtuMode does not
 * repeat the checks of MtuUsageError, so that must have returned an empty string for the same
 * options first.
 */
#include "cli/MtuMode.h"

#include <json/writer.h>

#include <memory>

#include "ping/MtuSearch.h"

namespace cli {
namespace {

constexpr int kExitUsage = 2;
constexpr uint64_t kMaxProbesPerSize = 100;

}  // namespace

std::string MtuUsageError(const Options& o) {
    if (!o.mtu) {
        return {};
    }
    if (o.path) {
        return "--mtu and --path are two different runs: give one of them";
    }
    if (o.accept) {
        return "--accept judges a run of echoes, not --mtu";
    }
    // Only a typed -c is judged; 0, elsewhere a run without end, gives no number of probes per
    // size.
    if (o.countGiven && (o.count == 0 || o.count > kMaxProbesPerSize)) {
        return "invalid value '" + std::to_string(o.count) +
               "' for -c with --mtu (probes per size, 1 to 100)";
    }
    return {};
}

int RunMtuMode(const Options& options, const platform::IpAddress& address, Output& out,
               Output& err) {
    std::string reason;
    std::unique_ptr<ping::MtuChannel> channel;
    if (!ping::OpenMtuChannel(address, options.socket, &channel, &reason)) {
        err.Printf("korvander-cli: %s\n", reason.c_str());
        return kExitUsage;
    }
    ping::MtuConfig config;
    config.interfaceMtu = ping::InterfaceMtu(address);
    config.timeoutMs = options.timeoutMs;
    config.fragmented = options.mtuFragmented;
    // Without -c the configuration keeps its own default, not the 100 of Options.
    if (options.countGiven) {
        config.probesPerSize = static_cast<uint32_t>(options.count);
    }
    const ping::MtuResult result = ping::SearchMtu(*channel, config);
    if (options.json) {
        Json::Value v(Json::objectValue);
        v["target"] = options.host;
        v["address"] = address.Text();
        v["family"] = address.IsV6() ? "ipv6" : "ipv4";
        v["mtu"] = ping::MtuJson(result);
        Json::StreamWriterBuilder b;
        b["indentation"] = "  ";
        out.Write(Json::writeString(b, v) + "\n");
    } else {
        out.Printf("path MTU to %s (%s), IP packet sizes in bytes\n", options.host.c_str(),
                   address.Text().c_str());
        out.Write(ping::MtuText(result));
    }
    // A failed write outranks the verdict: even a found MTU then exits with 2.
    return out.Failed() ? kExitUsage : ping::MtuExitStatus(result);
}

}  // namespace cli
