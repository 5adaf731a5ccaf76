// The window at start-up compared pixel by pixel with the stored image: rendered by Qt
// at 96 dpi, shown on a real X server, and at twice the scale.
// KLAVETTA_UPDATE_GOLDEN=1 rewrites the stored image from the rendering (and skips).
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QTest>

namespace {

const QString kGolden = QStringLiteral(KLAVETTA_GOLDEN_DIR "/fmMain-96dpi.png");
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

// Compares with the stored image; on a difference leaves the actual and a diff image in
// the working directory.
bool MatchesGolden(const QImage& actual, const QString& label, QString* message) {
    const QImage golden = QImage(kGolden).convertToFormat(QImage::Format_RGB32);
    if (golden.isNull()) {
        *message = QStringLiteral("no stored image at %1 (KLAVETTA_UPDATE_GOLDEN=1 writes it)")
                       .arg(kGolden);
        return false;
    }
    if (actual.size() != golden.size()) {
        *message = QStringLiteral("size %1x%2, stored %3x%4")
                       .arg(actual.width())
                       .arg(actual.height())
                       .arg(golden.width())
                       .arg(golden.height());
        return false;
    }
    QImage diff;
    const int differing = CountDifferences(actual, golden, &diff);
    if (differing == 0) return true;
    const QString actualPath = QDir::current().absoluteFilePath("actual-" + label + ".png");
    const QString diffPath = QDir::current().absoluteFilePath("diff-" + label + ".png");
    actual.save(actualPath);
    diff.save(diffPath);
    *message =
        QStringLiteral("%1 pixels differ; see %2 and %3").arg(differing).arg(actualPath, diffPath);
    return false;
}

} // namespace

class TestScreenshot : public QObject {
    Q_OBJECT

private slots:
    // The rendering at 96 dpi is the stored image.
    void rendered() {
        QString error;
        const Grab grab =
            RunGrabber("rendered.png", "widget", {"QT_QPA_PLATFORM=offscreen"}, &error);
        QVERIFY2(!grab.image.isNull(), qPrintable(error));
        QCOMPARE(grab.devicePixelRatio, 1.0);
        QCOMPARE(grab.image.size(), QSize(553, 345));
        if (qEnvironmentVariableIntValue("KLAVETTA_UPDATE_GOLDEN") == 1) {
            QVERIFY(grab.image.save(kGolden, "PNG"));
            QSKIP(qPrintable("stored image rewritten: " + kGolden));
        }
        QString message;
        QVERIFY2(MatchesGolden(grab.image, "rendered", &message), qPrintable(message));
    }

    // The same window on an X server, read back from the server.
    void onXServer() {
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
        QString message;
        QVERIFY2(MatchesGolden(grab.image, "xserver", &message), qPrintable(message));
    }

    // At twice the scale every place and size doubles: each pixel of the stored image
    // becomes a 2 x 2 block. Text and antialiased edges are drawn anew at the larger size,
    // so only flat areas are compared; a control out of place breaks whole areas.
    void scaledTwice() {
        QString error;
        const Grab grab = RunGrabber("scaled.png", "widget",
                                     {"QT_QPA_PLATFORM=offscreen", "QT_SCALE_FACTOR=2"}, &error);
        QVERIFY2(!grab.image.isNull(), qPrintable(error));
        QCOMPARE(grab.devicePixelRatio, 2.0);
        QCOMPARE(grab.image.size(), QSize(1106, 690));
        const QImage golden = QImage(kGolden).convertToFormat(QImage::Format_RGB32);
        QVERIFY(!golden.isNull());
        // Flat pixels: those whose 3 x 3 neighbourhood in the stored image is one colour.
        int flat = 0, flatMatching = 0;
        for (int y = 1; y < golden.height() - 1; ++y)
            for (int x = 1; x < golden.width() - 1; ++x) {
                const QRgb colour = golden.pixel(x, y);
                bool uniform = true;
                for (int dy = -1; dy <= 1 && uniform; ++dy)
                    for (int dx = -1; dx <= 1 && uniform; ++dx)
                        uniform = golden.pixel(x + dx, y + dy) == colour;
                if (!uniform) continue;
                ++flat;
                bool block = true;
                for (int dy = 0; dy < 2; ++dy)
                    for (int dx = 0; dx < 2; ++dx)
                        block = block && grab.image.pixel(2 * x + dx, 2 * y + dy) == colour;
                flatMatching += block;
            }
        QVERIFY2(
            flatMatching == flat,
            qPrintable(QStringLiteral("%1 of %2 flat pixels match").arg(flatMatching).arg(flat)));
    }
};

QTEST_GUILESS_MAIN(TestScreenshot)
#include "test_screenshot.moc"
