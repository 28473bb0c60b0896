// Settings::Read on any file content. Beyond not crashing: the answer is 0, 1 or 2; on 1 and 2
// the record is exactly as before; on 0 every field is what it was or within its read rule, the
// log window's capacity always within 1..1,000,000; and the answer does not depend on the record.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "FuzzInput.h"
#include "platform/Screen.h"
#include "settings/Settings.h"

namespace {

constexpr int kScreenWidth = 1920;
constexpr int kScreenHeight = 1080;

void Fail(const char* what, int result) {
    std::fprintf(stderr, "settings read: %s (result %d)\n", what, result);
    std::abort();
}

bool Within(int was, int now, int min, int max) {
    return now == was || (now >= min && now <= max);
}

void Check(const Settings& before, const Settings& after, int result) {
    if (result < 0 || result > 2) {
        Fail("result outside 0..2", result);
    }
    if (result != 0) {
        if (!(after == before)) {
            Fail("a failed read changed the record", result);
        }
        return;
    }
    const int work = kScreenHeight - 32;
    const Settings::FrmMain& b = before.frmMain;
    const Settings::FrmMain& a = after.frmMain;
    if (!Within(b.width, a.width, 250, kScreenWidth + 20) ||
        !Within(b.height, a.height, 200, work + 20) ||
        !Within(b.positionX, a.positionX, 0, kScreenWidth - 100) ||
        !Within(b.positionY, a.positionY, 0, work - 100)) {
        Fail("a window value outside its rule", result);
    }
    if (!Within(before.logging.maxFileSize, after.logging.maxFileSize, 0, 1048576000)) {
        Fail("maxFileSize outside its rule", result);
    }
    if (after.logging.maxUiLogLines < 1 || after.logging.maxUiLogLines > 1000000) {
        Fail("maxUiLogLines outside 1..1,000,000", result);
    }
}

// Two starting records: the defaults, and one that differs in every field (its capacity out of
// bounds, which a successful read must mend).
Settings Odd() {
    Settings s;
    s.frmMain = {5, 6, 1068, 1940, true, true};
    s.logging = {true, true, 0, 0};
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    platform::SetScreenSizeForTesting(kScreenWidth, kScreenHeight);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& path = WriteInputFile("settings.json", data, size);
    int results[2];
    int i = 0;
    for (const Settings& before : {Settings(), Odd()}) {
        Settings after = before;
        results[i] = after.Read(path);
        Check(before, after, results[i]);
        ++i;
    }
    // Whether the bytes are a settings document does not depend on the record read into.
    if (results[0] != results[1]) {
        Fail("the same bytes read differently", results[1]);
    }
    return 0;
}
