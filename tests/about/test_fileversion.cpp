/*
 * Checks GetFileVer, which reads a version record out of an ELF note, against stamped programs
 * from the build and against ELF files assembled or damaged here. The helpers go from small to
 * large: Put writes one field, Words a record, MakeElf a whole file, while FindNote locates the
 * record in a real executable so that single fields can be overwritten. initTestCase must run
 * first, because it fills the map of fixture paths that the data rows and later tests look up by
 * name. Those later tests cover strip, short prefixes, the amount of data read and random damage.
 */
#include <elf.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>
#include <cstddef>
#include <cstring>

#include "about/Utilities.h"

namespace {

QByteArray ReadAll(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        // qFatal ends the whole run. Returning an empty array instead would look like an empty
        // file, and a missing fixture would surface as puzzling failures further on.
        qFatal("cannot read fixture %s", qPrintable(path));
    }
    return f.readAll();
}

// Version text as GetFileVer renders "A.B.C.D"; missing parts count as 0.
QString Rendered(const QString& version) {
    QStringList parts = version.split(QLatin1Char('.'));
    while (parts.size() < 4) {
        parts << QStringLiteral("0");
    }
    return QString::asprintf("%d.%02d.%02d.%02d", parts[0].toInt(), parts[1].toInt(),
                             parts[2].toInt(), parts[3].toInt());
}

// Fields are written at their <elf.h> offsets in the chosen byte order.
void Put(QByteArray& buf, qsizetype at, uint64_t value, size_t size, bool msb) {
    // i counts from the lowest address. For 0x30001 in 4 bytes the MSB shifts are 24, 16, 8 and 0,
    // which stores 00 03 00 01; LSB stores 01 00 03 00. The callers size the buffer beforehand.
    for (size_t i = 0; i < size; ++i) {
        const size_t shift = msb ? 8 * (size - 1 - i) : 8 * i;
        buf[at + static_cast<qsizetype>(i)] = static_cast<char>((value >> shift) & 0xff);
    }
}
// Offset and width both come from the struct member, so one field name serves both ELF classes
// although the layouts differ: e_shoff takes 4 bytes in Elf32_Ehdr and 8 in Elf64_Ehdr.
#define PUT(buf, base, Struct, field, value, msb) \
    Put(buf, (base) + offsetof(Struct, field), (value), sizeof(Struct::field), msb)

struct Note {
    QByteArray name;  // with its NUL, as namesz counts it
    uint32_t type;
    QByteArray desc;
};

// Each 32-bit word carries two 16-bit version parts, the more significant one in the upper half:
// ms 0x30001 with ls 12 stands for 3.1.0.12. The byte order applies inside each word; ms comes
// first either way.
QByteArray Words(uint32_t ms, uint32_t ls, bool msb) {
    QByteArray d(8, '\0');
    Put(d, 0, ms, 4, msb);
    Put(d, 4, ls, 4, msb);
    return d;
}

qsizetype AlignUp(qsizetype v, qsizetype a) {
    // Integer division drops the remainder: 10 aligned to 4 is 13 / 4 * 4 = 12, while 8 stays 11 /
    // 4 * 4 = 8.
    return (v + a - 1) / a * a;
}

// A minimal ELF file: header, one notes section, a section table of a null and that section.
QByteArray MakeElf(bool is64, bool msb, const QList<Note>& notes, qsizetype align = 4) {
    // Notes are laid end to end, each a 12-byte head followed by name and desc with zero padding.
    // The head holds the lengths without padding, which is the only way a reader can tell data
    // from filler.
    QByteArray blob;
    for (const Note& n : notes) {
        QByteArray head(12, '\0');
        Put(head, 0, static_cast<uint64_t>(n.name.size()), 4, msb);
        Put(head, 4, static_cast<uint64_t>(n.desc.size()), 4, msb);
        Put(head, 8, n.type, 4, msb);
        blob += head;
        blob += n.name + QByteArray(AlignUp(n.name.size(), align) - n.name.size(), '\0');
        blob += n.desc + QByteArray(AlignUp(n.desc.size(), align) - n.desc.size(), '\0');
    }
    // For ELF64 both headers are 64 bytes; for ELF32 they are 52 and 40. One version note takes 12
    // + 12 + 8 = 32 bytes, so the ELF64 file has its notes at 64, its table at 96 and ends at 224,
    // and the ELF32 file has them at 56 and 88 and ends at 168. The section table has to stay
    // last: the prefix test and the test with many headers both depend on it.
    const qsizetype ehsize = is64 ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr);
    const qsizetype shentsize = is64 ? sizeof(Elf64_Shdr) : sizeof(Elf32_Shdr);
    const qsizetype notesOff = AlignUp(ehsize, 8);
    const qsizetype shoff = AlignUp(notesOff + blob.size(), 8);
    QByteArray elf(shoff + 2 * shentsize, '\0');
    std::memcpy(elf.data(), ELFMAG, SELFMAG);
    elf[EI_CLASS] = static_cast<char>(is64 ? ELFCLASS64 : ELFCLASS32);
    elf[EI_DATA] = static_cast<char>(msb ? ELFDATA2MSB : ELFDATA2LSB);
    elf[EI_VERSION] = EV_CURRENT;
    elf.replace(notesOff, blob.size(), blob);
    const qsizetype sh1 = shoff + shentsize;
    // No program header table is described, so in these files the record can be reached only
    // through the section table. Both branches set the same fields and must be kept in step.
    if (is64) {
        PUT(elf, 0, Elf64_Ehdr, e_type, ET_EXEC, msb);
        PUT(elf, 0, Elf64_Ehdr, e_version, EV_CURRENT, msb);
        PUT(elf, 0, Elf64_Ehdr, e_shoff, shoff, msb);
        PUT(elf, 0, Elf64_Ehdr, e_ehsize, ehsize, msb);
        PUT(elf, 0, Elf64_Ehdr, e_shentsize, shentsize, msb);
        PUT(elf, 0, Elf64_Ehdr, e_shnum, 2, msb);
        PUT(elf, sh1, Elf64_Shdr, sh_type, SHT_NOTE, msb);
        PUT(elf, sh1, Elf64_Shdr, sh_flags, SHF_ALLOC, msb);
        PUT(elf, sh1, Elf64_Shdr, sh_offset, notesOff, msb);
        PUT(elf, sh1, Elf64_Shdr, sh_size, blob.size(), msb);
        PUT(elf, sh1, Elf64_Shdr, sh_addralign, align, msb);
    } else {
        PUT(elf, 0, Elf32_Ehdr, e_type, ET_EXEC, msb);
        PUT(elf, 0, Elf32_Ehdr, e_version, EV_CURRENT, msb);
        PUT(elf, 0, Elf32_Ehdr, e_shoff, shoff, msb);
        PUT(elf, 0, Elf32_Ehdr, e_ehsize, ehsize, msb);
        PUT(elf, 0, Elf32_Ehdr, e_shentsize, shentsize, msb);
        PUT(elf, 0, Elf32_Ehdr, e_shnum, 2, msb);
        PUT(elf, sh1, Elf32_Shdr, sh_type, SHT_NOTE, msb);
        PUT(elf, sh1, Elf32_Shdr, sh_flags, SHF_ALLOC, msb);
        PUT(elf, sh1, Elf32_Shdr, sh_offset, notesOff, msb);
        PUT(elf, sh1, Elf32_Shdr, sh_size, blob.size(), msb);
        PUT(elf, sh1, Elf32_Shdr, sh_addralign, align, msb);
    }
    return elf;
}

// The explicit length keeps the closing NUL in the array: nine letters and the NUL make the 10
// that FindNote looks for as namesz.
const QByteArray kName("Korvander", 10);
constexpr uint32_t kType = 1;

Note VersionNote(uint32_t ms, uint32_t ls, bool msb) {
    return {kName, kType, Words(ms, ls, msb)};
}

// Where the stamped note and its section header sit in a native ELF64 executable.
struct NoteSpot {
    qsizetype note = -1;
    qsizetype shdr = -1;
};

NoteSpot FindNote(const QByteArray& elf) {
    NoteSpot spot;
    // Rebuilds the exact start of the stamped note (namesz 10, descsz 8, the type, then the name)
    // and searches the raw bytes for it. A search for the name alone could stop at the same text
    // elsewhere in the program. The words are written LSB and the headers below copied straight
    // into structs, so this works for a little-endian file on a little-endian host.
    QByteArray head(12, '\0');
    Put(head, 0, 10, 4, false);
    Put(head, 4, 8, 4, false);
    Put(head, 8, kType, 4, false);
    spot.note = elf.indexOf(head + kName);
    Elf64_Ehdr eh;
    std::memcpy(&eh, elf.constData(), sizeof eh);
    for (unsigned i = 0; i < eh.e_shnum; ++i) {
        Elf64_Shdr sh;
        const qsizetype at = static_cast<qsizetype>(eh.e_shoff + i * eh.e_shentsize);
        std::memcpy(&sh, elf.constData() + at, sizeof sh);
        // The section is matched by its start, so the record has to be the first note in it.
        // Otherwise shdr stays -1 and initTestCase stops.
        if (sh.sh_type == SHT_NOTE && static_cast<qsizetype>(sh.sh_offset) == spot.note) {
            spot.shdr = at;
        }
    }
    return spot;
}

}  // namespace

class TestFileVersion : public QObject {
    Q_OBJECT

  private:
    QTemporaryDir dir;
    QMap<QString, QString> files;  // fixture name -> path
    QByteArray v2;
    NoteSpot v2Note;

    QString Write(const QString& name, const QByteArray& content) {
        const QString path = dir.filePath(name);
        QFile f(path);
        // Truncate matters because some tests write the same name again and again, and a longer
        // earlier file would leave its tail behind. The file is closed on return, so GetFileVer
        // sees all of it.
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            f.write(content) != content.size()) {
            qFatal("cannot write fixture %s", qPrintable(path));
        }
        return path;
    }

    // A copy of the 2.5.13.7 executable with one field changed.
    QString Patched(const QString& name, qsizetype at, uint64_t value, size_t size) {
        QByteArray copy = v2;
        Put(copy, at, value, size, false);
        return Write(name, copy);
    }

  private Q_SLOTS:
    void initTestCase() {
        QVERIFY(dir.isValid());
        v2 = ReadAll(QStringLiteral(FIXTURE_V2));
        v2Note = FindNote(v2);
        QVERIFY2(v2Note.note > 0 && v2Note.shdr > 0, "the stamped fixture has no note section");

        files["text file"] = Write("text.txt", "just some text\nnot an executable\n");
        files["empty file"] = Write("empty", QByteArray());
        files["missing file"] = dir.filePath("does-not-exist");
        files["directory"] = dir.path();
        files["empty name"] = QString();
        // Opening a FIFO for reading normally blocks until a writer appears, and none ever does
        // here. A reader that opens it the plain way would hang instead of returning an empty
        // version.
        const QString fifo = dir.filePath("fifo");
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        files["fifo"] = fifo;

        // The offsets used below follow from the note's layout: namesz at +0, descsz at +4, type
        // at +8, name at +12 and, after 10 name bytes padded to 12, desc at +24 up to +32. A cut
        // at note + 32 therefore keeps the whole record but loses what follows it, and an empty
        // answer is still expected.
        const qsizetype note = v2Note.note;
        const QList<std::pair<const char*, qsizetype>> cuts = {
            {"truncated to the ident", EI_NIDENT},
            {"truncated inside the header", sizeof(Elf64_Ehdr) - 1},
            {"truncated after the header", sizeof(Elf64_Ehdr)},
            {"truncated inside the note", note + 12},
            {"truncated after the note", note + 32},
            {"truncated to half", v2.size() / 2},
            {"truncated by one byte", v2.size() - 1},
        };
        for (const auto& [name, length] : cuts) {
            files[name] = Write(QString::fromLatin1(name), v2.left(length));
        }

        const qsizetype sh = v2Note.shdr;
        // A size this near 2^32 catches sums done in 32 bits: 0xfffffff0 plus 12 for the head and
        // 12 for the name wraps round to 8, which would look like a small note.
        files["descsz past the end"] = Patched("descsz", note + 4, 0xfffffff0u, 4);
        files["namesz past the end"] = Patched("namesz", note, 0xfffffff0u, 4);
        files["descsz past the section"] = Patched("descsz2", note + 4, 24, 4);
        files["section size past the end"] =
            Patched("shsize", sh + offsetof(Elf64_Shdr, sh_size), uint64_t(v2.size()), 8);
        files["section offset past the end"] =
            Patched("shoffset", sh + offsetof(Elf64_Shdr, sh_offset), uint64_t(v2.size()) - 8, 8);
        // The offset becomes 2^64 - 8. Adding a section size of 32 would wrap to 24, so a check of
        // offset + size against the file length would let it through.
        files["section offset wraps"] =
            Patched("shwrap", sh + offsetof(Elf64_Shdr, sh_offset), ~uint64_t(0) - 7, 8);
        files["section table past the end"] =
            Patched("shoff", offsetof(Elf64_Ehdr, e_shoff), uint64_t(v2.size()) - 64, 8);
        // 65534 headers of 64 bytes need about 4 MB, counted from the table's offset.
        files["section count huge"] = Patched("shnum", offsetof(Elf64_Ehdr, e_shnum), 0xfffe, 2);
        files["section entries too small"] =
            Patched("shentsize", offsetof(Elf64_Ehdr, e_shentsize), 8, 2);
        files["wrong note type"] = Patched("type", note + 8, 2, 4);
        // Only the case of the first letter changes, so the name has to be compared exactly.
        files["wrong note name"] = Patched("name", note + 12, 'k', 1);

        // Without section headers the notes segment still carries the record.
        QByteArray noSections = v2;
        // Zero in these fields is how ELF says there is no section table. This differs from a
        // table that points outside the file: there the program headers are just as intact, yet
        // the expected answer is empty, so a broken table must not lead to the segments being
        // tried.
        Put(noSections, offsetof(Elf64_Ehdr, e_shoff), 0, 8, false);
        Put(noSections, offsetof(Elf64_Ehdr, e_shnum), 0, 2, false);
        Put(noSections, offsetof(Elf64_Ehdr, e_shstrndx), 0, 2, false);
        files["section headers removed"] = Write("nosections", noSections);

        for (const bool is64 : {false, true}) {
            for (const bool msb : {false, true}) {
                const QString name =
                    QStringLiteral("ELF%1 %2").arg(is64 ? 64 : 32).arg(msb ? "MSB" : "LSB");
                files[name] = Write(name, MakeElf(is64, msb, {VersionNote(0x30001, 12, msb)}));
            }
        }
        // Our note after another one whose name and desc need padding, in an 8-aligned area.
        files["after another note, 8-aligned"] =
            Write("aligned8", MakeElf(true, false,
                                      {{QByteArray("ab", 3), 7, QByteArray(5, 'x')},
                                       VersionNote(0x000b0014, 0x001e0028, false)},
                                      8));
        files["largest parts"] =
            Write("largest", MakeElf(true, false, {VersionNote(0xffffffffu, 0xffffffffu, false)}));
        files["desc too short"] =
            Write("shortdesc", MakeElf(true, false, {{kName, kType, QByteArray(4, '\1')}}));
        // namesz is 9 here, but padding to 12 adds three zero bytes, so the stored name area is
        // the same as with the NUL counted. Only namesz tells the two apart.
        files["name without its NUL"] = Write(
            "nonul", MakeElf(true, false, {{QByteArray("Korvander"), kType, Words(1, 2, false)}}));
    }

    void getFileVer_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("expected");
        // The expected text is computed from the build's own version, so these rows need no change
        // when that version moves on.
        const QString own = Rendered(QStringLiteral(KORVANDER_VERSION));
        QTest::newRow("stamped 1.0.0.0") << QStringLiteral(FIXTURE_V1) << "1.00.00.00";
        QTest::newRow("stamped 2.5.13.7") << QStringLiteral(FIXTURE_V2) << "2.05.13.07";
        QTest::newRow("the program") << QStringLiteral(PROGRAM_EXE) << own;
        QTest::newRow("this test program") << QCoreApplication::applicationFilePath() << own;
        QTest::newRow("ELF without the note") << QStringLiteral(FIXTURE_PLAIN) << "";
        QTest::newRow("section headers removed")
            << files["section headers removed"] << "2.05.13.07";
        QTest::newRow("ELF32 LSB") << files["ELF32 LSB"] << "3.01.00.12";
        QTest::newRow("ELF32 MSB") << files["ELF32 MSB"] << "3.01.00.12";
        QTest::newRow("ELF64 LSB") << files["ELF64 LSB"] << "3.01.00.12";
        QTest::newRow("ELF64 MSB") << files["ELF64 MSB"] << "3.01.00.12";
        // The words 0x000b0014 and 0x001e0028 split into 11, 20, 30 and 40. Four different values
        // would show any swap of halves or words.
        QTest::newRow("after another note, 8-aligned")
            << files["after another note, 8-aligned"] << "11.20.30.40";
        QTest::newRow("largest parts") << files["largest parts"] << "65535.65535.65535.65535";
        const QStringList empty = {"text file",
                                   "empty file",
                                   "missing file",
                                   "directory",
                                   "empty name",
                                   "fifo",
                                   "truncated to the ident",
                                   "truncated inside the header",
                                   "truncated after the header",
                                   "truncated inside the note",
                                   "truncated after the note",
                                   "truncated to half",
                                   "truncated by one byte",
                                   "descsz past the end",
                                   "namesz past the end",
                                   "descsz past the section",
                                   "section size past the end",
                                   "section offset past the end",
                                   "section offset wraps",
                                   "section table past the end",
                                   "section count huge",
                                   "section entries too small",
                                   "wrong note type",
                                   "wrong note name",
                                   "desc too short",
                                   "name without its NUL"};
        for (const QString& name : empty) {
            // operator[] on a missing key would quietly add an empty path, and that row would pass
            // because an empty name reads as empty too. This check turns a misspelt name into a
            // failure.
            QVERIFY2(files.contains(name), qPrintable(name));
            QTest::newRow(qPrintable(name)) << files[name] << QString();
        }
    }

    void getFileVer() {
        QFETCH(QString, path);
        QFETCH(QString, expected);
        QCOMPARE(GetFileVer(path), expected);
    }

    // strip drops every section that is not loaded; the record is loaded.
    void recordSurvivesStrip() {
        const QString strip = QStringLiteral(STRIP_TOOL);
        if (strip.isEmpty()) {
            QSKIP("no strip tool was found at configure time");
        }
        // strip rewrites the file in place, so it works on a copy. The later size check proves
        // that it removed something; without it the test would pass even if strip had done
        // nothing.
        const QString copy = Write("stripped", v2);
        QProcess p;
        p.start(strip, {QStringLiteral("--strip-all"), copy});
        QVERIFY(p.waitForFinished(30000));
        QCOMPARE(p.exitCode(), 0);
        QVERIFY(ReadAll(copy).size() < v2.size());
        QCOMPARE(GetFileVer(copy), QStringLiteral("2.05.13.07"));
    }

    // No length short of the whole file holds a complete record.
    void everyPrefixOfASmallFileIsEmpty() {
        // With the section table at the end of these files, losing even the last byte damages the
        // header that points to the notes. The loop makes 168 or 224 cuts per file, starting from
        // the empty one.
        for (const QString name : {"ELF32 LSB", "ELF32 MSB", "ELF64 LSB", "ELF64 MSB"}) {
            const QByteArray whole = ReadAll(files[name]);
            for (qsizetype n = 0; n < whole.size(); ++n) {
                const QString path = Write("prefix", whole.left(n));
                if (!GetFileVer(path).isEmpty()) {
                    QFAIL(qPrintable(
                        QStringLiteral("%1 cut to %2 bytes read a version").arg(name).arg(n)));
                }
            }
        }
    }

    // Many section headers that all name the same large notes area: the area is not read again
    // for each of them. A well-formed file is read about once over.
    void bytesExaminedStayWithinAFewTimesTheFileLength() {
        QList<Note> filler;
        // Each filler note takes 12 + 4 + 4 = 20 bytes, so the area is 1,000,000 bytes long. None
        // of them is a version note, which means a reader cannot stop early.
        for (int i = 0; i < 50000; ++i) {
            filler.append({QByteArray("ab", 3), 7, QByteArray(4, 'x')});
        }
        QByteArray elf = MakeElf(true, false, filler);
        // MakeElf's second section header is the notes section; copy it 255 times.
        Elf64_Ehdr eh;
        std::memcpy(&eh, elf.constData(), sizeof eh);
        // e_shoff + 64 skips the null header. Appending copies extends the table in place because
        // nothing follows it, and 1 null + 1 original + 255 copies give the count of 257. Reading
        // the area once per header would take about 256 MB.
        const QByteArray notesHeader = elf.mid(static_cast<qsizetype>(eh.e_shoff) + 64, 64);
        QVERIFY(notesHeader.size() == 64);
        for (int i = 0; i < 255; ++i) {
            elf += notesHeader;
        }
        Put(elf, offsetof(Elf64_Ehdr, e_shnum), 257, 2, false);
        const QString crafted = Write("crafted", elf);

        const QList<std::pair<QString, QString>> cases = {
            {crafted, QString()},
            {QStringLiteral(FIXTURE_V2), QStringLiteral("2.05.13.07")},
            {QStringLiteral(PROGRAM_EXE), Rendered(QStringLiteral(KORVANDER_VERSION))},
            {files["ELF32 MSB"], QStringLiteral("3.01.00.12")},
            {files["section headers removed"], QStringLiteral("2.05.13.07")},
        };
        for (const auto& [path, expected] : cases) {
            uint64_t examined = 0;
            QCOMPARE(GetFileVer(path, &examined), expected);
            const uint64_t length = static_cast<uint64_t>(QFileInfo(path).size());
            QVERIFY2(
                examined > 0 && examined <= 3 * length + 4096,
                qPrintable(
                    QStringLiteral("%1: %2 bytes read of %3").arg(path).arg(examined).arg(length)));
        }
    }

    // Random damage to headers, tables and notes: every answer is empty or well formed.
    void randomDamageIsHandled() {
        const QRegularExpression format(QStringLiteral("^\\d+\\.\\d{2,}\\.\\d{2,}\\.\\d{2,}$"));
        // The constant seed makes every run damage the same bytes, so a reported round number can
        // be reproduced.
        QRandomGenerator rng(20260101);
        const QList<QByteArray> seeds = {ReadAll(files["ELF64 LSB"]), ReadAll(files["ELF32 MSB"]),
                                         ReadAll(files["after another note, 8-aligned"])};
        int empty = 0;
        for (int round = 0; round < 3000; ++round) {
            QByteArray damaged = seeds[round % seeds.size()];
            const int hits = 1 + rng.bounded(4);
            for (int h = 0; h < hits; ++h) {
                const int at = rng.bounded(static_cast<int>(damaged.size()));
                // About half of the hits write 0xff, which turns sizes, counts and offsets into
                // very large values far more often than random bytes would.
                damaged[at] = static_cast<char>(rng.bounded(2) ? rng.bounded(256) : 0xff);
            }
            const QString text = GetFileVer(Write("damaged", damaged));
            if (text.isEmpty()) {
                // The exact version cannot be checked, since a hit inside desc yields a different
                // but valid one. Only the shape is tested.
                ++empty;
            } else if (!format.match(text).hasMatch()) {
                QFAIL(qPrintable(QStringLiteral("round %1 read \"%2\"").arg(round).arg(text)));
            }
        }
        QVERIFY(empty > 0);  // the damage did reach the parts that matter
    }
};

// Q_OBJECT is used in a .cpp file, so the moc output has to be included below, after the class is
// complete.
QTEST_MAIN(TestFileVersion)
#include "test_fileversion.moc"
