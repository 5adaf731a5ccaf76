/*
 * Builds a line in one pass over the format, using up an argument only when a specifier of its
 * kind meets it; a mismatched argument waits for a later specifier.
 */
#include "format_line.h"

std::u16string FormatLine(std::u16string_view format, std::initializer_list<FormatArg> args) {
    std::u16string out;
    out.reserve(format.size() + 16);
    auto next = args.begin();
    for (std::size_t i = 0; i < format.size(); ++i) {
        const char16_t c = format[i];
        if (c != u'%' || i + 1 >= format.size()) {
            out.push_back(c);
            continue;
        }
        const char16_t kind = format[i + 1];
        if (kind == u'%') {
            out.push_back(u'%');
            ++i;
        } else if (kind == u'd' && next != args.end() && !next->isText()) {
            // Through 64 bits so that INT32_MIN's magnitude does not overflow.
            std::int64_t v = next->value();
            if (v < 0) {
                out.push_back(u'-');
                v = -v;
            }
            // The longest magnitude, 2147483648, takes ten digits; the sign goes straight to the
            // output.
            char16_t digits[12];
            int n = 0;
            // Runs at least once so that 0 gives a digit. Digits come lowest first: 120 is stored
            // as 0, 2, 1 and written backwards.
            do {
                digits[n++] = static_cast<char16_t>(u'0' + v % 10);
                v /= 10;
            } while (v != 0);
            while (n > 0) out.push_back(digits[--n]);
            ++next;
            ++i;
        } else if (kind == u's' && next != args.end() && next->isText()) {
            out.append(next->text());
            ++next;
            ++i;
        } else {
            out.push_back(c);
        }
    }
    // The text ends at its first NUL, as a C string would.
    if (auto nul = out.find(u'\0'); nul != std::u16string::npos) out.resize(nul);
    return out;
}
