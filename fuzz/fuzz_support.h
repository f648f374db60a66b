#pragma once
// Helpers shared by the fuzz targets: invariant checks that stop the run, and
// buffers whose area is a heap block of exactly the bytes given so far, so that a
// read past the content is caught by AddressSanitizer.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "buffer.h"
#include "http.h"

#define FUZZ_CHECK(cond)                                                                           \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            fprintf(stderr, "%s:%d: invariant failed: %s\n", __FILE__, __LINE__, #cond);           \
            abort();                                                                               \
        }                                                                                          \
    } while (0)

struct exact_buffer {
    buffer buf = {};

    exact_buffer() = default;
    exact_buffer(const exact_buffer &) = delete;
    exact_buffer &operator=(const exact_buffer &) = delete;
    ~exact_buffer() { free(buf.data); }

    // A new block of exactly len bytes (one zero byte for an empty text), as a
    // reader that moves the bytes so far into a larger buffer leaves it.
    void set(const uint8_t *data, size_t len)
    {
        size_t size = len > 0 ? len : 1;
        char *area = static_cast<char *>(malloc(size));
        if (len > 0)
            memcpy(area, data, len);
        else
            area[0] = 0;
        free(buf.data);
        buf.data = area;
        buf.len = static_cast<int>(len);
        buf.size = static_cast<int>(size);
    }
};

// Pointer + length as text for comparisons between parses of the same bytes.
inline void append_slice(std::string &out, const char *p, int len)
{
    out += '[';
    if (p && len > 0)
        out.append(p, static_cast<size_t>(len));
    out += ']';
}

inline void append_int(std::string &out, long long v)
{
    out += std::to_string(v);
    out += ' ';
}

// True when [p, p + len) lies inside [base, base + limit).
inline bool inside(const char *p, int len, const char *base, int limit)
{
    return p >= base && len >= 0 && p + len <= base + limit;
}

// Parses the bytes handed over `step` more at a time, each time in a new block of
// exactly the bytes so far; every INCOMPLETE must leave the scan at the end of the
// bytes. P names the record, its init and parse functions, a check of the fields
// a result promises and a describe() for comparing results.
template <class P> std::string parse_in_steps(const uint8_t *data, size_t size, size_t step)
{
    exact_buffer in;
    typename P::record rec;
    http_lines lines;
    P::init(&rec, &in.buf, &lines);
    http_parse_result r = HTTP_PARSE_INCOMPLETE;
    for (size_t end = step < size ? step : size;; end = end + step < size ? end + step : size) {
        in.set(data, end);
        r = P::parse(&rec, &lines);
        if (r != HTTP_PARSE_INCOMPLETE) {
            P::check(rec, r, in.buf);
            break;
        }
        FUZZ_CHECK(lines.pos == static_cast<int>(end));
        FUZZ_CHECK(lines.nlines >= 0 && lines.nlines <= HEAD_MAX_LINES);
        if (end == size)
            break;
    }
    return P::describe(rec, r);
}
