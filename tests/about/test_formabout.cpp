/*
 * Checks the About dialog and its helper functions with Qt Test: label texts, geometry, licence
 * notices, keyboard use, accessibility and link colours. Before each test init swaps the shell
 * opener for a recorder, so a link that is clicked or pressed adds to the shared list `opened`,
 * which the test then inspects; cleanup undoes that and any executable name override. Slots ending
 * in _data supply rows that the slot of the same name reads with QFETCH. Tests that run the dialog
 * modally queue their input on a timer before calling exec, because exec blocks until the dialog
 * closes.
 */
#include <QAbstractTextDocumentLayout>
#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QIcon>
#include <QImage>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextLayout>
#include <QTimer>
#include <QUrl>
#include <QtTest>

#include "about/FormAbout.h"
#include "about/Utilities.h"
#include "platform/Paths.h"
#include "gui/Shell.h"

namespace {

// The flags this test is built with; the window must report the same build.
#ifdef NDEBUG
const QString kDebugExpected = QStringLiteral("NO");
#else
const QString kDebugExpected = QStringLiteral("YES");
#endif
#if defined(__SANITIZE_ADDRESS__)
// GCC announces the sanitizer with a macro, Clang through __has_feature. The feature test sits in
// an #if of its own because a compiler without __has_feature could not parse the call.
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

// One request as the recorder received it, kept so that tests can check both the verb and the
// target.
struct Opened {
    gui::ShellVerb verb;
    QUrl url;
};

}  // namespace

// Qt Test runs the private slots in the order of declaration, with init and cleanup around each of
// them and around each data row. A helper that is not a test must therefore stay out of the slots
// section, as ExpectedUrl does.
class TestFormAbout : public QObject {
    Q_OBJECT

  private:
    // Emptied by init; a test that checks several links in turn clears it itself, so that
    // opened[0] belongs to the link at hand.
    QList<Opened> opened;

    // A test program runs from the build tree, which holds no installed README.
    static QString ExpectedUrl() {
        // Both values are fixed when the test is built. A file path goes through QUrl so that it
        // compares equal to the URL text in the label.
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
        // Both files exist in this row, so it shows that the installed copy is preferred to the
        // source one.
        QTest::newRow("installed copy") << "" << true << true << "share/doc/korvander/README.md";
        QTest::newRow("build tree") << "" << false << true << "src/README.md";
        QTest::newRow("neither: the installed place")
            << "" << false << false << "share/doc/korvander/README.md";
        // Both files exist here too, and neither may displace the configured address.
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
        // Opening for writing is enough to create the file; it stays empty, since only its
        // presence differs between the rows.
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
        // The program path lies in bin while the document directory is relative to the prefix, so
        // the expected result is found one level above the program's folder. No program file is
        // created there.
        const QString url =
            ChooseAboutUrl(configured, prefix.filePath(QStringLiteral("bin/korvander")),
                           QStringLiteral("share/doc/korvander"),
                           prefix.filePath(QStringLiteral("src/README.md")));
        // The configured address must come back unchanged; the other rows name a path under the
        // temporary prefix, known only at run time, and become file URLs here.
        QCOMPARE(url, expected.startsWith(QStringLiteral("https:"))
                          ? expected
                          : QUrl::fromLocalFile(prefix.filePath(expected)).toString());
    }

    void init() {
        opened.clear();
        // The lambda holds `this`, so it must not stay installed longer than the test object
        // lives; cleanup takes it out after each test.
        gui::SetShellOpener([this](gui::ShellVerb verb, const QUrl& url) {
            opened.append({verb, url});
            return true;
        });
    }
    // Qt Test calls this after a failed test as well, so an executable name set by one test cannot
    // reach the next.
    void cleanup() {
        gui::SetShellOpener({});
        platform::SetExeNameForTesting({});
    }

    // The dates have the form of the compiler's __DATE__, which pads a one-digit day with a second
    // space; the second row expects that padding to be gone.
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
        // The byte arrays from toLatin1 are temporaries that live until the end of the full
        // expression, so their pointers are valid during the call.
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

        // The build time is not known to the test, so only its shape is checked. A day with a
        // leading zero or a doubled space does not match, nor does an hour above 23.
        const QRegularExpression stamp(QStringLiteral(
            "^(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [1-9][0-9]? [0-9]{4}, "
            "([01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9]$"));
        QVERIFY2(stamp.match(form.lblBuildTimestamp->text()).hasMatch(),
                 qPrintable(form.lblBuildTimestamp->text()));

        QCOMPARE(form.lblDebugState->text(), kDebugExpected);
        // The caption is the same in every build; only the state beside it follows the sanitizer
        // flag.
        QCOMPARE(form.lblMemCheck->text(), QStringLiteral("AddressSanitizer"));
        QCOMPARE(form.lblMemCheckState->text(), kAsanExpected);
        QCOMPARE(form.lblUrl->text(), ExpectedUrl());
        QVERIFY(form.lblLegal->text().contains(QStringLiteral("The Korvander developers")));
        QVERIFY(form.lblLegal->text().contains(QStringLiteral("MIT License")));
    }

    // An executable without the record: the version label stays empty, the rest is its own.
    void executableWithoutRecord() {
        // Set before the form is built, because the constructor already fills the labels from this
        // name.
        platform::SetExeNameForTesting(FIXTURE_PLAIN);
        TfrmAbout form(nullptr);
        QCOMPARE(form.lblVersion->text(), QString());
        QCOMPARE(form.lblExeLocation->text(), QStringLiteral(FIXTURE_PLAIN));
        // The click handler is called directly, with the label as its sender, so the window need
        // not be shown. The folder to open must follow the overridden name too.
        form.lblExeLocationClick(form.lblExeLocation);
        QCOMPARE(opened.size(), 1);
        QCOMPARE(opened[0].url,
                 QUrl::fromLocalFile(QFileInfo(QStringLiteral(FIXTURE_PLAIN)).absolutePath()));
    }

    // Captions and their values on one row must not cover each other (this test's name is long).
    void buildConfigRowDoesNotOverlap() {
        TfrmAbout form(nullptr);
        // QRect::right() is the last column inside the rectangle, so a label ending at 99 and one
        // starting at 100 touch without sharing a pixel and still pass.
        QVERIFY(form.ProductName->geometry().right() < form.lblVersion->geometry().left());
        const QList<QLabel*> row = {form.lblBuildConfig, form.lblDebug, form.lblDebugState,
                                    form.lblMemCheck, form.lblMemCheckState};
        // Starts at 1 because each label is compared with its left neighbour; the list must stay
        // in left to right order.
        for (qsizetype i = 1; i < row.size(); ++i) {
            QVERIFY2(row[i - 1]->geometry().right() < row[i]->geometry().left(),
                     qPrintable(row[i]->text()));
        }
        // The last label has no neighbour to its right, so the panel's edge is its limit.
        QVERIFY(form.lblMemCheckState->geometry().right() < form.Panel1->width());
    }

    // Each notice under its own framing: a rule, the caption, a rule; jsoncpp's first, then Qt's.
    void memoShowsTheLicenceNotices() {
        TfrmAbout form(nullptr);
        const QString text = form.Memo->toPlainText();
        QVERIFY(form.Memo->isReadOnly());
        const QStringList lines = text.split(QLatin1Char('\n'));
        QVERIFY(lines.size() > 3);
        // The rule's length depends on the font and the memo's width, so it is read from the first
        // line rather than written out here.
        const QString rule = lines[0];
        // An empty line would also pass the comparison that follows, so a minimum length comes
        // first.
        QVERIFY(rule.size() > 10);
        QCOMPARE(rule, QString(rule.size(), QLatin1Char('=')));
        QVERIFY(text.startsWith(rule + "\njson-cpp license:\n" + rule + "\nThe JsonCpp library's"));
        QVERIFY(text.contains(QStringLiteral("Permission is hereby granted, free of charge")));
        QVERIFY(text.contains(QStringLiteral("Copyright (c) 2007-2010 Baptiste Lepilleur")));
        const qsizetype qt = text.indexOf("\n" + rule + "\nQt license:\n" + rule + "\n");
        QVERIFY(qt > text.indexOf(QStringLiteral("Baptiste Lepilleur")));
        const QString qtNotice = text.mid(qt);
        QVERIFY(qtNotice.contains(QStringLiteral("GNU Lesser General")));
        QVERIFY(qtNotice.contains(QStringLiteral("version 3 (LGPL-3.0-only)")));
        // qVersion() reports the Qt library loaded at run time, which can differ from the one the
        // program was compiled against.
        QVERIFY(qtNotice.contains(QStringLiteral("This copy runs with Qt %1.").arg(qVersion())));
        // Only the libraries' own notices, not the packaging's.
        QVERIFY(!text.contains(QStringLiteral("debian/")));
        // The Lesser licence's title does not contain this phrase, since "Lesser" stands between
        // "GNU" and "General", so the Qt notice may name it.
        QVERIFY(!text.contains(QStringLiteral("GNU General Public License")));
    }

    // The rules (the notices' own too) fill one line of the memo in the font in use, never
    // wrapping onto a second.
    void memoRulesFitTheWidth_data() {
        QTest::addColumn<int>("pointSize");  // 0: the window's own font
        QTest::newRow("the window's font") << 0;
        QTest::newRow("a larger font") << 14;
        QTest::newRow("a smaller font") << 6;
    }
    void memoRulesFitTheWidth() {
        QFETCH(int, pointSize);
        TfrmAbout form(nullptr);
        // The font changes after construction, so the rules must be fitted again and not just once
        // in the constructor.
        if (pointSize > 0) {
            QFont font = form.Memo->font();
            font.setPointSize(pointSize);
            form.Memo->setFont(font);
        }
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        // The width left for text: the viewport without the document's margin on both sides and
        // without the strip kept for the cursor.
        const qreal room = form.Memo->viewport()->width() -
                           2 * form.Memo->document()->documentMargin() - form.Memo->cursorWidth();
        const qreal sign = QFontMetricsF(form.Memo->font()).horizontalAdvance(QLatin1Char('='));
        int rules = 0;
        for (QTextBlock block = form.Memo->document()->begin(); block.isValid();
             block = block.next()) {
            const QString line = block.text();
            // An empty line equals a string of zero signs, so it is ruled out first and not
            // counted as a rule.
            if (line.isEmpty() || line != QString(line.size(), QLatin1Char('='))) {
                continue;
            }
            ++rules;
            // Laid out as the memo lays it out when scrolled to.
            form.Memo->document()->documentLayout()->blockBoundingRect(block);
            // The layout is worked out lazily, so the count means something only after
            // blockBoundingRect has been asked for.
            QCOMPARE(block.layout()->lineCount(), 1);
            // The rule must also not be too short: less than two signs of space may remain. With
            // 300 px of room and signs 7 px wide it must exceed 286 px, so 41 signs (287 px) pass
            // and 40 (280 px) fail.
            QVERIFY2(line.size() * sign > room - 2 * sign,
                     qPrintable(QStringLiteral("%1 signs in %2 px").arg(line.size()).arg(room)));
        }
        // Two notices framed by two rules each make 4, and the notices' own text holds the other
        // 2. The count also fails if the loop recognised no rule at all.
        QCOMPARE(rules, 6);
    }

    void programIconIsOurs() {
        TfrmAbout form(nullptr);
        QCOMPARE(form.ProgramIcon->geometry(), QRect(8, 10, 48, 48));
        const QImage image = form.ProgramIcon->pixmap().toImage();
        // A missing picture gives a null image, which has no pixels to look at, so this comes
        // before the colour checks.
        QVERIFY(!image.isNull());
        QVERIFY(image.pixelColor(image.width() / 2, image.height() / 2).alpha() > 0);
        QVERIFY(image.pixelColor(0, 0).alpha() < 255);  // rounded corners stay transparent
        // The path the windows' icon is taken from.
        QVERIFY(!QIcon(QStringLiteral(":/korvander/korvander.svg")).pixmap(32).isNull());
    }

    // The memo is a case of its own because a focused text widget gets the key first and has to
    // let it through to the dialog.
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
        // A timer of 0 ms fires once the event loop inside exec runs, when the dialog is already
        // open.
        QTimer::singleShot(0, &form, [&] {
            target->setFocus();
            QTest::keyClick(target, Qt::Key_Escape);
            pressed = true;
        });
        // Ends a window that ignored Esc with a code of its own, so the test cannot hang.
        QTimer::singleShot(5000, &form, [&] { form.done(42); });
        // The fallback's 42 is neither Accepted nor Rejected, so a dialog that had to be ended by
        // the timer fails here.
        QCOMPARE(form.exec(), static_cast<int>(QDialog::Rejected));
        // Shows that the dialog closed through the key press and not before it.
        QVERIFY(pressed);
        QVERIFY(!form.isVisible());
    }

    // The dialog opens with its focus on OK, drawn as keyboard focus is, so it is seen.
    void opensWithAVisibleFocus() {
        TfrmAbout form(nullptr);
        bool seen = false;
        // Focus is read while the dialog is running, since the state after it has closed would say
        // nothing about how it opened.
        QTimer::singleShot(0, &form, [&] {
            // The window's focus widget: it has the focus once the window is active.
            seen = form.focusWidget() == form.OKButton &&
                   form.testAttribute(Qt::WA_KeyboardFocusChange);
            form.accept();
        });
        QTimer::singleShot(5000, &form, [&] { form.done(42); });
        QCOMPARE(form.exec(), static_cast<int>(QDialog::Accepted));
        // The timer accepts the dialog whatever it saw, so the exit code alone does not prove the
        // focus.
        QVERIFY(seen);
    }

    void okButtonAccepts() {
        TfrmAbout form(nullptr);
        // Clicks the real button instead of calling accept, so the connection between the two is
        // tested as well.
        QTimer::singleShot(0, &form, [&] { QTest::mouseClick(form.OKButton, Qt::LeftButton); });
        QTimer::singleShot(5000, &form, [&] { form.done(42); });
        QCOMPARE(form.exec(), static_cast<int>(QDialog::Accepted));
    }

    void urlLinkOpensTheAddress() {
        TfrmAbout form(nullptr);
        form.show();
        // The click needs a window on screen, with the label laid out at its final place.
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        QTest::mouseClick(form.lblUrl, Qt::LeftButton);
        QCOMPARE(opened.size(), 1);
        QVERIFY(opened[0].verb == gui::ShellVerb::Open);
        QCOMPARE(opened[0].url, QUrl(ExpectedUrl()));
        // A right click or a sender that is no label opens nothing.
        QTest::mouseClick(form.lblUrl, Qt::RightButton);
        form.lblUrlClick(form.OKButton);
        // The list was not cleared after the first click, so a count still at 1 covers both
        // attempts.
        QCOMPARE(opened.size(), 1);
    }

    void locationLinkExploresTheFolder() {
        TfrmAbout form(nullptr);
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        QTest::mouseClick(form.lblExeLocation, Qt::LeftButton);
        QCOMPARE(opened.size(), 1);
        QVERIFY(opened[0].verb == gui::ShellVerb::Explore);
        // absolutePath drops the file name, so the program's folder is expected and not the
        // program itself.
        QCOMPARE(
            opened[0].url,
            QUrl::fromLocalFile(QFileInfo(QCoreApplication::applicationFilePath()).absolutePath()));
        QVERIFY(opened[0].url.isLocalFile());
    }

    // Every control of the window carries its name, as every other form's do.
    void controlsHaveObjectNames() {
        TfrmAbout form(nullptr);
        QCOMPARE(form.objectName(), QStringLiteral("frmAbout"));
        QStringList names;
        // children() lists direct children only, so the panel's are added by hand. Widgets nested
        // deeper, such as the memo's viewport, are not counted, and objects that are no widgets
        // are skipped.
        for (QObject* child : form.children() + form.Panel1->children()) {
            if (child->isWidgetType()) {
                QVERIFY2(!child->objectName().isEmpty(), child->metaObject()->className());
                names << child->objectName();
            }
        }
        QCOMPARE(names.size(), 18);  // Panel1, OKButton and the 16 on the panel
        // A set drops duplicates, so equal sizes mean that no two controls share a name.
        QCOMPARE(QSet<QString>(names.begin(), names.end()).size(), names.size());
        // findChild searches the whole tree, so it reaches the label on the panel through the
        // form.
        QCOMPARE(form.findChild<QLabel*>(QStringLiteral("lblUrl")), form.lblUrl);
    }

    // A screen reader hears each value with its caption, and the icon and notices by name.
    void valuesAreLabelledByTheirCaptions() {
        TfrmAbout form(nullptr);
        // Each pair is the value first, then its caption; the loop checks the relation from both
        // ends.
        const std::pair<QWidget*, QWidget*> pairs[] = {
            {form.lblVersion, form.ProductName},     {form.lblBuildTimestamp, form.lblBuilt},
            {form.lblDebugState, form.lblDebug},     {form.lblMemCheckState, form.lblMemCheck},
            {form.lblExeLocation, form.lblLocation},
        };
        for (const auto& [value, caption] : pairs) {
            QAccessibleInterface* valueIface = QAccessible::queryAccessibleInterface(value);
            QAccessibleInterface* captionIface = QAccessible::queryAccessibleInterface(caption);
            bool labelled = false;
            // An interface can report several relations, so one match among them is enough.
            for (const auto& [other, relation] : valueIface->relations(QAccessible::Label)) {
                labelled |= other->object() == caption && relation == QAccessible::Label;
            }
            QVERIFY2(labelled, qPrintable(value->objectName()));
            bool labels = false;
            // The reverse direction: starting from the caption, the value must be listed as what
            // it labels.
            for (const auto& [other, relation] : captionIface->relations(QAccessible::Labelled)) {
                labels |= other->object() == value;
            }
            QVERIFY2(labels, qPrintable(caption->objectName()));
        }
        for (QWidget* named :
             {static_cast<QWidget*>(form.ProgramIcon), static_cast<QWidget*>(form.Memo)}) {
            // These two have no caption beside them, so a name of their own is all that a screen
            // reader can announce.
            QVERIFY(
                !QAccessible::queryAccessibleInterface(named)->text(QAccessible::Name).isEmpty());
        }
    }

    // The links are links to a screen reader, and Press, Enter and Space open them, as a click
    // does; Tab reaches both from the button.
    void linksByKeyboardAndAccessibility() {
        TfrmAbout form(nullptr);
        form.show();
        // Key presses below go to QApplication::focusWidget(), which is null unless a window of
        // this program is active.
        form.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&form));
        const std::pair<LinkLabel*, gui::ShellVerb> links[] = {
            {form.lblExeLocation, gui::ShellVerb::Explore},
            {form.lblUrl, gui::ShellVerb::Open},
        };
        for (const auto& [link, verb] : links) {
            QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(link);
            QCOMPARE(iface->role(), QAccessible::Link);
            QCOMPARE(iface->text(QAccessible::Name), link->text());
            QAccessibleActionInterface* actions = iface->actionInterface();
            QVERIFY(actions != nullptr);
            QVERIFY(actions->actionNames().contains(QAccessibleActionInterface::pressAction()));
            // Cleared for each link, so that the single entry expected next comes from this link's
            // action.
            opened.clear();
            actions->doAction(QAccessibleActionInterface::pressAction());
            QCOMPARE(opened.size(), 1);
            QVERIFY(opened[0].verb == verb);
            // A bit test, because a policy such as StrongFocus combines Tab with other ways to
            // take the focus.
            QVERIFY(link->focusPolicy() & Qt::TabFocus);
        }

        form.OKButton->setFocus();
        QList<QWidget*> reached;
        // Each Tab is sent to the widget that has the focus at that moment, and the one it leads
        // to is noted. Both links must turn up within four steps from OK; their order is left
        // open.
        for (int i = 0; i < 4; ++i) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            reached << QApplication::focusWidget();
        }
        QVERIFY(reached.contains(form.lblExeLocation));
        QVERIFY(reached.contains(form.lblUrl));

        opened.clear();
        form.lblUrl->setFocus();
        QTest::keyClick(form.lblUrl, Qt::Key_Return);
        form.lblExeLocation->setFocus();
        QTest::keyClick(form.lblExeLocation, Qt::Key_Space);
        // Counted together, and the order of the entries tells which key opened which: Return on
        // the address first, then Space on the location.
        QCOMPARE(opened.size(), 2);
        QVERIFY(opened[0].verb == gui::ShellVerb::Open);
        QVERIFY(opened[1].verb == gui::ShellVerb::Explore);
        // Other keys open nothing, and Esc still closes the window.
        QTest::keyClick(form.lblExeLocation, Qt::Key_A);
        QCOMPARE(opened.size(), 2);
        QTest::keyClick(form.lblExeLocation, Qt::Key_Escape);
        // The window was opened with show, not exec, so there is no result code and its visibility
        // is checked instead.
        QVERIFY(!form.isVisible());
    }

    // The links take the palette's link colour, so a dark palette keeps them readable.
    void linksUseThePalettesLinkColour() {
        TfrmAbout form(nullptr);
        QPalette dark = form.palette();
        dark.setColor(QPalette::Window, QColor(0x20, 0x20, 0x20));
        dark.setColor(QPalette::WindowText, QColor(0xe0, 0xe0, 0xe0));
        dark.setColor(QPalette::Link, QColor(0x8a, 0xb4, 0xf8));
        // Set on the form after construction, so the links must take up a palette that reaches
        // them later from their parent.
        form.setPalette(dark);
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        for (LinkLabel* link : {form.lblUrl, form.lblExeLocation}) {
            // grab renders just this label, so pixels of other controls cannot be counted.
            const QImage image = link->grab().toImage();
            int linkColoured = 0;
            int pureBlue = 0;
            for (int y = 0; y < image.height(); ++y) {
                for (int x = 0; x < image.width(); ++x) {
                    const QColor c = image.pixelColor(x, y);
                    // Only exact matches count. Smoothed edges of the letters are blends of two
                    // colours, so the test asks for a modest number of pixels and not for a share
                    // of the text.
                    linkColoured += c == dark.color(QPalette::Link) ? 1 : 0;
                    pureBlue += c == QColor(Qt::blue) ? 1 : 0;
                }
            }
            QVERIFY2(linkColoured > 10, qPrintable(link->objectName()));
            // Plain blue is the usual default for links; a single such pixel would mean that a
            // fixed colour is used instead of the palette's.
            QCOMPARE(pureBlue, 0);
        }
    }
};

// Supplies main and the application object that widgets need. The generated .moc file is included
// after it because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(TestFormAbout)
#include "test_formabout.moc"
