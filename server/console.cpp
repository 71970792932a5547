#include "server/console.h"

#include "common/text.h"

namespace pelluvia {

namespace {

// How many bytes a character starting with `lead` takes, or 0 when `lead` cannot start one.
size_t sequenceLength(unsigned char lead) {
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

// The length of an unfinished character at the end of `bytes`: a lead byte followed by fewer
// continuation bytes than it announces. Anything else (complete or invalid) is 0.
size_t unfinishedTail(std::string_view bytes) {
    const size_t lookBack = bytes.size() < 3 ? bytes.size() : 3;
    for (size_t back = 1; back <= lookBack; ++back) {
        const auto c = static_cast<unsigned char>(bytes[bytes.size() - back]);
        if ((c & 0xC0) == 0x80) continue;  // a continuation byte: keep looking for the lead
        const size_t need = sequenceLength(c);
        return need > back ? back : 0;
    }
    return 0;
}

// Set once by sendConsoleElsewhere before any second thread exists; only read afterwards.
std::function<void(std::string_view text)> replacement;

}  // namespace

void sendConsoleElsewhere(std::function<void(std::string_view text)> to) {
    replacement = std::move(to);
}

const std::function<void(std::string_view text)>& consoleReplacement() {
    return replacement;
}

std::vector<std::u16string> ConsoleEncoder::encode(std::string_view bytes) {
    std::string text = pending_;
    text.append(bytes);
    const size_t tail = unfinishedTail(text);
    pending_ = text.substr(text.size() - tail);
    text.resize(text.size() - tail);

    const std::u16string utf16 = utf8ToUtf16(text);
    std::vector<std::u16string> pieces;
    for (size_t start = 0; start < utf16.size();) {
        size_t length = std::min(maxPieceUnits, utf16.size() - start);
        // Keep a surrogate pair together.
        const char16_t last = utf16[start + length - 1];
        if (length > 1 && start + length < utf16.size() && last >= 0xD800 && last <= 0xDBFF) --length;
        pieces.push_back(utf16.substr(start, length));
        start += length;
    }
    return pieces;
}

void printLine(std::string_view line) {
    std::string text(line);
    text += '\n';
    consoleWrite(text);
}

}  // namespace pelluvia
