#pragma once
// Test helpers for the incremental HTTP parsers: input in heap blocks of exactly
// the bytes given so far, and feeding the same text whole, split and byte by byte.

#include <climits>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "http.h"

// A buffer whose area is a heap block of exactly len bytes (exact: no terminating
// zero, so ASan stops a read past the content) or of len + 1 bytes with the zero
// that the buffer invariant promises.
struct HeapBuffer {
    buffer buf = {};
    bool exact;

    explicit HeapBuffer(bool exact_fit) : exact(exact_fit) {}
    ~HeapBuffer() { free(buf.data); }
    HeapBuffer(const HeapBuffer &) = delete;
    HeapBuffer &operator=(const HeapBuffer &) = delete;

    // Replaces the area by a new block holding text, as a reader does when it moves
    // the bytes read so far into a larger buffer.
    void set(std::string_view text)
    {
        // The record counts in int; the bound also tells the optimiser that len + 1
        // cannot wrap, which it would otherwise warn about.
        size_t len = text.size();
        if (len >= INT_MAX)
            abort();
        size_t size = exact && len > 0 ? len : len + 1;
        char *area = static_cast<char *>(malloc(size));
        memcpy(area, text.data(), len);
        if (len < size)
            area[len] = 0;
        free(buf.data);
        buf.data = area;
        buf.len = static_cast<int>(len);
        buf.size = static_cast<int>(size);
    }
};

// The bytes of a pointer + length field; empty for length 0 or no pointer.
inline std::string text_of(const char *p, int len)
{
    return p && len > 0 ? std::string(p, static_cast<size_t>(len)) : std::string();
}

inline void describe_headers(std::ostringstream &o, const http_header *h, int count)
{
    o << " headers=" << count;
    for (int i = 0; i < count; i++)
        o << " [" << h[i].id << " " << text_of(h[i].name, h[i].name_len) << "|"
          << text_of(h[i].value, h[i].value_len) << "]";
}

// Everything a result promises, as " key=value" text, so that parses of the same
// bytes in different buffers and pieces can be compared, and tables can name the
// fields they expect.
struct RequestParser {
    using record = http_request;
    static void init(record *r, buffer *b, http_lines *l) { http_init_request(r, b, l); }
    static http_parse_result parse(record *r, http_lines *l) { return http_parse_request(r, l); }
    static std::string describe(const record &r, http_parse_result result)
    {
        std::ostringstream o;
        o << "result=" << result;
        if (result != HTTP_PARSE_OK)
            return o.str();
        o << " line=" << r.line_len << " head=" << r.head_len
          << " method=" << text_of(r.method, r.method_len) << " url=" << text_of(r.url, r.url_len)
          << " host=" << text_of(r.host, r.host_len) << " port=" << r.port
          << " version=" << int(r.version) << " length=" << r.content_length
          << " keep=" << int(r.keep_alive) << " session=" << r.session
          << " proxy=" << int(r.proxy_connection) << " expect=" << int(r.expect_continue)
          << " chunked=" << int(r.chunked) << " websocket=" << int(r.upgrade_websocket);
        describe_headers(o, r.headers, r.header_count);
        return o.str();
    }
};

struct ReplyParser {
    using record = http_reply;
    static void init(record *r, buffer *b, http_lines *l) { http_init_reply(r, b, l); }
    static http_parse_result parse(record *r, http_lines *l) { return http_parse_reply(r, l); }
    static std::string describe(const record &r, http_parse_result result)
    {
        std::ostringstream o;
        o << "result=" << result;
        if (result != HTTP_PARSE_OK)
            return o.str();
        o << " line=" << r.line_len << " head=" << r.head_len << " version=" << int(r.version)
          << " status=" << r.status << " length=" << r.content_length
          << " has=" << int(r.has_length) << " chunked=" << int(r.chunked)
          << " keep=" << int(r.keep_alive);
        describe_headers(o, r.headers, r.header_count);
        return o.str();
    }
};

// Feeds text in pieces ending at each of `ends` (ascending, the last one the whole
// text) until a call gives something other than INCOMPLETE. Every INCOMPLETE must
// leave the scan position at the end of the bytes so far: no byte is scanned twice.
template <class P>
std::string feed(std::string_view text, const std::vector<size_t> &ends, bool exact)
{
    HeapBuffer input(exact);
    typename P::record rec;
    http_lines lines;
    P::init(&rec, &input.buf, &lines);
    http_parse_result result = HTTP_PARSE_INCOMPLETE;
    for (size_t end : ends) {
        input.set(text.substr(0, end));
        result = P::parse(&rec, &lines);
        if (result != HTTP_PARSE_INCOMPLETE)
            break;
        EXPECT_EQ(lines.pos, static_cast<int>(end)) << "after " << end << " bytes";
    }
    return P::describe(rec, result);
}

// The text whole in an exact block and in a terminated one, split in two at every
// offset, and byte by byte must all reach `expected`.
template <class P> void expect_same_in_pieces(std::string_view text, const std::string &expected)
{
    size_t n = text.size();
    EXPECT_EQ(feed<P>(text, {n}, false), expected) << "whole, terminated";
    for (size_t cut = 1; cut < n; cut++) {
        std::string got = feed<P>(text, {cut, n}, true);
        if (got != expected) {
            ADD_FAILURE() << "split at " << cut << ": " << got << "\nexpected: " << expected;
            break;
        }
    }
    std::vector<size_t> bytes;
    for (size_t end = 1; end <= n; end++)
        bytes.push_back(end);
    EXPECT_EQ(feed<P>(text, bytes, true), expected) << "byte by byte, exact";
    EXPECT_EQ(feed<P>(text, bytes, false), expected) << "byte by byte, terminated";
}
