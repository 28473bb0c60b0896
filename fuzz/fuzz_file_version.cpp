// GetFileVer on any file content. Beyond not crashing: it reads at most a few times the file's
// length, and it reports a version only when our note (name, type, size and those very words)
// is in the file, rendered as "%d.%02d.%02d.%02d".
#include <QString>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "FuzzInput.h"
#include "about/Utilities.h"

namespace {

void Fail(const char* what, const QString& version) {
    std::fprintf(stderr, "file version: %s (\"%s\")\n", what, version.toLatin1().constData());
    std::abort();
}

uint32_t Word(const uint8_t* p, bool msb) {
    return msb ? (uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3])
               : (uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0]);
}

QString Rendered(uint32_t ms, uint32_t ls) {
    return QString::asprintf("%d.%02d.%02d.%02d", static_cast<int>(ms >> 16),
                             static_cast<int>(ms & 0xffff), static_cast<int>(ls >> 16),
                             static_cast<int>(ls & 0xffff));
}

// Whether the bytes hold a note named "Korvander" of type 1 with an 8-byte description that
// renders as `version`, in either byte order and with the name padded to 4 or 8 bytes.
bool NoteInFile(const uint8_t* data, size_t size, const QString& version) {
    static const char kName[] = "Korvander";  // 10 bytes with its NUL
    for (size_t at = 0; at + 12 + sizeof kName <= size; ++at) {
        if (std::memcmp(data + at + 12, kName, sizeof kName) != 0) {
            continue;
        }
        for (const bool msb : {false, true}) {
            if (Word(data + at, msb) != sizeof kName || Word(data + at + 4, msb) != 8 ||
                Word(data + at + 8, msb) != 1) {
                continue;
            }
            for (const size_t padded : {12u, 16u}) {
                const size_t desc = at + 12 + padded;
                if (desc + 8 <= size &&
                    Rendered(Word(data + desc, msb), Word(data + desc + 4, msb)) == version) {
                    return true;
                }
            }
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString path = QString::fromStdString(WriteInputFile("program", data, size));
    uint64_t examined = 0;
    const QString version = GetFileVer(path, &examined);
    if (examined > 3 * static_cast<uint64_t>(size) + 4096) {
        Fail("read more than a few times the file", version);
    }
    if (!version.isEmpty() && !NoteInFile(data, size, version)) {
        Fail("a version that no note in the file holds", version);
    }
    return 0;
}
