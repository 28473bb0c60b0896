#pragma once

#include <QString>
#include <cstdint>

// The file version recorded in the executable at fileName by korvander_stamp_version(), as
// "%d.%02d.%02d.%02d" (1.0.0.0 reads 1.00.00.00); the empty text when the file cannot be read,
// is not ELF, or holds no well-formed record.
QString GetFileVer(const QString& fileName);
// The same, telling how many bytes of the file were read: at most a few times its length,
// however its headers point.
QString GetFileVer(const QString& fileName, uint64_t* bytesExamined);

// "Mmm d yyyy, hh:mm:ss" from the compiler's __DATE__ and __TIME__; the blank that __DATE__
// puts before a one-digit day is dropped.
QString FormatBuildTimestamp(const char* date, const char* time);

// The About window's address: `configured` when set; else the README installed under
// `<exe dir>/../<docDir>`; else `fallbackReadme` when it exists; else the installed one anyway.
QString ChooseAboutUrl(const QString& configured, const QString& exeName, const QString& docDir,
                       const QString& fallbackReadme);
