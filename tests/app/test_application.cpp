// What a handler throws is shown in a message box instead of ending the program.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/Application.h"
#include "platform/Messages.h"

namespace {

class Thrower : public QObject {
  public:
    bool throwStd = true;

  protected:
    bool event(QEvent* e) override {
        if (e->type() == QEvent::User) {
            if (throwStd) {
                throw std::runtime_error("handler failed");
            }
            throw 42;
        }
        return QObject::event(e);
    }
};

TEST(Application, ExceptionsFromHandlersAreShownAndTheLoopGoesOn) {
    int argc = 1;
    char name[] = "test_application";
    char* argv[] = {name, nullptr};
    TApplication app(argc, argv);
    std::vector<std::string> shown;
    platform::SetShowMessageHook([&](const std::string& text) { shown.push_back(text); });

    Thrower thrower;
    QCoreApplication::postEvent(&thrower, new QEvent(QEvent::User));
    QCoreApplication::processEvents();
    thrower.throwStd = false;
    QCoreApplication::postEvent(&thrower, new QEvent(QEvent::User));
    QCoreApplication::processEvents();

    // A foreign exception is shown with an empty message.
    EXPECT_EQ(shown, (std::vector<std::string>{"handler failed", ""}));
    EXPECT_EQ(QCoreApplication::applicationName(), "korvander");
    platform::SetShowMessageHook({});
}

std::vector<int> FirstDraws() {
    std::vector<int> draws;
    for (int i = 0; i < 8; ++i) {
        draws.push_back(std::rand());
    }
    return draws;
}

// The application object seeds the generator: two starts draw different sequences, and
// neither the one an unseeded generator draws.
TEST(Application, EachStartDrawsADifferentSequence) {
    std::srand(1);
    const std::vector<int> unseeded = FirstDraws();
    std::vector<std::vector<int>> starts;
    for (int i = 0; i < 2; ++i) {
        std::srand(1);
        int argc = 1;
        char name[] = "test_application";
        char* argv[] = {name, nullptr};
        TApplication app(argc, argv);
        starts.push_back(FirstDraws());
    }
    EXPECT_NE(starts[0], unseeded);
    EXPECT_NE(starts[1], unseeded);
    EXPECT_NE(starts[0], starts[1]);
}

// The windows' icon is the program's picture at every size the window system is handed of a
// scalable icon (16 to 128), pixel for pixel as the picture itself draws there.
TEST(Application, WindowsCarryTheProgramPictureAtEachSize) {
    int argc = 1;
    char name[] = "test_application";
    char* argv[] = {name, nullptr};
    TApplication app(argc, argv);
    const QIcon icon = QApplication::windowIcon();
    const QIcon picture(QStringLiteral(":/korvander/korvander.svg"));
    ASSERT_FALSE(picture.pixmap(16).isNull());
    const QList<QSize> sizes{QSize(16, 16), QSize(32, 32), QSize(64, 64), QSize(128, 128)};
    EXPECT_EQ(icon.availableSizes(), sizes);
    for (const QSize& size : sizes) {
        const QImage shown = icon.pixmap(size).toImage().convertToFormat(QImage::Format_ARGB32);
        const QImage drawn = picture.pixmap(size).toImage().convertToFormat(QImage::Format_ARGB32);
        EXPECT_EQ(shown.size(), size);
        EXPECT_TRUE(shown == drawn) << size.width() << " px differs from the picture";
    }
}

}  // namespace
