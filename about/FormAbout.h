#pragma once

#include <QDialog>
#include <QFrame>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QString>

// A label that acts as a link: hand cursor, the palette's link colour, underlined, and a click
// signal. It takes the focus; Enter or Space, and the accessibility interface's Press, activate
// it as a click does.
class LinkLabel : public QLabel {
    Q_OBJECT

  public:
    explicit LinkLabel(QWidget* parent = nullptr);
    void activate();

  Q_SIGNALS:
    void clicked();

  protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

  private:
    bool pressed = false;
};

class TfrmAbout : public QDialog {
    Q_OBJECT

  public:
    explicit TfrmAbout(QWidget* parent = nullptr);

    QFrame* Panel1;
    QLabel* ProgramIcon;
    QLabel* ProductName;
    QLabel* lblVersion;
    QLabel* lblBuilt;
    QLabel* lblBuildTimestamp;
    QLabel* lblBuildConfig;
    QLabel* lblDebug;
    QLabel* lblDebugState;
    QLabel* lblMemCheck;
    QLabel* lblMemCheckState;
    QLabel* lblLocation;
    LinkLabel* lblExeLocation;
    QLabel* lblUsedSources;
    QPlainTextEdit* Memo;
    QLabel* lblLegal;
    LinkLabel* lblUrl;
    QPushButton* OKButton;

    void lblUrlClick(QObject* Sender);
    void lblExeLocationClick(QObject* Sender);
    // Key preview: sees every key typed in the window's controls first; Key = 0 swallows it.
    void FormKeyPress(QObject* Sender, char& Key);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;

  private:
    // The notices, each introduced by a rule of "=" as wide as the memo's text in its font.
    void FillMemo();
    int RuleLength() const;

    QString exeName;
    int ruleLength = 0;
};
