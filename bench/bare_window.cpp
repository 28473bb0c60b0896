// The start-up benchmark's yardstick: a plain Qt main window of the program's size, with its
// menu bar, and nothing else.
#include <QApplication>
#include <QMainWindow>
#include <QMenuBar>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Korvander"));
    QMenuBar* menu = window.menuBar();
    menu->addMenu(QStringLiteral("File"));
    menu->addMenu(QStringLiteral("View"));
    menu->addMenu(QStringLiteral("Configuration"));
    menu->addMenu(QStringLiteral("Help"));
    window.setFixedSize(219, menu->sizeHint().height() + 191);
    window.show();
    return app.exec();
}
