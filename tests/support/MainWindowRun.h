#pragma once

// A run started as a user starts one: the three fields filled in, then Start.
#include <QString>

#include "app/FormMain.h"

inline void StartRun(TfrmMain& form, const QString& address, const QString& packets,
                     const QString& limit) {
    form.edIp->setText(address);
    form.edPackets->setText(packets);
    form.edErrorLimit->setText(limit);
    form.btnStartClick();
}
