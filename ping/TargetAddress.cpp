#include "ping/TargetAddress.h"

#include "log/Log.h"
#include "platform/IcmpApi.h"

bool CheckTargetAddress(const char* text) {
    const char* shown = text != nullptr ? text : "";
    // The probe's own parser, so the line appears exactly when the tries will fail unsent.
    if (platform::GetIcmpApi().inet_addr(shown) != platform::INADDR_NONE_VALUE) {
        return true;
    }
    CLog::Instance()->Print(
        "Target IP \"%s\" is not a dotted IPv4 address: every try fails without sending\n", shown);
    return false;
}
