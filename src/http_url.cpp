#include "http.h"

#include <cstring>

#include "text.h"

// Blank rule: bytes 1 to 32 other than LF fold into one space per run.
static inline void emit(char *text, int &out, bool &blank, unsigned char d)
{
    if (d >= 1 && d <= 32 && d != '\n') {
        if (!blank)
            text[out++] = ' ';
        blank = true;
        return;
    }
    text[out++] = static_cast<char>(d);
    blank = false;
}

// The bytes that decoding leaves as they are and that end any run of blanks: all
// but the percent sign, the plus and the blanks (1 to 32 other than LF).
static constexpr byte_set Plain([](int c) {
    return c != '%' && c != '+' && (c == 0 || c == '\n' || c > 32);
});

int urldecode(char *text, int len)
{
    // Most of a URL decodes to itself: the leading run of such bytes is only
    // stepped over, not rewritten byte by byte.
    int i = 0;
    while (i < len && Plain(static_cast<unsigned char>(text[i])))
        i++;
    int out = i;
    bool blank = false;
    while (i < len) {
        // A run of plain bytes moves down as it is and ends any run of blanks.
        if (Plain(static_cast<unsigned char>(text[i]))) {
            do
                text[out++] = text[i++];
            while (i < len && Plain(static_cast<unsigned char>(text[i])));
            blank = false;
            continue;
        }
        unsigned char c = static_cast<unsigned char>(text[i]);
        int follow = len - i - 1;
        if (c == '+') {
            if (!blank)
                text[out++] = ' ';
            blank = true;
            i++;
        } else if (c == '%' && follow >= 2 && hex_digit(text[i + 1]) >= 0 &&
                   hex_digit(text[i + 2]) >= 0) {
            emit(text, out, blank,
                 static_cast<unsigned char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2])));
            i += 3;
        } else if (c == '%' && follow >= 5 && (text[i + 1] == 'u' || text[i + 1] == 'U') &&
                   text[i + 2] == '0' && text[i + 3] == '0' && hex_digit(text[i + 4]) >= 0 &&
                   hex_digit(text[i + 5]) >= 0) {
            emit(text, out, blank,
                 static_cast<unsigned char>(hex_digit(text[i + 4]) * 16 + hex_digit(text[i + 5])));
            i += 6;
        } else if (c == '%' && follow >= 1) {
            i++; // a broken escape loses its percent sign
        } else {
            emit(text, out, blank, c);
            i++;
        }
    }
    text[out] = 0;
    return out;
}

int http_in_list(const char *list, const char *text, int len)
{
    if (!list || !text || !list[0] || !text[0])
        return 0;
    int end = static_cast<int>(strlen(list));
    // Entries are read from the last towards the first; each "|" opens one.
    for (int i = end - 1; i >= 0; i--) {
        if (list[i] != '|')
            continue;
        int entry_len = end - i - 1;
        if (entry_len == len) {
            int k = 0;
            while (k < len && ascii_lower(list[i + 1 + k]) == ascii_lower(text[k]))
                k++;
            if (k == len)
                return 1;
        }
        end = i;
    }
    return 0;
}

int findstring(const char *data, int from, int to, const char *word)
{
    int m = static_cast<int>(strlen(word));
    if (from < 0 || to - from < m)
        return -1;
    if (m == 0)
        return from;
    // Most positions fail on the first byte: test it alone, against a copy lowered once.
    char first = ascii_lower(word[0]);
    for (int i = from; i + m <= to; i++) {
        if (ascii_lower(data[i]) != first)
            continue;
        int k = 1;
        while (k < m && ascii_lower(data[i + k]) == ascii_lower(word[k]))
            k++;
        if (k == m)
            return i;
    }
    return -1;
}

int url_path_length(const char *url, int len)
{
    const void *q = memchr(url, '?', static_cast<size_t>(len));
    return q ? static_cast<int>(static_cast<const char *>(q) - url) : len;
}
