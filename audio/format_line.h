// printf-style formatting of log lines over 16-bit text: "%d" takes a signed 32-bit
// integer, "%s" a text, "%%" writes one "%". A specifier without a matching argument, or
// of another kind, is copied as it stands; there is no length limit.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

class FormatArg {
public:
    FormatArg(std::int32_t value) : isText_(false), value_(value) {}
    FormatArg(const char16_t* text) : isText_(true), text_(text ? text : u"(null)") {}
    FormatArg(const std::u16string& text) : isText_(true), text_(text) {}

    bool isText() const { return isText_; }
    std::int32_t value() const { return value_; }
    std::u16string_view text() const { return text_; }

private:
    bool isText_;
    std::int32_t value_ = 0;
    std::u16string_view text_;
};

std::u16string FormatLine(std::u16string_view format, std::initializer_list<FormatArg> args = {});
