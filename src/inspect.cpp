// The attack checks: which run, in which order, over which bytes, and the attack
// record each hit writes. The checks and their order are the rows of Checks; each
// place gets its bytes ready once (a decoded copy, the raw body) and runs its checks
// over them. Decoded copies live in scratch buffers from the decode pool and are
// released as soon as the checks of their place are over. A check that cannot judge
// refuses the request (see checks.h).
#include "inspect.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>

#include "probe.h"
#include "sqli.h"
#include "text.h"
#include "upload.h"
#include "xss.h"

// The overflow pattern looks at raw URLs of 1 to this many bytes.
constexpr int HEAD_WINDOW = 4095;
// A method token longer than this is blocked without an attack record.
constexpr int METHOD_RECORD_MAX = 4095;
// The attack text of a refused method.
constexpr const char ILLEGAL_METHOD_TEXT[] = "HTTP Illegal Method";
constexpr int ILLEGAL_METHOD_LEN = sizeof ILLEGAL_METHOD_TEXT - 1;
// Reply statuses that could tell an attacker about the server behind the proxy.
constexpr int STATUS_SERVER_ERROR = 500;
constexpr int STATUS_FORBIDDEN = 403;
// Why a check could not judge, as its record says.
constexpr const char WHY_NO_BUFFER[] = "no scratch buffer";
constexpr const char WHY_MATCH_LIMIT[] = "match limit";
constexpr const char WHY_MATCH_ERROR[] = "match error";

// What the upload detector does with a subject: only report what the part's name
// and type told (the data is the part's header block), feed the data, or judge the
// part's end (the data is the text of the reason).
enum scan_op : int { SCAN_BEGIN, SCAN_FEED, SCAN_END };

// The bytes that the checks of one place look at.
struct subject {
    http_request *req = nullptr;     // the request, whose attack record a hit writes
    const http_reply *rep = nullptr; // the reply, for the reply checks only
    const char *data = nullptr;      // the raw or decoded bytes of the place
    int len = 0;                     // bytes of data
    const char *raw = nullptr;       // the place's bytes as sent, for checks that split
    int raw_len = 0;                 //   them into fields before decoding
    const char *path = nullptr;      // of a URL: the path the web server will use
    int path_len = 0;                // bytes of path
    bool pair = false;               // data is a decoded form field, name=value
    upload_scan *scan = nullptr;     // of a file part: the upload detector's state
    int scan_op = 0;                 // what the upload detector does with data
    int body_status = BODY_MORE;     // of what the body reader refused: why (body_status)
    int64_t length = -1;             // of a chunked body: its decoded size so far (data
                                     //   holds it as text); -1: the declared length counts
};

static inspect_verdict run_place(check_place place, const subject *s, const inspect_ctx *ctx);
static bool place_is_on(check_place place);
static const check_row *first_on(check_place from, check_place to);
static inspect_verdict run_check(const check_row *chk, const subject *s, const inspect_ctx *ctx);
static inspect_verdict check_failed(const check_row *chk, http_request *req, const inspect_ctx *ctx,
                                    const char *why);
static inspect_verdict inspect_cookie(http_request *req, const inspect_ctx *ctx);
static inspect_verdict inspect_cookie_value(http_request *req, const char *value, int len,
                                            const inspect_ctx *ctx);
static inspect_verdict inspect_headers(http_request *req, const inspect_ctx *ctx);
static inspect_verdict inspect_address_entries(http_request *req, const http_header *h,
                                               const inspect_ctx *ctx);
static inspect_verdict judge_decoded(check_place place, http_request *req, const char *text,
                                     int len, const inspect_ctx *ctx);
static int body_checks_apply(const http_request *req, const inspect_ctx *ctx);
static bool field_cb(void *data, const char *text, int len);
static bool file_begin_cb(void *data, const char *name, int name_len, const char *file_name,
                          int file_name_len, const char *type, int type_len, const char *head,
                          int head_len);
static bool file_piece_cb(void *data, const char *piece, int len);
static bool file_end_cb(void *data);
static bool text_cb(void *data, const char *text, int len);
static inspect_verdict body_verdict(body_check *b, body_status status);
static buffer *decoded_copy(const inspect_ctx *ctx, const char *src, int len, int *decoded);
static buffer *resolved_path(const inspect_ctx *ctx, const http_request *req, int *resolved);
static bool method_allowed(const http_request *req);
static check_match sqli_check(const check_row *chk, const subject *s, const inspect_ctx *ctx);
static check_match sqli_decoded(const check_row *chk, const subject *s, const inspect_ctx *ctx);
static bool sqli_field(buffer *copy, int from, int to, const subject *s, const inspect_ctx *ctx,
                       const char *label);
static buffer *raw_copy(const inspect_ctx *ctx, const char *src, int len);
static bool upload_judge(const subject *s);
static check_match is_probe(const pcre2_code *re, const char *path, int path_len);
static check_match is_xss(const pcre2_code *re, const char *text, int len);
static void mark(http_request *req, const check_row *chk);
static void record(http_request *req, const char *data, int len, const inspect_ctx *ctx,
                   const char *label);

inspect_verdict inspect_head(http_request *req, const inspect_ctx *ctx)
{
    subject s = {.req = req, .data = req->url, .len = req->url_len};
    return run_place(CHECK_HEAD, &s, ctx);
}

inspect_verdict inspect_url(http_request *req, const inspect_ctx *ctx)
{
    // Every URL is judged, however long: a window would let a long one through.
    const check_row *first = first_on(CHECK_URL, CHECK_HEADER);
    if (req->url_len < 1 || !first)
        return INSPECT_PASS;
    // Without its copies no check of the URL, the cookies or the headers can judge,
    // nor can the white list say whether they need to.
    int n = 0;
    buffer *copy = decoded_copy(ctx, req->url, req->url_len, &n);
    if (!copy)
        return check_failed(first, req, ctx, WHY_NO_BUFFER);
    int p = 0;
    buffer *path = resolved_path(ctx, req, &p);
    if (!path) {
        buffer_unref(copy);
        return check_failed(first, req, ctx, WHY_NO_BUFFER);
    }
    subject s = {.req = req,
                 .data = copy->data,
                 .len = n,
                 .raw = req->url,
                 .raw_len = req->url_len,
                 .path = path->data,
                 .path_len = p};
    if (http_in_list(Config.whiteurl, path->data, p)) {
        buffer_unref(path);
        buffer_unref(copy);
        return INSPECT_PASS;
    }
    inspect_verdict v = run_place(CHECK_URL, &s, ctx);
    buffer_unref(path);
    buffer_unref(copy);
    if (v == INSPECT_PASS)
        v = inspect_cookie(req, ctx);
    if (v == INSPECT_PASS)
        v = inspect_headers(req, ctx);
    return v;
}

inspect_verdict inspect_body_begin(http_request *req, const inspect_ctx *ctx, body_check **out)
{
    *out = nullptr;
    if (req->content_length == 0 && req->chunked == HTTP_BODY_LENGTH)
        return INSPECT_PASS;
    int ct_len = 0;
    const char *ct = http_get_request_header(req, "content-type", &ct_len);
    const char *boundary = nullptr;
    int boundary_len = 0;
    body_kind kind = body_kind_of(ct, ct_len, &boundary, &boundary_len);
    int apply = kind == BODY_NONE ? 0 : body_checks_apply(req, ctx);
    // The declared body: its length always, its charset when the checks read it (a
    // multipart body's parts declare their own).
    subject s = {.req = req};
    if (apply > 0 && kind != BODY_MULTIPART)
        s.data = body_charset(ct, ct_len, &s.len);
    inspect_verdict v = run_place(CHECK_BODY, &s, ctx);
    if (v != INSPECT_PASS || apply == 0)
        return v;
    const check_row *reader = first_on(CHECK_FORM, CHECK_FORM);
    if (!reader && kind == BODY_MULTIPART)
        reader = first_on(CHECK_UPLOAD, CHECK_UPLOAD);
    if (!reader)
        return INSPECT_PASS;
    if (apply < 0)
        return check_failed(reader, req, ctx, WHY_NO_BUFFER);
    // Not cleared as a whole: the reader's room is read only up to what it has
    // written, and the file scan is started with each file part.
    body_check *b = static_cast<body_check *>(malloc(sizeof(body_check)));
    buffer *field = b ? buffer_alloc(ctx->decode_pool) : nullptr;
    bool text = kind == BODY_TEXT;
    buffer *window = field && text ? buffer_alloc(ctx->decode_pool) : nullptr;
    if (!field || (text && !window)) {
        buffer_unref(field);
        free(b);
        return check_failed(reader, req, ctx, WHY_NO_BUFFER);
    }
    b->file = {};
    b->req = req;
    b->ctx = *ctx;
    b->reader_check = reader;
    b->field = field;
    b->window = window;
    b->cb = {field_cb, file_begin_cb, file_piece_cb, file_end_cb, text_cb, b};
    body_reader_init(&b->reader, kind, boundary, boundary_len, field, window,
                     Config.max_field_length, UPLOAD_OVERLAP, &b->cb);
    *out = b;
    // A multipart body without a usable boundary is refused before any byte of it.
    return body_verdict(b, static_cast<body_status>(b->reader.status));
}

inspect_verdict inspect_body_length(http_request *req, const inspect_ctx *ctx, uint64_t length)
{
    if (Config.max_body_size <= 0 || length <= static_cast<uint64_t>(Config.max_body_size))
        return INSPECT_PASS;
    char text[24];
    int n = snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(length));
    subject s = {.req = req, .data = text, .len = n, .length = static_cast<int64_t>(length)};
    for (const check_row &chk : std::span(Checks, CheckCount))
        if (chk.detector == DETECT_BODY_SIZE && (!chk.flag || Config.*chk.flag))
            return run_check(&chk, &s, ctx);
    return INSPECT_PASS;
}

inspect_verdict inspect_body_feed(body_check *b, const char *data, int len)
{
    return body_verdict(b, body_reader_feed(&b->reader, data, len));
}

inspect_verdict inspect_body_end(body_check *b)
{
    return body_verdict(b, body_reader_end(&b->reader));
}

uint64_t inspect_body_judged(const body_check *b) { return body_reader_judged(&b->reader); }

void inspect_body_free(body_check *b)
{
    if (!b)
        return;
    buffer_unref(b->field);
    buffer_unref(b->window);
    free(b);
}

bool inspect_file_begin(body_check *b, const char *name, int name_len, const char *file_name,
                        int file_name_len, const char *type, int type_len, const char *head,
                        int head_len)
{
    for (subject f : {subject{.req = b->req, .data = name, .len = name_len},
                      subject{.req = b->req, .data = file_name, .len = file_name_len}})
        if (f.len > 0 && run_place(CHECK_FORM, &f, &b->ctx) != INSPECT_PASS)
            return false;
    upload_scan_begin(&b->file.scan, file_name, static_cast<size_t>(file_name_len), type,
                      static_cast<size_t>(type_len));
    // The name and the type are judged now; a hit records the part's header block.
    subject s = {.req = b->req, .data = head, .len = head_len, .scan = &b->file.scan};
    return run_place(CHECK_UPLOAD, &s, &b->ctx) == INSPECT_PASS;
}

bool inspect_file_piece(body_check *b, const char *piece, int len)
{
    subject s = {
        .req = b->req, .data = piece, .len = len, .scan = &b->file.scan, .scan_op = SCAN_FEED};
    return run_place(CHECK_UPLOAD, &s, &b->ctx) == INSPECT_PASS;
}

bool inspect_file_end(body_check *b)
{
    const char *why = upload_scan_reason(&b->file.scan);
    subject s = {.req = b->req,
                 .data = why,
                 .len = static_cast<int>(strlen(why)),
                 .scan = &b->file.scan,
                 .scan_op = SCAN_END};
    return run_place(CHECK_UPLOAD, &s, &b->ctx) == INSPECT_PASS;
}

inspect_verdict inspect_reply(const http_reply *rep)
{
    subject s = {.rep = rep};
    return run_place(CHECK_REPLY, &s, nullptr);
}

// The checks of the place that are on, in their order, until one does not pass.
static inspect_verdict run_place(check_place place, const subject *s, const inspect_ctx *ctx)
{
    for (const check_row &chk : std::span(Checks, CheckCount)) {
        if (chk.place != place || (chk.flag && !(Config.*chk.flag)))
            continue;
        inspect_verdict v = run_check(&chk, s, ctx);
        if (v != INSPECT_PASS)
            return v;
    }
    return INSPECT_PASS;
}

// True when any check of the place is on, so that its bytes are worth preparing.
static bool place_is_on(check_place place) { return first_on(place, place) != nullptr; }

// The first check that is on in the places from .. to, in the order they run; NULL
// when none is.
static const check_row *first_on(check_place from, check_place to)
{
    for (const check_row &chk : std::span(Checks, CheckCount))
        if (chk.place >= from && chk.place <= to && (!chk.flag || Config.*chk.flag))
            return &chk;
    return nullptr;
}

// One check over the bytes of its place. A hit writes the check's record, if it has
// a label, over the bytes the check matched (a refused method: a fixed text); a
// match that could not judge writes the record of a failed check. Either books the
// request under the check.
static inspect_verdict run_check(const check_row *chk, const subject *s, const inspect_ctx *ctx)
{
    const pcre2_code *re = chk->pattern ? Config.*chk->pattern : nullptr;
    const char *data = s->data;
    int len = s->len;
    const char *label = chk->label;
    check_match m = MATCH_MISS;
    switch (chk->detector) {
    case DETECT_PATTERN:
        m = checks_match(re, s->data, s->len);
        break;
    case DETECT_METHOD:
        m = method_allowed(s->req) ? MATCH_MISS : MATCH_HIT;
        if (s->req->method_len > METHOD_RECORD_MAX)
            label = nullptr;
        data = ILLEGAL_METHOD_TEXT;
        len = ILLEGAL_METHOD_LEN;
        break;
    case DETECT_URL_LENGTH:
        m = s->req->url_len > Config.max_url_length ? MATCH_HIT : MATCH_MISS;
        break;
    case DETECT_OVERFLOW:
        if (s->len >= 1 && s->len <= HEAD_WINDOW)
            m = checks_match(re, s->data, s->len);
        break;
    case DETECT_NO_HOST:
        m = s->req->host_len == 0 && Config.nwebservers == 0 ? MATCH_HIT : MATCH_MISS;
        break;
    case DETECT_PROBE:
        m = is_probe(re, s->path, s->path_len);
        break;
    case DETECT_XSS:
        m = is_xss(re, s->data, s->len);
        break;
    case DETECT_STATUS:
        m = s->rep->status == STATUS_SERVER_ERROR || s->rep->status == STATUS_FORBIDDEN
                ? MATCH_HIT
                : MATCH_MISS;
        break;
    case DETECT_ONE_TYPE: {
        // Two types would give the body two meanings: one for the checks, another
        // for the application.
        int types = 0;
        for (int i = 0; i < s->req->header_count; i++)
            types += s->req->headers[i].id == HEADER_CONTENT_TYPE;
        m = types > 1 ? MATCH_HIT : MATCH_MISS;
        break;
    }
    case DETECT_SQLI:
        if (re) {
            m = checks_match(re, s->data, s->len);
            break;
        }
        // The detector records the field that matched itself.
        m = sqli_check(chk, s, ctx);
        label = nullptr;
        break;
    case DETECT_UPLOAD:
        m = upload_judge(s) ? MATCH_HIT : MATCH_MISS;
        break;
    case DETECT_BODY_SIZE:
        if (s->length >= 0) {
            m = s->length > Config.max_body_size ? MATCH_HIT : MATCH_MISS;
        } else if (Config.max_body_size > 0 &&
                   s->req->content_length > static_cast<unsigned>(Config.max_body_size)) {
            m = MATCH_HIT;
            data = http_get_request_header(s->req, "content-length", &len);
        }
        break;
    case DETECT_CHARSET:
        m = s->data && !body_charset_known(s->data, s->len) ? MATCH_HIT : MATCH_MISS;
        break;
    case DETECT_FIELD_LENGTH:
        m = s->body_status == BODY_TOO_LONG ? MATCH_HIT : MATCH_MISS;
        break;
    case DETECT_BODY_SHAPE:
        m = s->body_status == BODY_MALFORMED ? MATCH_HIT : MATCH_MISS;
        break;
    }
    if (m == MATCH_MISS)
        return INSPECT_PASS;
    if (m != MATCH_HIT)
        return check_failed(chk, s->req, ctx, m == MATCH_LIMIT ? WHY_MATCH_LIMIT : WHY_MATCH_ERROR);
    mark(s->req, chk);
    if (label)
        record(s->req, data, len, ctx, label);
    return INSPECT_BLOCK;
}

// A check that could not judge refuses the request: booked under the check, with a
// record that names it and says why.
static inspect_verdict check_failed(const check_row *chk, http_request *req, const inspect_ctx *ctx,
                                    const char *why)
{
    mark(req, chk);
    if (req && ctx) {
        char text[64];
        int n = snprintf(text, sizeof text, "%s: %s", chk->name, why);
        record(req, text, n < static_cast<int>(sizeof text) ? n : sizeof text - 1, ctx,
               CHECK_FAILED_LABEL);
    }
    return INSPECT_BLOCK;
}

// Every cookie of every Cookie header, the session cookie included, each decoded
// alone. Without a scratch buffer the check is skipped.
static inspect_verdict inspect_cookie(http_request *req, const inspect_ctx *ctx)
{
    if (!place_is_on(CHECK_COOKIE))
        return INSPECT_PASS;
    for (int i = 0; i < req->header_count; i++) {
        const http_header *h = &req->headers[i];
        if (h->id != HEADER_COOKIE)
            continue;
        inspect_verdict v = inspect_cookie_value(req, h->value, h->value_len, ctx);
        if (v != INSPECT_PASS)
            return v;
    }
    return INSPECT_PASS;
}

// The cookies of one header value, split at ";", blanks around each dropped.
static inspect_verdict inspect_cookie_value(http_request *req, const char *value, int len,
                                            const inspect_ctx *ctx)
{
    int pos = 0;
    while (pos < len) {
        int end = http_find_char(value, pos, len, ';');
        if (end < 0)
            end = len;
        int from = pos;
        int to = end;
        http_trim(value, &from, &to);
        if (to > from) {
            inspect_verdict v = judge_decoded(CHECK_COOKIE, req, value + from, to - from, ctx);
            if (v != INSPECT_PASS)
                return v;
        }
        pos = end + 1;
    }
    return INSPECT_PASS;
}

// User-Agent, Referer and Origin, every line of them, each decoded alone (Origin is
// what a WebSocket handshake names its page by, and a server may echo it back); and
// each entry of a client-address header that is no address, whatever the peer: such
// an entry never goes on, but an application that logs or stores the header would
// have met it.
static inspect_verdict inspect_headers(http_request *req, const inspect_ctx *ctx)
{
    if (!place_is_on(CHECK_HEADER))
        return INSPECT_PASS;
    for (int i = 0; i < req->header_count; i++) {
        const http_header *h = &req->headers[i];
        if (http_is_client_address(h)) {
            inspect_verdict v = inspect_address_entries(req, h, ctx);
            if (v != INSPECT_PASS)
                return v;
            continue;
        }
        bool origin =
            h->id == HEADER_OTHER && h->name_len == 6 && ascii_caseeq(h->name, "Origin", 6);
        if (h->id != HEADER_USER_AGENT && h->id != HEADER_REFERER && !origin)
            continue;
        if (h->value_len < 1)
            continue;
        inspect_verdict v = judge_decoded(CHECK_HEADER, req, h->value, h->value_len, ctx);
        if (v != INSPECT_PASS)
            return v;
    }
    return INSPECT_PASS;
}

// The header checks over each entry of a client-address header that is no address.
static inspect_verdict inspect_address_entries(http_request *req, const http_header *h,
                                               const inspect_ctx *ctx)
{
    int pos = 0;
    http_address_entry e;
    while (http_next_address_entry(h, &pos, &e)) {
        if (e.address)
            continue;
        inspect_verdict v = judge_decoded(CHECK_HEADER, req, e.data, e.len, ctx);
        if (v != INSPECT_PASS)
            return v;
    }
    return INSPECT_PASS;
}

// The checks of a place over a decoded copy of the bytes; without a scratch buffer
// the first of them fails.
static inspect_verdict judge_decoded(check_place place, http_request *req, const char *text,
                                     int len, const inspect_ctx *ctx)
{
    int n = 0;
    buffer *copy = decoded_copy(ctx, text, len, &n);
    if (!copy)
        return check_failed(first_on(place, place), req, ctx, WHY_NO_BUFFER);
    subject s = {.req = req, .data = copy->data, .len = n};
    // A cookie is name=value as sent: the SQL detector splits and decodes it itself.
    if (place == CHECK_COOKIE) {
        s.raw = text;
        s.raw_len = len;
    }
    inspect_verdict v = run_place(place, &s, ctx);
    buffer_unref(copy);
    return v;
}

// The body checks run only for a request with a URL that is not on the white
// list: 1 when they run, 0 when not, -1 when no scratch buffer for the URL copy
// can tell.
static int body_checks_apply(const http_request *req, const inspect_ctx *ctx)
{
    if (req->url_len == 0)
        return 0;
    int p = 0;
    buffer *path = resolved_path(ctx, req, &p);
    if (!path)
        return -1;
    bool white = http_in_list(Config.whiteurl, path->data, p);
    buffer_unref(path);
    return white ? 0 : 1;
}

// Each field of a body goes through the form checks whole.
static bool field_cb(void *data, const char *text, int len)
{
    body_check *b = static_cast<body_check *>(data);
    subject s = {.req = b->req, .data = text, .len = len, .pair = body_field_is_pair(&b->reader)};
    return run_place(CHECK_FORM, &s, &b->ctx) == INSPECT_PASS;
}

// A window of a body read as text goes through the same checks, as one text.
static bool text_cb(void *data, const char *text, int len)
{
    body_check *b = static_cast<body_check *>(data);
    subject s = {.req = b->req, .data = text, .len = len};
    return run_place(CHECK_FORM, &s, &b->ctx) == INSPECT_PASS;
}

static bool file_begin_cb(void *data, const char *name, int name_len, const char *file_name,
                          int file_name_len, const char *type, int type_len, const char *head,
                          int head_len)
{
    return inspect_file_begin(static_cast<body_check *>(data), name, name_len, file_name,
                              file_name_len, type, type_len, head, head_len);
}

static bool file_piece_cb(void *data, const char *piece, int len)
{
    return inspect_file_piece(static_cast<body_check *>(data), piece, len);
}

static bool file_end_cb(void *data) { return inspect_file_end(static_cast<body_check *>(data)); }

// A reader that stopped was stopped by a hit, whose record is written; a field too
// long or a body of the wrong shape is judged by the checks of what the reader
// refused, over the field being read. A field that could not grow leaves the check
// that reads the body unable to judge.
static inspect_verdict body_verdict(body_check *b, body_status status)
{
    switch (status) {
    case BODY_MORE:
        return INSPECT_PASS;
    case BODY_STOPPED:
        return INSPECT_BLOCK;
    case BODY_TOO_LONG:
    case BODY_MALFORMED: {
        subject s = {
            .req = b->req, .data = b->field->data, .len = b->field->len, .body_status = status};
        run_place(CHECK_BODY_READ, &s, &b->ctx);
        return INSPECT_BLOCK; // the reader has stopped: the rest cannot be judged
    }
    case BODY_CHARSET: {
        // A part's charset, judged as the body's own is; the reader has stopped.
        subject s = {.req = b->req, .data = b->field->data, .len = b->field->len};
        // The body's size passed already; only the charset check can hit here.
        run_place(CHECK_BODY, &s, &b->ctx);
        return INSPECT_BLOCK;
    }
    case BODY_NO_MEMORY:
        return check_failed(b->reader_check, b->req, &b->ctx, WHY_NO_BUFFER);
    }
    return INSPECT_BLOCK;
}

// A scratch copy of len bytes, decoded in place; it keeps room for the terminating
// zero that urldecode writes. NULL when no buffer can be had.
static buffer *decoded_copy(const inspect_ctx *ctx, const char *src, int len, int *decoded)
{
    buffer *copy = raw_copy(ctx, src, len);
    if (!copy)
        return nullptr;
    *decoded = urldecode(copy->data, copy->len);
    copy->len = *decoded;
    return copy;
}

// A scratch copy of len bytes with room for a terminating zero after them. NULL
// when no buffer can be had.
static buffer *raw_copy(const inspect_ctx *ctx, const char *src, int len)
{
    buffer *copy = buffer_alloc(ctx->decode_pool);
    if (!copy)
        return nullptr;
    if (buffer_add(copy, src, len) == -1 ||
        (copy->len >= copy->size && !buffer_grow(copy, copy->size * 2))) {
        buffer_unref(copy);
        return nullptr;
    }
    return copy;
}

// The SQL detector over each field of the place, as the application will read it:
// the bytes as sent are split at the place's separators ('&' in a query or a form,
// ';' between cookies) and each name and each value is decoded and judged alone,
// so that an encoded separator cannot cut an attack in two and the detector sees
// where a value starts. A URL's path is one more field. A hit records the decoded
// field. Without a scratch buffer the whole decoded place is judged as one field.
static check_match sqli_check(const check_row *chk, const subject *s, const inspect_ctx *ctx)
{
    buffer *copy = s->raw ? raw_copy(ctx, s->raw, s->raw_len) : nullptr;
    if (!copy)
        return sqli_decoded(chk, s, ctx);
    char sep = chk->place == CHECK_COOKIE ? ';' : '&';
    int len = copy->len;
    int from = 0;
    if (chk->place == CHECK_URL) {
        const void *q = memchr(copy->data, '?', len);
        int path_end = q ? static_cast<int>(static_cast<const char *>(q) - copy->data) : len;
        bool hit = sqli_field(copy, 0, path_end, s, ctx, chk->label);
        from = path_end + 1;
        if (hit || from >= len) {
            buffer_unref(copy);
            return hit ? MATCH_HIT : MATCH_MISS;
        }
    }
    while (from <= len) {
        const void *end = memchr(copy->data + from, sep, len - from);
        int to = end ? static_cast<int>(static_cast<const char *>(end) - copy->data) : len;
        const void *eq = memchr(copy->data + from, '=', to - from);
        int name_end = eq ? static_cast<int>(static_cast<const char *>(eq) - copy->data) : to;
        // Decoding writes a terminator after the piece: the value first, then the name.
        if ((eq && sqli_field(copy, name_end + 1, to, s, ctx, chk->label)) ||
            sqli_field(copy, from, name_end, s, ctx, chk->label)) {
            buffer_unref(copy);
            return MATCH_HIT;
        }
        from = to + 1;
    }
    buffer_unref(copy);
    return MATCH_MISS;
}

// The SQL detector over a text that was decoded already: a body field, a JSON
// string, a multipart text part, a header line. A form field is `name=value`, and its
// name and value are judged apart, as the application reads them; anything else is
// one text. So is a place whose raw bytes could not be copied.
static check_match sqli_decoded(const check_row *chk, const subject *s, const inspect_ctx *ctx)
{
    int split = s->len;
    if (s->pair) {
        const void *eq = memchr(s->data, '=', s->len);
        if (eq)
            split = static_cast<int>(static_cast<const char *>(eq) - s->data);
    }
    const char *value = s->data + split + 1;
    int value_len = s->len - split - 1;
    if (split < s->len && sqli_detect(value, static_cast<size_t>(value_len), nullptr)) {
        record(s->req, value, value_len, ctx, chk->label);
        return MATCH_HIT;
    }
    if (sqli_detect(s->data, static_cast<size_t>(split), nullptr)) {
        record(s->req, s->data, split, ctx, chk->label);
        return MATCH_HIT;
    }
    return MATCH_MISS;
}

// Decodes bytes [from, to) of the copy in place and judges them; a hit writes the
// record over the decoded field.
static bool sqli_field(buffer *copy, int from, int to, const subject *s, const inspect_ctx *ctx,
                       const char *label)
{
    if (to <= from)
        return false;
    char *field = copy->data + from;
    int n = urldecode(field, to - from);
    if (!sqli_detect(field, static_cast<size_t>(n), nullptr))
        return false;
    record(s->req, field, n, ctx, label);
    return true;
}

// A scratch copy of the path the web server will use: the URL's bytes before its
// first raw "?", decoded and resolved, then terminated. NULL when no buffer can be had.
static buffer *resolved_path(const inspect_ctx *ctx, const http_request *req, int *resolved)
{
    int n = 0;
    buffer *copy = decoded_copy(ctx, req->url, url_path_length(req->url, req->url_len), &n);
    if (!copy)
        return nullptr;
    *resolved = path_resolve(copy->data, n);
    copy->data[*resolved] = 0;
    copy->len = *resolved;
    return copy;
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

// The probe check over the resolved path: the configured pattern or else the
// detector's table of known files, then the script-extension tricks, which no
// pattern replaces. An empty path (a URL that begins with "?") is not judged.
static check_match is_probe(const pcre2_code *re, const char *path, int path_len)
{
    if (path_len < 1)
        return MATCH_MISS;
    size_t n = static_cast<size_t>(path_len);
    check_match m = MATCH_MISS;
    if (re)
        m = checks_match(re, path, path_len);
    else if (probe_known_file(path, n, nullptr))
        m = MATCH_HIT;
    if (m != MATCH_MISS)
        return m;
    return probe_script_trick(path, n, nullptr) ? MATCH_HIT : MATCH_MISS;
}

// A configured pattern takes the detector's place.
static check_match is_xss(const pcre2_code *re, const char *text, int len)
{
    if (re)
        return checks_match(re, text, len);
    return len > 0 && xss_detect(text, static_cast<size_t>(len), nullptr) ? MATCH_HIT : MATCH_MISS;
}

// The upload detector over the bytes the upload place is given, as one part without
// a name or a type: the raw body piece, boundaries and part headers included.
// The upload detector over a file part fed piece by piece, or over bytes that are
// one whole nameless part.
static bool upload_judge(const subject *s)
{
    if (!s->scan) {
        upload_scan scan;
        upload_scan_begin(&scan, nullptr, 0, nullptr, 0);
        upload_scan_feed(&scan, s->data, static_cast<size_t>(s->len));
        return upload_scan_end(&scan);
    }
    if (s->scan_op == SCAN_END)
        return upload_scan_end(s->scan);
    if (s->scan_op == SCAN_FEED)
        return upload_scan_feed(s->scan, s->data, static_cast<size_t>(s->len));
    return upload_scan_feed(s->scan, nullptr, 0);
}

// Books the request under the check. The reply check has no request to book.
static void mark(http_request *req, const check_row *chk)
{
    if (req)
        req->blocked_by = static_cast<decltype(req->blocked_by)>(chk - Checks + 1);
}

// The record is formatted during the call; the slice is cleared afterwards because
// it may point into a scratch copy that is about to be released.
static void record(http_request *req, const char *data, int len, const inspect_ctx *ctx,
                   const char *label)
{
    if (len > RECORD_FIELD_MAX)
        len = RECORD_FIELD_MAX;
    req->attack = data;
    req->attack_len = len;
    attacklog_printf(ctx->log, req, ctx->client, label);
    req->attack = nullptr;
    req->attack_len = 0;
}
