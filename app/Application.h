#pragma once

#include <QApplication>
#include <QIcon>
#include <exception>

// The application object: what an event handler throws is shown in a message box instead of
// ending the program.
class TApplication : public QApplication {
  public:
    TApplication(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;

    static void ShowException(const std::exception* error);
    // The windows' icon: the program's picture, drawn ahead at the sizes the window system is
    // given at scale 1; at another scale the picture itself.
    static QIcon ProgramIcon();
};
