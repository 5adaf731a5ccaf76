// The window as a user meets it: every control's place, caption, tag and colours, the
// focus and tab order, the keys under each mouse button, and the window's own key
// handlers. Runs on the offscreen platform at 96 dpi.
#include "TAdvToolButton.h"
#include "TMemo.h"
#include "frmMain.h"
#include "look.h"
#include "synth.h"
#include "termination_signals.h"
#include "window_port.h"
#include "window_title.h"

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QStyle>
#include <QStyleHints>
#include <QTest>
#include <QTextBlock>

#include <csignal>
#include <memory>

#include "output.h"
#include "output_standin.h"

namespace {

QString CaptionOf(const QWidget* control) {
    if (auto* box = qobject_cast<const QGroupBox*>(control)) return box->title();
    if (auto* label = qobject_cast<const QLabel*>(control)) return label->text();
    if (auto* button = qobject_cast<const QAbstractButton*>(control)) return button->text();
    if (auto* key = qobject_cast<const TAdvToolButton*>(control)) return key->caption();
    return QString();
}

// Where a control's top-left lies in the window.
QPoint InWindow(const QWidget* control) {
    return control->mapTo(control->window(), QPoint());
}

int ColourDistance(QColor a, QColor b) {
    return std::max({std::abs(a.red() - b.red()), std::abs(a.green() - b.green()),
                     std::abs(a.blue() - b.blue())});
}

std::int32_t Level(int voice) {
    return VoiceLevel[voice].load();
}

} // namespace

class TestWindow : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<TfmMain> window;

    void showActive() {
        window->show();
        window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(window.get()));
    }
    QImage grabWindow() { return window->grab().toImage().convertToFormat(QImage::Format_RGB32); }
    QPoint keyCentre(int tag) const {
        const TAdvToolButton* key = window->keys[tag];
        return InWindow(key) + QPoint(key->width() / 2, key->height() / 2);
    }

private slots:
    void init() {
        for (auto& level : VoiceLevel) level.store(0);
        standin::Reset();
        window = std::make_unique<TfmMain>();
    }
    void cleanup() { window.reset(); }

    void windowFrame() {
        QCOMPARE(fmMain, window.get());
        QCOMPARE(window->windowTitle(), QString::fromUtf8(kWindowTitle));
        QCOMPARE(window->minimumSize(), QSize(553, 345));
        QCOMPARE(window->maximumSize(), QSize(553, 345));
        showActive();
        QCOMPARE(window->size(), QSize(553, 345));
        QCOMPARE(window->devicePixelRatio(), 1.0);
        QCOMPARE(QApplication::style()->name(), QStringLiteral("fusion"));
        const QFontInfo font(window->font());
        QCOMPARE(font.family(), QStringLiteral("Tahoma"));
        QCOMPARE(font.pixelSize(), 11);
        QVERIFY(!font.bold());
        // The window face is the style's own face colour.
        const QImage shot = grabWindow();
        QCOMPARE(QColor(shot.pixel(5, 5)), window->palette().color(QPalette::Window));
        QCOMPARE(QColor(shot.pixel(545, 215)), window->palette().color(QPalette::Window));
    }

    void layout_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("parent");
        QTest::addColumn<QRect>("place");
        QTest::addColumn<QString>("caption");
        QTest::addColumn<int>("tag"); // -1: none
        auto row = [](const char* name, const char* parent, QRect place, QString caption, int tag) {
            QTest::newRow(name) << QString::fromLatin1(name) << QString::fromLatin1(parent) << place
                                << caption << tag;
        };
        row("Memo1", "fmMain", {16, 16, 521, 105}, "", -1);
        row("GroupBox2", "fmMain", {16, 127, 185, 81}, "Buffer", -1);
        row("Label1", "GroupBox2", {16, 24, 31, 13}, "Taille :", -1);
        row("lblBufferLen", "GroupBox2", {77, 24, 34, 13}, "xx ms", -1);
        row("Button12", "GroupBox2", {22, 43, 59, 25}, "-", 0);
        row("Button13", "GroupBox2", {87, 43, 59, 25}, "+", 1);
        row("GroupBox1", "fmMain", {216, 127, 321, 81}, "Effets (Fx)", -1);
        const char* boxes[] = {"cbFxChorus", "CheckBox2", "CheckBox3", "CheckBox4", "CheckBox5",
                               "CheckBox6",  "CheckBox7", "CheckBox8", "CheckBox9"};
        const char* effects[] = {"Chorus", "Compresseur", "Distorsion", "Echo",    "Flanger",
                                 "Gargle", "Reverb",      "Param EQ",   "Reverb 2"};
        const int columns[] = {16, 120, 216};
        const int rows[] = {24, 40, 56};
        for (int tag = 0; tag < 9; ++tag)
            row(boxes[tag], "GroupBox1", {columns[tag / 3], rows[tag % 3], 97, 17}, effects[tag],
                tag);
        struct Key {
            const char* name;
            const char16_t* caption;
            bool sharp;
        };
        const Key keys[] = {
            {"btnPlayDo3", u"Do\r\nC", false},      {"btnPlayDod3", u"Do#\r\nC#", true},
            {"btnPlayRe3", u"R\u00e9\r\nD", false}, {"btnPlayRed3", u"R\u00e9#\r\nD#", true},
            {"btnPlayMi3", u"Mi\r\nE", false},      {"btnPlayFa3", u"Fa\r\nF", false},
            {"btnPlayFad3", u"Fa#\r\nF#", true},    {"btnPlaySol3", u"Sol\r\nG", false},
            {"btnPlaySold3", u"Sol#\r\nG#", true},  {"btnPlayLa3", u"La\r\nA", false},
            {"btnPlayLad3", u"La#\r\nA#", true},    {"btnPlaySi3", u"Si\r\nB", false},
            {"btnPlayDo4", u"Do\r\nC", false},
        };
        for (int tag = 0; tag < 13; ++tag)
            row(keys[tag].name, "fmMain", {16 + 40 * tag, 223, 41, keys[tag].sharp ? 66 : 106},
                QString::fromUtf16(keys[tag].caption), tag);
    }
    void layout() {
        QFETCH(QString, name);
        QFETCH(QString, parent);
        QFETCH(QRect, place);
        QFETCH(QString, caption);
        QFETCH(int, tag);
        showActive();
        auto* control = window->findChild<QWidget*>(name);
        QVERIFY(control);
        QCOMPARE(control->parentWidget()->objectName(), parent);
        QCOMPARE(control->geometry(), place);
        QVERIFY(control->isVisible());
        QCOMPARE(CaptionOf(control), caption);
        if (tag >= 0) QCOMPARE(TagOf(control), tag);
        if (auto* box = qobject_cast<QCheckBox*>(control)) QVERIFY(!box->isChecked());
        QCOMPARE(control->font().bold(), name == "lblBufferLen");
    }

    void logPane() {
        QPlainTextEdit* log = window->Memo1;
        QVERIFY(!log->isReadOnly());
        QVERIFY(log->toPlainText().isEmpty());
        QCOMPARE(log->lineWrapMode(), QPlainTextEdit::WidgetWidth);
        QCOMPARE(log->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
        QCOMPARE(log->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        showActive();

        // A trailing carriage return stays in its line and starts no new one.
        AddLogLine(u"Application started.\r");
        AddLogLine(u"----------");
        QCOMPARE(window->logLines(), QStringList({QStringLiteral("Application started.\r"),
                                                  QStringLiteral("----------")}));
        QCOMPARE(log->document()->blockCount(), 2);
        // What the user copies out of the log holds the carriage return too.
        log->selectAll();
        log->copy();
        QCOMPARE(QGuiApplication::clipboard()->text(),
                 QStringLiteral("Application started.\r\n----------"));

        // A long line wraps at the pane's width instead of scrolling sideways.
        AddLogLine(std::u16string(400, u'x'));
        QTRY_VERIFY(log->document()->lastBlock().layout()->lineCount() > 1);
        QCOMPARE(log->document()->blockCount(), 3);

        // The two captions the output controller sets.
        SetBufferLabelCaption(u"52 ms");
        QCOMPARE(window->lblBufferLen->text(), QStringLiteral("52 ms"));
        SetFirstKeyCaption(u"Do3\r\nC");
        QCOMPARE(window->btnPlayDo3->caption(), QStringLiteral("Do3\r\nC"));
    }

    void keyLooks_data() {
        QTest::addColumn<int>("tag");
        QTest::addColumn<bool>("sharp");
        for (int tag = 0; tag < 13; ++tag) {
            const bool sharp = tag == 1 || tag == 3 || tag == 6 || tag == 8 || tag == 10;
            QTest::addRow("key %d", tag) << tag << sharp;
        }
    }
    // Sampled from the rendered window: face, border, corners, caption, hot and pressed.
    void keyLooks() {
        QFETCH(int, tag);
        QFETCH(bool, sharp);
        showActive();
        TAdvToolButton* key = window->keys[tag];
        QCOMPARE(key->focusPolicy(), Qt::NoFocus);
        const QColor face = sharp ? QColor(0, 0, 0) : QColor(255, 255, 255);
        const QColor text = sharp ? QColor(255, 255, 255) : QColor(0, 0, 0);
        const QColor grey(128, 128, 128);
        const QPoint origin = InWindow(key);
        const int w = key->width(), h = key->height();
        QImage shot = grabWindow();
        auto at = [&](int x, int y) { return QColor(shot.pixel(origin + QPoint(x, y))); };

        QCOMPARE(at(w / 2, 3), face);
        QCOMPARE(at(4, h / 2), face);
        // Border: left column (under the left neighbour's one-pixel overlap it is this
        // key's, since this key lies on top), top and bottom rows.
        QCOMPARE(at(0, h / 2), grey);
        QCOMPARE(at(w / 2, 0), grey);
        QCOMPARE(at(w / 2, h - 1), grey);
        // The last column is the right neighbour's left border, except for the last key.
        QCOMPARE(at(w - 1, h / 2), grey);
        // Rounded: the very corner shows what lies under the key, not the border.
        // (Under a sharp key's bottom-left corner lies its left neighbour's border.)
        QVERIFY2(ColourDistance(at(0, 0), grey) > 40, "top-left corner is square");
        if (!sharp)
            QVERIFY2(ColourDistance(at(0, h - 1), grey) > 40, "bottom-left corner is square");

        // Caption: ink (pixels far from the face) in the text colour, two centred lines of
        // an 11-pixel font.
        int inkPixels = 0;
        int nearestToText = 255;
        QRect band;
        for (int y = 2; y < h - 2; ++y)
            for (int x = 2; x < w - 2; ++x)
                if (ColourDistance(at(x, y), face) > 100) {
                    ++inkPixels;
                    band |= QRect(x, y, 1, 1);
                    nearestToText = std::min(nearestToText, ColourDistance(at(x, y), text));
                }
        QVERIFY2(inkPixels > 20, qPrintable(QString::number(inkPixels)));
        QVERIFY2(nearestToText < 40, qPrintable(QString::number(nearestToText)));
        QVERIFY2(band.height() >= 15 && band.height() <= 28,
                 qPrintable(QString::number(band.height())));
        QVERIFY(std::abs(band.center().y() - h / 2) <= 3);
        QVERIFY(std::abs(band.center().x() - w / 2) <= 3);

        // Hot under the pointer; pressed colour while held; hot again once let go.
        QTest::mouseMove(window->windowHandle(), keyCentre(tag));
        QTRY_VERIFY(key->isHot());
        shot = grabWindow();
        QCOMPARE(at(4, h / 2), QColor(199, 199, 202));
        QTest::mousePress(window->windowHandle(), Qt::LeftButton, {}, keyCentre(tag));
        shot = grabWindow();
        QCOMPARE(at(4, h / 2), QColor(210, 211, 216));
        QTest::mouseRelease(window->windowHandle(), Qt::LeftButton, {}, keyCentre(tag));
        shot = grabWindow();
        QCOMPARE(at(4, h / 2), QColor(199, 199, 202));
        QVERIFY(!key->isDown());
    }

    void keysUnderMouse_data() {
        QTest::addColumn<int>("button");
        QTest::addColumn<int>("tag");
        QTest::addColumn<int>("releaseOver"); // tag of the key under the release, -1: off the row
        QTest::newRow("left, on the key") << int(Qt::LeftButton) << 9 << 9;
        QTest::newRow("middle, on the key") << int(Qt::MiddleButton) << 9 << 9;
        QTest::newRow("right, on the key") << int(Qt::RightButton) << 9 << 9;
        QTest::newRow("left, off onto a neighbour") << int(Qt::LeftButton) << 9 << 10;
        QTest::newRow("middle, off the row") << int(Qt::MiddleButton) << 0 << -1;
        QTest::newRow("right, off onto another key") << int(Qt::RightButton) << 12 << 4;
        QTest::newRow("right, off the row") << int(Qt::RightButton) << 3 << -1;
    }
    // Every button starts the key's voice; the release ends that voice wherever the
    // pointer is then, and touches no other.
    void keysUnderMouse() {
        QFETCH(int, button);
        QFETCH(int, tag);
        QFETCH(int, releaseOver);
        showActive();
        QWindow* handle = window->windowHandle();
        const auto mouseButton = Qt::MouseButton(button);
        QTest::mousePress(handle, mouseButton, {}, keyCentre(tag));
        QCOMPARE(Level(tag), kFullLevel);
        QVERIFY(window->keys[tag]->isDown());
        const QPoint releaseAt = releaseOver >= 0 ? keyCentre(releaseOver) : QPoint(300, 60);
        QTest::mouseMove(handle, releaseAt);
        QCOMPARE(Level(tag), kFullLevel);
        QTest::mouseRelease(handle, mouseButton, {}, releaseAt);
        QCOMPARE(Level(tag), kFullLevel - 1); // the fade has begun
        QVERIFY(!window->keys[tag]->isDown());
        for (int other = 0; other < kVoiceCount; ++other)
            if (other != tag) QCOMPARE(Level(other), 0);
        // Pressing the key left the focus where it was.
        QCOMPARE(QApplication::focusWidget(), window->Memo1);
    }

    void otherButtonOnAHeldKey_data() {
        QTest::addColumn<int>("holding");
        QTest::addColumn<int>("other");
        QTest::newRow("left holds, middle on another key")
            << int(Qt::LeftButton) << int(Qt::MiddleButton);
        QTest::newRow("left holds, right on another key")
            << int(Qt::LeftButton) << int(Qt::RightButton);
        QTest::newRow("right holds, left on another key")
            << int(Qt::RightButton) << int(Qt::LeftButton);
        QTest::newRow("middle holds, left on another key")
            << int(Qt::MiddleButton) << int(Qt::LeftButton);
    }
    // Holding Do, another button's press and release over Mi reach Do (Qt's implicit
    // grab): they neither start nor end anything. Only the holding button's release ends Do.
    void otherButtonOnAHeldKey() {
        QFETCH(int, holding);
        QFETCH(int, other);
        showActive();
        QWindow* handle = window->windowHandle();
        TAdvToolButton* doKey = window->btnPlayDo3;
        QSignalSpy downs(doKey, &TAdvToolButton::mouseDown);
        QSignalSpy ups(doKey, &TAdvToolButton::mouseUp);
        const auto hold = Qt::MouseButton(holding);
        const auto second = Qt::MouseButton(other);
        QTest::mousePress(handle, hold, {}, keyCentre(0));
        QCOMPARE(Level(0), kFullLevel);
        QTest::mouseMove(handle, keyCentre(4));
        QTest::mousePress(handle, second, {}, keyCentre(4));
        QTest::mouseRelease(handle, second, {}, keyCentre(4));
        QCOMPARE(Level(0), kFullLevel); // still held, no fade begun
        QCOMPARE(Level(4), 0);
        QVERIFY(doKey->isDown());
        QCOMPARE(downs.count(), 1);
        QCOMPARE(ups.count(), 0);
        QTest::mouseRelease(handle, hold, {}, keyCentre(4));
        QCOMPARE(Level(0), kFullLevel - 1);
        QVERIFY(!doKey->isDown());
        QCOMPARE(ups.count(), 1);
        // The key answers every button again.
        QTest::mousePress(handle, second, {}, keyCentre(0));
        QCOMPARE(Level(0), kFullLevel);
        QTest::mouseRelease(handle, second, {}, keyCentre(0));
        QCOMPARE(Level(0), kFullLevel - 1);
    }

    // A double click's second press is a press: the voice starts again.
    void doubleClick() {
        showActive();
        TAdvToolButton* key = window->btnPlayLa3;
        QList<std::int32_t> levelsSeen;
        auto record = [&] { levelsSeen.append(Level(9)); };
        // Connected after the window's own handlers, so these see their effect.
        connect(key, &TAdvToolButton::mouseDown, this, record);
        connect(key, &TAdvToolButton::mouseUp, this, record);
        QTest::mouseDClick(window->windowHandle(), Qt::LeftButton, {}, keyCentre(9));
        QCOMPARE(levelsSeen, QList<std::int32_t>({4000, 3999, 4000, 3999}));
    }

    // Two keys held at once by two buttons: each release ends its own key's voice.
    void twoKeysTwoButtons() {
        showActive();
        QWindow* handle = window->windowHandle();
        QTest::mousePress(handle, Qt::LeftButton, {}, keyCentre(2));
        QTest::mouseRelease(handle, Qt::LeftButton, {}, keyCentre(2));
        QTest::mousePress(handle, Qt::RightButton, {}, keyCentre(5));
        QCOMPARE(Level(2), kFullLevel - 1);
        QCOMPARE(Level(5), kFullLevel);
        QTest::mouseRelease(handle, Qt::RightButton, {}, keyCentre(5));
        QCOMPARE(Level(5), kFullLevel - 1);
    }

    void keysToAReader_data() {
        QTest::addColumn<int>("tag");
        QTest::addColumn<QString>("caption"); // set first, unless empty
        QTest::addColumn<QString>("name");
        const char16_t* names[TfmMain::kKeyCount] = {
            u"Do C",  u"Do# C#",  u"R\u00e9 D", u"R\u00e9# D#", u"Mi E", u"Fa F", u"Fa# F#",
            u"Sol G", u"Sol# G#", u"La A",      u"La# A#",      u"Si B", u"Do C"};
        for (int tag = 0; tag < TfmMain::kKeyCount; ++tag)
            QTest::addRow("key %d", tag) << tag << QString() << QString::fromUtf16(names[tag]);
        QTest::newRow("the first key, renamed at start-up")
            << 0 << QStringLiteral("Do3\r\nC") << QStringLiteral("Do3 C");
    }
    // What a screen reader is told of a key: a push button called by its caption, whose one
    // action is a press. It takes no focus, so it offers none.
    void keysToAReader() {
        QFETCH(int, tag);
        QFETCH(QString, caption);
        QFETCH(QString, name);
        if (!caption.isEmpty()) window->keys[tag]->setCaption(caption);
        QAccessibleInterface* key = QAccessible::queryAccessibleInterface(window->keys[tag]);
        QVERIFY(key);
        QCOMPARE(key->role(), QAccessible::Button);
        QCOMPARE(key->text(QAccessible::Name), name);
        QVERIFY(!key->state().focusable);
        QVERIFY(key->actionInterface());
        QCOMPARE(key->actionInterface()->actionNames(),
                 QStringList{QAccessibleActionInterface::pressAction()});
    }

    void pressAction_data() {
        QTest::addColumn<bool>("mouseHoldsFirst");
        QTest::newRow("alone") << false;
        QTest::newRow("on a key the mouse holds") << true;
    }
    // A reader's press plays the key as a short click does: down and sounding, then let go
    // through the mouse's own release path; the focus stays where it was. While the mouse
    // holds the key the press does nothing, and while the press holds it the mouse does
    // nothing: neither cuts the other's note short or leaves one sounding.
    void pressAction() {
        QFETCH(bool, mouseHoldsFirst);
        showActive();
        QWindow* handle = window->windowHandle();
        TAdvToolButton* la = window->btnPlayLa3;
        QSignalSpy downs(la, &TAdvToolButton::mouseDown);
        QSignalSpy ups(la, &TAdvToolButton::mouseUp);
        QAccessibleActionInterface* action =
            QAccessible::queryAccessibleInterface(la)->actionInterface();
        if (mouseHoldsFirst) QTest::mousePress(handle, Qt::LeftButton, {}, keyCentre(9));
        action->doAction(QAccessibleActionInterface::pressAction());
        QCOMPARE(downs.count(), 1);
        QCOMPARE(Level(9), kFullLevel);
        QVERIFY(la->isDown());
        QVERIFY(QAccessible::queryAccessibleInterface(la)->state().pressed);
        if (mouseHoldsFirst) {
            QTest::mouseRelease(handle, Qt::LeftButton, {}, keyCentre(9));
        } else {
            // The mouse on a key the press holds.
            QTest::mousePress(handle, Qt::RightButton, {}, keyCentre(9));
            QTest::mouseRelease(handle, Qt::RightButton, {}, keyCentre(9));
            QCOMPARE(downs.count(), 1);
            QCOMPARE(ups.count(), 0);
            QCOMPARE(Level(9), kFullLevel);
        }
        QTRY_COMPARE(ups.count(), 1);
        QCOMPARE(Level(9), kFullLevel - 1); // the fade has begun
        QVERIFY(!la->isDown());
        QCOMPARE(QApplication::focusWidget(), window->Memo1);
        for (int other = 0; other < kVoiceCount; ++other)
            if (other != 9) QCOMPARE(Level(other), 0);
        // The key answers the next press, the mouse's or the reader's.
        action->doAction(QAccessibleActionInterface::pressAction());
        QCOMPARE(downs.count(), 2);
        QTRY_COMPARE(ups.count(), 2);
    }

    // The handlers tell the senders apart by tag only after checking their kind: "-" has
    // tag 0 like the first key, and must not play it.
    void handlersCheckTheSender() {
        window->btnPlayDo3MouseDown(window->Button12, Qt::LeftButton, {});
        window->btnPlayDo3MouseDown(window->cbFxChorus, Qt::LeftButton, {});
        QCOMPARE(Level(0), 0);
        window->btnPlayDo3MouseDown(window->btnPlayDo3, Qt::LeftButton, {});
        QCOMPARE(Level(0), kFullLevel);
        window->btnPlayDo3MouseUp(window->Button12, Qt::LeftButton, {});
        QCOMPARE(Level(0), kFullLevel);
        window->cbFxChorusClick(window->btnPlayDo3);
        window->Button12Click(window->cbFxChorus);
        QVERIFY(standin::toggled.empty());
        QVERIFY(standin::rebuilt.empty());
    }

    void initialFocusAndTabOrder() {
        showActive();
        QCOMPARE(QApplication::focusWidget(), window->Memo1);
        const QStringList expected = {"cbFxChorus", "CheckBox2", "CheckBox3", "CheckBox4",
                                      "CheckBox5",  "CheckBox6", "CheckBox7", "CheckBox8",
                                      "CheckBox9",  "Button12",  "Button13",  "Memo1"};
        QStringList forward;
        for (int i = 0; i < expected.size(); ++i) {
            QTest::keyClick(window->windowHandle(), Qt::Key_Tab);
            forward << QApplication::focusWidget()->objectName();
        }
        QCOMPARE(forward, expected);
        // Tab moved the focus and typed nothing into the log.
        QVERIFY(window->Memo1->toPlainText().isEmpty());
        QStringList backward;
        for (int i = 0; i < 2; ++i) {
            QTest::keyClick(window->windowHandle(), Qt::Key_Backtab, Qt::ShiftModifier);
            backward << QApplication::focusWidget()->objectName();
        }
        QCOMPARE(backward, QStringList({"Button13", "Button12"}));
    }

    // The caret blinks while the log is in use and then rests, shown; a key in the log sets
    // it blinking again.
    void caretRests() {
        QStyleHints* hints = QGuiApplication::styleHints();
        const int desktopMs = hints->cursorFlashTime();
        constexpr int kBlinkMs = 200;
        window.reset();
        hints->setCursorFlashTime(kBlinkMs);
        window = std::make_unique<TfmMain>();
        TMemo* log = window->Memo1;
        log->setCaretRestMs(800);
        showActive();
        QCOMPARE(QApplication::focusWidget(), log);
        const auto caretShown = [&] {
            const QImage view = log->viewport()->grab().toImage();
            const QRect caret = log->cursorRect().intersected(view.rect());
            for (int y = caret.top(); y <= caret.bottom(); ++y)
                for (int x = caret.left(); x <= caret.right(); ++x)
                    if (qGray(view.pixel(x, y)) < 96) return true;
            return false;
        };
        bool shown = false, hidden = false;
        QElapsedTimer looked;
        looked.start();
        while (!(shown && hidden) && looked.elapsed() < 3 * kBlinkMs) {
            (caretShown() ? shown : hidden) = true;
            QTest::qWait(10);
        }
        QVERIFY2(shown && hidden, "the caret does not blink in a pane just focused");
        QTRY_COMPARE(hints->cursorFlashTime(), 0);
        for (looked.start(); looked.elapsed() < 3 * kBlinkMs; QTest::qWait(10))
            QVERIFY2(caretShown(), "the resting caret is not shown");
        QTest::keyClick(log, Qt::Key_End);
        QCOMPARE(hints->cursorFlashTime(), kBlinkMs);
        window.reset();
        QCOMPARE(hints->cursorFlashTime(), kBlinkMs);
        hints->setCursorFlashTime(desktopMs);
    }

    // Coming back to the window brings the focus back to the control that had it.
    void focusReturnsOnActivation() {
        showActive();
        window->Button13->setFocus(Qt::TabFocusReason);
        QWidget other;
        other.resize(100, 100);
        other.show();
        other.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&other));
        window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(window.get()));
        QCOMPARE(QApplication::focusWidget(), window->Button13);
    }

    void windowKeys_data() {
        QTest::addColumn<bool>("focusOnWindow");
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<QString>("afterPress");   // the log line the press writes, if any
        QTest::addColumn<QString>("afterRelease"); // the one the release writes
        const QString pressed = QStringLiteral("Key pressed : F1..F9");
        const QString released = QStringLiteral("Key released : NUMPAD1..NUMPAD9");
        const int keypad = Qt::KeypadModifier;
        QTest::newRow("F1 on the window") << true << int(Qt::Key_F1) << 0 << pressed << "";
        QTest::newRow("F5 on the window") << true << int(Qt::Key_F5) << 0 << pressed << "";
        QTest::newRow("Shift+F9 on the window")
            << true << int(Qt::Key_F9) << int(Qt::ShiftModifier) << pressed << "";
        QTest::newRow("F10 on the window") << true << int(Qt::Key_F10) << 0 << ""
                                           << "";
        QTest::newRow("F12 on the window") << true << int(Qt::Key_F12) << 0 << ""
                                           << "";
        QTest::newRow("F5 on the log") << false << int(Qt::Key_F5) << 0 << ""
                                       << "";
        QTest::newRow("keypad 1 on the window")
            << true << int(Qt::Key_1) << keypad << "" << released;
        QTest::newRow("keypad 3 on the window")
            << true << int(Qt::Key_3) << keypad << "" << released;
        QTest::newRow("Ctrl+keypad 9 on the window")
            << true << int(Qt::Key_9) << (keypad | int(Qt::ControlModifier)) << "" << released;
        QTest::newRow("keypad 0 on the window") << true << int(Qt::Key_0) << keypad << ""
                                                << "";
        QTest::newRow("digit 3 on the window") << true << int(Qt::Key_3) << 0 << ""
                                               << "";
        QTest::newRow("keypad 3 on the log") << false << int(Qt::Key_3) << keypad << ""
                                             << "";
        QTest::newRow("F1 on the log") << false << int(Qt::Key_F1) << 0 << ""
                                       << "";
    }
    void windowKeys() {
        QFETCH(bool, focusOnWindow);
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(QString, afterPress);
        QFETCH(QString, afterRelease);
        showActive();
        if (focusOnWindow) window->setFocus(Qt::OtherFocusReason);
        QCOMPARE(QApplication::focusWidget(),
                 focusOnWindow ? static_cast<QWidget*>(window.get()) : window->Memo1);
        auto handlerLines = [&] {
            QStringList lines;
            for (const QString& line : window->logLines())
                if (line.startsWith(QLatin1String("Key "))) lines << line;
            return lines;
        };
        QWindow* handle = window->windowHandle();
        const auto mods = Qt::KeyboardModifiers(modifiers);
        QTest::keyPress(handle, Qt::Key(key), mods);
        const QStringList expectPress =
            afterPress.isEmpty() ? QStringList() : QStringList{afterPress};
        QCOMPARE(handlerLines(), expectPress);
        QTest::keyRelease(handle, Qt::Key(key), mods);
        QStringList expectAll = expectPress;
        if (!afterRelease.isEmpty()) expectAll << afterRelease;
        QCOMPARE(handlerLines(), expectAll);
        for (int voice = 0; voice < kVoiceCount; ++voice) QCOMPARE(Level(voice), 0);
    }

    // No computer key plays a note, wherever the focus is.
    void computerKeysPlayNothing_data() {
        QTest::addColumn<QString>("focus");
        QTest::newRow("log") << "Memo1";
        QTest::newRow("window") << "fmMain";
        QTest::newRow("effect box") << "CheckBox4";
        QTest::newRow("minus button") << "Button12";
    }
    void computerKeysPlayNothing() {
        QFETCH(QString, focus);
        showActive();
        QWidget* target = focus == "fmMain" ? window.get() : window->findChild<QWidget*>(focus);
        target->setFocus(Qt::OtherFocusReason);
        for (Qt::Key key : {Qt::Key_Space, Qt::Key_Return, Qt::Key_A, Qt::Key_C, Qt::Key_1,
                            Qt::Key_F5, Qt::Key_Down})
            QTest::keyClick(window->windowHandle(), key);
        QTest::keyClick(window->windowHandle(), Qt::Key_9, Qt::KeypadModifier);
        for (int voice = 0; voice < kVoiceCount; ++voice) QCOMPARE(Level(voice), 0);
    }

    void outputControllerCalls() {
        // FormCreate waits for the window's first frame, and runs once however often the
        // window paints.
        QCOMPARE(standin::startCalls, 0);
        QTRY_COMPARE(standin::startCalls, 1);
        window->repaint();
        QCoreApplication::processEvents();
        QCOMPARE(standin::startCalls, 1);
        showActive();
        window->close();
        window->close();
        QCOMPARE(standin::stopCalls, 1);
    }

    // A window closed before its output opened (a signal at once) opens and closes nothing.
    void closedBeforeTheOutputOpened() {
        window->close();
        QTest::qWait(300); // past the opening of a window that is never painted
        QCOMPARE(standin::startCalls, 0);
        QCOMPARE(standin::stopCalls, 0);
    }

    // While the window is open the output controller is asked, again and again, how the
    // output fares.
    void healthReports() {
        QCOMPARE(standin::healthCalls, 0);
        QTRY_VERIFY_WITH_TIMEOUT(standin::healthCalls >= 2, 10000);
    }

    // SIGTERM and SIGINT close the window the ordinary way, so that FormClose runs.
    void terminationSignals_data() {
        QTest::addColumn<int>("signal");
        QTest::newRow("SIGTERM") << SIGTERM;
        QTest::newRow("SIGINT") << SIGINT;
    }
    void terminationSignals() {
        QFETCH(int, signal);
        QuitOnTerminationSignals();
        showActive();
        QVERIFY(std::raise(signal) == 0);
        QTRY_VERIFY(!window->isVisible());
        QCOMPARE(standin::stopCalls, 1);
    }

    void logUsableDuringCreation() {
        window.reset();
        standin::Reset();
        standin::startLine = u"from FormCreate\r";
        window = std::make_unique<TfmMain>();
        QTRY_COMPARE(window->logLines(), QStringList{QStringLiteral("from FormCreate\r")});
        QCOMPARE(window->btnPlayDo3->caption(), QStringLiteral("Do3\r\nC"));
        QCOMPARE(window->lblBufferLen->text(), QStringLiteral("52 ms"));
    }

    // Each click toggles the box's effect; afterwards every box shows whether its effect
    // is attached, also when the attach failed.
    void effectBoxes() {
        showActive();
        const QPoint kIndicator(7, 8); // the box itself, left in the control
        QCheckBox* echo = window->CheckBox4;
        QTest::mouseClick(echo, Qt::LeftButton, {}, kIndicator);
        QCOMPARE(standin::toggled, std::vector<int>({3}));
        QVERIFY(echo->isChecked());
        QTest::mouseClick(window->CheckBox9, Qt::LeftButton, {}, kIndicator);
        QCOMPARE(standin::toggled, std::vector<int>({3, 8}));
        QVERIFY(window->CheckBox9->isChecked());
        QTest::mouseClick(echo, Qt::LeftButton, {}, kIndicator);
        QVERIFY(!echo->isChecked());
        standin::refuseAttach = true;
        QTest::mouseClick(window->cbFxChorus, Qt::LeftButton, {}, kIndicator);
        QCOMPARE(standin::toggled, std::vector<int>({3, 8, 3, 0}));
        QVERIFY(!window->cbFxChorus->isChecked());
        // Space on a focused box is a click too.
        window->CheckBox2->setFocus();
        standin::refuseAttach = false;
        QTest::keyClick(window->windowHandle(), Qt::Key_Space);
        QCOMPARE(standin::toggled.back(), 1);
        QVERIFY(window->CheckBox2->isChecked());
    }

    void bufferButtons() {
        showActive();
        EffectHandles[6] = 7;
        QTest::mouseClick(window->Button12, Qt::LeftButton);
        QCOMPARE(standin::rebuilt, std::vector<int>({0}));
        // After the rebuild the boxes show the effects now attached.
        QVERIFY(window->CheckBox7->isChecked());
        EffectHandles[6] = 0;
        QTest::mouseClick(window->Button13, Qt::LeftButton);
        QCOMPARE(standin::rebuilt, std::vector<int>({0, 1}));
        QVERIFY(!window->CheckBox7->isChecked());
    }
};

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    SetUpApplication(app);
    TestWindow test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_window.moc"
