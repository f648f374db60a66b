// Reply parser: every field lies inside the head, the bytes give the same result
// whole and byte by byte, and the head rewritten for the client parses back to the
// same status and framing.

#include <climits>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "conf.h"
#include "http.h"

namespace {

constexpr size_t INPUT_MAX = 16384;

std::string reply_text(const http_reply &rep, http_parse_result r)
{
    std::string s;
    append_int(s, r);
    if (r != HTTP_PARSE_OK)
        return s;
    append_int(s, rep.line_len);
    append_int(s, rep.head_len);
    append_int(s, rep.version);
    append_int(s, rep.status);
    append_int(s, rep.content_length);
    append_int(s, rep.has_length);
    append_int(s, rep.chunked);
    append_int(s, rep.keep_alive);
    append_int(s, rep.header_count);
    for (int i = 0; i < rep.header_count; i++) {
        append_int(s, rep.headers[i].id);
        append_slice(s, rep.headers[i].name, rep.headers[i].name_len);
        append_slice(s, rep.headers[i].value, rep.headers[i].value_len);
    }
    return s;
}

void check_fields(const http_reply &rep, http_parse_result r, const buffer &buf)
{
    // A status, once read, is kept for the status check even when the head is refused.
    FUZZ_CHECK(rep.status == 0 || (rep.status >= 1 && rep.status <= 700));
    if (r != HTTP_PARSE_OK)
        return;
    FUZZ_CHECK(rep.line_len > 0 && rep.line_len <= rep.head_len && rep.head_len <= buf.len);
    FUZZ_CHECK(rep.status >= 1);
    FUZZ_CHECK(rep.version <= 1);
    FUZZ_CHECK(rep.header_count >= 0 && rep.header_count < REPLY_MAX_HEADERS);
    FUZZ_CHECK(rep.has_length || rep.content_length == 0);
    FUZZ_CHECK(rep.content_length < UINT_MAX);
    for (int i = 0; i < rep.header_count; i++) {
        const http_header &h = rep.headers[i];
        FUZZ_CHECK(inside(h.name, h.name_len, buf.data, rep.head_len));
        FUZZ_CHECK(inside(h.value, h.value_len, buf.data, rep.head_len));
    }
}

struct reply_parser {
    using record = http_reply;
    static constexpr auto init = http_init_reply;
    static constexpr auto parse = http_parse_reply;
    static constexpr auto check = check_fields;
    static constexpr auto describe = reply_text;
};

bufferpool *out_pool()
{
    static bufferpool pool;
    static bool ready = (bufferpool_init(&pool, 128, 16), true);
    (void)ready;
    return &pool;
}

// The head written for the client keeps the status and the framing the relay
// goes by, whatever the session argument; the relay frames in chunks only a body
// whose end its head does not give.
void check_rewritten(const http_reply &rep, int chunk, int session)
{
    if (rep.header_count + 4 >= REPLY_MAX_HEADERS)
        return; // the added lines would pass the limit of the re-parse
    static exact_buffer request_head;
    static http_request req;
    static bool ready = false;
    if (!ready) {
        static const char head[] = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
        request_head.set(reinterpret_cast<const uint8_t *>(head), sizeof head - 1);
        http_lines lines;
        http_init_request(&req, &request_head.buf, &lines);
        FUZZ_CHECK(http_parse_request(&req, &lines) == HTTP_PARSE_OK);
        ready = true;
    }
    buffer *out = buffer_alloc(out_pool());
    FUZZ_CHECK(out);
    FUZZ_CHECK(http_write_reply(&rep, &req, out, chunk, session) == 0);

    http_reply again;
    http_lines lines;
    http_init_reply(&again, out, &lines);
    FUZZ_CHECK(http_parse_reply(&again, &lines) == HTTP_PARSE_OK);
    FUZZ_CHECK(again.head_len == out->len);
    FUZZ_CHECK(again.version == 1);
    FUZZ_CHECK(again.status == rep.status);
    FUZZ_CHECK(again.has_length == rep.has_length);
    FUZZ_CHECK(again.content_length == rep.content_length);
    FUZZ_CHECK(again.chunked == (chunk || rep.chunked));
    http_free_reply(&again);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > INPUT_MAX)
        return 0;
    // The length picks the settings, so every input is judged the same way each run.
    Config.nwebservers = size % 3 == 0 ? 0 : 1;
    Config.enable_sessions = 1;
    Config.max_url_length = 4096;
    strcpy(Config.hostname, "proxy");

    std::string whole = parse_in_steps<reply_parser>(data, size, size > 0 ? size : 1);
    FUZZ_CHECK(parse_in_steps<reply_parser>(data, size, 1) == whole);
    FUZZ_CHECK(parse_in_steps<reply_parser>(data, size, 5) == whole);

    exact_buffer in;
    in.set(data, size);
    http_reply rep;
    http_lines lines;
    http_init_reply(&rep, &in.buf, &lines);
    if (http_parse_reply(&rep, &lines) == HTTP_PARSE_OK) {
        int chunk = !rep.has_length && !rep.chunked ? static_cast<int>(size / 2 % 2) : 0;
        check_rewritten(rep, chunk, static_cast<int>(size % 5));
    }
    return 0;
}
