#pragma once

// What the chain lab's tests share: the environment chain_fixture.sh hands them, and the
// counters of its nftables rules.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

namespace chain_test {

inline std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// "NODE COUNTER" -> packets, as the fixture's counter reader prints them.
inline std::map<std::string, uint64_t> Counters() {
    std::map<std::string, uint64_t> counters;
    FILE* p = popen(Env("CHAIN_COUNTERS").c_str(), "r");
    if (p == nullptr) {
        ADD_FAILURE() << "cannot read the chain's counters";
        return counters;
    }
    char node[32], name[64];
    unsigned long long packets = 0;
    while (std::fscanf(p, "%31s %63s %llu", node, name, &packets) == 3) {
        counters[std::string(node) + " " + name] = packets;
    }
    pclose(p);
    return counters;
}

// How many packets one counter counted while `run` ran.
template <typename Run>
uint64_t Counted(const std::string& counter, Run&& run) {
    const uint64_t before = Counters()[counter];
    run();
    return Counters()[counter] - before;
}

}  // namespace chain_test
