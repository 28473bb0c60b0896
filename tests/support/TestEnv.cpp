#include "support/TestEnv.h"

#include <unistd.h>

namespace testenv {

bool IsRoot() {
    return geteuid() == 0;
}

std::string RootSkipReason() {
    return IsRoot() ? std::string()
                    : std::string("needs root (raw ICMP sockets, network namespaces); CI runs it");
}

}  // namespace testenv
