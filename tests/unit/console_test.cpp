/*
 * Checks the encoder that turns UTF-8 output into UTF-16 pieces of limited size; one encoder has
 * to serve successive writes, since it holds back the bytes of an unfinished character.
 */
#include <gtest/gtest.h>

#include "server/console.h"

namespace pelluvia {
namespace {

std::u16string joined(const std::vector<std::u16string>& pieces) {
    std::u16string all;
    for (const auto& piece : pieces) all += piece;
    return all;
}

TEST(ConsoleEncoder, CompletesACharacterSplitBetweenWrites) {
    ConsoleEncoder encoder;
    // "—" is E2 80 94: the first write ends inside it.
    EXPECT_EQ(joined(encoder.encode("First run \xE2\x80")), u"First run ");
    EXPECT_EQ(joined(encoder.encode("\x94 setting up")), u"\u2014 setting up");
}

TEST(ConsoleEncoder, InvalidBytesBecomeReplacementCharacters) {
    ConsoleEncoder encoder;
    // C3 opens a two-byte character that "(" cannot continue, so only C3 is replaced.
    EXPECT_EQ(joined(encoder.encode("a\xFF" "b\xC3(")), u"a\uFFFDb\uFFFD(");
}

TEST(ConsoleEncoder, PiecesHoldAtMost16000UnitsAndKeepSurrogatePairs) {
    ConsoleEncoder encoder;
    std::string text(15999, 'x');
    text += "\xF0\x9F\x98\x80";  // a surrogate pair across the 16000 boundary
    text += std::string(20000, 'y');
    const auto pieces = encoder.encode(text);
    ASSERT_GE(pieces.size(), 3u);
    for (const auto& piece : pieces) EXPECT_LE(piece.size(), ConsoleEncoder::maxPieceUnits);
    // One unit is still free but the pair needs two, so the piece ends early and the pair opens
    // the next.
    EXPECT_EQ(pieces[0].size(), 15999u);
    EXPECT_EQ(pieces[1].substr(0, 2), u"\U0001F600");
    EXPECT_EQ(joined(pieces).size(), 15999u + 2 + 20000);
}

}  // namespace
}  // namespace pelluvia
