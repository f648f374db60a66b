/*
 * Unit tests for the URL helpers: urldecode, url_path_length followed by path_resolve,
 * http_in_list and findstring. Each test walks a table of named cases under SCOPED_TRACE, so a
 * failure shows which row broke. Each input is copied into a vector sized to exactly the bytes the
 * function may touch, so any access past them falls outside the allocation. The path test chains
 * the calls in the order a request needs them: cut at the raw question mark, decode in place, then
 * resolve.
 */
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http.h"
#include "text.h"

namespace {

// A literal with its NUL bytes, less the terminator.
template <size_t N> std::string bytes(const char (&s)[N]) { return std::string(s, N - 1); }

// One named case with its expected result. Both strings are std::string so that embedded NUL bytes
// survive. The path test reuses it.
struct decode_case {
    const char *name;
    std::string input;
    std::string output;
};

// Each input sits in a block of exactly len + 1 bytes, the room urldecode may use,
// so a read or write past it is caught.
TEST(UrlDecodeTest, ByteForByte)
{
    // The rows fix the decoding rules. Escapes take either case, and '+' is a blank. A run of
    // blanks (space, tab, CR, control bytes, literal or escaped) folds to one space, while LF and
    // NUL are kept and end a run. A broken escape drops its percent and keeps what follows. %u
    // escapes decode only when the value fits a byte. Example: "a%20%20+%09b" gives a, four blanks
    // folded to one space, then b, which is "a b".
    const decode_case cases[] = {
        {"empty", "", ""},
        {"plain", "/index.html?a=b", "/index.html?a=b"},
        {"escape", "a%2Fb", "a/b"},
        {"lower-case escape", "a%2fb", "a/b"},
        {"plus", "a+b", "a b"},
        {"pluses fold", "a++b", "a b"},
        {"mixed blanks fold", "a%20%20+%09b", "a b"},
        {"literal tab and spaces fold", "a\t  \tb", "a b"},
        {"control bytes are blanks",
         "a\x01%1f\x1f"
         "b",
         "a b"},
        {"CR is a blank", "a%0d%0d", "a "},
        {"leading and trailing blanks", "++a++", " a "},
        {"escaped LF stays", "a%0a%0ab", "a\n\nb"},
        {"literal LF stays and ends a run", "a \n b", "a \n b"},
        {"LF between blanks", "a+%0a+b", "a \n b"},
        {"escaped plus is no blank", "a%2Bb", "a+b"},
        {"escaped percent", "100%25", "100%"},
        {"NUL byte kept", "a%00b", bytes("a\0b")},
        {"NUL ends a run", "+%00+", bytes(" \0 ")},
        {"literal NUL and LF stay before a plus", bytes("a\0\nb+c"), bytes("a\0\nb c")},
        {"high bytes unchanged", "\xff%FF\x7f", "\xff\xff\x7f"},
        {"unicode escape", "%u003C", "<"},
        {"unicode escape upper", "%U0041%u0061", "Aa"},
        {"unicode blank", "a%u0020%20b", "a b"},
        {"unicode beyond a byte", "%u4e2d", "u4e2d"},
        {"unicode too short", "%u0", "u0"},
        {"unicode one short", "%u004", "u004"},
        {"trailing percent", "100%", "100%"},
        {"broken escape", "100%zz", "100zz"},
        {"one byte after percent", "%4", "4"},
        {"half escape", "a%4g", "a4g"},
        {"percent before escape", "%%41", "A"},
        {"percent percent at end", "a%%", "a%"},
        {"broken then escape", "a%0%41", "a0A"},
        {"no run across a broken escape", "+%+", " "},
    };
    for (const decode_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<char> block(c.input.begin(), c.input.end());
        // Setting the spare byte to '#' lets the check below see that urldecode writes the
        // terminator itself.
        block.push_back('#'); // the terminator's room, not yet a terminator
        // Decoding happens in place. The length passed leaves out the spare byte, which is room
        // only for the terminator.
        int n = urldecode(block.data(), static_cast<int>(c.input.size()));
        ASSERT_GE(n, 0);
        // ASSERT rather than EXPECT, so that a bad n ends the test before block[n] below could
        // index outside the block.
        ASSERT_LE(n, static_cast<int>(c.input.size()));
        EXPECT_EQ(std::string(block.data(), n), c.output);
        // For "plain", nothing shrinks, so n equals the input size and the terminator must
        // overwrite the '#'.
        EXPECT_EQ(block[n], 0);
    }
}

// The path a web server maps to a file: split at the raw "?" first, then decoded
// and resolved. Each path sits in a block of exactly its length.
TEST(UrlPathTest, SplitsAtTheRawQuestionMarkThenResolves)
{
    // The rows fix the order. The path is cut at the first raw '?' before decoding, so "%3f" stays
    // a path byte. "/x%3f/../.htaccess?a" is cut to "/x%3f/../.htaccess", decoded to
    // "/x?/../.htaccess", and resolved to "/.htaccess". Backslashes act as slashes, repeated
    // slashes collapse, and ".." never climbs above the root.
    const decode_case cases[] = {
        {"plain", "/index.html?a=b", "/index.html"},
        {"no query", "/a/b", "/a/b"},
        {"escaped question mark is part of the path", "/x%3f/../.htaccess?a", "/.htaccess"},
        {"escaped question mark, upper case", "/w%3F/../search?q=1", "/search"},
        {"query only", "?a/../b", ""},
        {"dot segments", "/a/./b/.", "/a/b/"},
        {"dot dot", "/a/b/../c", "/a/c"},
        {"dot dot at the end", "/a/b/..", "/a/"},
        {"never above the root", "/../../etc/passwd", "/etc/passwd"},
        {"escaped dots", "/a/%2e%2e/%2E%2e/.git/config", "/.git/config"},
        {"repeated slashes", "//a///b//", "/a/b/"},
        {"backslashes", "\\a\\..\\.env", "/.env"},
        {"escaped backslash", "/a%5c..%5cweb.config", "/web.config"},
        {"three dots is a name", "/a/.../b", "/a/.../b"},
        {"dot names stay", "/.well-known/x", "/.well-known/x"},
        {"relative path", "a/../../b", "b"},
        {"absolute form keeps its host", "http://h.test//a/../b?x", "http://h.test/b"},
        {"root", "/", "/"},
        {"empty", "", ""},
    };
    for (const decode_case &c : cases) {
        SCOPED_TRACE(c.name);
        // For "/index.html?a=b" this gives 11, the bytes before the '?'.
        int p = url_path_length(c.input.data(), static_cast<int>(c.input.size()));
        std::vector<char> block(c.input.begin(), c.input.begin() + p);
        // The block holds exactly p path bytes plus one byte for the terminator urldecode writes.
        block.push_back(0); // urldecode's terminator
        int n = urldecode(block.data(), p);
        // path_resolve rewrites the decoded bytes in place and returns the new length.
        n = path_resolve(block.data(), n);
        EXPECT_EQ(std::string(block.data(), static_cast<size_t>(n)), c.output);
    }
}

// len is separate from text so that a row can match just a prefix, such as "/a.php" out of
// "/a.php?x=1" with len 6.
struct in_list_case {
    const char *name;
    const char *list;
    std::string text;
    int len;
    int expected;
};

TEST(WafcmpTest, WholeEntriesIgnoringCase)
{
    // The rows fix the list form. Each entry starts with '|', and bytes before the first bar
    // belong to no entry. A match needs the whole entry, the same length as len and the same bytes
    // ignoring case, with no wildcards. Example: "/b.html" with len 7 equals the second entry
    // "/B.html".
    const in_list_case cases[] = {
        {"second entry, other case", "|/a.php|/B.html", "/b.html", 7, 1},
        {"first entry", "|/a.php|/B.html", "/A.PHP", 6, 1},
        {"longer text", "|/a.php|/B.html", "/b.html2", 8, 0},
        {"prefix of an entry", "|/a.php|/B.html", "/a.ph", 5, 0},
        {"len cuts the query", "|/a.php|/B.html", "/a.php?x=1", 6, 1},
        {"len longer than an entry", "|/a.php", "/a.php?x=1", 10, 0},
        {"bytes before the first bar", "/x|/y", "/x", 2, 0},
        {"entry after them", "/x|/y", "/y", 2, 1},
        {"empty list entry matches len 0", "|", "/index", 0, 1},
        {"empty list entry only len 0", "|", "/index", 6, 0},
        {"empty entry in the middle", "|/a||/b", "/c", 0, 1},
        {"no pattern meaning", "|/a.*", "/a.php", 6, 0},
        {"same length, other text", "|/abc", "/abd", 4, 0},
        {"list without bars", "/index", "/index", 6, 0},
        {"empty list", "", "/index", 6, 0},
        {"empty text", "|", "", 0, 0},
    };
    for (const in_list_case &c : cases) {
        SCOPED_TRACE(c.name);
        // The text alone in a block of its length: only len bytes may be read.
        std::vector<char> block(c.text.begin(), c.text.end());
        block.push_back(0);
        EXPECT_EQ(http_in_list(c.list, block.data(), c.len), c.expected);
    }
    // A null list or null text gives 0 rather than a match.
    EXPECT_EQ(http_in_list(nullptr, "/a", 2), 0);
    EXPECT_EQ(http_in_list("|/a", nullptr, 2), 0);
}

struct find_case {
    const char *name;
    std::string data;
    int from, to;
    const char *word;
    int expected;
};

TEST(FindStringTest, InsideTheRangeIgnoringCase)
{
    const std::string te = "gzip, Chunked";
    // The rows fix the result: the offset of the first case-insensitive match that starts at or
    // after from and ends by to, or -1. An empty word matches at from, and NUL bytes do not stop
    // the search. Example: "chunked" sits at 6 to 13, so with to 12 it is -1.
    const find_case cases[] = {
        {"whole range", te, 0, 13, "chunked", 6},
        {"upper-case word", te, 0, 13, "CHUNKED", 6},
        {"word ends at to", te, 6, 13, "chunked", 6},
        {"word crosses to", te, 0, 12, "chunked", -1},
        {"from after the start", te, 7, 13, "chunked", -1},
        {"word longer than the range", te, 0, 3, "gzip", -1},
        {"empty range", te, 5, 5, "g", -1},
        {"first occurrence at or after from", "close, Close", 1, 12, "close", 7},
        {"first of two", "close, Close", 0, 12, "close", 0},
        {"to before from", te, 10, 2, "z", -1},
        {"negative from", te, -1, 13, "gzip", -1},
        {"bytes past NUL", bytes("a\0b100-continue"), 0, 15, "100-CONTINUE", 3},
        {"empty word", te, 4, 13, "", 4},
    };
    for (const find_case &c : cases) {
        SCOPED_TRACE(c.name);
        // Data in a block that ends at `to`, so a comparison past it is caught.
        int end = c.to > 0 ? c.to : 0;
        std::vector<char> block(c.data.begin(), c.data.begin() + end);
        // With to at 0 or below, the block would be empty and data() could be null. One byte keeps
        // the pointer real.
        if (block.empty())
            block.push_back(0);
        EXPECT_EQ(findstring(block.data(), c.from, c.to, c.word), c.expected);
    }
}

} // namespace
