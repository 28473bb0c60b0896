// Version reader: GetFileVer on a crafted 16 MiB ELF whose section headers all name the same
// 1 MiB notes area, against GetFileVer on the program itself (a normal ELF of similar size) and
// against reading the crafted file once through with read(2). The file is in the page cache in
// every case, so the figures compare the work done, not the disk.
#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <QFileInfo>
#include <QString>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "about/Utilities.h"

namespace {

constexpr uint64_t kFileBytes = uint64_t{16} << 20;
constexpr uint64_t kNotesBytes = uint64_t{1} << 20;

template <class T>
void Put(std::vector<unsigned char>& out, uint64_t at, const T& value) {
    std::memcpy(out.data() + at, &value, sizeof value);
}

// ELF64, little-endian, on the host's byte order: the header, one notes area of other
// vendors' notes, then as many section headers as fill the file, every one SHT_NOTE on that
// area. The count is too large for e_shnum, so it is kept in the first header's sh_size.
std::vector<unsigned char> CraftedElf() {
    std::vector<unsigned char> out(kFileBytes, 0);
    Elf64_Ehdr eh{};
    std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
    eh.e_ident[EI_CLASS] = ELFCLASS64;
    eh.e_ident[EI_DATA] = ELFDATA2LSB;
    eh.e_ident[EI_VERSION] = EV_CURRENT;
    eh.e_type = ET_EXEC;
    eh.e_machine = EM_X86_64;
    eh.e_version = EV_CURRENT;
    eh.e_ehsize = sizeof(Elf64_Ehdr);
    eh.e_shentsize = sizeof(Elf64_Shdr);
    const uint64_t notesAt = sizeof(Elf64_Ehdr);
    eh.e_shoff = notesAt + kNotesBytes;
    eh.e_shnum = 0;
    const uint64_t count = (kFileBytes - eh.e_shoff) / sizeof(Elf64_Shdr);
    Put(out, 0, eh);

    // namesz 3 ("ab" padded to 4), descsz 4, type 7: 20 bytes a note.
    for (uint64_t at = notesAt; at + 20 <= notesAt + kNotesBytes; at += 20) {
        const uint32_t words[3] = {3, 4, 7};
        std::memcpy(out.data() + at, words, sizeof words);
        std::memcpy(out.data() + at + 12, "ab\0\0xxxx", 8);
    }

    Elf64_Shdr first{};
    first.sh_size = count;
    Put(out, eh.e_shoff, first);
    Elf64_Shdr note{};
    note.sh_type = SHT_NOTE;
    note.sh_offset = notesAt;
    note.sh_size = kNotesBytes;
    note.sh_addralign = 4;
    for (uint64_t i = 1; i < count; ++i) {
        Put(out, eh.e_shoff + i * sizeof(Elf64_Shdr), note);
    }
    return out;
}

std::string crafted;
QString craftedName;
QString normalName;

void BM_GetFileVer(benchmark::State& state, const QString* file, bool expectVersion) {
    for (auto _ : state) {
        const QString v = GetFileVer(*file);
        if (v.isEmpty() == expectVersion) {
            state.SkipWithError("unexpected version");
            return;
        }
        benchmark::DoNotOptimize(v);
    }
}

void BM_ReadOnce(benchmark::State& state) {
    std::vector<char> buffer(1 << 20);
    for (auto _ : state) {
        const int fd = open(crafted.c_str(), O_RDONLY | O_CLOEXEC);
        uint64_t total = 0;
        ssize_t n = 0;
        while ((n = read(fd, buffer.data(), buffer.size())) > 0) {
            total += static_cast<uint64_t>(n);
        }
        close(fd);
        if (total != kFileBytes) {
            state.SkipWithError("short read");
            return;
        }
        benchmark::DoNotOptimize(buffer.data());
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::cout << "== file version: a crafted 16 MiB ELF against a normal one ==\n";
    bench::PrintMachine();
    crafted = "bench_fileversion." + std::to_string(getpid()) + ".elf";
    {
        const std::vector<unsigned char> bytes = CraftedElf();
        FILE* f = std::fopen(crafted.c_str(), "wb");
        if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() ||
            std::fclose(f) != 0) {
            std::perror(crafted.c_str());
            return 1;
        }
    }
    craftedName = QString::fromStdString(crafted);
    normalName = QStringLiteral(KORVANDER_EXE);
    uint64_t craftedExamined = 0;
    uint64_t normalExamined = 0;
    GetFileVer(craftedName, &craftedExamined);
    GetFileVer(normalName, &normalExamined);

    benchmark::RegisterBenchmark("fileversion/crafted", BM_GetFileVer, &craftedName, false)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("fileversion/normal", BM_GetFileVer, &normalName, true)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("fileversion/read-once", BM_ReadOnce)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    int repetitions = 0;
    const auto medians = bench::RunBenchmarks(argc, argv, 9, &repetitions);
    std::remove(crafted.c_str());

    const std::string runs = "median of " + std::to_string(repetitions) + " repetitions";
    const auto figure = [&](const char* base, const std::string& baseName, double target,
                            const std::string& note) {
        const auto a = medians.find("fileversion/crafted");
        const auto b = medians.find(base);
        if (a == medians.end() || b == medians.end()) {
            bench::PrintUnmeasured("file version, GetFileVer of the crafted 16 MiB ELF",
                                   "a benchmark failed, see above");
            return;
        }
        bench::PrintFigure({"file version, GetFileVer of the crafted 16 MiB ELF (no version)",
                            a->second / 1000.0, baseName, b->second / 1000.0, "ms", target, note});
    };
    const qint64 normalBytes = QFileInfo(normalName).size();
    figure("fileversion/normal",
           "GetFileVer of the program itself (" + std::to_string(normalBytes >> 20) + " MiB)", 0,
           "for orientation; " + runs);
    figure("fileversion/read-once", "read(2) of the whole crafted file once", 0,
           "for orientation; " + runs);
    bench::PrintFigure({"file version, bytes GetFileVer reads of the crafted 16 MiB ELF",
                        static_cast<double>(craftedExamined) / (1 << 20), "the file's length",
                        static_cast<double>(kFileBytes) / (1 << 20), "MiB", 3.01,
                        "the program itself: " + std::to_string(normalExamined) +
                            " bytes read of " + std::to_string(normalBytes)});
    return 0;
}
