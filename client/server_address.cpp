#include "client/server_address.h"

#include "common/files.h"
#include "common/paths.h"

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
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char b0 = byte(i);
    if (b0 < 0x80) return isWhiteSpace(b0) ? 1 : 0;
    if (b0 >= 0xC2 && b0 <= 0xDF && i + 1 < text.size() && (byte(i + 1) & 0xC0) == 0x80) {
        return isWhiteSpace(((b0 & 0x1F) << 6) | (byte(i + 1) & 0x3F)) ? 2 : 0;
    }
    if (b0 >= 0xE0 && b0 <= 0xEF && i + 2 < text.size() && (byte(i + 1) & 0xC0) == 0x80 &&
        (byte(i + 2) & 0xC0) == 0x80) {
        const char32_t c = ((b0 & 0x0F) << 12) | ((byte(i + 1) & 0x3F) << 6) | (byte(i + 2) & 0x3F);
        return isWhiteSpace(c) ? 3 : 0;
    }
    return 0;
}

// The length of the white-space character that ends just before `end`; 0 when there is none.
size_t whiteSpaceBefore(std::string_view text, size_t end) {
    for (size_t length = 1; length <= 3 && length <= end; ++length) {
        if (whiteSpaceAt(text, end - length) == length) return length;
    }
    return 0;
}

std::string_view trimWhiteSpace(std::string_view text) {
    size_t start = 0;
    while (start < text.size()) {
        const size_t length = whiteSpaceAt(text, start);
        if (length == 0) break;
        start += length;
    }
    size_t end = text.size();
    while (end > start) {
        const size_t length = whiteSpaceBefore(text, end);
        if (length == 0) break;
        end -= length;
    }
    return text.substr(start, end - start);
}

}  // namespace

Result<std::string> normaliseServerAddress(std::string_view text) {
    std::string_view address = trimWhiteSpace(text);
    if (address.starts_with("http://")) address.remove_prefix(7);
    if (address.starts_with("https://")) address.remove_prefix(8);
    if (address.ends_with("/")) address.remove_suffix(1);
    if (address.empty()) return std::unexpected(plainError("server-address.txt is empty"));
    return std::string(address);
}

Result<std::string> readServerAddress(const std::string& installDir) {
    Result<std::string> content = readWholeFile(joinPath({installDir, "server-address.txt"}));
    if (!content) return std::unexpected(content.error());
    return normaliseServerAddress(*content);
}

Result<std::string> readServerAddressFrom(const std::vector<std::string>& folders) {
    Result<std::string> address = std::unexpected(plainError("server-address.txt is missing"));
    for (const std::string& folder : folders) {
        address = readServerAddress(folder);
        if (address || !isNotFound(address.error())) return address;
    }
    return address;
}

}  // namespace pelluvia
