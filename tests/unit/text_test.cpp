/*
 * Tests ASCII case-blind comparison and the bounded number scanners, checking each scan's value,
 * stop offset, digit count and sign against a table of inputs.
 */
#include <climits>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>

#include "text.h"

namespace {

TEST(TextTest, CaseBlindEqualityFoldsAsciiLettersOnly)
{
    EXPECT_TRUE(ascii_caseeq("Content-Length", "content-LENGTH", 14));
    // A length of zero compares no bytes, so any two strings match.
    EXPECT_TRUE(ascii_caseeq("abc", "xyz", 0));
    EXPECT_FALSE(ascii_caseeq("@", "`", 1)); // 0x40 and 0x60 differ by the case bit only
    EXPECT_FALSE(ascii_caseeq("[", "{", 1));
    EXPECT_FALSE(ascii_caseeq("\xc4", "\xe4", 1)); // Latin-1 letters are not folded
}

// One expected scan: the input, its base and limit, and the value, stop offset, digit count and
// sign it should yield.
struct number_case {
    const char *name;
    const char *text;
    int base;
    uint64_t limit;
    uint64_t value;
    // Offset just past the last digit read; 0 when no digit is found, so blanks and a lone sign
    // are not consumed.
    int end;
    // Counts digits only: in " 0x1a" the blank and prefix move end to 5, but digits stay 2.
    int digits;
    bool negative;
};

// scan_number reads as the C library's strtoul does, held to a limit.
TEST(TextTest, NumbersReadAsTheCLibraryReadsThem)
{
    // Past the limit the value stops at limit plus one (65535 gives 65536), yet the whole digit
    // run is still consumed.
    const number_case cases[] = {
        {"plain", "1234", 10, UINT32_MAX, 1234, 4, 4, false},
        {"white space and plus", " \t+42x", 10, UINT32_MAX, 42, 5, 2, false},
        {"minus", "-7", 10, UINT32_MAX, 7, 2, 1, true},
        {"no digits", "  +x", 10, UINT32_MAX, 0, 0, 0, false},
        {"sign alone", "-", 10, UINT32_MAX, 0, 0, 0, false},
        {"empty", "", 10, UINT32_MAX, 0, 0, 0, false},
        {"at the limit", "4294967295", 10, UINT32_MAX, 4294967295u, 10, 10, false},
        {"past the limit", "4294967296", 10, UINT32_MAX, 4294967296u, 10, 10, false},
        {"far past the limit", "99999999999999999999999", 10, 65535, 65536, 23, 23, false},
        {"hex", "1aF;ext", 16, UINT32_MAX, 0x1af, 3, 3, false},
        {"hex with 0x", " 0x1a", 16, UINT32_MAX, 0x1a, 5, 2, false},
        {"0x without a digit is the zero", "0xg", 16, UINT32_MAX, 0, 1, 1, false},
        {"hex letters stop a decimal", "12ab", 10, UINT32_MAX, 12, 2, 2, false},
    };
    for (const number_case &c : cases) {
        SCOPED_TRACE(c.name);
        int len = static_cast<int>(strlen(c.text));
        number_scan n = scan_number(c.text, 0, len, c.base, c.limit);
        EXPECT_EQ(n.value, c.value);
        EXPECT_EQ(n.end, c.end);
        EXPECT_EQ(n.digits, c.digits);
        EXPECT_EQ(n.negative, c.negative);
    }
}

TEST(TextTest, DigitsStopAtTheEndOfTheSlice)
{
    const char text[] = "12345";
    // The slice runs from offset 1 up to, not including, 3, so only "23" is read.
    number_scan n = scan_digits(text, 1, 3, 10, UINT32_MAX);
    EXPECT_EQ(n.value, 23u);
    EXPECT_EQ(n.end, 3);
    // An empty slice, with start equal to end, reads no digits.
    EXPECT_EQ(scan_number(text, 2, 2, 10, UINT32_MAX).digits, 0);
}

} // namespace
