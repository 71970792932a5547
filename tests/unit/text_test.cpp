/*
 * Pins down the text helpers by exact result: conversion between UTF-8 and UTF-16, and a format
 * function that fills placeholders such as %s, %q, %v and %08x. Malformed text must come out with
 * replacement characters rather than stop a conversion. The tests share no state, so their order
 * does not matter.
 */
#include <gtest/gtest.h>

#include "common/text.h"

namespace pelluvia {
namespace {

TEST(Utf8ToUtf16, ConvertsAndReplacesInvalidBytes) {
    struct Case {
        std::string utf8;
        std::u16string utf16;
    };
    // Each unusable byte gives its own U+FFFD, not each broken sequence: E2 80 gives two, ED A0 80
    // three. The last row passes a length because a plain literal would end at the embedded NUL.
    const Case cases[] = {
        {"", u""},
        {"plain", u"plain"},
        {"Pelluvia Server \xE2\x80\x94 could not start", u"Pelluvia Server \u2014 could not start"},
        {"\xF0\x9F\x98\x80", u"\U0001F600"},                  // outside the BMP: a surrogate pair
        {"a\xFF" "b", u"a\uFFFDb"},                          // a byte that never starts a character
        {"\xE2\x80", u"\uFFFD\uFFFD"},                       // a character cut short
        {"\xC0\xAF", u"\uFFFD\uFFFD"},                       // an overlong form
        {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},             // an encoded surrogate
        {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
    };
    for (const Case& c : cases) EXPECT_EQ(utf8ToUtf16(c.utf8), c.utf16) << c.utf8;
}

TEST(Utf16ToUtf8, RoundTripsAndReplacesLoneSurrogates) {
    EXPECT_EQ(utf16ToUtf8(u"C:\\ProgramData \u2014 \U0001F600"), "C:\\ProgramData \xE2\x80\x94 \xF0\x9F\x98\x80");
    EXPECT_EQ(utf16ToUtf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
    EXPECT_EQ(utf16ToUtf8(u"x" + std::u16string(1, char16_t(0xDC00)) + u"y"), "x\xEF\xBF\xBDy");
}

TEST(FormatMessage, FillsEachPlaceholder) {
    const Error error = plainError("open C:\\x: Access is denied.");
    struct Case {
        std::string got;
        std::string want;
    };
    // %q leaves valid UTF-8 as it is but writes control characters and the stray byte FF as
    // escapes; %08x pads to eight digits, while %X does not pad.
    const Case cases[] = {
        {format("Could not %s.\n\n%v", "write my.ini", error), "Could not write my.ini.\n\nopen C:\\x: Access is denied."},
        {format("err=%v", MaybeError()), "err=<nil>"},
        {format("err=%v", MaybeError(error)), "err=open C:\\x: Access is denied."},
        {format("version=%q", ""), "version=\"\""},
        {format("%q", "a\"b\\c\nd\te\x01"), "\"a\\\"b\\\\c\\nd\\te\\x01\""},
        {format("%q", "caf\xC3\xA9 \xE2\x80\x94"), "\"caf\xC3\xA9 \xE2\x80\x94\""},
        {format("%q", "bad\xFF"), "\"bad\\xff\""},
        {format("E=%08x", 0x800401F0u), "E=800401f0"},
        {format("E=%08x", 0x5u), "E=00000005"},
        {format("HRESULT 0x%X", 0x80004005u), "HRESULT 0x80004005"},
        {format("HRESULT 0x%X", 0xAu), "HRESULT 0xA"},
        {format("100%% sure"), "100% sure"},
        {format("port %s", "33069"), "port 33069"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(FormatMessage, KeepsPercentSignsInsideArguments) {
    const Error error = plainError("open C:\\100%s\\my.ini: %v denied");
    EXPECT_EQ(format("Could not %s.\n\n%v", "write my.ini", error),
              "Could not write my.ini.\n\nopen C:\\100%s\\my.ini: %v denied");
    // Inserted text must not be scanned again: a second pass would take this %q for a placeholder
    // with no argument left.
    EXPECT_EQ(format("%s|%s", "%q", "%08x"), "%q|%08x");
}

}  // namespace
}  // namespace pelluvia
