#pragma once

#include <cstdint>

// Small byte-string helpers shared by the parsers, the configuration reader and the
// load balancer. Letter case and white space are ASCII's: protocol text is ASCII,
// and no locale may change what a header name or a number means.

// The lower-case form of an ASCII letter; every other byte as it is.
constexpr char ascii_lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
static_assert(ascii_lower('Q') == 'q' && ascii_lower('q') == 'q' && ascii_lower('@') == '@');
static_assert(ascii_lower('[') == '[' && ascii_lower('\xc4') == '\xc4');

// 1 when the n bytes at a and at b are equal ignoring ASCII letter case; n <= 0 is equal.
bool ascii_caseeq(const char *a, const char *b, int n);

// White space as the C library's number conversions skip it: space, \t \n \v \f \r.
constexpr bool ascii_isspace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The value of one digit in base 10 or 16 (either letter case); -1 for any other byte
// or a hexadecimal letter in base 10.
constexpr int digit_value(char c, int base)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (base == 16 && c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (base == 16 && c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A set of byte values, made at compile time from a test of each value 0 to 255:
//   constexpr byte_set Digits([](int c) { return c >= '0' && c <= '9'; });
struct byte_set {
    bool has[256];
    template <typename Test> constexpr explicit byte_set(Test in) : has()
    {
        for (int c = 0; c < 256; c++)
            has[c] = in(c);
    }
    constexpr bool operator()(unsigned char c) const { return has[c]; }
};

// The bytes of an HTTP token (a method, a header or trailer name): letters, digits
// and !#$%&'*+-.^_`|~. Any other is a byte some reader ends the word at and another
// keeps.
constexpr byte_set TokenBytes([](int c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
        return true;
    for (const char *p = "!#$%&'*+-.^_`|~"; *p; p++)
        if (c == static_cast<unsigned char>(*p))
            return true;
    return false;
});

// The value of a hexadecimal digit of any case, or -1.
constexpr int hex_digit(char c) { return digit_value(c, 16); }

// What a number conversion found in a slice of text.
struct number_scan {
    uint64_t value; // the digits' value, held at `limit` + 1 once it passes the limit
    int end;        // offset just past the last digit (the start when there are none)
    int digits;     // how many digits were read
    bool negative;  // a minus sign came before the digits
};

// Reads the digits of base 10 or 16 that start at `from` and end before `to`, stopping
// at the first other byte. A value above `limit` (at most 2^32) stops counting at
// limit + 1, so no length of digits can overflow.
number_scan scan_digits(const char *text, int from, int to, int base, uint64_t limit);

// The C library's conversion (strtoul) of the bytes from `from` up to `to`: leading
// white space, an optional sign, in base 16 an optional "0x" before a digit, then the
// digits, as scan_digits reads them. No digits gives value 0, digits 0 and end at from.
number_scan scan_number(const char *text, int from, int to, int base, uint64_t limit);

// Resolves a decoded path in place as a web server does before it maps it to a file:
// "\\" counts as "/", runs of slashes fold into one, "." segments go, and ".." takes
// away the segment before it but never climbs above the start. A scheme and host in
// front ("http://host") are kept as they are. Never grows the text; returns the new
// length (the bytes after it are left as they were).
int path_resolve(char *text, int len);
