#pragma once

#include <QApplication>
#include <exception>

// The application object: what an event handler throws is shown in a message box instead of
// ending the program.
class TApplication : public QApplication {
  public:
    TApplication(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;

    static void ShowException(const std::exception* error);
};
