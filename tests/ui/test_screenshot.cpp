// The window at start-up as a user sees it, judged on its pixels: every control drawn in
// its place, every caption whole inside its control, the keys in their colours; the same
// pixels on a real X server as in Qt's own rendering; and at twice the scale the same
// picture, each pixel a 2 x 2 block. Nothing is compared with a stored image: the style's
// own drawing (a frame's shade, an arrow's shape) changes between Qt releases, what these
// checks look for does not. On a failure the images are left in the working directory.
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QTest>

#include <algorithm>
#include <vector>

namespace {

const QString kGrabber = QStringLiteral(KLAVETTA_WINDOW_GRAB);

struct Grab {
    QImage image;
    double devicePixelRatio = 0;
};

// Runs the grabber with a clean display environment plus the given variables.
Grab RunGrabber(const QString& out, const char* mode, const QStringList& env, QString* error) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"QT_SCALE_FACTOR", "QT_SCREEN_SCALE_FACTORS", "QT_FONT_DPI",
                             "QT_ENABLE_HIGHDPI_SCALING", "QT_QPA_PLATFORM", "DISPLAY"})
        environment.remove(QString::fromLatin1(name));
    for (const QString& pair : env)
        environment.insert(pair.section(u'=', 0, 0), pair.section(u'=', 1));
    QProcess grabber;
    grabber.setProcessEnvironment(environment);
    grabber.start(kGrabber, {out, QString::fromLatin1(mode)});
    Grab grab;
    if (!grabber.waitForFinished(120000) || grabber.exitStatus() != QProcess::NormalExit ||
        grabber.exitCode() != 0) {
        *error = QStringLiteral("grabber failed (%1): %2")
                     .arg(grabber.exitCode())
                     .arg(QString::fromLocal8Bit(grabber.readAllStandardError()));
        return grab;
    }
    grab.devicePixelRatio = grabber.readAllStandardOutput().trimmed().toDouble();
    grab.image = QImage(out).convertToFormat(QImage::Format_RGB32);
    return grab;
}

int Distance(QRgb a, QRgb b) {
    return std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                     std::abs(qBlue(a) - qBlue(b))});
}

// Text and arrows: pixels far from the ground they are drawn on.
constexpr int kInk = 100;
// A frame or an edge: a shade the eye tells from the ground beside it.
constexpr int kEdge = 16;

struct Ink {
    int pixels = 0;
    QRect box;
};

Ink InkIn(const QImage& image, const QRect& area, QRgb ground) {
    Ink ink;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (Distance(image.pixel(x, y), ground) > kInk) {
                ++ink.pixels;
                ink.box |= QRect(x, y, 1, 1);
            }
    return ink;
}

QString Str(const QRect& r) {
    return QStringLiteral("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
}

// The controls as placed in the window (window pixels at 96 dpi).
const QRect kLog(16, 16, 521, 105);
const QRect kBufferBox(16, 127, 185, 81);
const QRect kEffectsBox(216, 127, 321, 81);
constexpr int kKeyTop = 223;
constexpr bool kSharp[13] = {false, true, false, true, false, false, true,
                             false, true, false, true, false, false};

// One line of text inside a control, drawn on the window's face: present, of the font's
// height, and whole (no ink on the control's own edge, where a caption too long for it is
// cut off).
struct Caption {
    const char* what;
    QRect control;
    int minPixels;
};

// Everything a user would miss or see misplaced in the window at 96 dpi; each failure
// names the control. Empty when it all looks right.
QStringList LookFaults(const QImage& shot) {
    QStringList faults;
    auto fault = [&](const QString& what) { faults << what; };
    if (shot.size() != QSize(553, 345)) {
        fault(QStringLiteral("window of %1x%2").arg(shot.width()).arg(shot.height()));
        return faults;
    }

    // The face: one colour round the controls, a light grey.
    const QRgb face = shot.pixel(4, 4);
    if (qGray(face) < 200 || Distance(face, qRgb(255, 255, 255)) < 8)
        fault(QStringLiteral("the window's face is not a light grey: #%1").arg(face, 6, 16));
    for (const QRect& margin : {QRect(0, 0, 553, 14), QRect(0, 0, 14, 222), QRect(540, 0, 13, 222),
                                QRect(0, 333, 553, 12)}) {
        const Ink off = InkIn(shot, margin, face);
        int other = 0;
        for (int y = margin.top(); y <= margin.bottom(); ++y)
            for (int x = margin.left(); x <= margin.right(); ++x) other += shot.pixel(x, y) != face;
        if (other > 0)
            fault(QStringLiteral("%1 pixels of the margin %2 are not the face (%3 of them ink)")
                      .arg(other)
                      .arg(Str(margin))
                      .arg(off.pixels));
    }

    // The log: a framed white pane with the caret at its start and a vertical scroll bar
    // with an arrow at each end.
    {
        const QRgb white = qRgb(255, 255, 255);
        const QRect inside = kLog.adjusted(3, 3, -20, -3);
        int notWhite = 0;
        for (int y = inside.top(); y <= inside.bottom(); ++y)
            for (int x = inside.left(); x <= inside.right(); ++x)
                notWhite += shot.pixel(x, y) != white;
        const Ink caret = InkIn(shot, QRect(kLog.topLeft() + QPoint(2, 2), QSize(8, 20)), white);
        if (notWhite > caret.pixels || caret.pixels < 8)
            fault(QStringLiteral("the log pane: %1 pixels not white, %2 of them the caret")
                      .arg(notWhite)
                      .arg(caret.pixels));
        if (Distance(shot.pixel(kLog.left(), kLog.center().y()), face) < kEdge ||
            Distance(shot.pixel(kLog.center().x(), kLog.bottom()), face) < kEdge)
            fault("the log pane has no frame");
        const QRect bar(kLog.right() - 17, kLog.top() + 1, 17, kLog.height() - 2);
        const QRgb barGround = shot.pixel(bar.center());
        const Ink up = InkIn(shot, QRect(bar.left(), bar.top(), bar.width(), 16), barGround);
        const Ink down =
            InkIn(shot, QRect(bar.left(), bar.bottom() - 15, bar.width(), 16), barGround);
        const Ink between =
            InkIn(shot, QRect(bar.left() + 2, bar.top() + 20, bar.width() - 4, bar.height() - 40),
                  barGround);
        if (up.pixels < 4 || down.pixels < 4 || between.pixels > 0 ||
            up.box.center().y() >= down.box.center().y())
            fault(QStringLiteral("the log's scroll bar: arrows of %1 and %2 pixels, %3 between")
                      .arg(up.pixels)
                      .arg(down.pixels)
                      .arg(between.pixels));
    }

    // The group boxes: a title at the top left, a frame round the rest.
    for (const auto& [title, box] :
         {std::pair{"Buffer", kBufferBox}, {"Effets (Fx)", kEffectsBox}}) {
        const Ink ink = InkIn(shot, QRect(box.left(), box.top(), box.width(), 16), face);
        if (ink.pixels < 30 || ink.box.left() > box.left() + 12 || ink.box.height() < 7 ||
            ink.box.height() > 12 || ink.box.right() > box.left() + 100)
            fault(QStringLiteral("the title \"%1\": %2 pixels of ink in %3")
                      .arg(title)
                      .arg(ink.pixels)
                      .arg(Str(ink.box)));
        // Each side of the frame: a line of another shade within 3 pixels of the box's edge.
        const int midY = box.top() + 50, midX = box.center().x();
        // The top side runs below the title, where the style puts it.
        auto edgeNear = [&](QPoint from, QPoint step, int pixels) {
            for (int k = 0; k < pixels; ++k)
                if (Distance(shot.pixel(from + k * step), face) >= kEdge) return true;
            return false;
        };
        if (!edgeNear({box.left(), midY}, {1, 0}, 3) ||
            !edgeNear({box.right(), midY}, {-1, 0}, 3) ||
            !edgeNear({midX, box.bottom()}, {0, -1}, 3) ||
            !edgeNear({midX, box.top() + 6}, {0, 1}, 20))
            fault(QStringLiteral("the box \"%1\" is not framed on every side").arg(title));
    }

    // Captions on the face: the labels, the buttons and the check boxes.
    std::vector<Caption> captions = {
        {"Taille :", {32, 151, 31, 13}, 25},
        {"xx ms", {93, 151, 34, 13}, 25},
    };
    const char* effects[] = {"Chorus", "Compresseur", "Distorsion", "Echo",    "Flanger",
                             "Gargle", "Reverb",      "Param EQ",   "Reverb 2"};
    const int columns[] = {16, 120, 216};
    for (int tag = 0; tag < 9; ++tag)
        captions.push_back({effects[tag],
                            QRect(kEffectsBox.left() + columns[tag / 3],
                                  kEffectsBox.top() + 24 + 16 * (tag % 3), 97, 17),
                            25});
    for (const Caption& c : captions) {
        QRect area = c.control;
        const bool box = c.control.height() == 17;
        if (box) {
            // A check box: its indicator, a white square framed, at the left, then the text.
            int run = 0, longest = 0, start = -1, longestStart = -1;
            const int y = area.center().y();
            for (int x = area.left(); x < area.left() + 20; ++x) {
                if (shot.pixel(x, y) == qRgb(255, 255, 255)) {
                    if (run++ == 0) start = x;
                    if (run > longest) longest = run, longestStart = start;
                } else {
                    run = 0;
                }
            }
            if (longest < 8 || longest > 14 ||
                Distance(shot.pixel(longestStart - 1, y), qRgb(255, 255, 255)) < kEdge)
                fault(QStringLiteral("the check box \"%1\" has no indicator (white run of %2)")
                          .arg(c.what)
                          .arg(longest));
            area.setLeft(longestStart + longest + 2);
        }
        const Ink ink = InkIn(shot, area, face);
        const Ink onEdge = InkIn(shot, QRect(area.right(), area.top(), 1, area.height()), face);
        if (ink.pixels < c.minPixels || ink.box.height() < 7 || ink.box.height() > 12 ||
            onEdge.pixels > 0)
            fault(QStringLiteral("the caption \"%1\": %2 pixels of ink in %3 within %4%5")
                      .arg(c.what)
                      .arg(ink.pixels)
                      .arg(Str(ink.box), Str(area))
                      .arg(onEdge.pixels > 0 ? ", cut at its right edge" : ""));
    }

    // The buttons: framed, a caption in the middle.
    for (const auto& [caption, button] :
         {std::pair{"-", QRect(38, 170, 59, 25)}, {"+", QRect(103, 170, 59, 25)}}) {
        const QRgb ground = shot.pixel(button.left() + 6, button.center().y());
        const bool framed =
            Distance(shot.pixel(button.left(), button.center().y()), face) >= kEdge &&
            Distance(shot.pixel(button.right(), button.center().y()), face) >= kEdge &&
            Distance(shot.pixel(button.center().x(), button.top()), face) >= kEdge &&
            Distance(shot.pixel(button.center().x(), button.bottom()), face) >= kEdge;
        const Ink ink = InkIn(shot, button.adjusted(3, 3, -3, -3), ground);
        if (!framed || ink.pixels < 3 || std::abs(ink.box.center().x() - button.center().x()) > 2 ||
            std::abs(ink.box.center().y() - button.center().y()) > 2)
            fault(QStringLiteral("the button \"%1\": %2, caption of %3 pixels in %4")
                      .arg(caption, framed ? "framed" : "no frame")
                      .arg(ink.pixels)
                      .arg(Str(ink.box)));
    }

    // The keys: one row, white naturals 106 high, black sharps 66 high over the face, each
    // with its two-line caption inside.
    for (int tag = 0; tag < 13; ++tag) {
        const QRect key(16 + 40 * tag, kKeyTop, 41, kSharp[tag] ? 66 : 106);
        const QRgb colour = kSharp[tag] ? qRgb(0, 0, 0) : qRgb(255, 255, 255);
        const QRgb below = shot.pixel(key.center().x(), key.bottom() + 2);
        const bool inPlace = shot.pixel(key.left() + 4, key.top() + 4) == colour &&
                             shot.pixel(key.left() + 4, key.bottom() - 4) == colour &&
                             shot.pixel(key.right() - 4, key.bottom() - 4) == colour &&
                             below != colour &&
                             Distance(shot.pixel(key.center().x(), key.top() - 2), face) == 0;
        const Ink ink = InkIn(shot, key.adjusted(2, 2, -2, -2), colour);
        if (!inPlace || ink.pixels < 20 || ink.box.height() < 15 || ink.box.height() > 28 ||
            std::abs(ink.box.center().x() - key.center().x()) > 3 ||
            std::abs(ink.box.center().y() - key.center().y()) > 3)
            fault(QStringLiteral("key %1: %2, caption of %3 pixels in %4")
                      .arg(tag)
                      .arg(inPlace ? "in place" : "not in its place or colour")
                      .arg(ink.pixels)
                      .arg(Str(ink.box)));
    }
    return faults;
}

// Pixels that differ, and an image marking them in red over a faded copy.
int CountDifferences(const QImage& actual, const QImage& expected, QImage* diff) {
    *diff = expected.convertToFormat(QImage::Format_RGB32);
    int differing = 0;
    for (int y = 0; y < expected.height(); ++y)
        for (int x = 0; x < expected.width(); ++x) {
            const QRgb want = expected.pixel(x, y);
            if (actual.pixel(x, y) != want) {
                ++differing;
                diff->setPixel(x, y, qRgb(255, 0, 0));
            } else {
                const int grey = 128 + qGray(want) / 2;
                diff->setPixel(x, y, qRgb(grey, grey, grey));
            }
        }
    return differing;
}

} // namespace

class TestScreenshot : public QObject {
    Q_OBJECT

    QImage rendering;

    // Qt's own rendering at 96 dpi, which the other checks compare with.
    QImage Rendered() {
        if (rendering.isNull()) {
            QString error;
            const Grab grab =
                RunGrabber("rendered.png", "widget", {"QT_QPA_PLATFORM=offscreen"}, &error);
            if (grab.devicePixelRatio == 1.0) rendering = grab.image;
            if (rendering.isNull()) qWarning("%s", qPrintable(error));
        }
        return rendering;
    }

private slots:
    // The rendering at 96 dpi shows every control in its place, whole.
    void rendered() {
        const QImage shot = Rendered();
        QVERIFY2(!shot.isNull(), "no rendering at a pixel ratio of 1");
        const QStringList faults = LookFaults(shot);
        QVERIFY2(faults.isEmpty(),
                 qPrintable(faults.join("; ") + " (see rendered.png in the working directory)"));
    }

    // The same window on an X server, read back from the server: what Qt rendered.
    void onXServer() {
        const QImage expected = Rendered();
        QVERIFY(!expected.isNull());
        QProcess xvfb;
        // -displayfd 1: the server picks a free display and writes its number to our
        // pipe once it accepts connections.
        xvfb.start("Xvfb", {"-displayfd", "1", "-screen", "0", "1024x768x24", "-dpi", "96",
                            "-noreset", "-nolisten", "tcp"});
        QVERIFY2(xvfb.waitForStarted(30000),
                 "Xvfb does not start (is the xvfb package installed?)");
        QByteArray number;
        while (!number.contains('\n') && xvfb.state() == QProcess::Running)
            if (xvfb.waitForReadyRead(60000))
                number += xvfb.readAllStandardOutput();
            else
                break;
        const QString display = QString::fromLatin1(number.trimmed());
        QVERIFY2(!display.isEmpty(),
                 qPrintable(QString::fromLocal8Bit(xvfb.readAllStandardError())));
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists("/tmp/.X11-unix/X" + display), 30000);

        QString error;
        const Grab grab = RunGrabber("xserver.png", "screen",
                                     {"QT_QPA_PLATFORM=xcb", "DISPLAY=:" + display}, &error);
        xvfb.terminate();
        xvfb.waitForFinished(30000);
        QVERIFY2(!grab.image.isNull(), qPrintable(error));
        QCOMPARE(grab.devicePixelRatio, 1.0);
        QCOMPARE(grab.image.size(), expected.size());
        QImage diff;
        const int differing = CountDifferences(grab.image, expected, &diff);
        if (differing > 0) diff.save("diff-xserver.png");
        QVERIFY2(differing == 0,
                 qPrintable(QStringLiteral("%1 pixels differ from Qt's rendering; see xserver.png "
                                           "and diff-xserver.png")
                                .arg(differing)));
    }

    // At twice the scale every place and size doubles: each pixel of the rendering at 96
    // dpi becomes a 2 x 2 block. Text and antialiased edges are drawn anew at the larger
    // size, so only flat areas are compared; a control out of place breaks whole areas.
    void scaledTwice() {
        const QImage single = Rendered();
        QVERIFY(!single.isNull());
        QString error;
        const Grab grab = RunGrabber("scaled.png", "widget",
                                     {"QT_QPA_PLATFORM=offscreen", "QT_SCALE_FACTOR=2"}, &error);
        QVERIFY2(!grab.image.isNull(), qPrintable(error));
        QCOMPARE(grab.devicePixelRatio, 2.0);
        QCOMPARE(grab.image.size(), QSize(1106, 690));
        // Flat pixels: those whose 3 x 3 neighbourhood at 96 dpi is one colour.
        int flat = 0, flatMatching = 0;
        for (int y = 1; y < single.height() - 1; ++y)
            for (int x = 1; x < single.width() - 1; ++x) {
                const QRgb colour = single.pixel(x, y);
                bool uniform = true;
                for (int dy = -1; dy <= 1 && uniform; ++dy)
                    for (int dx = -1; dx <= 1 && uniform; ++dx)
                        uniform = single.pixel(x + dx, y + dy) == colour;
                if (!uniform) continue;
                ++flat;
                bool block = true;
                for (int dy = 0; dy < 2; ++dy)
                    for (int dx = 0; dx < 2; ++dx)
                        block = block && grab.image.pixel(2 * x + dx, 2 * y + dy) == colour;
                flatMatching += block;
            }
        QVERIFY2(flat > 100000, qPrintable(QString::number(flat)));
        QVERIFY2(
            flatMatching == flat,
            qPrintable(QStringLiteral("%1 of %2 flat pixels match").arg(flatMatching).arg(flat)));
    }

    // The checks see what a user would: a window with a key moved, a caption cut, a
    // control gone or a key in the wrong colour fails them.
    void looksCatchFaults_data() {
        QTest::addColumn<int>("fault");
        QTest::addColumn<QString>("expected");
        QTest::newRow("key moved") << 0 << "key 9";
        QTest::newRow("caption cut") << 1 << "Compresseur";
        QTest::newRow("check box gone") << 2 << "Reverb 2";
        QTest::newRow("sharp key white") << 3 << "key 6";
        QTest::newRow("button gone") << 4 << "button \"+\"";
        QTest::newRow("log's scroll bar gone") << 5 << "scroll bar";
    }
    void looksCatchFaults() {
        QFETCH(int, fault);
        QFETCH(QString, expected);
        QImage shot = Rendered();
        QVERIFY(!shot.isNull());
        const QRgb face = shot.pixel(4, 4);
        auto fill = [&](const QRect& r, QRgb c) {
            for (int y = r.top(); y <= r.bottom(); ++y)
                for (int x = r.left(); x <= r.right(); ++x) shot.setPixel(x, y, c);
        };
        switch (fault) {
        case 0: { // "La" drawn 6 pixels to the right: copy its columns over
            const QImage key = shot.copy(376, 223, 41, 106);
            for (int y = 0; y < 106; ++y)
                for (int x = 0; x < 41; ++x) shot.setPixel(382 + x, 223 + y, key.pixel(x, y));
            fill(QRect(376, 223, 6, 106), face);
            break;
        }
        case 1: // the caption's end clipped at a narrower control
            fill(QRect(kEffectsBox.left() + 16 + 60, kEffectsBox.top() + 40, 37, 17), face);
            for (int y = kEffectsBox.top() + 44; y < kEffectsBox.top() + 52; ++y)
                shot.setPixel(kEffectsBox.left() + 16 + 96, y, qRgb(0, 0, 0));
            break;
        case 2:
            fill(QRect(kEffectsBox.left() + 216, kEffectsBox.top() + 56, 97, 17), face);
            break;
        case 3:
            fill(QRect(16 + 40 * 6 + 2, kKeyTop + 2, 37, 62), qRgb(255, 255, 255));
            break;
        case 4:
            fill(QRect(103, 170, 59, 25), face);
            break;
        case 5:
            fill(QRect(kLog.right() - 17, kLog.top() + 1, 17, kLog.height() - 2),
                 qRgb(255, 255, 255));
            break;
        }
        const QString faults = LookFaults(shot).join("; ");
        QVERIFY2(faults.contains(expected), qPrintable("found: " + faults));
    }
};

QTEST_GUILESS_MAIN(TestScreenshot)
#include "test_screenshot.moc"
