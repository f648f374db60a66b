// A request's life as one state machine. The phase is a field of the request record;
// each phase has one handler that starts its first operation, the callbacks of those
// operations are static in the file that starts them, and every way out goes through
// conn_finish.
//
// clang-format off
//
//   accept --(TLS handshake)--+
//                             v
//   +------------------->  HEAD         conn.cpp        the head is read and judged
//   |                       |
//   |                       v
//   |                      BODY         conn_body.cpp   read and judged up to client_body_buffer
//   |                       |
//   |                       v
//   |                     CONNECT       conn_proxy.cpp  server chosen (or name looked up), connected
//   |                       |
//   |                       v
//   |                      SEND         conn_body.cpp   head and judged body out, the rest as judged
//   |                       |
//   |                       v
//   |                   REPLY_HEAD      conn_proxy.cpp  the server's head is read and judged
//   |                       |
//   |                       v
//   |                   REPLY_BODY      conn_proxy.cpp  the body is relayed; after a 101 that a
//   |                       |                           WebSocket request asked for, instead:
//   |                       |           TUNNEL          conn_tunnel.cpp both ways as they come,
//   |                       |                           until a side closes; never kept alive
//   |                       v
//   +--- keep-alive --- conn_finish --> DONE: the own reply is written, or the connection closes
//
// clang-format on
//
// Any phase may end early in conn_finish: blocked, malformed, the server failed, the
// client gone. conn_finish is the one way out: it writes every reply of the proxy's
// own (the block reply, 502, 503, 404), sets the verdict that the access log and the
// status page count, and chooses between keep-alive and close.
#include "conn.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string_view>

#include "conn_phase.h"
#include "currenttime.h"
#include "proxyproto.h"
#include "sizes.h"
#include "tls.h"

// Room for ":" and the decimal port in a request key.
constexpr int KEY_PORT_ROOM = 7;
// First read on a kept-alive client: long while the engine is quiet, short when busy.
constexpr int KEEPALIVE_TIMEOUT = 20;
constexpr int KEEPALIVE_TIMEOUT_BUSY = 4;
constexpr int KEEPALIVE_BUSY_CLIENTS = 99;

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
constexpr const char CONTENT_TYPE[] = "Content-Type: text/html\r\n";
constexpr const char LOCATION[] = "Location: ";
constexpr const char BLOCK_END[] = "\r\nConnection: close\r\n\r\n";
constexpr const char ERROR_END[] = "Connection: close\r\n\r\n";
static_assert(sizeof STATUS_302 - 1 == 32);
static_assert(sizeof CONTENT_TYPE - 1 == 25 && sizeof BLOCK_END - 1 == 23);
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

// The reply of the proxy's own for each outcome that has one; 0: none.
enum own_reply : int {
    REPLY_NONE = 0,
    REPLY_BLOCKED = 1, // the redirect to blockurl, or with block_status 403 the error page
    REPLY_404 = 404,
    REPLY_502 = 502,
    REPLY_503 = 503,
};

// Header values that never reach the log in clear: credentials and session cookies.
static constexpr std::string_view REQUEST_SECRETS[] = {"Authorization", "Proxy-Authorization",
                                                       "Cookie"};
static constexpr std::string_view REPLY_SECRETS[] = {"Set-Cookie"};
constexpr const char MASK[] = " ***";

// The phase handlers, in the order of a request's life.
static void head_phase(conn *c);
static void no_phase(conn *c);
static constexpr void (*PHASE_HANDLERS[])(conn *) = {
    head_phase,            // CONN_PHASE_HEAD
    conn_body_phase,       // CONN_PHASE_BODY
    conn_connect_phase,    // CONN_PHASE_CONNECT
    conn_send_phase,       // CONN_PHASE_SEND
    conn_reply_head_phase, // CONN_PHASE_REPLY_HEAD
    conn_reply_body_phase, // CONN_PHASE_REPLY_BODY
    conn_tunnel_phase,     // CONN_PHASE_TUNNEL
    no_phase,              // CONN_PHASE_DONE: conn_finish, never entered
};
static_assert(std::size(PHASE_HANDLERS) == CONN_PHASE_DONE + 1);

static conn *accepted(server *srv, int fd, addr_slot peer);
static void handshake_cb(int fd, void *data, int error, uint32_t tls_error);
static void begin(conn *c);
static void read_head_cb(int fd, void *data, buffer *buf, int error, int eof);
static void begin_request(conn *c, int fd);
static bool take_proxy_header(conn *c, int fd, int eof);
static void find_forwarded_client(conn *c);
static bool grow_request_buffer(conn *c, buffer *buf);
static void read_more_head(conn *c, int fd, buffer *buf);
static int head_read_seconds(int left);
static void start_head(conn *c);
static void head_done(conn *c, int status);
static void build_request_key(conn *c);
static void keep_alive(conn *c);
static void release_server(conn *c);
static void write_own_reply(conn *c, own_reply code);
static void own_reply_written_cb(int fd, void *data, buffer *buf, int error);
static void book_request(conn *c);
static void count_request(status_counters *st, int verdict, int blocked_by, int status);
static void count_latency(status_counters *st, int verdict, int64_t ms);
static void restore_size(buffer *buf);
static void conn_close(conn *c);
static int add_own_reply(buffer *buf, own_reply code, bool tls);
static bool is_secret_header(const char *line, int len, bool reply);

void conn_accept_cb(int fd, addr_slot peer, void *data)
{
    conn *c = accepted(static_cast<server *>(data), fd, peer);
    if (c)
        begin(c);
}

// A client of an ssl listener: the handshake comes first, within its own time-out,
// and the head is read once it is complete.
void conn_accept_tls_cb(int fd, addr_slot peer, void *data)
{
    conn *c = accepted(static_cast<server *>(data), fd, peer);
    if (!c)
        return;
    c->tls = 1;
    // A PROXY header comes before a handshake, not inside the session: none is read.
    c->proxy_checked = 1;
    start_head(c); // from here it counts as a client being served, for eviction
    SSL *ssl = c->srv->tls ? tls_open(c->srv->tls, fd) : nullptr;
    if (!ssl) {
        status_add(&c->srv->stats->tls_failures);
        errorlog_message(c->srv->errorlog, ERRORLOG_ERROR, &c->client_addr,
                         "no TLS session for the client (out of memory); client closed");
        conn_trace(c, "No TLS session for the client, closing connection");
        conn_finish(c, CONN_CUT_SHORT);
        return;
    }
    sockets_set_tls(&c->srv->sockets, fd, ssl);
    sockets_handshake(&c->srv->sockets, fd, Config.ssl_handshake_timeout, handshake_cb, c);
}

// The record of a client just accepted, or NULL when its descriptor cannot be served
// (it is closed then).
static conn *accepted(server *srv, int fd, addr_slot peer)
{
    status_add(&srv->stats->accepted);
    // The table has one record per descriptor below max_fds; a descriptor beyond it
    // (possible only when the probe undercounted) cannot be served.
    if (fd <= 0 || fd >= Config.max_fds) {
        errorlog_message(srv->errorlog, ERRORLOG_ERROR, &peer,
                         "descriptor %d is beyond the connection table (max_fds %d); client "
                         "closed",
                         fd, Config.max_fds);
        sockets_close(&srv->sockets, fd);
        return nullptr;
    }
    status_add(&srv->stats->handled);
    conn *c = &srv->conns[fd];
    memset(c, 0, sizeof *c);
    c->srv = srv;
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
        status_add(&c->srv->stats->tls_failures);
        errorlog *log = c->srv->errorlog;
        if (errorlog_tracing(log) || errorlog_wants(log, ERRORLOG_INFO)) {
            char why[256];
            const char *text = error == EPROTO && tls_error != 0
                                   ? tls_failure_text(tls_error, why, sizeof why)
                                   : strerror(error);
            errorlog_message(log, ERRORLOG_INFO, &c->client_addr, "TLS handshake failed: %s", text);
            conn_trace(c, "TLS handshake failed: %s", text);
        }
        conn_finish(c, CONN_CLIENT_GONE);
        return;
    }
    status_add(&c->srv->stats->tls_handshakes);
    begin(c);
}

// The first request of a connection: its head is read.
static void begin(conn *c)
{
    start_head(c);
    conn_trace(c, "New client accepted.");
    head_phase(c);
}

void conn_enter(conn *c, conn_phase phase)
{
    c->cur->phase = phase;
    PHASE_HANDLERS[phase](c);
}

// Reads the head of a connection's first request. No buffer yet: the request takes one
// when its first bytes are there, so that a client that connects and waits costs no
// more than its record.
static void head_phase(conn *c)
{
    sockets_read_timeout(&c->srv->sockets, c->client_fd, nullptr,
                         head_read_seconds(Config.client_header_timeout), read_head_cb, c);
}

// A phase nothing enters yet: the request ends rather than hang.
static void no_phase(conn *c) { conn_finish(c, CONN_CUT_SHORT); }

bool conn_take_request(conn *c)
{
    if (c->cur)
        return true;
    c->cur = static_cast<conn_request *>(pool_alloc(&c->srv->request_states));
    if (!c->cur) {
        errorlog_message(c->srv->errorlog, ERRORLOG_ERROR, &c->client_addr,
                         "no memory for a request record (%d taken); client closed",
                         c->srv->request_states.total - c->srv->request_states.nfree);
        return false;
    }
    memset(c->cur, 0, sizeof *c->cur);
    c->cur->started_ms = currenttime_monotonic_ms();
    return true;
}

// Gives the request record back with everything it owns (buffers, the body's
// inspection); the connection then holds no request. Harmless without one.
static void give_request(conn *c)
{
    conn_request *r = c->cur;
    if (!r)
        return;
    conn_tunnel_free(c);
    inspect_body_free(r->body);
    buffer_unref(r->body_buf);
    restore_size(r->rbuf);
    restore_size(r->wbuf);
    buffer_unref(r->rbuf);
    buffer_unref(r->wbuf);
    http_free_request(&r->request);
    http_free_reply(&r->reply);
    pool_free(&c->srv->request_states, r);
    c->cur = nullptr;
}

// One read of a head waits at most client_timeout, and never past what is left of
// client_header_timeout.
static int head_read_seconds(int left)
{
    return Config.client_timeout > 0 && Config.client_timeout < left ? Config.client_timeout : left;
}

void conn_finish(conn *c, conn_outcome outcome)
{
    own_reply reply = REPLY_NONE;
    uint8_t verdict = CONN_VERDICT_ERROR;
    switch (outcome) {
    case CONN_SERVED:
        verdict = CONN_VERDICT_PASSED;
        break;
    case CONN_BLOCKED:
    case CONN_MALFORMED:
        verdict = CONN_VERDICT_BLOCKED;
        reply = REPLY_BLOCKED;
        break;
    case CONN_SERVER_FAILED:
        reply = REPLY_503;
        break;
    case CONN_SERVER_AMBIGUOUS:
        reply = REPLY_502;
        break;
    case CONN_HOST_UNKNOWN:
        reply = REPLY_404;
        break;
    case CONN_CUT_SHORT:
    case CONN_CLIENT_GONE:
        break;
    }
    if (c->cur) {
        c->cur->phase = CONN_PHASE_DONE;
        c->cur->verdict = verdict;
        conn_upstream_stop(c);
        if (outcome == CONN_MALFORMED)
            c->cur->request.blocked_by = 0; // no check judged it: the parser refused it
    }
    release_server(c);
    if (reply != REPLY_NONE) {
        conn_trace(c, "Writing error reply to client");
        write_own_reply(c, reply);
        return;
    }
    if (outcome == CONN_SERVED) {
        keep_alive(c);
        return;
    }
    conn_trace(c, "Closing connection");
    conn_close(c);
}

// After a served request: the connection is kept for the next one when the client
// can tell where the reply ended, asked to keep it and the table is not crowded; the
// server connection is kept beside it when its reply was framed and it did not close.
static void keep_alive(conn *c)
{
    sockets *s = &c->srv->sockets;
    // A client that asked to close gets its close, as the head written for it said.
    if (!c->cur->end_known || !c->cur->request.keep_alive ||
        s->clients > (s->max_clients * 2) / 3) {
        conn_trace(c, "Closing connection");
        conn_close(c);
        return;
    }
    conn_trace(c, "Keeping client connection alive");
    // Bytes the client sent beyond this request start the next one; only they keep
    // a buffer across the reset.
    buffer *next = nullptr;
    buffer *old = c->cur->request.buffer;
    int64_t used = static_cast<int64_t>(c->cur->request.head_len) + c->cur->head_body;
    if (old && old->len > used) {
        next = buffer_alloc(&c->srv->request_pool);
        if (!next || buffer_add(next, old->data + used, old->len - static_cast<int>(used)) != 0) {
            buffer_unref(next);
            conn_trace(c, "No buffer for the next request, closing connection");
            conn_close(c);
            return;
        }
    }
    if (c->server_fd && !c->cur->server_reusable) {
        sockets_close(s, c->server_fd);
        c->server_fd = 0;
    }
    if (c->server_fd)
        sockets_watch_idle(s, c->server_fd);
    conn_reset_for_next(c);
    if (!next) {
        conn_wait_next(c);
        return;
    }
    c->waiting = CONN_WAIT_IDLE;
    if (!conn_take_request(c)) {
        buffer_unref(next);
        conn_trace(c, "No buffer for the next request, closing connection");
        conn_close(c);
        return;
    }
    http_init_request(&c->cur->request, next, &c->cur->parse_state);
    read_head_cb(c->client_fd, c, next, 0, 0);
}

void conn_wait_next(conn *c)
{
    sockets *s = &c->srv->sockets;
    c->waiting = CONN_WAIT_IDLE;
    // The wait for the next request holds no buffer: one is taken when bytes come.
    int timeout = s->clients <= KEEPALIVE_BUSY_CLIENTS ? KEEPALIVE_TIMEOUT : KEEPALIVE_TIMEOUT_BUSY;
    sockets_read_timeout(s, c->client_fd, nullptr, timeout, read_head_cb, c);
}

void conn_reset_for_next(conn *c)
{
    book_request(c);
    if (c->cur) {
        c->kept_addr = c->cur->server_addr;
        c->kept_id = c->cur->server_id;
    }
    give_request(c);
    server *srv = c->srv;
    int client_fd = c->client_fd;
    int server_fd = c->server_fd;
    addr_slot client_addr = c->client_addr;
    addr_slot kept_addr = c->kept_addr;
    int kept_id = c->kept_id;
    uint8_t tls = c->tls;
    addr_slot hop_addr = c->hop_addr;
    uint8_t hop_trusted = c->hop_trusted;
    memset(c, 0, sizeof *c);
    c->srv = srv;
    c->tls = tls;
    c->client_fd = client_fd;
    c->server_fd = server_fd;
    c->client_addr = client_addr;
    c->kept_addr = kept_addr;
    c->kept_id = server_fd ? kept_id : 0;
    c->hop_addr = hop_addr;
    c->hop_trusted = hop_trusted;
    c->proxy_checked = 1; // a PROXY header only ever opens a connection
}

// Closes both descriptors (a pending lookup is called off), books a request that had
// begun, gives everything back and leaves the record all zero.
static void conn_close(conn *c)
{
    conn_cancel_lookup(c);
    release_server(c);
    book_request(c);
    give_request(c);
    if (c->server_fd) {
        sockets_close(&c->srv->sockets, c->server_fd);
        c->server_fd = 0;
    }
    if (c->client_fd) {
        sockets_close(&c->srv->sockets, c->client_fd);
        c->client_fd = 0;
    }
    memset(c, 0, sizeof *c);
}

// A load-balanced request whose connection started is reported as ended, with its
// reply relayed or not, so the server's count of connections in progress stays true
// for any number of servers. Harmless when nothing is counted.
static void release_server(conn *c)
{
    if (!c->cur || !c->cur->server_counted)
        return;
    loadbalancer_connect_done(c->srv->loadbalancer, c->cur->server_id, 0);
    c->cur->server_counted = 0;
}

// Books the current request, once it has any byte: one access-log line and the
// status counters. Called where a request's record is given back (conn_close,
// conn_reset_for_next), so every request is booked exactly once.
static void book_request(conn *c)
{
    if (!c->cur)
        return; // a connection that closes between requests ends none
    const http_request *req = &c->cur->request;
    if (!req->buffer || req->buffer->len == 0)
        return; // an idle connection that closes ends no request
    server *srv = c->srv;
    int verdict =
        c->cur->verdict == CONN_VERDICT_NONE ? int{CONN_VERDICT_ERROR} : int{c->cur->verdict};
    int status = c->cur->reply.status;
    if (c->cur->reply.buffer && c->cur->reply.head_len == 0)
        status = 0; // a reply whose head never completed was never sent as one
    count_request(srv->stats, verdict, req->blocked_by, status);
    count_latency(srv->stats, verdict, currenttime_monotonic_ms() - c->cur->started_ms);
    if (!srv->access_log)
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
    accesslog_request(srv->access_log, &e, Config.accesslog_json != 0);
}

// Counts one ended request on the status page: its verdict, the check that blocked
// it (blocked_by: the row of Checks + 1; 0: the parser refused it) and the status
// sent (0: none).
static void count_request(status_counters *st, int verdict, int blocked_by, int status)
{
    switch (verdict) {
    case CONN_VERDICT_PASSED:
        status_add(&st->passed);
        break;
    case CONN_VERDICT_BLOCKED:
        status_add(&st->blocked);
        if (blocked_by > 0 && blocked_by <= CheckCount)
            status_add(&st->blocks[blocked_by - 1]);
        else
            status_add(&st->blocks_malformed);
        break;
    default:
        status_add(&st->errors);
        break;
    }
    int cls = status >= 100 && status <= 599 ? status / 100 : 0;
    status_add(&st->replies[cls]);
}

// One request in the latency histogram of its verdict.
static void count_latency(status_counters *st, int verdict, int64_t ms)
{
    int v = verdict == CONN_VERDICT_PASSED ? 0 : verdict == CONN_VERDICT_BLOCKED ? 1 : 2;
    if (ms < 0)
        ms = 0;
    int b = 0;
    while (b < LATENCY_BUCKETS && ms > LatencyBoundsMs[b])
        b++;
    status_add(&st->latency[v][b]);
    status_add(&st->latency_ms[v], static_cast<uint64_t>(ms));
}

int conn_evict_one(void *data)
{
    server *srv = static_cast<server *>(data);
    conn *idle = nullptr;
    conn *oldest = nullptr;
    for (int fd = 0; fd < Config.max_fds; fd++) {
        conn *c = &srv->conns[fd];
        if (!c->client_fd)
            continue;
        if (c->waiting == CONN_WAIT_IDLE) {
            idle = c;
            break;
        }
        if ((c->waiting == CONN_WAIT_HEAD || c->waiting == CONN_WAIT_LOOKUP) &&
            (!oldest || c->head_order < oldest->head_order))
            oldest = c;
    }
    conn *victim = idle ? idle : oldest;
    if (!victim)
        return 0;
    errorlog_message(srv->errorlog, ERRORLOG_WARN, &victim->client_addr,
                     "connection table full (%d clients): closed %s connection",
                     srv->sockets.clients, idle ? "an idle" : "the oldest unfinished");
    conn_trace(victim, "Connection table full, closing %s connection",
               idle ? "an idle" : "the oldest unfinished");
    conn_close(victim);
    return 1;
}

const char *conn_status_string(int status)
{
    if (status < 0 || status >= static_cast<int>(std::size(STATUS_TEXT)))
        return "";
    return STATUS_TEXT[status];
}

static void read_head_cb(int fd, void *data, buffer *buf, int error, int eof)
{
    conn *c = static_cast<conn *>(data);
    if (error) {
        c->error = error;
        // A kept-alive connection that stays quiet just ends; a head that stalls is
        // closed for time, and one past its whole deadline for being slow.
        if (error == ETIMEDOUT && c->waiting != CONN_WAIT_IDLE)
            status_add(get_current_time() >= c->head_started + Config.client_header_timeout
                           ? &c->srv->stats->closed_slow
                           : &c->srv->stats->closed_timeout);
        head_done(c, CONN_CLIENT_READ_ERROR);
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
    inspect_ctx ctx = {&c->srv->decode_pool, c->srv->attack_log, &c->client_addr};
    if (result == HTTP_PARSE_ERROR ||
        (result == HTTP_PARSE_OK && inspect_head(req, &ctx) != INSPECT_PASS)) {
        head_done(c, CONN_BAD_REQUEST);
        return;
    }
    // Behind a trusted proxy the client is known once the whole head is in: until then
    // a verdict on the URL would be recorded under the proxy's address.
    bool judge = result == HTTP_PARSE_OK || !c->hop_trusted;
    if (judge && inspect_url(req, &ctx) != INSPECT_PASS) {
        head_done(c, CONN_BAD_REQUEST);
        return;
    }
    if (result == HTTP_PARSE_INCOMPLETE) {
        buffer *buf = req->buffer;
        if (eof) {
            head_done(c, CONN_CLIENT_CLOSED);
            return;
        }
        if (buf->len >= REQUEST_HEAD_MAX) {
            head_done(c, CONN_BAD_REQUEST);
            return;
        }
        if (buf->len >= buf->size && !grow_request_buffer(c, buf))
            return;
        read_more_head(c, fd, buf);
        return;
    }
    if (result == HTTP_PARSE_OK) {
        build_request_key(c);
        head_done(c, CONN_SUCCESS);
        return;
    }
    // The parser has no other result; should one appear, the connection still ends.
    head_done(c, CONN_BAD_REQUEST);
}

// The head phase's end: an accepted head goes on to its body, a refused one gets the
// block reply (from a check, or as malformed when no check judged it), any other end
// closes.
static void head_done(conn *c, int status)
{
    c->waiting = CONN_WAIT_NONE;
    if (errorlog_tracing(c->srv->errorlog)) {
        const buffer *key = c->cur ? c->cur->request.key : nullptr;
        errorlog_printf(c->srv->errorlog, &c->client_addr,
                        "Read http request from client: status=%s, url=%.*s",
                        conn_status_string(status), key ? key->len : 0, key ? key->data : "");
        const buffer *buf = c->cur ? c->cur->request.buffer : nullptr;
        if (buf)
            conn_trace_head(c, buf->data, buf->len, false);
    }
    if (status == CONN_SUCCESS) {
        conn_enter(c, CONN_PHASE_BODY);
        return;
    }
    if (status == CONN_BAD_REQUEST) {
        bool judged = c->cur && c->cur->request.blocked_by > 0;
        conn_finish(c, judged ? CONN_BLOCKED : CONN_MALFORMED);
        return;
    }
    conn_finish(c, CONN_CLIENT_GONE);
}

// The proxy's own reply: the reply record describes what is sent and keeps one
// reference; the write holds the other until its callback, which closes.
static void write_own_reply(conn *c, own_reply code)
{
    if (!conn_take_request(c)) {
        conn_trace(c, "No record for the error reply, closing connection");
        conn_close(c);
        return;
    }
    c->cur->own_reply = 1;
    if (c->server_fd) {
        sockets_close(&c->srv->sockets, c->server_fd);
        c->server_fd = 0;
    }
    buffer *buf = buffer_alloc(&c->srv->body_pool);
    if (buf && add_own_reply(buf, code, c->tls) == -1) {
        buffer_unref(buf);
        buf = nullptr;
    }
    if (!buf) {
        conn_trace(c, "No buffer for the error reply, closing connection");
        conn_close(c);
        return;
    }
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
    sockets_write(&c->srv->sockets, c->client_fd, buf, own_reply_written_cb, c);
}

static void own_reply_written_cb(int, void *data, buffer *buf, int error)
{
    conn *c = static_cast<conn *>(data);
    buffer_unref(buf);
    int status = error ? CONN_CLIENT_WRITE_ERROR : CONN_SUCCESS;
    c->error = error;
    conn_trace(c, "Wrote error reply: status=%s", conn_status_string(status));
    conn_trace(c, "Closing connection");
    conn_close(c);
}

void conn_upstream_stop(conn *c)
{
    conn_request *r = c->cur;
    if (r->own_reply)
        return; // the reply record is no longer the server's
    if (r->reply.status > 0)
        r->upstream_status = r->reply.status;
    if (r->upstream_start && !r->upstream_timed) {
        r->upstream_ms = static_cast<int>(currenttime_monotonic_ms() - r->upstream_start);
        r->upstream_timed = 1;
    }
}

void conn_trace_line(conn *c, const char *format, ...)
{
    if (!errorlog_tracing(c->srv->errorlog))
        return;
    char text[256];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof(text), format, ap);
    va_end(ap);
    errorlog_printf(c->srv->errorlog, &c->client_addr, "%s", text);
}

void conn_trace_head(conn *c, const char *data, int len, bool reply)
{
    if (!errorlog_tracing(c->srv->errorlog) || !data || len <= 0)
        return;
    buffer *copy = buffer_alloc(&c->srv->decode_pool);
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
        errorlog_print(c->srv->errorlog, &c->client_addr, copy->data, copy->len);
    buffer_unref(copy);
}

// The client is readable (or has closed, or failed): the request record and a first
// block are taken now, and the bytes read into them.
static void begin_request(conn *c, int fd)
{
    buffer *buf = conn_take_request(c) ? buffer_alloc(&c->srv->request_pool) : nullptr;
    if (!buf) {
        conn_trace(c, "No buffer for the request, closing connection");
        conn_finish(c, CONN_CUT_SHORT);
        return;
    }
    http_init_request(&c->cur->request, buf, &c->cur->parse_state);
    if (c->waiting == CONN_WAIT_IDLE)
        sockets_read(&c->srv->sockets, fd, buf, read_head_cb, c);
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
            head_done(c, CONN_CLIENT_CLOSED);
            return false;
        }
        if (buf->len >= buf->size && !grow_request_buffer(c, buf))
            return false;
        read_more_head(c, fd, buf);
        return false;
    case PROXYPROTO_BAD:
        conn_trace(c, "Malformed PROXY header from a trusted proxy");
        head_done(c, CONN_BAD_REQUEST);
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
            http_trim(hd->value, &a, &b);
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
    conn_finish(c, CONN_CUT_SHORT);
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
            give_request(c);
            buf = nullptr;
        }
        sockets_read(&c->srv->sockets, fd, buf, read_head_cb, c);
        return;
    }
    if (left < 0) {
        c->error = ETIMEDOUT;
        status_add(&c->srv->stats->closed_slow);
        head_done(c, CONN_CLIENT_READ_ERROR);
        return;
    }
    sockets_read_timeout(&c->srv->sockets, fd, buf, head_read_seconds(left), read_head_cb, c);
}

// Host, ":port" when the port is not 80, then the URL. Without a buffer the request
// simply has no key.
static void build_request_key(conn *c)
{
    http_request *req = &c->cur->request;
    int len = req->host_len + req->url_len + (req->port != HTTP_DEFAULT_PORT ? KEY_PORT_ROOM : 0);
    bufferpool *bp = &c->srv->key128_pool;
    if (len < KEY_SHORT_BLOCK && !bufferpool_is_empty(&c->srv->key64_pool))
        bp = &c->srv->key64_pool;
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

// The block reply: the redirect, or with block_status 403 the error page under a
// Content-Length. Else the 502 / 503 / 404 reply with the configured error page, whose
// body ends when the connection closes.
static int add_own_reply(buffer *buf, own_reply code, bool tls)
{
    int failed = 0;
    if (code == REPLY_BLOCKED && Config.block_status == 403) {
        // No redirect: the page itself, framed by its length so that a client or a
        // monitor sees a whole answer rather than one cut by the close.
        const char *page = Config.errorpage_len > 0 ? Config.errorpage : BLOCK_PAGE;
        int len = Config.errorpage_len > 0 ? Config.errorpage_len : int{sizeof BLOCK_PAGE - 1};
        failed |= add_text(buf, STATUS_403);
        failed |= http_write_own_headers(buf, tls);
        failed |= add_text(buf, CONTENT_TYPE);
        failed |= add_text(buf, CONTENT_LENGTH);
        failed |= buffer_add_int(buf, len);
        failed |= add_text(buf, "\r\n");
        failed |= add_text(buf, ERROR_END);
        failed |= buffer_add(buf, page, len);
        return failed;
    }
    if (code == REPLY_BLOCKED) {
        failed |= add_text(buf, STATUS_302);
        failed |= http_write_own_headers(buf, tls);
        failed |= add_text(buf, CONTENT_TYPE);
        failed |= add_text(buf, LOCATION);
        failed |= add_text(buf, Config.blockurl ? Config.blockurl : "");
        failed |= add_text(buf, BLOCK_END);
        return failed;
    }
    failed |= add_text(buf, code == REPLY_404   ? STATUS_404
                            : code == REPLY_502 ? STATUS_502
                                                : STATUS_503);
    failed |= http_write_own_headers(buf, tls);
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

// A buffer prepared for chunk framing has two bytes of its block held back; give them
// back before it is released, so the block returns to its pool.
static void restore_size(buffer *buf)
{
    if (buf && buf->pool && buf->size == buf->pool->size - 2)
        buf->size += 2;
}
