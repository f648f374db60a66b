// The attack checks: which run, in which order, over which bytes, and the attack
// record each hit writes. Decoded copies live in scratch buffers from the decode
// pool and are released as soon as their check is over.
#include "inspect.h"

#include <cstring>

// URLs and cookies are inspected only when 1 to 4095 bytes long; so is the body
// part that came with the head. Later body pieces only up to 2047 bytes.
constexpr int HEAD_WINDOW = 4095;
constexpr int PIECE_WINDOW = 2047;
// A method token longer than this is blocked without an attack record.
constexpr int METHOD_RECORD_MAX = 4095;

constexpr const char LABEL_METHOD[] = "HTTP Method Attack:";
constexpr const char LABEL_OVERFLOW[] = "Overflow Or Special Attack:";
constexpr const char LABEL_GETSQL[] = "GET SQL Attack:";
constexpr const char LABEL_CGI[] = "CGI Attack:";
constexpr const char LABEL_XSS[] = "XSS Attack:";
constexpr const char LABEL_COOKIESQL[] = "Cookie SQL Attack:";
constexpr const char LABEL_POSTSQL[] = "Post SQL Attack:";
constexpr const char LABEL_UPLOAD[] = "Upload Webshell Attack:";

// Script suffixes that count only when something follows them in the path: the
// needle must end before the last `tail` bytes, so /a.php passes and /a.php.txt
// does not.
struct suffix_test {
    const char *needle;
    int tail;
};
static constexpr suffix_test SUFFIX_TESTS[] = {{".as", 3}, {".cer", 2}, {".cdx", 2}, {".ph", 3}};

static buffer *decoded_copy(const inspect_ctx *ctx, const char *src, int len, int *decoded);
static int path_length(const char *text, int len);
static bool is_cgi(const char *text, int path_len);
static bool body_checks_apply(const http_request *req, const inspect_ctx *ctx);
static inspect_verdict inspect_cookie(http_request *req, const inspect_ctx *ctx);
static inspect_verdict inspect_body(http_request *req, const char *body, int len,
                                    const inspect_ctx *ctx);
static void record(http_request *req, const char *data, int len, const inspect_ctx *ctx,
                   const char *label);

void inspect_parse_result(http_request *req, http_parse_result result, const inspect_ctx *ctx)
{
    if (result == HTTP_PARSE_ILLEGAL_METHOD && req->method_len <= METHOD_RECORD_MAX)
        attacklog_printf(ctx->log, req, ctx->client, LABEL_METHOD);
    else if (result == HTTP_PARSE_OVERFLOW)
        attacklog_printf(ctx->log, req, ctx->client, LABEL_OVERFLOW);
}

inspect_verdict inspect_url(http_request *req, const inspect_ctx *ctx)
{
    if (req->url_len < 1 || req->url_len > HEAD_WINDOW)
        return INSPECT_PASS;
    int n = 0;
    buffer *copy = decoded_copy(ctx, req->url, req->url_len, &n);
    if (!copy)
        return INSPECT_NO_BUFFER;
    const char *text = copy->data;
    int p = path_length(text, n);
    if (wafcmp(Config.whiteurl, text, p)) {
        buffer_unref(copy);
        return INSPECT_PASS;
    }
    const char *label = nullptr;
    if (Config.enable_sec_getsql && filter_match(Config.get_sqlfilter, text, n) >= 0)
        label = LABEL_GETSQL;
    else if (Config.enable_sec_cgi && is_cgi(text, p))
        label = LABEL_CGI;
    else if (Config.enable_sec_xss && filter_match(Config.xss_filter, text, n) >= 0)
        label = LABEL_XSS;
    if (label)
        record(req, text, n, ctx, label);
    buffer_unref(copy);
    if (label)
        return INSPECT_BLOCK;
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

// The CGI check over the path: the pattern, then the suffix tests in their order.
static bool is_cgi(const char *text, int path_len)
{
    if (path_len < 1)
        return false;
    if (filter_match(Config.cgi_filter, text, path_len) >= 0)
        return true;
    for (const suffix_test &t : SUFFIX_TESTS)
        if (findstring(text, 0, path_len - t.tail, t.needle) >= 0)
            return true;
    return false;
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

// The whole Cookie header, the session cookie included. Without a scratch buffer
// the check is skipped.
static inspect_verdict inspect_cookie(http_request *req, const inspect_ctx *ctx)
{
    if (!Config.enable_sec_cookiesql)
        return INSPECT_PASS;
    int len = 0;
    const char *value = http_get_request_header(req, "cookie", &len);
    if (!value || len < 1 || len > HEAD_WINDOW)
        return INSPECT_PASS;
    int n = 0;
    buffer *copy = decoded_copy(ctx, value, len, &n);
    if (!copy)
        return INSPECT_PASS;
    bool hit = filter_match(Config.cookie_sqlfilter, copy->data, n) >= 0;
    if (hit)
        record(req, copy->data, n, ctx, LABEL_COOKIESQL);
    buffer_unref(copy);
    return hit ? INSPECT_BLOCK : INSPECT_PASS;
}

// Post SQL over a decoded copy of a form-urlencoded body, then the upload pattern
// over the raw bytes of a multipart body. Each body part is judged on its own.
static inspect_verdict inspect_body(http_request *req, const char *body, int len,
                                    const inspect_ctx *ctx)
{
    int ct_len = 0;
    const char *ct = http_get_request_header(req, "content-type", &ct_len);
    if (!ct)
        return INSPECT_PASS;
    if (Config.enable_sec_postsql && findstring(ct, 0, ct_len, "form-urlencoded") >= 0) {
        int n = 0;
        buffer *copy = decoded_copy(ctx, body, len, &n);
        if (copy) {
            bool hit = filter_match(Config.post_sqlfilter, copy->data, n) >= 0;
            if (hit)
                record(req, copy->data, n, ctx, LABEL_POSTSQL);
            buffer_unref(copy);
            if (hit)
                return INSPECT_BLOCK;
        }
    }
    if (Config.enable_sec_upload && findstring(ct, 0, ct_len, "form-data") >= 0 &&
        filter_match(Config.upload_filter, body, len) >= 0) {
        record(req, body, len, ctx, LABEL_UPLOAD);
        return INSPECT_BLOCK;
    }
    return INSPECT_PASS;
}

// The record is formatted during the call; the slice is cleared afterwards because
// it points into a scratch copy that is about to be released.
static void record(http_request *req, const char *data, int len, const inspect_ctx *ctx,
                   const char *label)
{
    req->attack = data;
    req->attack_len = len;
    attacklog_printf(ctx->log, req, ctx->client, label);
    req->attack = nullptr;
    req->attack_len = 0;
}
