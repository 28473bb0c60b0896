#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QIcon>
#include <QImage>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>
#include <QtTest>

#include "about/FormAbout.h"
#include "about/Utilities.h"
#include "platform/Paths.h"
#include "platform/Shell.h"

namespace {

// The flags this test is built with; the window must report the same build.
#ifdef NDEBUG
const QString kDebugExpected = QStringLiteral("NO");
#else
const QString kDebugExpected = QStringLiteral("YES");
#endif
#if defined(__SANITIZE_ADDRESS__)
const QString kAsanExpected = QStringLiteral("YES");
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
const QString kAsanExpected = QStringLiteral("YES");
#else
const QString kAsanExpected = QStringLiteral("NO");
#endif
#else
const QString kAsanExpected = QStringLiteral("NO");
#endif

struct Opened {
    platform::ShellVerb verb;
    QUrl url;
};

}  // namespace

class TestFormAbout : public QObject {
    Q_OBJECT

  private:
    QList<Opened> opened;

    // A test program runs from the build tree, which holds no installed README.
    static QString ExpectedUrl() {
        const QString configured = QStringLiteral(KORVANDER_URL);
        return configured.isEmpty()
                   ? QUrl::fromLocalFile(QStringLiteral(KORVANDER_SOURCE_README)).toString()
                   : configured;
    }

  private Q_SLOTS:
    void aboutUrlFollowsTheInstalledCopy_data() {
        QTest::addColumn<QString>("configured");
        QTest::addColumn<bool>("installedReadme");
        QTest::addColumn<bool>("sourceReadme");
        QTest::addColumn<QString>("expected");  // relative to the temporary prefix
        QTest::newRow("installed copy") << "" << true << true << "share/doc/korvander/README.md";
        QTest::newRow("build tree") << "" << false << true << "src/README.md";
        QTest::newRow("neither: the installed place")
            << "" << false << false << "share/doc/korvander/README.md";
        QTest::newRow("configured address wins") << "https://example.invalid/korvander" << true
                                                 << true << "https://example.invalid/korvander";
    }

    void aboutUrlFollowsTheInstalledCopy() {
        QFETCH(QString, configured);
        QFETCH(bool, installedReadme);
        QFETCH(bool, sourceReadme);
        QFETCH(QString, expected);
        QTemporaryDir prefix;
        QVERIFY(prefix.isValid());
        QDir(prefix.path()).mkpath(QStringLiteral("bin"));
        QDir(prefix.path()).mkpath(QStringLiteral("share/doc/korvander"));
        QDir(prefix.path()).mkpath(QStringLiteral("src"));
        const auto touch = [&](const QString& rel) {
            QFile f(prefix.filePath(rel));
            QVERIFY(f.open(QIODevice::WriteOnly));
        };
        if (installedReadme) {
            touch(QStringLiteral("share/doc/korvander/README.md"));
        }
        if (sourceReadme) {
            touch(QStringLiteral("src/README.md"));
        }
        const QString url =
            ChooseAboutUrl(configured, prefix.filePath(QStringLiteral("bin/korvander")),
                           QStringLiteral("share/doc/korvander"),
                           prefix.filePath(QStringLiteral("src/README.md")));
        QCOMPARE(url, expected.startsWith(QStringLiteral("https:"))
                          ? expected
                          : QUrl::fromLocalFile(prefix.filePath(expected)).toString());
    }

    void init() {
        opened.clear();
        platform::SetShellOpener([this](platform::ShellVerb verb, const QUrl& url) {
            opened.append({verb, url});
            return true;
        });
    }
    void cleanup() {
        platform::SetShellOpener({});
        platform::SetExeNameForTesting({});
    }

    void formatBuildTimestamp_data() {
        QTest::addColumn<QString>("date");
        QTest::addColumn<QString>("time");
        QTest::addColumn<QString>("expected");
        QTest::newRow("two-digit day") << "Dec 22 2026"
                                       << "01:30:00"
                                       << "Dec 22 2026, 01:30:00";
        QTest::newRow("one-digit day") << "Jan  2 2027"
                                       << "23:59:07"
                                       << "Jan 2 2027, 23:59:07";
    }
    void formatBuildTimestamp() {
        QFETCH(QString, date);
        QFETCH(QString, time);
        QFETCH(QString, expected);
        QCOMPARE(FormatBuildTimestamp(date.toLatin1().constData(), time.toLatin1().constData()),
                 expected);
    }

    void constructionFillsTheLabels() {
        TfrmAbout form(nullptr);
        QCOMPARE(form.windowTitle(), QStringLiteral("About"));
        QCOMPARE(form.size(), QSize(537, 408));
        QCOMPARE(form.Panel1->geometry(), QRect(0, 0, 537, 369));
        QCOMPARE(form.OKButton->geometry(), QRect(227, 375, 75, 25));
        QVERIFY(form.OKButton->isDefault());
        QCOMPARE(form.font().pointSize(), 8);

        // This test program is stamped 2.5.13.7.
        QCOMPARE(form.lblVersion->text(), QStringLiteral("2.05.13.07"));
        QCOMPARE(form.ProductName->text(), QGuiApplication::applicationDisplayName());
        QVERIFY(form.ProductName->font().bold());
        QCOMPARE(form.lblExeLocation->text(), QCoreApplication::applicationFilePath());

        const QRegularExpression stamp(QStringLiteral(
            "^(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [1-9][0-9]? [0-9]{4}, "
            "([01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9]$"));
        QVERIFY2(stamp.match(form.lblBuildTimestamp->text()).hasMatch(),
                 qPrintable(form.lblBuildTimestamp->text()));

        QCOMPARE(form.lblDebugState->text(), kDebugExpected);
        QCOMPARE(form.lblMemCheck->text(), QStringLiteral("AddressSanitizer"));
        QCOMPARE(form.lblMemCheckState->text(), kAsanExpected);
        QCOMPARE(form.lblUrl->text(), ExpectedUrl());
        QVERIFY(form.lblLegal->text().contains(QStringLiteral("The Korvander developers")));
        QVERIFY(form.lblLegal->text().contains(QStringLiteral("MIT License")));
    }

    // An executable without the record: the version label stays empty, the rest is its own.
    void executableWithoutRecord() {
        platform::SetExeNameForTesting(FIXTURE_PLAIN);
        TfrmAbout form(nullptr);
        QCOMPARE(form.lblVersion->text(), QString());
        QCOMPARE(form.lblExeLocation->text(), QStringLiteral(FIXTURE_PLAIN));
        form.lblExeLocationClick(form.lblExeLocation);
        QCOMPARE(opened.size(), 1);
        QCOMPARE(opened[0].url,
                 QUrl::fromLocalFile(QFileInfo(QStringLiteral(FIXTURE_PLAIN)).absolutePath()));
    }

    // Captions and their values on one row must not cover each other (this test's name is long).
    void buildConfigRowDoesNotOverlap() {
        TfrmAbout form(nullptr);
        QVERIFY(form.ProductName->geometry().right() < form.lblVersion->geometry().left());
        const QList<QLabel*> row = {form.lblBuildConfig, form.lblDebug, form.lblDebugState,
                                    form.lblMemCheck, form.lblMemCheckState};
        for (qsizetype i = 1; i < row.size(); ++i) {
            QVERIFY2(row[i - 1]->geometry().right() < row[i]->geometry().left(),
                     qPrintable(row[i]->text()));
        }
        QVERIFY(form.lblMemCheckState->geometry().right() < form.Panel1->width());
    }

    void memoShowsTheJsonLicence() {
        TfrmAbout form(nullptr);
        const QString rule(60, QLatin1Char('='));
        const QString text = form.Memo->toPlainText();
        QVERIFY(form.Memo->isReadOnly());
        QVERIFY(text.startsWith(rule + "\njson-cpp license:\n" + rule + "\nThe JsonCpp library's"));
        QVERIFY(text.contains(QStringLiteral("Permission is hereby granted, free of charge")));
        QVERIFY(text.contains(QStringLiteral("Copyright (c) 2007-2010 Baptiste Lepilleur")));
        // Only the library's own notice, not the packaging's.
        QVERIFY(!text.contains(QStringLiteral("debian")));
        QVERIFY(!text.contains(QStringLiteral("GNU General Public License")));
    }

    void programIconIsOurs() {
        TfrmAbout form(nullptr);
        QCOMPARE(form.ProgramIcon->geometry(), QRect(8, 10, 48, 48));
        const QImage image = form.ProgramIcon->pixmap().toImage();
        QVERIFY(!image.isNull());
        QVERIFY(image.pixelColor(image.width() / 2, image.height() / 2).alpha() > 0);
        QVERIFY(image.pixelColor(0, 0).alpha() < 255);  // rounded corners stay transparent
        // The path the windows' icon is taken from.
        QVERIFY(!QIcon(QStringLiteral(":/korvander/korvander.svg")).pixmap(32).isNull());
    }

    void escapeCloses_data() {
        QTest::addColumn<QString>("focus");
        QTest::newRow("OK button") << "OKButton";
        QTest::newRow("memo") << "Memo";
    }
    void escapeCloses() {
        QFETCH(QString, focus);
        TfrmAbout form(nullptr);
        QWidget* target = focus == "Memo" ? static_cast<QWidget*>(form.Memo) : form.OKButton;
        bool pressed = false;
        QTimer::singleShot(0, &form, [&] {
            target->setFocus();
            QTest::keyClick(target, Qt::Key_Escape);
            pressed = true;
        });
        // Ends a window that ignored Esc with a code of its own, so the test cannot hang.
        QTimer::singleShot(5000, &form, [&] { form.done(42); });
        QCOMPARE(form.exec(), static_cast<int>(QDialog::Rejected));
        QVERIFY(pressed);
        QVERIFY(!form.isVisible());
    }

    void okButtonAccepts() {
        TfrmAbout form(nullptr);
        QTimer::singleShot(0, &form, [&] { QTest::mouseClick(form.OKButton, Qt::LeftButton); });
        QTimer::singleShot(5000, &form, [&] { form.done(42); });
        QCOMPARE(form.exec(), static_cast<int>(QDialog::Accepted));
    }

    void urlLinkOpensTheAddress() {
        TfrmAbout form(nullptr);
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        QTest::mouseClick(form.lblUrl, Qt::LeftButton);
        QCOMPARE(opened.size(), 1);
        QVERIFY(opened[0].verb == platform::ShellVerb::Open);
        QCOMPARE(opened[0].url, QUrl(ExpectedUrl()));
        // A right click or a sender that is no label opens nothing.
        QTest::mouseClick(form.lblUrl, Qt::RightButton);
        form.lblUrlClick(form.OKButton);
        QCOMPARE(opened.size(), 1);
    }

    void locationLinkExploresTheFolder() {
        TfrmAbout form(nullptr);
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        QTest::mouseClick(form.lblExeLocation, Qt::LeftButton);
        QCOMPARE(opened.size(), 1);
        QVERIFY(opened[0].verb == platform::ShellVerb::Explore);
        QCOMPARE(
            opened[0].url,
            QUrl::fromLocalFile(QFileInfo(QCoreApplication::applicationFilePath()).absolutePath()));
        QVERIFY(opened[0].url.isLocalFile());
    }
};

QTEST_MAIN(TestFormAbout)
#include "test_formabout.moc"
