// Connection phases up to the verdict on the request head: accept, reading and
// inspecting the head, the proxy's own block / 503 / 404 replies, and close.
// Forwarding and relaying live in conn_proxy.cpp.
#include "conn.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <string_view>

#include "currenttime.h"
#include "proxyproto.h"
#include "sizes.h"
#include "tarnvale.h"

// Room for ":" and the decimal port in a request key.
constexpr int KEY_PORT_ROOM = 7;

constexpr const char STATUS_302[] = "HTTP/1.1 302 Moved Temporarily\r\n";
constexpr const char STATUS_502[] = "HTTP/1.1 502 Bad Gateway\r\n";
constexpr const char STATUS_503[] = "HTTP/1.1 503 Service Unavailable\r\n";
constexpr const char STATUS_404[] = "HTTP/1.1 404 Not Found\r\n";
constexpr const char STATUS_403[] = "HTTP/1.1 403 Forbidden\r\n";
constexpr const char CONTENT_LENGTH[] = "Content-Length: ";
// The 403 block reply's body when no errorpage is configured.
constexpr const char BLOCK_PAGE[] = "<html><head><title>403 Forbidden</title></head><body>"
                                    "<h1>403 Forbidden</h1><p>The request was blocked.</p>"
                                    "</body></html>\n";
constexpr const char SERVER_NAME[] = "Server: TarnVale/";
constexpr const char CONTENT_TYPE[] = "\r\nContent-Type: text/html\r\n";
constexpr const char LOCATION[] = "Location: ";
constexpr const char BLOCK_END[] = "\r\nConnection: close\r\n\r\n";
constexpr const char ERROR_END[] = "Connection: close\r\n\r\n";
static_assert(sizeof STATUS_302 - 1 == 32 && sizeof SERVER_NAME - 1 == 17);
static_assert(sizeof CONTENT_TYPE - 1 == 27 && sizeof BLOCK_END - 1 == 23);
static_assert(sizeof ERROR_END - 1 == 21);

static constexpr const char *STATUS_TEXT[] = {
    "Success",
    "Bad HTTP Request from client",
    "Bad HTTP Reply from server",
    "Client closed prematurely",
    "Server closed prematurely",
    "Connect failed",
    "Error reading from client",
    "Error writing to client",
    "Error reading from server",
    "Error writing to server",
    "DNS lookup failed",
    "Ambiguous HTTP Reply from server",
};
static_assert(std::size(STATUS_TEXT) == CONN_AMBIGUOUS_REPLY + 1);

// Header values that never reach the log in clear: credentials and session cookies.
static constexpr std::string_view REQUEST_SECRETS[] = {"Authorization", "Proxy-Authorization",
                                                       "Cookie"};
static constexpr std::string_view REPLY_SECRETS[] = {"Set-Cookie"};
constexpr const char MASK[] = " ***";

// Trace lines are written only while tracing is on, always with the client's address.
#define conn_trace(c, ...)                                                                         \
    do {                                                                                           \
        if (errorlog_tracing(tarnvale->errorlog))                                                  \
            errorlog_printf(tarnvale->errorlog, &(c)->client_addr, __VA_ARGS__);                   \
    } while (0)

static conn *accepted(int fd, addr_slot peer);
static void handshake_cb(int fd, void *data, int error, uint32_t tls_error);
static void begin(conn *c);
static void begin_request(conn *c, int fd);
static bool take_proxy_header(conn *c, int fd, int eof);
static void find_forwarded_client(conn *c);
static bool grow_request_buffer(conn *c, buffer *buf);
static void read_more_head(conn *c, int fd, buffer *buf);
static int head_read_seconds(int left);
static void start_head(conn *c);
static void build_request_key(http_request *req);
static int add_error_reply(buffer *buf, int code);
static bool is_secret_header(const char *line, int len, bool reply);

void conn_accept_cb(int fd, addr_slot peer, void *)
{
    conn *c = accepted(fd, peer);
    if (c)
        begin(c);
}

// A client of an ssl listener: the handshake comes first, within its own time-out,
// and the head is read once it is complete.
void conn_accept_tls_cb(int fd, addr_slot peer, void *)
{
    conn *c = accepted(fd, peer);
    if (!c)
        return;
    c->tls = 1;
    // A PROXY header comes before a handshake, not inside the session: none is read.
    c->proxy_checked = 1;
    start_head(c); // from here it counts as a client being served, for eviction
    SSL *ssl = tarnvale->tls ? tls_open(tarnvale->tls, fd) : nullptr;
    if (!ssl) {
        conn_trace(c, "No TLS session for the client, closing connection");
        conn_close(c);
        return;
    }
    sockets_set_tls(&tarnvale->sockets, fd, ssl);
    sockets_handshake(&tarnvale->sockets, fd, Config.ssl_handshake_timeout, handshake_cb, c);
}

// The record of a client just accepted, or NULL when its descriptor cannot be served
// (it is closed then).
static conn *accepted(int fd, addr_slot peer)
{
    // The table has one record per descriptor below max_fds; a descriptor beyond it
    // (possible only when the probe undercounted) cannot be served.
    if (fd <= 0 || fd >= Config.max_fds) {
        sockets_close(&tarnvale->sockets, fd);
        return nullptr;
    }
    conn *c = &tarnvale->conns[fd];
    memset(c, 0, sizeof *c);
    c->client_fd = fd;
    c->client_addr = peer;
    c->hop_addr = peer;
    c->hop_trusted = config_is_trusted_proxy(&peer);
    c->proxy_checked = !c->hop_trusted; // from any other peer a PROXY header is no header
    return c;
}

static void handshake_cb(int, void *data, int error, uint32_t tls_error)
{
    conn *c = static_cast<conn *>(data);
    if (error != 0) {
        char why[256];
        conn_trace(c, "TLS handshake failed: %s",
                   error == EPROTO && tls_error != 0 ? tls_failure_text(tls_error, why, sizeof why)
                                                     : strerror(error));
        conn_close(c);
        return;
    }
    begin(c);
}

// The first request of a connection: its head is read.
static void begin(conn *c)
{
    start_head(c);
    conn_trace(c, "New client accepted.");
    // No buffer yet: the request takes one when its first bytes are there, so that a
    // client that connects and waits costs no more than its record.
    sockets_read_timeout(&tarnvale->sockets, c->client_fd, nullptr,
                         head_read_seconds(Config.client_header_timeout), conn_read_request_cb, c);
}

bool conn_take_request(conn *c)
{
    if (c->cur)
        return true;
    c->cur = static_cast<conn_request *>(pool_alloc(&tarnvale->request_states));
    if (!c->cur)
        return false;
    memset(c->cur, 0, sizeof *c->cur);
    return true;
}

void conn_give_request(conn *c)
{
    conn_request *r = c->cur;
    if (!r)
        return;
    conn_free_body(c);
    buffer_unref(r->rbuf);
    buffer_unref(r->wbuf);
    http_free_request(&r->request);
    http_free_reply(&r->reply);
    pool_free(&tarnvale->request_states, r);
    c->cur = nullptr;
}

// One read of a head waits at most client_timeout, and never past what is left of
// client_header_timeout.
static int head_read_seconds(int left)
{
    return Config.client_timeout > 0 && Config.client_timeout < left ? Config.client_timeout : left;
}

void conn_close(conn *c)
{
    conn_request_end(c);
    conn_give_request(c);
    if (c->server_fd) {
        sockets_close(&tarnvale->sockets, c->server_fd);
        c->server_fd = 0;
    }
    if (c->client_fd) {
        sockets_close(&tarnvale->sockets, c->client_fd);
        c->client_fd = 0;
    }
    memset(c, 0, sizeof *c);
}

void conn_request_end(conn *c)
{
    if (!c->cur)
        return; // a connection that closes between requests ends none
    const http_request *req = &c->cur->request;
    if (!req->buffer || req->buffer->len == 0)
        return; // an idle connection that closes ends no request
    int verdict =
        c->cur->verdict == CONN_VERDICT_NONE ? int{CONN_VERDICT_ERROR} : int{c->cur->verdict};
    int status = c->cur->reply.status;
    if (c->cur->reply.buffer && c->cur->reply.head_len == 0)
        status = 0; // a reply whose head never completed was never sent as one
    status_count_request(&tarnvale->stats, verdict, req->blocked_by, status);
    if (!tarnvale->requestlog)
        return;
    long body = c->cur->body_sent;
    if (c->cur->own_reply)
        body = c->cur->reply.buffer ? c->cur->reply.buffer->len - c->cur->reply.head_len : 0;
    else if (verdict != CONN_VERDICT_PASSED && c->cur->upstream_status == 0)
        body = 0; // a request body's count, no reply's
    static constexpr const char *VERDICTS[] = {"error", "passed", "blocked", "error"};
    static_assert(std::size(VERDICTS) == CONN_VERDICT_ERROR + 1);
    const char *check = nullptr;
    if (verdict == CONN_VERDICT_BLOCKED)
        check = checks_name(req->blocked_by);
    access_entry e = {.req = req,
                      .client = &c->client_addr,
                      .status = status,
                      .body_bytes = body,
                      .verdict = VERDICTS[verdict],
                      .check = check,
                      .upstream_status = c->cur->upstream_status,
                      .upstream_ms = c->cur->upstream_timed ? c->cur->upstream_ms : -1,
                      .unparsed = (verdict == CONN_VERDICT_BLOCKED && req->blocked_by == 0) ||
                                  req->head_len == 0};
    accesslog_request(tarnvale->requestlog, &e, Config.accesslog_json != 0);
}

int conn_evict_one(void *)
{
    conn *idle = nullptr;
    conn *oldest = nullptr;
    for (int fd = 0; fd < Config.max_fds; fd++) {
        conn *c = &tarnvale->conns[fd];
        if (!c->client_fd)
            continue;
        if (c->waiting == CONN_WAIT_IDLE) {
            idle = c;
            break;
        }
        if (c->waiting == CONN_WAIT_HEAD && (!oldest || c->head_order < oldest->head_order))
            oldest = c;
    }
    conn *victim = idle ? idle : oldest;
    if (!victim)
        return 0;
    conn_trace(victim, "Connection table full, closing %s connection",
               idle ? "an idle" : "the oldest unfinished");
    conn_close(victim);
    return 1;
}

bool is_localhost(const addr_slot *addr)
{
    if (addr->sa.sa_family == AF_INET)
        return addr->in4.sin_addr.s_addr == htonl(INADDR_LOOPBACK);
    if (addr->sa.sa_family == AF_INET6)
        return IN6_IS_ADDR_LOOPBACK(&addr->in6.sin6_addr);
    return false;
}

const char *conn_status_string(int status)
{
    if (status < 0 || status >= static_cast<int>(std::size(STATUS_TEXT)))
        return "";
    return STATUS_TEXT[status];
}

void conn_read_request_cb(int fd, void *data, buffer *buf, int error, int eof)
{
    conn *c = static_cast<conn *>(data);
    if (error) {
        c->error = error;
        conn_read_request_done(c, CONN_CLIENT_READ_ERROR);
        return;
    }
    if (!buf) {
        begin_request(c, fd);
        return;
    }
    http_request *req = &c->cur->request;
    // The whole head runs against one clock, started by its first byte on a
    // kept-alive connection.
    if (c->waiting == CONN_WAIT_IDLE && req->buffer->len > 0) {
        start_head(c);
        c->client_addr = c->hop_addr; // until this request's X-Forwarded-For is read
    }
    if (!c->proxy_checked && !take_proxy_header(c, fd, eof))
        return;
    http_parse_result result = http_parse_request(req, &c->cur->parse_state);
    if (result == HTTP_PARSE_OK && c->hop_trusted)
        find_forwarded_client(c);
    inspect_ctx ctx = {&tarnvale->decode_pool, tarnvale->accesslog, &c->client_addr};
    if (result == HTTP_PARSE_ERROR ||
        (result == HTTP_PARSE_OK && inspect_head(req, &ctx) != INSPECT_PASS)) {
        conn_read_request_done(c, CONN_BAD_REQUEST);
        return;
    }
    // Behind a trusted proxy the client is known once the whole head is in: until then
    // a verdict on the URL would be recorded under the proxy's address.
    bool judge = result == HTTP_PARSE_OK || !c->hop_trusted;
    switch (judge ? inspect_url(req, &ctx) : INSPECT_PASS) {
    case INSPECT_PASS:
        break;
    case INSPECT_BLOCK:
        conn_read_request_done(c, CONN_BAD_REQUEST);
        return;
    case INSPECT_NO_BUFFER:
        // Passing the request on unjudged would open a hole under memory pressure.
        conn_trace(c, "No buffer to inspect the request, closing connection");
        conn_close(c);
        return;
    }
    if (result == HTTP_PARSE_INCOMPLETE) {
        buffer *buf = req->buffer;
        if (eof) {
            conn_read_request_done(c, CONN_CLIENT_CLOSED);
            return;
        }
        if (buf->len >= REQUEST_HEAD_MAX) {
            conn_read_request_done(c, CONN_BAD_REQUEST);
            return;
        }
        if (buf->len >= buf->size && !grow_request_buffer(c, buf))
            return;
        read_more_head(c, fd, buf);
        return;
    }
    if (result == HTTP_PARSE_OK) {
        build_request_key(req);
        conn_read_request_done(c, CONN_SUCCESS);
        return;
    }
    // The parser has no other result; should one appear, the connection still ends.
    conn_read_request_done(c, CONN_BAD_REQUEST);
}

void conn_read_request_done(conn *c, int status)
{
    c->waiting = CONN_WAIT_NONE;
    if (errorlog_tracing(tarnvale->errorlog)) {
        const buffer *key = c->cur ? c->cur->request.key : nullptr;
        errorlog_printf(tarnvale->errorlog, &c->client_addr,
                        "Read http request from client: status=%s, url=%.*s",
                        conn_status_string(status), key ? key->len : 0, key ? key->data : "");
        const buffer *buf = c->cur ? c->cur->request.buffer : nullptr;
        if (buf)
            conn_trace_head(c, buf->data, buf->len, false);
    }
    if (status == CONN_SUCCESS) {
        conn_read_body(c);
    } else if (status == CONN_BAD_REQUEST) {
        conn_trace(c, "Writing error reply to client");
        conn_write_error_reply(c, 400);
    } else {
        conn_trace(c, "Closing connection");
        conn_close(c);
    }
}

void conn_write_error_reply(conn *c, int code)
{
    if (!conn_take_request(c)) {
        conn_trace(c, "No record for the error reply, closing connection");
        conn_close(c);
        return;
    }
    c->cur->verdict = code == 400 ? CONN_VERDICT_BLOCKED : CONN_VERDICT_ERROR;
    c->cur->own_reply = 1;
    if (c->server_fd) {
        sockets_close(&tarnvale->sockets, c->server_fd);
        c->server_fd = 0;
    }
    buffer *buf = buffer_alloc(&tarnvale->body_pool);
    if (buf && add_error_reply(buf, code) == -1) {
        buffer_unref(buf);
        buf = nullptr;
    }
    if (!buf) {
        conn_trace(c, "No buffer for the error reply, closing connection");
        conn_close(c);
        return;
    }
    // The reply record describes what is sent and keeps one reference; the write
    // holds the other until its callback.
    http_free_reply(&c->cur->reply);
    http_init_reply(&c->cur->reply, buf, &c->cur->parse_state);
    // The proxy's own head always parses; should it ever not, nothing goes out with a
    // record that describes it only in part.
    if (http_parse_reply(&c->cur->reply, &c->cur->parse_state) != HTTP_PARSE_OK) {
        conn_trace(c, "Cannot parse the error reply, closing connection");
        conn_close(c);
        return;
    }
    buf->refs++;
    sockets_write(&tarnvale->sockets, c->client_fd, buf, conn_write_error_reply_cb, c);
}

void conn_write_error_reply_cb(int, void *data, buffer *buf, int error)
{
    conn *c = static_cast<conn *>(data);
    buffer_unref(buf);
    if (error) {
        c->error = error;
        conn_write_error_reply_done(c, CONN_CLIENT_WRITE_ERROR);
        return;
    }
    conn_write_error_reply_done(c, CONN_SUCCESS);
}

void conn_write_error_reply_done(conn *c, int status)
{
    conn_trace(c, "Wrote error reply: status=%s", conn_status_string(status));
    conn_trace(c, "Closing connection");
    conn_close(c);
}

void conn_trace_head(conn *c, const char *data, int len, bool reply)
{
    if (!errorlog_tracing(tarnvale->errorlog) || !data || len <= 0)
        return;
    buffer *copy = buffer_alloc(&tarnvale->decode_pool);
    if (!copy)
        return;
    int pos = 0;
    bool in_head = true;
    bool masking = false; // the previous header line was a secret (for folded lines)
    int failed = 0;
    while (pos < len && in_head) {
        const char *line = data + pos;
        const char *lf = static_cast<const char *>(memchr(line, '\n', len - pos));
        int line_len = lf ? static_cast<int>(lf - line) + 1 : len - pos;
        int content = line_len - (lf ? 1 : 0);
        if (content > 0 && line[content - 1] == '\r')
            content--;
        const char *colon =
            content > 0 ? static_cast<const char *>(memchr(line, ':', content)) : nullptr;
        bool folded = content > 0 && (line[0] == ' ' || line[0] == '\t');
        if (pos > 0 && content == 0)
            in_head = false; // the empty line: what follows is body bytes
        if (pos > 0 && !folded)
            masking = colon && is_secret_header(line, static_cast<int>(colon - line), reply);
        if (pos > 0 && masking) {
            int keep = folded ? 0 : static_cast<int>(colon - line) + 1;
            failed |= buffer_add(copy, line, keep);
            failed |= buffer_add(copy, MASK, sizeof MASK - 1);
            failed |= buffer_add(copy, line + content, line_len - content);
        } else {
            failed |= buffer_add(copy, line, line_len);
        }
        pos += line_len;
    }
    failed |= buffer_add(copy, data + pos, len - pos);
    if (!failed)
        errorlog_print(tarnvale->errorlog, &c->client_addr, copy->data, copy->len);
    buffer_unref(copy);
}

// The client is readable (or has closed, or failed): the request record and a first
// block are taken now, and the bytes read into them.
static void begin_request(conn *c, int fd)
{
    buffer *buf = conn_take_request(c) ? buffer_alloc(&tarnvale->request_pool) : nullptr;
    if (!buf) {
        conn_trace(c, "No buffer for the request, closing connection");
        conn_close(c);
        return;
    }
    http_init_request(&c->cur->request, buf, &c->cur->parse_state);
    if (c->waiting == CONN_WAIT_IDLE)
        sockets_read(&tarnvale->sockets, fd, buf, conn_read_request_cb, c);
    else
        read_more_head(c, fd, buf);
}

// The first bytes of a trusted peer's connection may be a PROXY header naming the
// client; it is taken off the buffer and the request follows it. Returns true when
// the request's parse may go on, false when the connection reads on or has ended.
static bool take_proxy_header(conn *c, int fd, int eof)
{
    buffer *buf = c->cur->request.buffer;
    proxyproto_header h = {};
    switch (proxyproto_parse(buf->data, buf->len, &h)) {
    case PROXYPROTO_NONE:
        c->proxy_checked = 1;
        return true;
    case PROXYPROTO_PARTIAL:
        if (eof) {
            conn_read_request_done(c, CONN_CLIENT_CLOSED);
            return false;
        }
        if (buf->len >= buf->size && !grow_request_buffer(c, buf))
            return false;
        read_more_head(c, fd, buf);
        return false;
    case PROXYPROTO_BAD:
        conn_trace(c, "Malformed PROXY header from a trusted proxy");
        conn_read_request_done(c, CONN_BAD_REQUEST);
        return false;
    case PROXYPROTO_DONE:
        break;
    }
    c->proxy_checked = 1;
    if (h.has_source) {
        c->hop_addr = h.source;
        c->client_addr = h.source;
        c->hop_trusted = config_is_trusted_proxy(&h.source);
    }
    buf->len -= h.len;
    memmove(buf->data, buf->data + h.len, static_cast<size_t>(buf->len));
    if (buf->len < buf->size)
        buf->data[buf->len] = 0; // the parsers may look at the byte after the data
    conn_trace(c, "PROXY header names the client");
    return true;
}

// Walks the X-Forwarded-For entries of a trusted hop's request from the right,
// skipping trusted proxies: the first other address is the client. An entry that is
// no address ends the walk at the last address that was one. With no entries, or
// only trusted ones, the leftmost known address stands.
static void find_forwarded_client(conn *c)
{
    const http_request *req = &c->cur->request;
    addr_slot client = c->hop_addr;
    bool found = false;
    for (int i = req->header_count - 1; i >= 0 && !found; i--) {
        const http_header *hd = &req->headers[i];
        if (!http_is_forwarded_for(hd))
            continue;
        int end = hd->value_len;
        while (end > 0 && !found) {
            int start = end;
            while (start > 0 && hd->value[start - 1] != ',')
                start--;
            int a = start;
            int b = end;
            while (a < b && (hd->value[a] == ' ' || hd->value[a] == '\t'))
                a++;
            while (b > a && (hd->value[b - 1] == ' ' || hd->value[b - 1] == '\t'))
                b--;
            end = start > 0 ? start - 1 : 0;
            addr_slot entry = {};
            if (parse_ip(hd->value + a, b - a, &entry, 0) != 0) {
                found = true; // not an address: nothing further left is believed
                break;
            }
            client = entry;
            found = !config_is_trusted_proxy(&entry);
        }
    }
    c->client_addr = client;
}

// Full buffer, head still incomplete: first block, then the middle size, then the limit. A failed
// growth ends the connection; it must not be left without a pending operation.
static bool grow_request_buffer(conn *c, buffer *buf)
{
    int size = buf->len < REQUEST_HEAD_GROWN ? REQUEST_HEAD_GROWN : REQUEST_HEAD_MAX;
    if (buffer_grow(buf, size))
        return true;
    conn_trace(c, "No memory to grow the request buffer, closing connection");
    conn_close(c);
    return false;
}

// Heads begun so far; event thread only. The cached clock cannot order heads begun
// within one second, and the oldest must go first when the table is full.
static uint64_t heads_begun;

static void start_head(conn *c)
{
    c->waiting = CONN_WAIT_HEAD;
    c->head_started = get_current_time();
    c->head_order = ++heads_begun;
}

// The next read of an unfinished head gets what is left of client_header_timeout,
// so that a byte now and then does not keep the connection forever. A head that
// has used it all is closed as a read that timed out.
static void read_more_head(conn *c, int fd, buffer *buf)
{
    int left = c->head_started + Config.client_header_timeout - get_current_time();
    if (c->waiting == CONN_WAIT_IDLE) {
        // No byte of the next request yet (an empty read): the keep-alive wait goes
        // on, and holds no buffer while it does.
        if (buf->len == 0) {
            conn_give_request(c);
            buf = nullptr;
        }
        sockets_read(&tarnvale->sockets, fd, buf, conn_read_request_cb, c);
        return;
    }
    if (left < 0) {
        c->error = ETIMEDOUT;
        conn_read_request_done(c, CONN_CLIENT_READ_ERROR);
        return;
    }
    sockets_read_timeout(&tarnvale->sockets, fd, buf, head_read_seconds(left), conn_read_request_cb,
                         c);
}

// Host, ":port" when the port is not 80, then the URL. Without a buffer the request
// simply has no key.
static void build_request_key(http_request *req)
{
    int len = req->host_len + req->url_len + (req->port != HTTP_DEFAULT_PORT ? KEY_PORT_ROOM : 0);
    bufferpool *bp = &tarnvale->key128_pool;
    if (len < KEY_SHORT_BLOCK && !bufferpool_is_empty(&tarnvale->key64_pool))
        bp = &tarnvale->key64_pool;
    buffer *key = buffer_alloc(bp);
    if (!key)
        return;
    int failed = buffer_add(key, req->host, req->host_len);
    if (req->port != HTTP_DEFAULT_PORT) {
        failed |= buffer_add(key, ":", 1);
        failed |= buffer_add_int(key, req->port);
    }
    failed |= buffer_add(key, req->url, req->url_len);
    if (failed) {
        buffer_unref(key);
        return;
    }
    req->key = key;
}

static int add_text(buffer *buf, const char *text)
{
    return buffer_add(buf, text, static_cast<int>(strlen(text)));
}

// The block reply (400): the redirect, or with block_status 403 the error page under a
// Content-Length. Else the 502 / 503 / 404 reply with the configured error page, whose
// body ends when the connection closes.
static int add_error_reply(buffer *buf, int code)
{
    int failed = 0;
    if (code == 400 && Config.block_status == 403) {
        // No redirect: the page itself, framed by its length so that a client or a
        // monitor sees a whole answer rather than one cut by the close.
        const char *page = Config.errorpage_len > 0 ? Config.errorpage : BLOCK_PAGE;
        int len = Config.errorpage_len > 0 ? Config.errorpage_len : int{sizeof BLOCK_PAGE - 1};
        failed |= add_text(buf, STATUS_403);
        failed |= add_text(buf, SERVER_NAME);
        failed |= add_text(buf, TARNVALE_VERSION);
        failed |= add_text(buf, CONTENT_TYPE);
        failed |= add_text(buf, CONTENT_LENGTH);
        failed |= buffer_add_int(buf, len);
        failed |= add_text(buf, "\r\n");
        failed |= add_text(buf, ERROR_END);
        failed |= buffer_add(buf, page, len);
        return failed;
    }
    if (code == 400) {
        failed |= add_text(buf, STATUS_302);
        failed |= add_text(buf, SERVER_NAME);
        failed |= add_text(buf, TARNVALE_VERSION);
        failed |= add_text(buf, CONTENT_TYPE);
        failed |= add_text(buf, LOCATION);
        failed |= add_text(buf, Config.blockurl ? Config.blockurl : "");
        failed |= add_text(buf, BLOCK_END);
        return failed;
    }
    failed |= add_text(buf, code == 404 ? STATUS_404 : code == 502 ? STATUS_502 : STATUS_503);
    failed |= add_text(buf, SERVER_NAME);
    failed |= add_text(buf, TARNVALE_VERSION);
    failed |= add_text(buf, CONTENT_TYPE);
    failed |= add_text(buf, ERROR_END);
    if (Config.errorpage_len > 0)
        failed |= buffer_add(buf, Config.errorpage, Config.errorpage_len);
    return failed;
}

// The name runs to the colon; blanks before the colon do not disguise it.
static bool is_secret_header(const char *line, int len, bool reply)
{
    while (len > 0 && (line[len - 1] == ' ' || line[len - 1] == '\t'))
        len--;
    auto same = [line, len](std::string_view secret) {
        return secret.size() == static_cast<size_t>(len) && ascii_caseeq(line, secret.data(), len);
    };
    if (reply)
        return std::any_of(std::begin(REPLY_SECRETS), std::end(REPLY_SECRETS), same);
    return std::any_of(std::begin(REQUEST_SECRETS), std::end(REQUEST_SECRETS), same);
}
