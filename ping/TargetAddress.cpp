#include "ping/TargetAddress.h"

#include <arpa/inet.h>

#include "log/Log.h"
#include "platform/IcmpApi.h"

bool CheckTargetAddress(const char* text) {
    const char* shown = text != nullptr ? text : "";
    // The probe's own parser, so the line appears exactly when the tries will fail unsent.
    if (platform::GetIcmpApi().inet_addr(shown) != platform::INADDR_NONE_VALUE) {
        return true;
    }
    // The one dotted address the parser turns down is the broadcast address, which it cannot tell
    // from its own failure value.
    in_addr dotted{};
    const char* what = inet_pton(AF_INET, shown, &dotted) == 1 ? "is the broadcast address"
                                                               : "is not a dotted IPv4 address";
    CLog::Instance()->Print("Target IP \"%s\" %s: every try fails without sending\n", shown, what);
    return false;
}

std::string ProbedAddress(const std::string& text) {
    const platform::IPAddr address = platform::GetIcmpApi().inet_addr(text.c_str());
    return address != platform::INADDR_NONE_VALUE ? platform::IpAddress::V4(address).Text()
                                                  : std::string();
}
