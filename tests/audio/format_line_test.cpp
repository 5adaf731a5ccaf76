// The log's formatter: "%d" and "%s" over 16-bit text, as the log lines use them.
#include "format_line.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <variant>
#include <vector>

namespace {

using Arg = std::variant<std::int32_t, std::u16string>; // "%d" or "%s" argument

// A format with its arguments and the line expected. The variant holds either kind of argument, so
// a row can also pass the wrong kind on purpose.
struct Case {
    const char* name;
    std::u16string format;
    std::vector<Arg> args;
    std::u16string expected;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

// Turns the row's argument vector into the braced list FormatLine takes. Such a list has its
// length fixed in the source, hence a branch per count; a row with more than two arguments would
// lose the rest here.
std::u16string Format(const Case& c) {
    auto arg = [&](std::size_t i) -> FormatArg {
        if (const auto* text = std::get_if<std::u16string>(&c.args[i])) return FormatArg(*text);
        return FormatArg(std::get<std::int32_t>(c.args[i]));
    };
    switch (c.args.size()) {
    case 0:
        return FormatLine(c.format);
    case 1:
        return FormatLine(c.format, {arg(0)});
    default:
        return FormatLine(c.format, {arg(0), arg(1)});
    }
}

// Readable in a failure message.
std::string Utf8(const std::u16string& s) {
    std::string out;
    for (char16_t c : s) {
        if (c < 0x80)
            out += static_cast<char>(c);
        else
            out += "\\u" + std::to_string(static_cast<unsigned>(c));
    }
    return out;
}

class FormatLineCases : public ::testing::TestWithParam<Case> {};

TEST_P(FormatLineCases, WritesTheLine) {
    const Case& c = GetParam();
    const std::u16string got = Format(c);
    EXPECT_EQ(got, c.expected) << "got \"" << Utf8(got) << "\", expected \"" << Utf8(c.expected)
                               << "\"";
}

// Longer than a 16-bit length can count (65535), so a line cut or wrapped at that size would
// differ.
const std::u16string kLongText(70000, u'w');

// A specifier without a fitting argument is copied as it stands, and %x takes no argument, so the
// 7 still goes to %d. A NUL ends the line, even one inside an argument: the "!" after it is lost.
// The two strings with a NUL carry an explicit length, as construction from the bare literal would
// stop at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Table, FormatLineCases,
    ::testing::Values(Case{"BufferLabel", u"%d ms", {52}, u"52 ms"},
                      Case{"VersionLineInOrder",
                           u"ds version: %d (effects %s)",
                           {9, u"enabled"},
                           u"ds version: 9 (effects enabled)"},
                      Case{"ErrorLine",
                           u"Error(%d): %s",
                           {-1, u"Can't initialize device"},
                           u"Error(-1): Can't initialize device"},
                      Case{"NoSpecifiers", u"BASS_GetInfo...", {}, u"BASS_GetInfo..."},
                      Case{"CarriageReturnKept", u"%d ms buffer\r", {62}, u"62 ms buffer\r"},
                      Case{"EmptyFormat", u"", {}, u""}, Case{"Zero", u"%d", {0}, u"0"},
                      Case{"MostNegative", u"%d", {INT_MIN}, u"-2147483648"},
                      Case{"MostPositive", u"%d", {INT_MAX}, u"2147483647"},
                      Case{"PercentSign", u"100%% at %d", {5}, u"100% at 5"},
                      Case{"LoneTrailingPercent", u"50%", {}, u"50%"},
                      Case{"UnusedSpecifierCopied", u"%x %d", {7}, u"%x 7"},
                      Case{"MissingArgument", u"%d ms", {}, u"%d ms"},
                      Case{"ArgumentOfTheOtherKind", u"[%d]", {u"text"}, u"[%d]"},
                      Case{"EmptyText", u"<%s>", {u""}, u"<>"},
                      Case{"SixteenBitText",
                           u"%s",
                           {u"R\u00e9# \u266f \U0001D11E"},
                           u"R\u00e9# \u266f \U0001D11E"},
                      Case{"TextInTheFormat", u"R\u00e9 %s", {u"Do"}, u"R\u00e9 Do"},
                      Case{"SurplusArgumentsIgnored", u"%d", {1, 2}, u"1"},
                      Case{"EndsAtANul", std::u16string(u"ab\0cd", 5), {}, u"ab"},
                      Case{"NulInsideAnArgument", u"%s!", {std::u16string(u"x\0y", 3)}, u"x"},
                      Case{"NoLengthLimit", u"%s.", {kLongText}, kLongText + u"."}),
    [](const auto& info) { return std::string(info.param.name); });

// The cast gives the null its text-pointer type; a bare nullptr would not say which kind of
// argument is meant.
TEST(FormatLine, NullTextIsWrittenAsNull) {
    EXPECT_EQ(FormatLine(u"%s", {static_cast<const char16_t*>(nullptr)}), u"(null)");
}

} // namespace
