// The log's formatter: "%d" and "%s" over 16-bit text, as the log lines use them.
#include "format_line.h"

#include <QTest>

#include <climits>

// Runs a table of formats, arguments and expected results through FormatLine. Each row of
// cases_data carries its arguments as QVariants; cases runs once per row, and Format turns the
// variants into FormatArg values before the call. Format cannot produce a null text pointer, so
// nullText calls FormatLine directly.
Q_DECLARE_METATYPE(std::u16string)

namespace {
using Args = QList<QVariant>; // int -> "%d" argument, QString -> "%s" argument

std::u16string Text(const QString& s) {
    return s.toStdU16String();
}

std::u16string Format(const std::u16string& format, const Args& args) {
    std::u16string texts[2];
    // A QVariant holding a QString, even a null one, becomes a text argument; everything else goes
    // through toInt. The converted text is kept in texts, which lives until Format returns and so
    // outlasts the FormatLine call.
    auto arg = [&](int i) -> FormatArg {
        if (args[i].typeId() == QMetaType::QString) {
            texts[i] = Text(args[i].toString());
            return FormatArg(texts[i]);
        }
        return FormatArg(std::int32_t(args[i].toInt()));
    };
    switch (args.size()) {
    case 0:
        return FormatLine(format);
    case 1:
        return FormatLine(format, {arg(0)});
    // Two is the most that gets passed on: a third argument in a row would be dropped here, and
    // texts has only two slots.
    default:
        return FormatLine(format, {arg(0), arg(1)});
    }
}
} // namespace

class TestFormatLine : public QObject {
    Q_OBJECT

private slots:
    void cases_data() {
        QTest::addColumn<std::u16string>("format");
        QTest::addColumn<Args>("args");
        QTest::addColumn<std::u16string>("expected");
        // The typed parameters turn the literals into the exact column types, which QTest checks
        // on each <<.
        auto row = [](const char* name, std::u16string format, Args args, std::u16string expected) {
            QTest::newRow(name) << format << args << expected;
        };
        row("buffer label", u"%d ms", {52}, u"52 ms");
        row("version line, in order", u"ds version: %d (effects %s)",
            {9, QStringLiteral("enabled")}, u"ds version: 9 (effects enabled)");
        row("error line", u"Error(%d): %s", {-1, QStringLiteral("Can't initialize device")},
            u"Error(-1): Can't initialize device");
        row("no specifiers", u"BASS_GetInfo...", {}, u"BASS_GetInfo...");
        row("carriage return kept", u"%d ms buffer\r", {62}, u"62 ms buffer\r");
        row("empty format", u"", {}, u"");
        row("zero", u"%d", {0}, u"0");
        row("most negative", u"%d", {INT_MIN}, u"-2147483648");
        row("most positive", u"%d", {INT_MAX}, u"2147483647");
        row("percent sign", u"100%% at %d", {5}, u"100% at 5");
        row("lone trailing percent", u"50%", {}, u"50%");
        row("unused specifier copied", u"%x %d", {7}, u"%x 7");
        row("missing argument", u"%d ms", {}, u"%d ms");
        row("argument of the other kind", u"[%d]", {QStringLiteral("text")}, u"[%d]");
        row("empty text", u"<%s>", {QString()}, u"<>");
        row("16-bit text", u"%s", {QString::fromUtf16(u"R\u00e9# \u266f \U0001D11E")},
            u"R\u00e9# \u266f \U0001D11E");
        row("text in the format", u"R\u00e9 %s", {QStringLiteral("Do")}, u"R\u00e9 Do");
        row("surplus arguments ignored", u"%d", {1, 2}, u"1");
        // The explicit length 5 keeps the NUL and "cd" in the format; built from the pointer
        // alone, the string would already end at "ab".
        row("ends at a NUL", std::u16string(u"ab\0cd", 5), {}, u"ab");
        // The NUL ends the whole result, not just the argument, so the "!" is lost too.
        row("NUL inside an argument", u"%s!", {QString::fromUtf16(u"x\0y", 3)}, u"x");
        const std::u16string longText(70000, u'w');
        row("no length limit", u"%s.", {QString::fromStdU16String(longText)}, longText + u".");
    }
    void cases() {
        QFETCH(std::u16string, format);
        QFETCH(Args, args);
        QFETCH(std::u16string, expected);
        const std::u16string got = Format(format, args);
        // Compared as QString so that a mismatch prints both texts.
        QCOMPARE(QString::fromStdU16String(got), QString::fromStdU16String(expected));
    }

    void nullText() {
        const std::u16string got = FormatLine(u"%s", {static_cast<const char16_t*>(nullptr)});
        QCOMPARE(QString::fromStdU16String(got), QStringLiteral("(null)"));
    }
};

QTEST_APPLESS_MAIN(TestFormatLine)
#include "test_format_line.moc"
