/*
 * Finds a version in free text and ranks the engine against a folder's record, without touching
 * files or processes. Parsing cuts the text into words and takes the first one versionOf accepts;
 * comparing then uses just the two numbers, while the word itself is kept for messages.
 */
#include "server/db_version.h"

#include <charconv>

namespace pelluvia {

namespace {

bool isBlank(char c) {
    // A zero byte separates words too, so one at the end of a record stays out of the version's
    // text.
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\0';
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Reads a run of digits at the front of `word` into `value` and drops it; false when there is none.
bool takeNumber(std::string_view& word, unsigned& value) {
    const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
    // Digits too large for unsigned also fail here, so such a word is no version.
    if (error != std::errc()) return false;
    word.remove_prefix(static_cast<size_t>(end - word.data()));
    return true;
}

std::optional<EngineVersion> versionOf(std::string_view word) {
    EngineVersion version;
    std::string_view rest = word;
    if (rest.empty() || !isDigit(rest.front()) || !takeNumber(rest, version.major)) return std::nullopt;
    if (rest.empty() || rest.front() != '.') return std::nullopt;
    rest.remove_prefix(1);
    // Reading stops after the minor number: "10.11.6-MariaDB" gives 10 and 11, and ".6-MariaDB"
    // survives only in text.
    if (rest.empty() || !isDigit(rest.front()) || !takeNumber(rest, version.minor)) return std::nullopt;
    // A comma or a bracket may close the word inside a sentence ("from 11.8.2-MariaDB, client ...").
    while (!word.empty() && (word.back() == ',' || word.back() == ';' || word.back() == ')')) word.remove_suffix(1);
    version.text = std::string(word);
    return version;
}

}  // namespace

std::optional<EngineVersion> parseEngineVersion(std::string_view text) {
    while (!text.empty()) {
        while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
        size_t end = 0;
        while (end < text.size() && !isBlank(text[end])) ++end;
        // In "mysqld  Ver 10.11.6-MariaDB" the first two words are refused and the third is
        // returned.
        if (std::optional<EngineVersion> version = versionOf(text.substr(0, end))) return version;
        text.remove_prefix(end);
    }
    return std::nullopt;
}

VersionVerdict compareEngineVersions(const std::optional<EngineVersion>& folderRecord, const EngineVersion& engine) {
    if (!folderRecord) return VersionVerdict::engineNewer;
    // Pairs compare major first, then minor, as numbers: 10.6 is below 10.11, which is below 11.4,
    // while 10.11.6 and 10.11.9 are the same.
    const auto key = [](const EngineVersion& v) { return std::pair(v.major, v.minor); };
    if (key(engine) < key(*folderRecord)) return VersionVerdict::engineOlder;
    if (key(engine) > key(*folderRecord)) return VersionVerdict::engineNewer;
    return VersionVerdict::same;
}

}  // namespace pelluvia
