// Request parser: every field lies inside the head, the head holds nothing that a
// web server could frame differently, the bytes give the same result whole and
// byte by byte, and the rewritten head parses back to the same request.

#include <arpa/inet.h>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "http.h"

namespace {

constexpr size_t INPUT_MAX = 16384;

std::string request_text(const http_request &req, http_parse_result r)
{
    std::string s;
    append_int(s, r);
    if (r != HTTP_PARSE_OK)
        return s;
    append_int(s, req.line_len);
    append_int(s, req.head_len);
    append_slice(s, req.method, req.method_len);
    append_slice(s, req.url, req.url_len);
    append_slice(s, req.host, req.host_len);
    append_int(s, req.port);
    append_int(s, req.version);
    append_int(s, req.content_length);
    append_int(s, req.keep_alive);
    append_int(s, req.session);
    append_int(s, req.proxy_connection);
    append_int(s, req.expect_continue);
    append_int(s, req.chunked);
    append_int(s, req.header_count);
    for (int i = 0; i < req.header_count; i++) {
        append_int(s, req.headers[i].id);
        append_slice(s, req.headers[i].name, req.headers[i].name_len);
        append_slice(s, req.headers[i].value, req.headers[i].value_len);
    }
    return s;
}

void check_fields(const http_request &req, http_parse_result r, const buffer &buf)
{
    if (r != HTTP_PARSE_OK)
        return;
    const char *d = buf.data;
    FUZZ_CHECK(req.line_len > 0 && req.line_len <= req.head_len && req.head_len <= buf.len);
    FUZZ_CHECK(req.method_len > 0 && inside(req.method, req.method_len, d, req.line_len));
    FUZZ_CHECK(req.url_len > 0);
    FUZZ_CHECK(inside(req.url, req.url_len, d, req.line_len) ||
               (req.url_len == 1 && req.url[0] == '/'));
    FUZZ_CHECK(req.host_len == 0 || inside(req.host, req.host_len, d, req.head_len));
    FUZZ_CHECK(req.port >= 1 && req.port <= 65535);
    FUZZ_CHECK(req.version <= 1);
    FUZZ_CHECK(req.chunked == HTTP_BODY_LENGTH ||
               (req.chunked == HTTP_BODY_CHUNKED && req.version == 1 && req.content_length == 0));
    FUZZ_CHECK(req.header_count >= 0 && req.header_count <= REQUEST_MAX_HEADERS);
    for (int i = 0; i < req.header_count; i++) {
        const http_header &h = req.headers[i];
        FUZZ_CHECK(inside(h.name, h.name_len, d, req.head_len));
        FUZZ_CHECK(inside(h.value, h.value_len, d, req.head_len));
        // The one coding taken is a lone "chunked" on HTTP/1.1, never beside a length.
        FUZZ_CHECK(h.id != HEADER_TRANSFER_ENCODING || req.chunked == HTTP_BODY_CHUNKED);
        FUZZ_CHECK(h.id != HEADER_CONTENT_LENGTH || req.chunked == HTTP_BODY_LENGTH);
        FUZZ_CHECK(!memchr(h.name, ' ', h.name_len) && !memchr(h.name, '\t', h.name_len));
    }
    // Nothing in the head that a server could read as a line end or a text end.
    for (int i = 0; i < req.head_len; i++) {
        FUZZ_CHECK(d[i] != 0);
        FUZZ_CHECK(d[i] != '\r' || (i + 1 < req.head_len && d[i + 1] == '\n'));
    }
    FUZZ_CHECK(req.attack == nullptr && req.attack_len == 0); // the parser judges nothing
}

struct request_parser {
    using record = http_request;
    static constexpr auto init = http_init_request;
    static constexpr auto parse = http_parse_request;
    static constexpr auto check = check_fields;
    static constexpr auto describe = request_text;
};

bufferpool *out_pool()
{
    static bufferpool pool;
    static bool ready = (bufferpool_init(&pool, 256, 16), true);
    (void)ready;
    return &pool;
}

// The writer in host mode, where the Host line keeps the port: the whole target
// then survives the rewrite.
void use_host_mode()
{
    static bool ready = [] {
        http_write_options opts = {};
        opts.host_mode = 1;
        http_write_init(&opts);
        return true;
    }();
    (void)ready;
}

// The head written for the web server is a request that parses to the same thing
// (when the lines the writer adds still fall among the 32 that are parsed).
void check_rewritten(const http_request &req)
{
    if (req.header_count + 3 > REQUEST_MAX_HEADERS)
        return;
    addr_slot client = {};
    client.in4.sin_family = AF_INET;
    client.in4.sin_addr.s_addr = htonl(0x0a000007);
    use_host_mode();
    buffer *out = buffer_alloc(out_pool());
    FUZZ_CHECK(out);
    FUZZ_CHECK(http_write_request(&req, out, &client, nullptr) == 0);

    http_request again;
    http_lines lines;
    http_init_request(&again, out, &lines);
    http_parse_result r = http_parse_request(&again, &lines);
    FUZZ_CHECK(r == HTTP_PARSE_OK);
    FUZZ_CHECK(again.head_len == out->len);
    FUZZ_CHECK(again.method_len == req.method_len &&
               memcmp(again.method, req.method, req.method_len) == 0);
    FUZZ_CHECK(again.url_len == req.url_len && memcmp(again.url, req.url, req.url_len) == 0);
    FUZZ_CHECK(again.host_len == req.host_len && memcmp(again.host, req.host, req.host_len) == 0);
    FUZZ_CHECK(again.port == req.port);
    // The server is asked for the switch the proxy judged, and for no other.
    FUZZ_CHECK(again.upgrade_websocket == req.upgrade_websocket);
    FUZZ_CHECK(again.version == req.version);
    FUZZ_CHECK(again.content_length == req.content_length);
    FUZZ_CHECK(again.keep_alive == req.keep_alive);
    FUZZ_CHECK(again.session == req.session);
    FUZZ_CHECK(again.expect_continue == req.expect_continue);
    http_free_request(&again);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > INPUT_MAX)
        return 0;
    std::string whole = parse_in_steps<request_parser>(data, size, size > 0 ? size : 1);
    FUZZ_CHECK(parse_in_steps<request_parser>(data, size, 1) == whole);
    FUZZ_CHECK(parse_in_steps<request_parser>(data, size, 7) == whole);

    exact_buffer in;
    in.set(data, size);
    http_request req;
    http_lines lines;
    http_init_request(&req, &in.buf, &lines);
    // Without a host the head goes only to a configured web server, which is told no
    // host or port; in host mode such a request is refused.
    if (http_parse_request(&req, &lines) == HTTP_PARSE_OK && req.host_len > 0)
        check_rewritten(req);
    return 0;
}
