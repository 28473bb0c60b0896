// Many datagram echo sockets in one process, as many targets make them: each must hold an
// identifier of its own. The kernel may let a second ping socket bind an identifier another
// holds and then hands one of them the replies of both, so a target sees nothing but timeouts;
// with 2,000 random identifiers a collision is all but certain unless the process keeps them
// apart. Runs in a network namespace of its own (in-netns.sh), where ping sockets are open.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/EchoSocket.h"

namespace {

TEST(DatagramIdentifiers, EverySocketOfTheProcessHoldsItsOwn) {
    if (std::getenv("KORVANDER_TEST_IN_NETNS") == nullptr) {
        GTEST_SKIP() << "runs in a namespace of its own (in-netns.sh), where ping sockets open";
    }
    constexpr size_t kSockets = 2000;
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur =
        std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, 4 * kSockets));
    setrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < kSockets + 64) {
        GTEST_SKIP() << "a descriptor limit under " << kSockets + 64;
    }
    for (const int family : {AF_INET, AF_INET6}) {
        SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
        std::vector<std::unique_ptr<platform::EchoChannel>> open;
        std::map<uint16_t, size_t> owner;
        for (size_t i = 0; i < kSockets; ++i) {
            auto channel = std::make_unique<platform::EchoChannel>();
            std::string why;
            ASSERT_TRUE(channel->Open(platform::EchoSocketKind::Datagram, family, &why)) << why;
            const auto [at, fresh] = owner.emplace(channel->Identifier(), i);
            ASSERT_TRUE(fresh) << "sockets " << at->second << " and " << i
                               << " both hold identifier " << channel->Identifier();
            open.push_back(std::move(channel));
        }
    }
}

}  // namespace
