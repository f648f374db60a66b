#include "text.h"

#include <cstring>

bool ascii_caseeq(const char *a, const char *b, int n)
{
    for (int i = 0; i < n; i++)
        if (ascii_lower(a[i]) != ascii_lower(b[i]))
            return false;
    return true;
}

number_scan scan_digits(const char *text, int from, int to, int base, uint64_t limit)
{
    number_scan out = {0, from, 0, false};
    int i = from;
    for (; i < to; i++) {
        int d = digit_value(text[i], base);
        if (d < 0)
            break;
        // Past the limit the value stays at limit + 1: one more digit cannot bring it back.
        if (out.value <= limit)
            out.value = out.value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
        if (out.value > limit)
            out.value = limit + 1;
        out.digits++;
    }
    out.end = i;
    return out;
}

number_scan scan_number(const char *text, int from, int to, int base, uint64_t limit)
{
    int i = from;
    while (i < to && ascii_isspace(text[i]))
        i++;
    bool negative = false;
    if (i < to && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    if (base == 16 && to - i >= 3 && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
        digit_value(text[i + 2], 16) >= 0)
        i += 2;
    number_scan out = scan_digits(text, i, to, base, limit);
    if (out.digits == 0)
        return number_scan{0, from, 0, false};
    out.negative = negative;
    return out;
}

static bool is_slash(char c) { return c == '/' || c == '\\'; }

// Length of an absolute-form prefix "scheme://host" (up to, not including, the path's
// first slash); 0 when the text does not begin with a scheme and "//".
static int authority_length(const char *text, int len)
{
    int i = 0;
    while (i < len && ((text[i] | 0x20) >= 'a' && (text[i] | 0x20) <= 'z'))
        i++;
    if (i == 0 || len - i < 3 || text[i] != ':' || text[i + 1] != '/' || text[i + 2] != '/')
        return 0;
    i += 3;
    while (i < len && !is_slash(text[i]))
        i++;
    return i;
}

int path_resolve(char *text, int len)
{
    int start = authority_length(text, len);
    // The output never passes the input: a segment is copied down or dropped, and
    // each slash written stands for at least one slash read.
    int out = start;
    int i = start;
    bool rooted = i < len && is_slash(text[i]);
    if (rooted)
        text[out++] = '/';
    int root = out;   // ".." never takes away what lies before this
    bool dir = false; // the path ends with a slash, "." or ".."
    while (i < len) {
        while (i < len && is_slash(text[i]))
            i++;
        if (i == len)
            break;
        int seg = i;
        while (i < len && !is_slash(text[i]))
            i++;
        int n = i - seg;
        dir = i < len;
        if (n == 1 && text[seg] == '.') {
            dir = true;
            continue;
        }
        if (n == 2 && text[seg] == '.' && text[seg + 1] == '.') {
            // Back over the last segment and its slash, to the previous slash.
            while (out > root && text[out - 1] != '/')
                out--;
            if (out > root)
                out--;
            dir = true;
            continue;
        }
        if (out > root)
            text[out++] = '/';
        memmove(text + out, text + seg, static_cast<size_t>(n));
        out += n;
    }
    if (dir && out > start && text[out - 1] != '/')
        text[out++] = '/';
    return out;
}
