// Inspection of a whole request: the head is parsed and judged, then the body that
// came with it and the later pieces. Every input gets a verdict without a crash or
// a read outside its bytes; every scratch copy goes back to the decode pool; a check
// that is switched off never blocks, and a white-listed path passes the URL checks.
// Attack records are formatted for real and written to /dev/null.
//
// Input: one byte of switches (which checks are on), one byte for the size of the
// later body pieces, then the request as a client sends it.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/resource.h>
#include <unistd.h>

#include "checks.h"
#include "conf.h"
#include "fuzz_support.h"
#include "http.h"
#include "inspect.h"
#include "log.h"

namespace {

constexpr size_t INPUT_MAX = 65536;
constexpr int DECODE_BLOCK = 1024; // the daemon's decode pool
constexpr int DECODE_COUNT = 64;
constexpr int PIECE_MAX = 4096;    // a body piece fills at most one body buffer
constexpr rlim_t FUZZ_NOFILE = 64; // keeps the descriptor probe of config_init cheap

// Whatever the seeds do not set, the daemon's defaults; a white list to exercise.
constexpr const char CONFIG_TEXT[] = "enable_sec_xss yes\n"
                                     "enable_sec_overflow yes\n"
                                     "enable_sec_upload yes\n"
                                     "max_url_length 4095\n"
                                     "whiteurl |/white.php|/Open/\n";

bufferpool decode_pool;
queued_log attack_log;
addr_slot client_addr;

void set_up()
{
    rlimit lim;
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur > FUZZ_NOFILE) {
        lim.rlim_cur = FUZZ_NOFILE;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
    char path[] = "/tmp/tarnvale-inspect-fuzz-XXXXXX";
    int fd = mkstemp(path);
    FUZZ_CHECK(fd > 0);
    FUZZ_CHECK(write(fd, CONFIG_TEXT, sizeof CONFIG_TEXT - 1) ==
               static_cast<ssize_t>(sizeof CONFIG_TEXT - 1));
    close(fd);
    FUZZ_CHECK(config_init(path) == 0 && checks_init() == 0);
    unlink(path);
    bufferpool_init(&decode_pool, DECODE_BLOCK, DECODE_COUNT);
    queued_log_init(&attack_log, "/dev/null");
    client_addr.in4.sin_family = AF_INET;
    client_addr.in4.sin_port = htons(40000);
    client_addr.in4.sin_addr.s_addr = htonl(0xc0000207);
}

struct switches {
    uint8_t method, overflow, getsql, cgi, xss, cookiesql, postsql, upload;
};

switches apply(uint8_t bits)
{
    switches s = {};
    s.method = Config.enable_sec_method = bits & 1;
    s.overflow = Config.enable_sec_overflow = (bits >> 1) & 1;
    s.getsql = Config.enable_sec_getsql = (bits >> 2) & 1;
    s.cgi = Config.enable_sec_cgi = (bits >> 3) & 1;
    s.xss = Config.enable_sec_xss = (bits >> 4) & 1;
    s.cookiesql = Config.enable_sec_cookiesql = (bits >> 5) & 1;
    // User-Agent and Referer share the cookie's switch here: the byte has no bit left.
    Config.enable_sec_headersql = s.cookiesql;
    s.postsql = Config.enable_sec_postsql = (bits >> 6) & 1;
    s.upload = Config.enable_sec_upload = (bits >> 7) & 1;
    return s;
}

bool valid(inspect_verdict v) { return v == INSPECT_PASS || v == INSPECT_BLOCK; }

// Every decode buffer is back on the pool's free list.
void check_pool_idle()
{
    FUZZ_CHECK(decode_pool.headers.nfree == decode_pool.headers.total);
    FUZZ_CHECK(decode_pool.data.nfree == decode_pool.data.total);
}

// The white list matches the decoded path; a path that is plainly an entry (no byte
// that decoding changes) must pass the URL checks whatever it holds after the "?".
bool plainly_white(const http_request &req)
{
    for (const char *entry : {"/white.php", "/open/"}) {
        int n = static_cast<int>(strlen(entry));
        if (req.url_len < n || (req.url_len > n && req.url[n] != '?'))
            continue;
        if (strncasecmp(req.url, entry, n) == 0)
            return true;
    }
    return false;
}

// A body block needs a body check that is on (the XSS check judges form fields
// too), or a charset the checks refuse.
bool body_block_allowed(const http_request *req, const switches &s)
{
    int ct_len = 0;
    const char *ct = http_get_request_header(req, "content-type", &ct_len);
    int cs_len = 0;
    return s.postsql || s.xss || s.upload || (ct && body_charset(ct, ct_len, &cs_len));
}

// Two Content-Type headers are refused whatever the switches say.
bool two_types(const http_request &req)
{
    int types = 0;
    for (int i = 0; i < req.header_count; i++)
        types += req.headers[i].id == HEADER_CONTENT_TYPE;
    return types > 1;
}

// The body checks over the bytes after the head, up to the declared length, in
// pieces of piece_size bytes, each in a block of exactly its bytes; the end is
// judged when the whole body is there. The field buffer goes back to its pool.
void inspect_body(http_request *req, const inspect_ctx *ctx, const switches &s, const uint8_t *body,
                  size_t len, int piece_size)
{
    if (req->content_length == 0)
        return;
    if (len > req->content_length)
        len = req->content_length;
    body_check *b = nullptr;
    inspect_verdict v = inspect_body_begin(req, ctx, &b);
    exact_buffer piece;
    for (size_t at = 0; b && v == INSPECT_PASS && at < len; at += static_cast<size_t>(piece_size)) {
        size_t n = len - at < static_cast<size_t>(piece_size) ? len - at : piece_size;
        piece.set(body + at, n);
        v = inspect_body_feed(b, piece.buf.data, static_cast<int>(n));
        FUZZ_CHECK(inspect_body_judged(b) <= at + n);
    }
    if (b && v == INSPECT_PASS && len == req->content_length)
        v = inspect_body_end(b);
    FUZZ_CHECK(valid(v));
    FUZZ_CHECK(v == INSPECT_PASS || body_block_allowed(req, s));
    inspect_body_free(b);
    check_pool_idle();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = (set_up(), true);
    (void)ready;
    if (size < 2 || size > INPUT_MAX)
        return 0;
    switches s = apply(data[0]);
    int piece_size = 1 + data[1] * PIECE_MAX / 256;
    const uint8_t *request = data + 2;
    size_t len = size - 2;

    exact_buffer in;
    in.set(request, len);
    http_request req;
    http_lines lines;
    http_init_request(&req, &in.buf, &lines);
    inspect_ctx ctx = {&decode_pool, &attack_log, &client_addr};

    http_parse_result r = http_parse_request(&req, &lines);
    if (r == HTTP_PARSE_ERROR)
        return 0;
    if (r == HTTP_PARSE_OK) {
        // A head block needs a check that is on, or one that is always on: the URL
        // length, host mode without a host, or two Content-Types.
        inspect_verdict head = inspect_head(&req, &ctx);
        FUZZ_CHECK(valid(head));
        FUZZ_CHECK(req.attack == nullptr && req.attack_len == 0);
        FUZZ_CHECK(head == INSPECT_PASS || s.method || s.overflow ||
                   req.url_len > Config.max_url_length || req.host_len == 0 || two_types(req));
        check_pool_idle();
        if (head == INSPECT_BLOCK)
            return 0;
    }
    // The URL fields stay empty until the head is complete: nothing to judge yet.
    inspect_verdict v = inspect_url(&req, &ctx);
    FUZZ_CHECK(valid(v));
    FUZZ_CHECK(req.attack == nullptr && req.attack_len == 0);
    check_pool_idle();
    if (r != HTTP_PARSE_OK) {
        FUZZ_CHECK(v == INSPECT_PASS);
        return 0;
    }
    if (v == INSPECT_BLOCK) {
        FUZZ_CHECK(s.getsql || s.cgi || s.xss || s.cookiesql);
        FUZZ_CHECK(!plainly_white(req));
        return 0;
    }
    inspect_body(&req, &ctx, s, request + req.head_len, len - static_cast<size_t>(req.head_len),
                 piece_size);
    return 0;
}
