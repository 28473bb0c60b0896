// The MTU search on real sockets over the routed lab path of mtu_path_lab.sh.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "ping/MtuSearch.h"

namespace {

std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
}

// Each socket kind twice: the second search runs with the Packet Too Big the host cached from
// the first, which probe mode must not let turn larger sends into local failures.
TEST(LabMtu, FindsTheRoutersLinkOnEachSocketKind) {
    if (Env("MTU_LAB_TARGET").empty()) {
        GTEST_SKIP() << "runs inside mtu_path_lab.sh";
    }
    const auto target = platform::IpAddress::Parse(Env("MTU_LAB_TARGET"));
    const auto router = platform::IpAddress::Parse(Env("MTU_LAB_ROUTER"));
    ASSERT_TRUE(target && router);
    const auto mtu = static_cast<uint32_t>(std::stoul(Env("MTU_LAB_MTU")));
    const bool told = Env("MTU_LAB_MODE") == "told";
    ASSERT_EQ(ping::InterfaceMtu(*target), 1500u);

    for (const auto kind : {platform::EchoSocketKind::Raw, platform::EchoSocketKind::Datagram}) {
        for (int run = 0; run < 2; ++run) {
            SCOPED_TRACE(std::string(kind == platform::EchoSocketKind::Raw ? "raw" : "datagram") +
                         " run " + std::to_string(run));
            std::string reason;
            std::unique_ptr<ping::MtuChannel> channel;
            ASSERT_TRUE(ping::OpenMtuChannel(*target, kind, &channel, &reason)) << reason;
            ping::MtuConfig config;
            config.interfaceMtu = 1500;
            config.timeoutMs = 300;
            const ping::MtuResult r = ping::SearchMtu(*channel, config);
            EXPECT_EQ(r.mtu, mtu) << ping::MtuText(r);
            EXPECT_EQ(r.hop, 1u);
            EXPECT_EQ(r.hopAddress, *router);
            EXPECT_EQ(ping::MtuExitStatus(r), 0);
            if (told) {
                EXPECT_EQ(r.finding, ping::MtuFinding::Told);
                EXPECT_EQ(r.verdict,
                          "path MTU " + std::to_string(mtu) + " (told by " + router->Text() + ")");
            } else {
                EXPECT_EQ(r.finding, ping::MtuFinding::BlackHole) << ping::MtuText(r);
                EXPECT_FALSE(r.toldBy.Valid());
            }
        }
    }
}

}  // namespace
