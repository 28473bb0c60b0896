#pragma once

#include <QAction>
#include <QCheckBox>
#include <QColor>
#include <QDateTime>
#include <QFileDialog>
#include <QFrame>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QString>
#include <QStringList>
#include <QTextCharFormat>
#include <QTimer>
#include <QWidget>
#include <deque>
#include <functional>

#include "log/Log.h"

// The logger's display sink: messages are queued by any thread and moved into the view in one
// batch per timer tick by the GUI thread.
class TfrmLog : public QWidget {
    Q_OBJECT

  public:
    struct LogEntry {
        QColor color;
        QString text;
    };

    explicit TfrmLog(QWidget* parent = nullptr);
    ~TfrmLog() override;

    QPlainTextEdit* redMain;
    QFrame* pnlBottom;
    QPushButton* btnClear;
    QCheckBox* chbAutoScroll;
    QCheckBox* chbLogToFile;
    QTimer* tmrUpdate;
    QMenu* pmenuRichEdit;
    QAction* miCopy;
    QAction* miSaveToFile;
    QFileDialog* saveDialog;  // null until the first save
    QFileDialog* SaveDialog();

    // Capacity of both the queue and the view, in lines.
    unsigned int maxUiLogLines = 1000;
    Mutex queueMutex;
    // Sets it under the queue's lock: whichever thread logs reads it.
    void SetCapacity(unsigned int lines);
    std::deque<LogEntry> logQueue;

    // The colour of text in windows, taken once on the GUI thread for the logging threads.
    const QColor clWindowText;

    // Folder the save dialog proposes; empty proposes the bare time stamp.
    QString saveInitialDir;
    // The clock behind the proposed save name.
    std::function<QDateTime()> now = [] { return QDateTime::currentDateTime(); };
    // Runs the save dialog and returns the chosen path, empty when cancelled. Tests replace it.
    std::function<QString(QFileDialog&)> execSaveDialog;

    static void OnLog(void* context, char* text);
    // Queues one message; the caller holds queueMutex.
    void AddTextToLog(const QColor& color, const QString& text);

    // View, Log: shows the window if hidden, then brings it to the front.
    void ShowAndRaise();

    QString ProposedSaveName() const;
    // The view's lines, one per line; 0 on success, -1 when the file could not be written.
    int SaveLinesToFile(const QString& fileName);
    int LineCount() const;
    // The view's lines, oldest first.
    QStringList Lines() const;

    void tmrUpdateTimer();
    void btnClearClick();
    void miCopyClick();
    void miSaveToFileClick();
    void chbLogToFileClick();

  protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void FormShow();
    void FormResize();
    void FormKeyPress(QChar key);

    QTextCharFormat EntryFormat(const QColor& color) const;

    // An empty document cannot tell "no lines" from "one empty line".
    bool hasLines = false;
    // Set while FormShow fills the box: that is no change of the user's.
    bool showing = false;
    // The key event a control saw first; met again here, it was passed on, not typed here.
    const QEvent* keyFromControl = nullptr;
};

// The logger's sink while the log window is not built yet: messages wait here as they would in the
// window's queue (the same capacity, the oldest dropped first) and go to the window, in order, when
// it is built. The window does not show before then, so nothing tells the two apart.
class LogWindowInbox {
  public:
    static void OnLog(void* context, char* text);
    void SetCapacity(unsigned int lines);
    unsigned int Capacity();
    // Moves what waits into form's queue; whatever arrives later goes straight there.
    void HandTo(TfrmLog* form);
    // Empty again, and handing to nobody.
    void Reset();

  private:
    Mutex mutex;
    unsigned int capacity = 1000;
    std::deque<QString> waiting;
    TfrmLog* target = nullptr;
};

extern TfrmLog* frmLog;
