#include "app/NumberText.h"

#include <QStringView>
#include <algorithm>
#include <cctype>
#include <cstdint>

int StrToIntDef(const QString& text, int def) {
    QStringView rest(text);
    while (!rest.isEmpty() && (rest.front() == u' ' || rest.front() == u'\t')) {
        rest = rest.mid(1);
    }
    const bool negative = rest.startsWith(u'-');
    if (negative || rest.startsWith(u'+')) {
        rest = rest.mid(1);
    }
    int base = 10;
    if (rest.startsWith(u'$')) {
        base = 16;
        rest = rest.mid(1);
    } else if (rest.startsWith(u"0x", Qt::CaseInsensitive)) {
        base = 16;
        rest = rest.mid(2);
    }
    // Digits of the base only: Qt's own conversion would also take blanks and a second sign.
    const bool digits = !rest.isEmpty() && std::all_of(rest.begin(), rest.end(), [base](QChar c) {
        const char16_t u = c.unicode();
        return u < 128 && (base == 16 ? std::isxdigit(u) != 0 : std::isdigit(u) != 0);
    });
    bool ok = false;
    const qulonglong value = digits ? rest.toULongLong(&ok, base) : 0;
    // Hex may fill all 32 bits ("$FFFFFFFF" is -1); decimal stays within the int's range.
    const qulonglong max = base == 16 ? 0xffffffffu : (negative ? 0x80000000u : 0x7fffffffu);
    if (!ok || value > max) {
        return def;
    }
    return static_cast<int>(static_cast<uint32_t>(negative ? 0 - value : value));
}
