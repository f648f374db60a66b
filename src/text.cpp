#include "text.h"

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
