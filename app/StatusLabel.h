#pragma once

// The main window's result line and what it tells screen readers.
#include <QLabel>
#include <QString>
#include <QWidget>

// Invisible to the eye: to screen readers a notification, shown anew with each text it
// announces. They speak a notification that appears whatever has the focus, while Qt passes
// an alert event on to none of them on Linux.
class Announcement : public QWidget {
    Q_OBJECT

  public:
    explicit Announcement(QWidget* parent);
    void Announce(const QString& text);
};

// The run's result line. It keeps to one line in the room it has, with a smaller font for a long
// text and the end elided only past the smallest; the tooltip and the accessible name always
// carry the whole text, and each change is announced to screen readers.
class StatusLabel : public QLabel {
    Q_OBJECT

  public:
    explicit StatusLabel(QWidget* parent = nullptr);
    // What it draws: the whole text, or past the smallest font the start of it and "…".
    QString ShownText() const;

  public Q_SLOTS:
    // Hides QLabel's own; a text set past it is taken up at the next paint.
    void setText(const QString& text);

  protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    void TakeUp(const QString& previous);
    void Fit();
    bool Fits() const;

    QString shown;
    Announcement* announcement;
};
