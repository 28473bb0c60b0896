#include "app/FormMain.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFont>
#include <QFontMetrics>
#include <QShowEvent>
#include <QStyle>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "about/FormAbout.h"
#include "app/NumberText.h"
#include "gui/GuiPlatform.h"
#include "gui/WindowOwner.h"
#include "log/Log.h"
#include "log/LogUnit.h"
#include "ping/Ping.h"
#include "ping/TargetAddress.h"
#include "platform/IcmpApi.h"
#include "platform/IpAddress.h"
#include "settings/FormSettings.h"
#include "settings/Settings.h"
#include "statsview/FormStats.h"

TfrmMain* frmMain = nullptr;

namespace {

QFont FormFont() {
    // 8 pt Tahoma at 96 dpi; the metric-compatible sans fonts of Linux before the default one.
    QFont font;
    font.setFamilies(
        {QStringLiteral("Tahoma"), QStringLiteral("Liberation Sans"), QStringLiteral("Arial")});
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(11);
    return font;
}

// A wide fallback font must not push a label under the edit beside it.
void FitLabel(QLabel* label, int maxWidth) {
    QFont font = label->font();
    while (font.pixelSize() > 8 && QFontMetrics(font).horizontalAdvance(label->text()) > maxWidth) {
        font.setPixelSize(font.pixelSize() - 1);
    }
    label->setFont(font);
    label->adjustSize();
}

template <class W>
W* Place(W* widget, int x, int y, int w = -1, int h = -1) {
    if (w < 0) {
        widget->adjustSize();
        widget->move(x, y);
    } else {
        widget->setGeometry(x, y, w, h);
    }
    return widget;
}

}  // namespace

int ProgressPosition(uint32_t i, uint32_t count) {
    // Wider than 32 bits: i * 100 would wrap for counts above 42,949,672.
    return static_cast<int>(static_cast<uint64_t>(i) * 100 / count);
}

TfrmMain::TfrmMain(QWidget* parent) : QMainWindow(parent) {
    gui::InstallGuiPlatform();
    setObjectName(QStringLiteral("frmMain"));
    setWindowTitle(QStringLiteral("Korvander"));
    setFont(FormFont());
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);

    BuildControls();
    BuildStatusBar();
    BuildActions();
    BuildMenu();

    gui::PressOnEnter(btnStart);
    gui::PressOnEnter(btnStop);

    // Every handler is connected here and nowhere else.
    connect(btnStart, &QPushButton::clicked, this, &TfrmMain::btnStartClick);
    connect(btnStop, &QPushButton::clicked, this, &TfrmMain::btnStopClick);
    connect(FileExit, &QAction::triggered, this, &QWidget::close);
    connect(actShowLog, &QAction::triggered, this, &TfrmMain::actShowLogExecute);
    connect(actShowStats, &QAction::triggered, this, &TfrmMain::actShowStatsExecute);
    connect(actShowSettings, &QAction::triggered, this, &TfrmMain::actShowSettingsExecute);
    connect(actShowAbout, &QAction::triggered, this, &TfrmMain::actShowAboutExecute);

    // Client area below the menu bar: the controls' panel and the status bar.
    setFixedSize(219, MainMenu->sizeHint().height() + 191);

    FormCreate();
}

// In the order of the keyboard's focus.
void TfrmMain::BuildControls() {
    auto* client = new QWidget(this);
    client->setObjectName(QStringLiteral("client"));
    setCentralWidget(client);

    lblIp = Place(new QLabel(QStringLiteral("Target IP"), client), 8, 8);
    edIp = Place(new QLineEdit(QStringLiteral("192.168.1.1"), client), 106, 5, 102, 21);
    Label1 = Place(new QLabel(QStringLiteral("Number of packets"), client), 8, 32);
    edPackets = Place(new QLineEdit(QStringLiteral("200"), client), 106, 29, 71, 21);
    lblErrorLimit = Place(new QLabel(QStringLiteral("Error limit"), client), 8, 56);
    edErrorLimit = Place(new QLineEdit(QStringLiteral("10"), client), 106, 53, 71, 21);
    btnStart = Place(new QPushButton(QStringLiteral("Start"), client), 8, 84, 75, 25);
    btnStop = Place(new QPushButton(QStringLiteral("Stop"), client), 133, 84, 75, 25);
    pbar = Place(new QProgressBar(client), 8, 113, 200, 26);
    lblStatus = Place(new StatusLabel(client), 8, 152, 219 - 8, 16);
    // Screen readers name each field after its label.
    lblIp->setBuddy(edIp);
    Label1->setBuddy(edPackets);
    lblErrorLimit->setBuddy(edErrorLimit);
    for (QLabel* label : {lblIp, Label1, lblErrorLimit}) {
        FitLabel(label, 106 - 8 - 2);
    }
    pbar->setAccessibleName(QStringLiteral("Progress"));
    pbar->setRange(0, 100);
    pbar->setTextVisible(false);
    pbar->setValue(0);

    lblIp->setObjectName(QStringLiteral("lblIp"));
    edIp->setObjectName(QStringLiteral("edIp"));
    Label1->setObjectName(QStringLiteral("Label1"));
    edPackets->setObjectName(QStringLiteral("edPackets"));
    lblErrorLimit->setObjectName(QStringLiteral("lblErrorLimit"));
    edErrorLimit->setObjectName(QStringLiteral("edErrorLimit"));
    btnStart->setObjectName(QStringLiteral("btnStart"));
    btnStop->setObjectName(QStringLiteral("btnStop"));
    pbar->setObjectName(QStringLiteral("pbar"));
    lblStatus->setObjectName(QStringLiteral("lblStatus"));
}

void TfrmMain::BuildStatusBar() {
    StatusBar = new QStatusBar(this);
    StatusBar->setObjectName(QStringLiteral("StatusBar"));
    StatusBar->setSizeGripEnabled(false);
    setStatusBar(StatusBar);
    PrepareGuiInbox(this);
    tallyTimer = new QTimer(this);
    tallyTimer->setInterval(250);
    connect(tallyTimer, &QTimer::timeout, this, &TfrmMain::ShowTally);
}

void TfrmMain::BuildActions() {
    FileExit = new QAction(QStringLiteral("E&xit"), this);
    FileExit->setObjectName(QStringLiteral("FileExit"));
    FileExit->setToolTip(QStringLiteral("Exit"));
    FileExit->setStatusTip(QStringLiteral("Quits the application"));
    FileExit->setShortcuts(QKeySequence::Quit);
    actShowLog = new QAction(QStringLiteral("&Log"), this);
    actShowLog->setObjectName(QStringLiteral("actShowLog"));
    actShowStats = new QAction(QStringLiteral("&Statistics"), this);
    actShowStats->setObjectName(QStringLiteral("actShowStats"));
    actShowSettings = new QAction(QStringLiteral("&Settings"), this);
    actShowSettings->setObjectName(QStringLiteral("actShowSettings"));
    actShowAbout = new QAction(QStringLiteral("&About"), this);
    actShowAbout->setObjectName(QStringLiteral("actShowAbout"));
    ActionList << FileExit << actShowLog << actShowStats << actShowSettings << actShowAbout;
}

void TfrmMain::BuildMenu() {
    MainMenu = menuBar();
    MainMenu->setObjectName(QStringLiteral("MainMenu"));
    miFile = MainMenu->addMenu(QStringLiteral("&File"));
    miFile->setObjectName(QStringLiteral("miFile"));
    miView = MainMenu->addMenu(QStringLiteral("&View"));
    miView->setObjectName(QStringLiteral("miView"));
    miSettings = MainMenu->addMenu(QStringLiteral("&Configuration"));
    miSettings->setObjectName(QStringLiteral("miSettings"));
    miHelp = MainMenu->addMenu(QStringLiteral("&Help"));
    miHelp->setObjectName(QStringLiteral("miHelp"));
    miFile->addAction(FileExit);
    miView->addAction(actShowLog);
    miView->addAction(actShowStats);
    miSettings->addAction(actShowSettings);
    miHelp->addAction(actShowAbout);
    // Exit's icon, the style's own, is looked up when the File menu first opens: the lookup
    // walks the icon theme's folders, which cost more than the rest of the window at start-up.
    connect(miFile, &QMenu::aboutToShow, this, [this] {
        if (imglistActions.isEmpty()) {
            imglistActions << style()->standardIcon(QStyle::SP_DialogCloseButton);
            FileExit->setIcon(imglistActions.value(0));
        }
    });
    // A menu item is the action it shows.
    Exit1 = FileExit;
    miViewLog = actShowLog;
    miCommonSettings = actShowSettings;
    miAbout = actShowAbout;
}

TfrmMain::~TfrmMain() {
    // A run still going ends after its probe; nothing it posts arrives any more.
    stopRequested = true;
    windowPath.Stop();
    handshake.Abandon();
    runThread.Join();
    // It reads runStats.
    delete frmStats;
    frmStats = nullptr;
    FormDestroy();
}

void TfrmMain::FormCreate() {
    ApplySettingsOnCreate();
    // A failure has been shown to the user already; probes then fail one by one.
    PingInit();
}

void TfrmMain::FormShow() {
    if (!firstShowDone) {
        firstShowDone = true;
        // From now on every message reaches the log window, shown or not, built or not.
        if (siblings.connectLog) {
            siblings.connectLog(appSettings.logging.maxUiLogLines);
        }
        // Built after the first paint; at the latest one flush period on, since its timer also
        // flushes the log file.
        QTimer::singleShot(kLogFlushPeriodMs, this, [this] { LogWindow(); });
    }
    CLog::Instance()->Print("Application started\n");
}

void TfrmMain::FormCloseQuery() {
    // A run in progress ends after its current probe and sends nothing once the service is down.
    stopRequested = true;
    StoreSettingsOnClose();
    PingCleanup();
}

void TfrmMain::FormDestroy() {
    CLog::Destroy();
}

void TfrmMain::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    // Restoring from the taskbar or the stay-on-top re-show is not a show of the form.
    if (event->spontaneous() || reShowing) {
        return;
    }
    FormShow();
}

void TfrmMain::paintEvent(QPaintEvent* event) {
    QMainWindow::paintEvent(event);
    if (!firstPaintDone) {
        firstPaintDone = true;
        // Once this paint is on the screen: the log window is not needed before.
        QTimer::singleShot(0, this, [this] { LogWindow(); });
    }
}

void TfrmMain::closeEvent(QCloseEvent* event) {
    if ((running || windowPath.Running()) && !closeQueryDone) {
        // The probe in progress still uses the service: the close follows the run's end.
        stopRequested = true;
        windowPath.Stop();
        closePending = true;
        event->ignore();
        return;
    }
    if (!closeQueryDone) {
        closeQueryDone = true;
        FormCloseQuery();
    }
    event->accept();
    // Closing the main window ends the program, whatever other windows are open.
    QCoreApplication::quit();
}

void TfrmMain::SetStayOnTop(bool on) {
    if (windowFlags().testFlag(Qt::WindowStaysOnTopHint) == on) {
        return;
    }
    if (!isVisible()) {
        setWindowFlag(Qt::WindowStaysOnTopHint, on);
        return;
    }
    const QPoint place = pos();
    reShowing = true;
    setWindowFlag(Qt::WindowStaysOnTopHint, on);
    move(place);
    show();
    reShowing = false;
}

void TfrmMain::btnStartClick() {
    if (running || closeQueryDone || windowPath.Running()) {
        return;
    }
    running = true;
    BtnController controller(btnStart);
    stopRequested = false;

    const std::string address = edIp->text().toLocal8Bit().toStdString();
    const auto count = static_cast<uint32_t>(StrToIntDef(edPackets->text(), 100));
    const auto limit = static_cast<uint32_t>(StrToIntDef(edErrorLimit->text(), 100));
    BeginRunRecord(address, count, limit);
    tallyCount = count;
    ShowTally();
    tallyTimer->start();
    handshake.Renew();
    StartRunThread(address, count, limit);

    // Start returns when the run has ended, as it always has; events are served meanwhile.
    QEventLoop loop;
    runLoop = &loop;
    if (running) {
        loop.exec();
    }
    runLoop = nullptr;
}

void TfrmMain::BeginRunRecord(const std::string& address, uint32_t count, uint32_t limit) {
    lblStatus->setText(QString());
    runStats.Reset();
    runClock = stats::RunClock();
    runClock.Start();
    runStarted = true;
    // A dotted address is known at once, as it always was; any other once the run's thread
    // has worked it out.
    const platform::IPAddr dotted = platform::GetIcmpApi().inet_addr(address.c_str());
    runHeader = stats::ReportHeader{address, dotted != platform::INADDR_NONE_VALUE
                                                 ? platform::IpAddress::V4(dotted).Text()
                                                 : std::string()};
    probedAddress = QString::fromStdString(runHeader.address);
    // How the window runs: sizes 0 to 1023 of random bytes, one in flight, 2 ms apart.
    runHeader.meta.parameters.count = count;
    runHeader.meta.parameters.errorLimit = limit;
    runHeader.meta.parameters.sesThresholdPercent = runStats.Config().sesThresholdPercent;
    runClock.Stamp(&runHeader.meta);
    runFailures.Reset(runHeader.meta.startedAt);
    runHeader.datagramSocket =
        platform::LastOpenedEchoSocketKind() == platform::EchoSocketKind::Datagram;
    switch (platform::LastOpenedEchoSocketKind()) {
        case platform::EchoSocketKind::Datagram:
            runHeader.meta.parameters.socket = "dgram";
            break;
        case platform::EchoSocketKind::Raw:
            runHeader.meta.parameters.socket = "raw";
            break;
        case platform::EchoSocketKind::Automatic:
            break;
    }
    const std::optional<platform::IpAddress> parsed = platform::IpAddress::Parse(address);
    hostChecksums.emplace(parsed && parsed->IsV6());
}

void TfrmMain::StartRunThread(const std::string& address, uint32_t count, uint32_t limit) {
    ping::RunConfig config;
    config.count = count;
    config.errorLimit = limit;
    config.pause = [this] {
        // What the GUI thread got during the probe (Stop, a close) is served before the stop
        // flag is read, as the pump between probes did; the wait overlaps that. Delay with 1 ms
        // is one 2 ms step unless the flag is set first: so is this wait, and the run keeps its
        // pace.
        const uint64_t ticket = handshake.Ask();
        ping::Wait(std::chrono::milliseconds(2), stopRequested);
        handshake.Await(ticket);
    };
    ping::RunHooks hooks;
    // The position moves at most 100 times a run: only a new one is sent over.
    hooks.beforeTry = [this, count, shown = -1](uint64_t i) mutable {
        const int position = ProgressPosition(static_cast<uint32_t>(i), count);
        if (position != shown) {
            shown = position;
            PostToGui(this, [this, position] { pbar->setValue(position); });
        }
    };
    hooks.outcome = [this](const ping::ProbeOutcome& outcome) {
        runStats.Add(outcome);
        runFailures.Add(outcome);
    };
    runThread.Start([this, config, hooks, address] {
        // Once per run, here: a name's resolver must never hold up the window.
        const TargetChoice target = ChooseTarget(address);
        if (!target.note.empty()) {
            CLog::Instance()->Print("%s", target.note.c_str());
        }
        if (!target.asTyped && target.address.IsV6()) {
            std::string why;
            if (!PingStart6(&why)) {
                CLog::Instance()->Print("No ICMPv6 echo service: %s\n", why.c_str());
            }
        }
        const std::string probed = target.address.Text();
        const bool overIpv6 = target.address.IsV6();
        PostToGui(this, [this, probed, overIpv6] {
            // A name's family is known only now: the host's counter of that family.
            if (overIpv6 != hostChecksums->Ipv6()) {
                hostChecksums.emplace(overIpv6);
            }
            runHeader.address = probed;
            probedAddress = QString::fromStdString(probed);
            ShowTally();
        });
        const ping::ProbeStep probe = [&address, &target](uint64_t) {
            ping::ProbeOutcome outcome;
            const unsigned int size = static_cast<unsigned int>(rand() % 1024);
            if (target.asTyped) {
                Ping(address.c_str(), size, &outcome);
            } else {
                Ping(target.address, size, &outcome);
            }
            return outcome;
        };
        const ping::RunResult result = ping::ExecuteRun(config, probe, hooks, stopRequested);
        PostToGui(this, [this, result] { RunEnded(result); });
    });
}

void TfrmMain::RunEnded(const ping::RunResult& result) {
    runThread.Join();
    runClock.Stop();
    runHeader.endedBy = result.endedBy;
    runHeader.hostChecksumErrors = hostChecksums->Rise();
    // A datagram socket's kernel drops an echo damaged in the path before we see it: the run
    // would count it as lost without a word.
    if (runHeader.datagramSocket && runHeader.hostChecksumErrors.value_or(0) != 0) {
        CLog::Instance()->Print(
            "Host dropped %llu ICMP messages with a bad checksum during the run; on this socket "
            "kind damaged echoes count as lost\n",
            static_cast<unsigned long long>(*runHeader.hostChecksumErrors));
    }
    tallyTimer->stop();
    StatusBar->clearMessage();
    if (result.endedBy == ping::EndReason::ErrorLimit) {
        lblStatus->setText(QString::asprintf("Error limit reached (%d in %u tries)!",
                                             static_cast<int>(result.errors),
                                             static_cast<uint32_t>(result.tries)));
    } else {
        lblStatus->setText(QString::asprintf("%u error(s) in %u tries",
                                             static_cast<uint32_t>(result.errors),
                                             static_cast<uint32_t>(result.tries)));
    }
    running = false;
    if (runLoop != nullptr) {
        runLoop->quit();
    }
    if (closePending) {
        close();
    }
}

void TfrmMain::ShowTally() {
    const stats::Summary now = runStats.Snapshot();
    QString tally =
        QStringLiteral("Try %1 of %2, %3 errors").arg(now.tries).arg(tallyCount).arg(now.errors);
    tally += QStringLiteral(" (%1 corrupt), last ").arg(now.mismatch);
    tally += now.hasRtt ? QString::asprintf("%.3f ms", now.lastRttMs) : QStringLiteral("-");
    if (!probedAddress.isEmpty()) {
        tally += QStringLiteral(", to ") + probedAddress;
    }
    StatusBar->showMessage(tally);
}

void TfrmMain::btnStopClick() {
    stopRequested = true;
}

void TfrmMain::actShowLogExecute() {
    if (TfrmLog* log = LogWindow()) {
        log->ShowAndRaise();
    }
}

void TfrmMain::actShowStatsExecute() {
    if (frmStats == nullptr) {
        frmStats = new TfrmStats(
            runStats, runFailures,
            [this] {
                return StatsRunInfo{RunHeader(), runStarted, running};
            },
            &appSettings.statistics);
        frmStats->SetAcceptance(appSettings.acceptance);
        frmStats->SetPathHooks(PathHooks());
    }
    frmStats->ShowAndRaise();
}

stats::ReportHeader TfrmMain::RunHeader() const {
    stats::ReportHeader header = runHeader;
    if (runStarted) {
        runClock.Stamp(&header.meta);
    }
    if (running && hostChecksums) {
        header.hostChecksumErrors = hostChecksums->Rise();
    }
    return header;
}

SettingsDialogHooks TfrmMain::SettingsHooks(TfrmLog* logWindow) {
    SettingsDialogHooks hooks;
    hooks.owner = this;
    hooks.setStayOnTop = [this](bool on) { SetStayOnTop(on); };
    if (logWindow != nullptr) {
        hooks.setCapacity = [logWindow](unsigned int lines) { logWindow->SetCapacity(lines); };
    }
    return hooks;
}

void TfrmMain::actShowSettingsExecute() {
    if (TfrmSettings* dialog = SettingsWindow()) {
        ShowSettingsDialog(dialog, SettingsHooks(LogWindow()));
    }
}

void TfrmMain::actShowAboutExecute() {
    if (TfrmAbout* about = AboutWindow()) {
        gui::KeepAboveOwner(about, this);
        about->exec();
    }
}
