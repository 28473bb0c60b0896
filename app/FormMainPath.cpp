// The main window's part in the Statistics window's path run: it lends its run's thread and the
// sockets it opened at start, and keeps its Start off while the path run goes on.
#include "app/FormMain.h"
#include "statsview/FormStats.h"

statsview::PathTabHooks TfrmMain::PathHooks() {
    statsview::PathTabHooks hooks;
    hooks.testRunning = [this] { return running; };
    hooks.stop = [this] { windowPath.Stop(); };
    hooks.start = [this](QString* why) {
        if (running || closeQueryDone || windowPath.Running()) {
            *why = QStringLiteral("The path run waits for the test run to end.");
            return false;
        }
        const std::string target = edIp->text().toLocal8Bit().toStdString();
        btnStart->setEnabled(false);
        windowPath.Start(runThread, target, frmStats != nullptr ? frmStats->Path() : nullptr);
        return true;
    };
    hooks.findMtu = [this](QString* why) {
        if (running || closeQueryDone || windowPath.Running()) {
            *why = QStringLiteral("The MTU search waits for the test run to end.");
            return false;
        }
        btnStart->setEnabled(false);
        windowPath.FindMtu(runThread, edIp->text().toLocal8Bit().toStdString(),
                           frmStats != nullptr ? frmStats->Path() : nullptr);
        return true;
    };
    return hooks;
}

void TfrmMain::PathRunEnded() {
    runThread.Join();
    btnStart->setEnabled(true);
    if (closePending) {
        close();
    }
}
