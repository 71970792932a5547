/*
 * Converts between UTF-8 and UTF-16, trims white space and builds messages from a format with
 * placeholders. The conversion to UTF-16 and the quoting share one decoder, so they agree on which
 * bytes are invalid. Trimming has its own reader, which measures a white-space character from
 * either end of the text. The formatter takes its arguments in order and hands them to the quoting
 * or the hexadecimal helper where the placeholder asks for it. No state is kept between calls, and
 * malformed text gives replacement characters or escapes, not an error.
 */
#include "common/text.h"

namespace pelluvia {

namespace {

// Unicode's White_Space characters, and no others (a byte-order mark is not one of them).
bool isWhiteSpace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// The white-space character that starts at `i`, as its length in bytes; 0 when there is none.
size_t whiteSpaceAt(std::string_view text, size_t i) {
    // The cast keeps bytes from 0x80 up positive where char is signed; the range tests below
    // depend on it. The caller must pass an `i` inside the text.
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char b0 = byte(i);
    if (b0 < 0x80) return isWhiteSpace(b0) ? 1 : 0;
    // Two-byte form: C2 A0 gives (0x02 << 6) | 0x20 = 0xA0, the no-break space, so the result is
    // 2.
    if (b0 >= 0xC2 && b0 <= 0xDF && i + 1 < text.size() && (byte(i + 1) & 0xC0) == 0x80) {
        return isWhiteSpace(((b0 & 0x1F) << 6) | (byte(i + 1) & 0x3F)) ? 2 : 0;
    }
    if (b0 >= 0xE0 && b0 <= 0xEF && i + 2 < text.size() && (byte(i + 1) & 0xC0) == 0x80 &&
        (byte(i + 2) & 0xC0) == 0x80) {
        const char32_t c = ((b0 & 0x0F) << 12) | ((byte(i + 1) & 0x3F) << 6) | (byte(i + 2) & 0x3F);
        return isWhiteSpace(c) ? 3 : 0;
    }
    // Stray continuation bytes, cut-off characters and four-byte characters end up here; the
    // highest white-space character, U+3000, needs only three bytes.
    return 0;
}

// The length of the white-space character that ends just before `end`; 0 when there is none.
size_t whiteSpaceBefore(std::string_view text, size_t end) {
    for (size_t length = 1; length <= 3 && length <= end; ++length) {
        // The length must match exactly, so that a space followed by a letter isn't taken for a
        // two-byte space. The A0 that ends "à" (C3 A0) isn't trimmed either: alone it is no
        // character, and with C3 it is U+00E0.
        if (whiteSpaceAt(text, end - length) == length) return length;
    }
    return 0;
}

}  // namespace

std::string_view trimWhiteSpace(std::string_view text) {
    size_t start = 0;
    while (start < text.size()) {
        const size_t length = whiteSpaceAt(text, start);
        if (length == 0) break;
        start += length;
    }
    size_t end = text.size();
    // Stopping at `start` leaves an empty view for a text of white space only.
    while (end > start) {
        const size_t length = whiteSpaceBefore(text, end);
        if (length == 0) break;
        end -= length;
    }
    // The result points into the caller's text and is valid only as long as that text is.
    return text.substr(start, end - start);
}

namespace {

constexpr char32_t replacement = 0xFFFD;

// Decodes one character at `i`; gives its code point and length. An invalid byte gives
// U+FFFD and length 1, so every invalid byte shows as one replacement character.
char32_t decodeUtf8(std::string_view s, size_t i, size_t& length) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b0 = byte(i);
    // Set before any check, so each early return reports one byte and the caller goes on at the
    // very next one.
    length = 1;
    if (b0 < 0x80) return b0;
    size_t need;
    char32_t cp;
    // The smallest code point that needs this many bytes; a lower result is an overlong form.
    char32_t min;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1, cp = b0 & 0x1F, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2, cp = b0 & 0x0F, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3, cp = b0 & 0x07, min = 0x10000;
    } else {
        return replacement;
    }
    if (i + need >= s.size()) return replacement;  // the character is cut short
    for (size_t k = 1; k <= need; ++k) {
        const unsigned char b = byte(i + k);
        if ((b & 0xC0) != 0x80) return replacement;
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
    }
    // Refuses overlong forms, values beyond Unicode's end and surrogates, which may not occur in
    // UTF-8.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return replacement;
    length = need + 1;
    return cp;
}

void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string argumentText(const FormatArg& arg) {
    if (const auto* text = std::get_if<std::string>(&arg.value())) return *text;
    // Numbers print in decimal for %s, %v and %q.
    return std::to_string(std::get<uint64_t>(arg.value()));
}

uint64_t argumentNumber(const FormatArg& arg) {
    if (const auto* number = std::get_if<uint64_t>(&arg.value())) return *number;
    // A text given to a hexadecimal placeholder counts as zero.
    return 0;
}

}  // namespace

std::string hexDigits(uint64_t value, bool upperCase) {
    const char* digits = upperCase ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    // The body runs at least once, so zero gives "0" and not an empty text.
    do {
        out.insert(out.begin(), digits[value & 0xF]);
        value >>= 4;
    } while (value != 0);
    return out;
}

std::u16string utf8ToUtf16(std::string_view utf8) {
    std::u16string out;
    // Enough for any input: no character takes more UTF-16 units than it has bytes.
    out.reserve(utf8.size());
    for (size_t i = 0; i < utf8.size();) {
        size_t length;
        const char32_t cp = decodeUtf8(utf8, i, length);
        i += length;
        if (cp >= 0x10000) {
            // Above U+FFFF a surrogate pair is needed: U+1F600 less 0x10000 is 0xF600, whose upper
            // bits give D83D and lower ten bits DE00.
            out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
            out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
    }
    return out;
}

std::string utf16ToUtf8(std::u16string_view utf16) {
    std::string out;
    out.reserve(utf16.size());
    for (size_t i = 0; i < utf16.size(); ++i) {
        char32_t cp = utf16[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
            utf16[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
            // The low half is already used; without this step it would be read again as an
            // unpaired surrogate.
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = replacement;
        }
        appendUtf8(out, cp);
    }
    return out;
}

std::string quote(std::string_view text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size();) {
        size_t length;
        const char32_t cp = decodeUtf8(text, i, length);
        const unsigned char first = static_cast<unsigned char>(text[i]);
        // The length tells an invalid byte from a real U+FFFD in the text, which decodes with
        // length 3 and is copied unchanged. A byte FF shows as \xff.
        if (cp == replacement && length == 1 && first >= 0x80) {
            out += "\\x" + std::string(first < 0x10 ? "0" : "") + hexDigits(first, false);
        } else if (cp == '"' || cp == '\\') {
            out += '\\';
            out += static_cast<char>(cp);
        } else if (cp == '\a') {
            out += "\\a";
        } else if (cp == '\b') {
            out += "\\b";
        } else if (cp == '\f') {
            out += "\\f";
        } else if (cp == '\n') {
            out += "\\n";
        } else if (cp == '\r') {
            out += "\\r";
        } else if (cp == '\t') {
            out += "\\t";
        } else if (cp == '\v') {
            out += "\\v";
        } else if (cp < 0x20 || cp == 0x7F) {
            // hexDigits drops leading zeros, so one is put back to keep two digits: 0x01 shows as
            // \x01.
            out += "\\x" + std::string(cp < 0x10 ? "0" : "") + hexDigits(cp, false);
        } else {
            out.append(text.substr(i, length));
        }
        i += length;
    }
    out += '"';
    return out;
}

std::string formatMessage(std::string_view format, const std::vector<FormatArg>& args) {
    std::string out;
    size_t next = 0;
    // Gives null once the arguments run out; the placeholder then prints nothing. Surplus
    // arguments are ignored.
    const auto take = [&]() -> const FormatArg* { return next < args.size() ? &args[next++] : nullptr; };
    for (size_t i = 0; i < format.size(); ++i) {
        // A percent sign at the very end has no letter after it and is copied as it is.
        if (format[i] != '%' || i + 1 >= format.size()) {
            out += format[i];
            continue;
        }
        const std::string_view rest = format.substr(i + 1);
        if (rest.starts_with("%")) {
            out += '%';
            i += 1;
        } else if (rest.starts_with("s") || rest.starts_with("v")) {
            if (const FormatArg* arg = take()) out += argumentText(*arg);
            i += 1;
        } else if (rest.starts_with("q")) {
            if (const FormatArg* arg = take()) out += quote(argumentText(*arg));
            i += 1;
        } else if (rest.starts_with("08x")) {
            if (const FormatArg* arg = take()) {
                std::string digits = hexDigits(argumentNumber(*arg), false);
                // Pads but never cuts: 0x1F becomes 0000001f, while a value of more than eight
                // digits keeps them all.
                if (digits.size() < 8) digits.insert(0, 8 - digits.size(), '0');
                out += digits;
            }
            // Skips the three characters after the percent sign; the loop's own step passes the
            // sign itself.
            i += 3;
        } else if (rest.starts_with("X")) {
            if (const FormatArg* arg = take()) out += hexDigits(argumentNumber(*arg), true);
            i += 1;
        } else {
            // For an unknown placeholder only the percent sign is written here; the next round
            // copies the letter, and no argument is used up.
            out += '%';
        }
    }
    return out;
}

}  // namespace pelluvia
