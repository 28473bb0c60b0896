#include "about/Utilities.h"

#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/Paths.h"

namespace {

// What korvander_stamp_version() writes.
constexpr char kNoteName[] = "Korvander";  // namesz counts the terminating NUL
constexpr uint32_t kNoteTypeVersion = 1;
constexpr uint32_t kNoteDescSize = 8;
// Our record takes 32 bytes; a notes area larger than this is skipped unread.
constexpr uint64_t kMaxNotesBytes = 1u << 20;
// A well-formed file is read about once over (its headers, then the notes areas, which do not
// overlap); a crafted one that points many headers at the same area stops here.
constexpr uint64_t kReadsPerByte = 3;
constexpr uint64_t kReadSlack = 4096;

struct Version {
    uint32_t ms;
    uint32_t ls;
};

// Every read is checked against the length the file had when it was opened, and all reads
// together against a budget of a few times that length.
class BoundedFile {
  public:
    explicit BoundedFile(const QString& fileName) {
        const QByteArray path = QFile::encodeName(fileName);
        if (path.isEmpty()) {
            return;
        }
        // A FIFO must not hang the About window; only regular files are read.
        struct stat st {};
        fd = platform::OpenRegularFile(path.toStdString(), O_RDONLY, 0, &st);
        if (fd < 0) {
            return;
        }
        if (st.st_size < 0) {
            ::close(fd);
            fd = -1;
            return;
        }
        length = static_cast<uint64_t>(st.st_size);
        budget = length * kReadsPerByte + kReadSlack;
    }
    ~BoundedFile() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    BoundedFile(const BoundedFile&) = delete;
    BoundedFile& operator=(const BoundedFile&) = delete;

    bool IsOpen() const { return fd >= 0; }

    bool Contains(uint64_t offset, uint64_t size) const {
        return offset <= length && size <= length - offset;
    }

    bool Read(uint64_t offset, void* dst, uint64_t size) const {
        if (fd < 0 || !Contains(offset, size) || size > budget - examined) {
            return false;
        }
        examined += size;
        auto* out = static_cast<unsigned char*>(dst);
        while (size > 0) {
            const ssize_t got = ::pread(fd, out, size, static_cast<off_t>(offset));
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                return false;  // the file shrank under us
            }
            out += got;
            offset += static_cast<uint64_t>(got);
            size -= static_cast<uint64_t>(got);
        }
        return true;
    }

    uint64_t Examined() const { return examined; }

  private:
    int fd = -1;
    uint64_t length = 0;
    uint64_t budget = 0;
    mutable uint64_t examined = 0;
};

// Field access in the file's byte order.
struct Order {
    bool swap = false;
    uint16_t operator()(uint16_t v) const { return swap ? __builtin_bswap16(v) : v; }
    uint32_t operator()(uint32_t v) const { return swap ? __builtin_bswap32(v) : v; }
    uint64_t operator()(uint64_t v) const { return swap ? __builtin_bswap64(v) : v; }
};

// The fields we use, the same for both classes.
struct Header {
    bool is64 = false;
    uint64_t phoff = 0;
    uint64_t shoff = 0;
    uint32_t phentsize = 0;
    uint32_t phnum = 0;
    uint32_t shentsize = 0;
    uint32_t shnum = 0;
};

struct Area {
    uint32_t type = 0;
    uint64_t offset = 0;
    uint64_t size = 0;
    uint64_t align = 0;
    uint32_t info = 0;  // sections only
};

template <class Ehdr>
bool ReadHeaderAs(const BoundedFile& file, const Order& o, Header& h) {
    Ehdr e;
    if (!file.Read(0, &e, sizeof e)) {
        return false;
    }
    h.phoff = o(e.e_phoff);
    h.shoff = o(e.e_shoff);
    h.phentsize = o(e.e_phentsize);
    h.phnum = o(e.e_phnum);
    h.shentsize = o(e.e_shentsize);
    h.shnum = o(e.e_shnum);
    return true;
}

bool ReadHeader(const BoundedFile& file, Order& o, Header& h) {
    unsigned char ident[EI_NIDENT];
    if (!file.Read(0, ident, sizeof ident) || std::memcmp(ident, ELFMAG, SELFMAG) != 0 ||
        ident[EI_VERSION] != EV_CURRENT) {
        return false;
    }
    const bool littleHost = std::endian::native == std::endian::little;
    if (ident[EI_DATA] == ELFDATA2LSB) {
        o.swap = !littleHost;
    } else if (ident[EI_DATA] == ELFDATA2MSB) {
        o.swap = littleHost;
    } else {
        return false;
    }
    if (ident[EI_CLASS] == ELFCLASS64) {
        h.is64 = true;
        return ReadHeaderAs<Elf64_Ehdr>(file, o, h);
    }
    if (ident[EI_CLASS] == ELFCLASS32) {
        h.is64 = false;
        return ReadHeaderAs<Elf32_Ehdr>(file, o, h);
    }
    return false;
}

template <class Shdr>
std::optional<Area> ReadSectionAs(const BoundedFile& file, const Order& o, uint64_t at) {
    Shdr s;
    if (!file.Read(at, &s, sizeof s)) {
        return std::nullopt;
    }
    return Area{o(s.sh_type), o(s.sh_offset), o(s.sh_size), o(s.sh_addralign), o(s.sh_info)};
}

template <class Phdr>
std::optional<Area> ReadSegmentAs(const BoundedFile& file, const Order& o, uint64_t at) {
    Phdr p;
    if (!file.Read(at, &p, sizeof p)) {
        return std::nullopt;
    }
    return Area{o(p.p_type), o(p.p_offset), o(p.p_filesz), o(p.p_align), 0};
}

std::optional<Area> ReadSection(const BoundedFile& file, const Order& o, const Header& h,
                                uint64_t index) {
    const uint64_t at = h.shoff + index * h.shentsize;  // table bounds are checked by the caller
    return h.is64 ? ReadSectionAs<Elf64_Shdr>(file, o, at) : ReadSectionAs<Elf32_Shdr>(file, o, at);
}

std::optional<Area> ReadSegment(const BoundedFile& file, const Order& o, const Header& h,
                                uint64_t index) {
    const uint64_t at = h.phoff + index * h.phentsize;
    return h.is64 ? ReadSegmentAs<Elf64_Phdr>(file, o, at) : ReadSegmentAs<Elf32_Phdr>(file, o, at);
}

// Whether a table of count entries of entsize bytes (at least minEntry) lies inside the file.
bool TableFits(const BoundedFile& file, uint64_t offset, uint64_t count, uint64_t entsize,
               uint64_t minEntry) {
    if (count == 0) {
        return true;
    }
    if (entsize < minEntry) {
        return false;
    }
    // count < 2^32 and entsize < 2^16, so the product cannot overflow.
    return file.Contains(offset, count * entsize);
}

uint64_t AlignUp(uint64_t value, uint64_t align) {
    return (value + align - 1) & ~(align - 1);
}

std::optional<Version> FindInNotes(const std::vector<unsigned char>& notes, const Order& o,
                                   uint64_t align) {
    const uint64_t size = notes.size();
    uint64_t pos = 0;
    while (size - pos >= 3 * sizeof(uint32_t)) {
        uint32_t words[3];
        std::memcpy(words, notes.data() + pos, sizeof words);
        const uint32_t namesz = o(words[0]);
        const uint32_t descsz = o(words[1]);
        const uint32_t type = o(words[2]);
        pos += sizeof words;
        const uint64_t nameSpan = AlignUp(namesz, align);
        if (nameSpan > size - pos) {
            return std::nullopt;
        }
        const unsigned char* name = notes.data() + pos;
        pos += nameSpan;
        if (descsz > size - pos) {
            return std::nullopt;
        }
        if (namesz == sizeof kNoteName && std::memcmp(name, kNoteName, sizeof kNoteName) == 0 &&
            type == kNoteTypeVersion && descsz == kNoteDescSize) {
            uint32_t desc[2];
            std::memcpy(desc, notes.data() + pos, sizeof desc);
            return Version{o(desc[0]), o(desc[1])};
        }
        const uint64_t descSpan = AlignUp(descsz, align);
        if (descSpan >= size - pos) {
            return std::nullopt;  // that was the last note
        }
        pos += descSpan;
    }
    return std::nullopt;
}

std::optional<Version> FindInArea(const BoundedFile& file, const Order& o, const Area& area) {
    if (area.size == 0 || area.size > kMaxNotesBytes || !file.Contains(area.offset, area.size)) {
        return std::nullopt;
    }
    std::vector<unsigned char> notes(area.size);
    if (!file.Read(area.offset, notes.data(), area.size)) {
        return std::nullopt;
    }
    // Notes are 4-byte aligned, except in areas the linker aligned to 8 for 8-aligned notes.
    return FindInNotes(notes, o, area.align == 8 ? 8 : 4);
}

std::optional<Version> FindVersion(const BoundedFile& file) {
    Order o;
    Header h;
    if (!ReadHeader(file, o, h)) {
        return std::nullopt;
    }
    const uint64_t shdrSize = h.is64 ? sizeof(Elf64_Shdr) : sizeof(Elf32_Shdr);
    const uint64_t phdrSize = h.is64 ? sizeof(Elf64_Phdr) : sizeof(Elf32_Phdr);

    // Many sections or segments: the real counts are kept in the first section header.
    if (h.shoff != 0 && (h.shnum == 0 || h.phnum == PN_XNUM) &&
        TableFits(file, h.shoff, 1, h.shentsize, shdrSize)) {
        if (const auto first = ReadSection(file, o, h, 0)) {
            if (h.shnum == 0) {
                h.shnum = first->size > UINT32_MAX ? 0 : static_cast<uint32_t>(first->size);
            }
            if (h.phnum == PN_XNUM) {
                h.phnum = first->info;
            }
        }
    }

    // A table the header declares but the file does not hold means a damaged or truncated
    // file, even where the note itself would still be readable.
    const bool haveSections = h.shoff != 0 && h.shnum != 0;
    const bool havePhdrs = h.phoff != 0 && h.phnum != 0;
    if ((haveSections && !TableFits(file, h.shoff, h.shnum, h.shentsize, shdrSize)) ||
        (havePhdrs && !TableFits(file, h.phoff, h.phnum, h.phentsize, phdrSize))) {
        return std::nullopt;
    }

    // Sections first; the segments serve a file whose section headers were removed.
    if (haveSections) {
        for (uint64_t i = 0; i < h.shnum; ++i) {
            const auto section = ReadSection(file, o, h, i);
            if (!section) {
                return std::nullopt;
            }
            if (section->type == SHT_NOTE) {
                if (const auto v = FindInArea(file, o, *section)) {
                    return v;
                }
            }
        }
        return std::nullopt;
    }
    if (havePhdrs) {
        for (uint64_t i = 0; i < h.phnum; ++i) {
            const auto segment = ReadSegment(file, o, h, i);
            if (!segment) {
                return std::nullopt;
            }
            if (segment->type == PT_NOTE) {
                if (const auto v = FindInArea(file, o, *segment)) {
                    return v;
                }
            }
        }
    }
    return std::nullopt;
}

}  // namespace

QString GetFileVer(const QString& fileName) {
    return GetFileVer(fileName, nullptr);
}

QString GetFileVer(const QString& fileName, uint64_t* bytesExamined) {
    const BoundedFile file(fileName);
    if (!file.IsOpen()) {
        return QString();
    }
    const auto v = FindVersion(file);
    if (bytesExamined != nullptr) {
        *bytesExamined = file.Examined();
    }
    if (!v) {
        return QString();
    }
    return QString::asprintf("%d.%02d.%02d.%02d", static_cast<int>(v->ms >> 16),
                             static_cast<int>(v->ms & 0xffff), static_cast<int>(v->ls >> 16),
                             static_cast<int>(v->ls & 0xffff));
}

QString FormatBuildTimestamp(const char* date, const char* time) {
    return QString::fromLatin1(date).simplified() + QStringLiteral(", ") +
           QString::fromLatin1(time).simplified();
}

QString ChooseAboutUrl(const QString& configured, const QString& exeName, const QString& docDir,
                       const QString& fallbackReadme) {
    if (!configured.isEmpty()) {
        return configured;
    }
    const QString installed =
        QDir::cleanPath(QFileInfo(exeName).absolutePath() + QStringLiteral("/../") + docDir +
                        QStringLiteral("/README.md"));
    if (QFileInfo(installed).isFile() || !QFileInfo(fallbackReadme).isFile()) {
        return QUrl::fromLocalFile(installed).toString();
    }
    return QUrl::fromLocalFile(fallbackReadme).toString();
}
