// The attack checks: which run, in which order, over which bytes, and the attack
// record each hit writes. The checks and their order are the rows of ConfigChecks;
// each place gets its bytes ready once (a decoded copy, the raw body) and runs its
// checks over them. Decoded copies live in scratch buffers from the decode pool and
// are released as soon as the checks of their place are over.
#include "inspect.h"

#include <cstring>
#include <span>
#include <string_view>

// URLs and cookies are inspected only when 1 to 4095 bytes long; so is the body
// part that came with the head. Later body pieces only up to 2047 bytes.
constexpr int HEAD_WINDOW = 4095;
constexpr int PIECE_WINDOW = 2047;
// A method token longer than this is blocked without an attack record.
constexpr int METHOD_RECORD_MAX = 4095;
// The attack text of a refused method.
constexpr const char ILLEGAL_METHOD_TEXT[] = "HTTP Illegal Method";
constexpr int ILLEGAL_METHOD_LEN = sizeof ILLEGAL_METHOD_TEXT - 1;
// Reply statuses that could tell an attacker about the server behind the proxy.
constexpr int STATUS_SERVER_ERROR = 500;
constexpr int STATUS_FORBIDDEN = 403;

// Script suffixes that count only when something follows them in the path: the
// needle must end before the last `tail` bytes, so /a.php passes and /a.php.txt
// does not.
struct suffix_test {
    const char *needle;
    int tail;
};
static constexpr suffix_test SUFFIX_TESTS[] = {{".as", 3}, {".cer", 2}, {".cdx", 2}, {".ph", 3}};

// The bytes that the checks of one place look at.
struct subject {
    http_request *req = nullptr;     // the request, whose attack record a hit writes
    const http_reply *rep = nullptr; // the reply, for the reply checks only
    const char *data = nullptr;      // the raw or decoded bytes of the place
    int len = 0;                     // bytes of data
    int path_len = 0;                // of a URL: the bytes before the first "?"
};

static inspect_verdict run_place(check_place place, const subject *s, const inspect_ctx *ctx);
static bool place_is_on(check_place place);
static inspect_verdict run_check(const config_check *chk, const subject *s, const inspect_ctx *ctx);
static inspect_verdict inspect_cookie(http_request *req, const inspect_ctx *ctx);
static inspect_verdict inspect_body(http_request *req, const char *body, int len,
                                    const inspect_ctx *ctx);
static bool body_checks_apply(const http_request *req, const inspect_ctx *ctx);
static buffer *decoded_copy(const inspect_ctx *ctx, const char *src, int len, int *decoded);
static int path_length(const char *text, int len);
static bool method_allowed(const http_request *req);
static bool is_cgi(const pcre2_code *re, const char *text, int path_len);
static void record(http_request *req, const char *data, int len, const inspect_ctx *ctx,
                   const char *label);

inspect_verdict inspect_head(http_request *req, const inspect_ctx *ctx)
{
    subject s = {.req = req, .data = req->url, .len = req->url_len};
    return run_place(CHECK_HEAD, &s, ctx);
}

inspect_verdict inspect_url(http_request *req, const inspect_ctx *ctx)
{
    if (req->url_len < 1 || req->url_len > HEAD_WINDOW)
        return INSPECT_PASS;
    int n = 0;
    buffer *copy = decoded_copy(ctx, req->url, req->url_len, &n);
    if (!copy)
        return INSPECT_NO_BUFFER;
    subject s = {.req = req, .data = copy->data, .len = n, .path_len = path_length(copy->data, n)};
    if (wafcmp(Config.whiteurl, s.data, s.path_len)) {
        buffer_unref(copy);
        return INSPECT_PASS;
    }
    inspect_verdict v = run_place(CHECK_URL, &s, ctx);
    buffer_unref(copy);
    if (v != INSPECT_PASS)
        return v;
    return inspect_cookie(req, ctx);
}

inspect_verdict inspect_first_body(http_request *req, const char *body, int len,
                                   const inspect_ctx *ctx)
{
    if (len < 1 || len > HEAD_WINDOW || !body_checks_apply(req, ctx))
        return INSPECT_PASS;
    return inspect_body(req, body, len, ctx);
}

inspect_verdict inspect_body_piece(http_request *req, const char *piece, int len,
                                   const inspect_ctx *ctx)
{
    if (len < 1 || len > PIECE_WINDOW || !body_checks_apply(req, ctx))
        return INSPECT_PASS;
    return inspect_body(req, piece, len, ctx);
}

inspect_verdict inspect_reply(const http_reply *rep)
{
    subject s = {.rep = rep};
    return run_place(CHECK_REPLY, &s, nullptr);
}

// The checks of the place that are on, in their order, until one does not pass.
static inspect_verdict run_place(check_place place, const subject *s, const inspect_ctx *ctx)
{
    for (const config_check &chk : std::span(ConfigChecks, ConfigCheckCount)) {
        if (chk.place != place || (chk.flag && !(Config.*chk.flag)))
            continue;
        inspect_verdict v = run_check(&chk, s, ctx);
        if (v != INSPECT_PASS)
            return v;
    }
    return INSPECT_PASS;
}

// True when any check of the place is on, so that its bytes are worth preparing.
static bool place_is_on(check_place place)
{
    for (const config_check &chk : std::span(ConfigChecks, ConfigCheckCount))
        if (chk.place == place && (!chk.flag || Config.*chk.flag))
            return true;
    return false;
}

// One check over the bytes of its place. A hit writes the check's record, if it has
// a label, over the bytes the check matched (a refused method: a fixed text).
static inspect_verdict run_check(const config_check *chk, const subject *s, const inspect_ctx *ctx)
{
    const pcre2_code *re = chk->pattern ? Config.*chk->pattern : nullptr;
    const char *data = s->data;
    int len = s->len;
    bool hit = false;
    switch (chk->detector) {
    case DETECT_PATTERN:
        hit = filter_match(re, s->data, s->len) >= 0;
        break;
    case DETECT_METHOD:
        hit = !method_allowed(s->req);
        if (hit && s->req->method_len > METHOD_RECORD_MAX)
            return INSPECT_BLOCK;
        data = ILLEGAL_METHOD_TEXT;
        len = ILLEGAL_METHOD_LEN;
        break;
    case DETECT_URL_LENGTH:
        hit = s->req->url_len > Config.max_url_length;
        break;
    case DETECT_OVERFLOW:
        hit = s->len >= 1 && s->len <= HEAD_WINDOW && filter_match(re, s->data, s->len) >= 0;
        break;
    case DETECT_NO_HOST:
        hit = s->req->host_len == 0 && Config.nwebservers == 0;
        break;
    case DETECT_CGI:
        hit = is_cgi(re, s->data, s->path_len);
        break;
    case DETECT_STATUS:
        hit = s->rep->status == STATUS_SERVER_ERROR || s->rep->status == STATUS_FORBIDDEN;
        break;
    }
    if (!hit)
        return INSPECT_PASS;
    if (chk->label)
        record(s->req, data, len, ctx, chk->label);
    return INSPECT_BLOCK;
}

// The whole Cookie header, the session cookie included. Without a scratch buffer
// the check is skipped.
static inspect_verdict inspect_cookie(http_request *req, const inspect_ctx *ctx)
{
    if (!place_is_on(CHECK_COOKIE))
        return INSPECT_PASS;
    int len = 0;
    const char *value = http_get_request_header(req, "cookie", &len);
    if (!value || len < 1 || len > HEAD_WINDOW)
        return INSPECT_PASS;
    int n = 0;
    buffer *copy = decoded_copy(ctx, value, len, &n);
    if (!copy)
        return INSPECT_PASS;
    subject s = {.req = req, .data = copy->data, .len = n};
    inspect_verdict v = run_place(CHECK_COOKIE, &s, ctx);
    buffer_unref(copy);
    return v;
}

// The form checks over a decoded copy of a form-urlencoded body (skipped without a
// scratch buffer), then the upload checks over the raw bytes of a multipart body.
// Each body part is judged on its own.
static inspect_verdict inspect_body(http_request *req, const char *body, int len,
                                    const inspect_ctx *ctx)
{
    int ct_len = 0;
    const char *ct = http_get_request_header(req, "content-type", &ct_len);
    if (!ct)
        return INSPECT_PASS;
    if (place_is_on(CHECK_FORM) && findstring(ct, 0, ct_len, "form-urlencoded") >= 0) {
        int n = 0;
        buffer *copy = decoded_copy(ctx, body, len, &n);
        if (copy) {
            subject s = {.req = req, .data = copy->data, .len = n};
            inspect_verdict v = run_place(CHECK_FORM, &s, ctx);
            buffer_unref(copy);
            if (v != INSPECT_PASS)
                return v;
        }
    }
    if (place_is_on(CHECK_UPLOAD) && findstring(ct, 0, ct_len, "form-data") >= 0) {
        subject s = {.req = req, .data = body, .len = len};
        return run_place(CHECK_UPLOAD, &s, ctx);
    }
    return INSPECT_PASS;
}

// The body checks run only for a request with a URL that is not on the white
// list; without a scratch buffer for the URL copy they are skipped.
static bool body_checks_apply(const http_request *req, const inspect_ctx *ctx)
{
    if (req->url_len == 0)
        return false;
    int n = 0;
    buffer *copy = decoded_copy(ctx, req->url, req->url_len, &n);
    if (!copy)
        return false;
    bool white = wafcmp(Config.whiteurl, copy->data, path_length(copy->data, n));
    buffer_unref(copy);
    return !white;
}

// A scratch copy of len bytes, decoded in place; it keeps room for the terminating
// zero that urldecode writes. NULL when no buffer can be had.
static buffer *decoded_copy(const inspect_ctx *ctx, const char *src, int len, int *decoded)
{
    buffer *copy = buffer_alloc(ctx->decode_pool);
    if (!copy)
        return nullptr;
    if (buffer_add(copy, src, len) == -1 ||
        (copy->len >= copy->size && !buffer_grow(copy, copy->size * 2))) {
        buffer_unref(copy);
        return nullptr;
    }
    *decoded = urldecode(copy->data, copy->len);
    copy->len = *decoded;
    return copy;
}

// Bytes before the first "?"; all of them when there is none.
static int path_length(const char *text, int len)
{
    const void *q = memchr(text, '?', len);
    return q ? static_cast<int>(static_cast<const char *>(q) - text) : len;
}

// GET, POST, HEAD and OPTIONS, the whole token: "GETX" is another method, which a
// server may route to a handler of its own.
static bool method_allowed(const http_request *req)
{
    static constexpr std::string_view allowed[] = {"GET", "POST", "HEAD", "OPTIONS"};
    std::string_view method(req->method, static_cast<size_t>(req->method_len));
    for (std::string_view m : allowed)
        if (method == m)
            return true;
    return false;
}

// The CGI check over the path: the pattern, then the suffix tests in their order.
static bool is_cgi(const pcre2_code *re, const char *text, int path_len)
{
    if (path_len < 1)
        return false;
    if (filter_match(re, text, path_len) >= 0)
        return true;
    for (const suffix_test &t : SUFFIX_TESTS)
        if (findstring(text, 0, path_len - t.tail, t.needle) >= 0)
            return true;
    return false;
}

// The record is formatted during the call; the slice is cleared afterwards because
// it may point into a scratch copy that is about to be released.
static void record(http_request *req, const char *data, int len, const inspect_ctx *ctx,
                   const char *label)
{
    req->attack = data;
    req->attack_len = len;
    attacklog_printf(ctx->log, req, ctx->client, label);
    req->attack = nullptr;
    req->attack_len = 0;
}
