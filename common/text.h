// Text helpers: UTF-8 everywhere, UTF-16 only at the system's edge, and the one message formatter.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.h"

namespace pelluvia {

// Invalid UTF-8 bytes become U+FFFD.
std::u16string utf8ToUtf16(std::string_view utf8);
// Unpaired surrogates become U+FFFD.
std::string utf16ToUtf8(std::u16string_view utf16);

#ifdef _WIN32
// The same conversions on the system's wchar_t (UTF-16 on Windows).
std::wstring wide(std::string_view utf8);
std::string narrow(std::wstring_view utf16);
#endif

// One argument of a message. %s and %v take texts and errors, %q a text, %08x and %X numbers.
class FormatArg {
public:
    FormatArg(std::string_view text) : value_(std::string(text)) {}
    FormatArg(const std::string& text) : value_(text) {}
    FormatArg(const char* text) : value_(std::string(text)) {}
    FormatArg(const Error& error) : value_(error.text) {}
    // An error or none: none prints as "<nil>".
    FormatArg(const MaybeError& error) : value_(error ? error->text : std::string("<nil>")) {}
    FormatArg(uint32_t number) : value_(static_cast<uint64_t>(number)) {}
    FormatArg(int number) : value_(static_cast<uint64_t>(static_cast<uint32_t>(number))) {}
    FormatArg(uint64_t number) : value_(number) {}

    const std::variant<std::string, uint64_t>& value() const { return value_; }

private:
    std::variant<std::string, uint64_t> value_;
};

// Fills the placeholders %s, %v, %q, %08x and %X of `format` in order; "%%" is a percent sign.
// The arguments' texts are inserted as they are, so a percent sign inside them stays.
std::string formatMessage(std::string_view format, const std::vector<FormatArg>& args);

template <class... Args>
std::string format(std::string_view fmt, const Args&... args) {
    return formatMessage(fmt, std::vector<FormatArg>{FormatArg(args)...});
}

// The text without the white space (Unicode's White_Space characters) at its start and end.
std::string_view trimWhiteSpace(std::string_view text);

// A number in hexadecimal digits without leading zeros.
std::string hexDigits(uint64_t value, bool upperCase);

// A text in double quotes with special characters escaped, as %q shows it.
std::string quote(std::string_view text);

}  // namespace pelluvia
