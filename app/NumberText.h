#pragma once

#include <QString>

// A number field's integer as the platform's StrToIntDef reads it: blanks before it, a sign,
// decimal or hex ("$0A", "0x0A"), nothing after; anything else, or out of range, is `def`.
int StrToIntDef(const QString& text, int def);
