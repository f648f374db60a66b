// The connect, reply-head and reply-body phases: server choice (or host-name
// resolution), connect or reuse of the kept server connection, the interim 1xx
// replies, the reply head, and the overlapping two-buffer body relay.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sys/socket.h>

#include "conn_phase.h"
#include "currenttime.h"
#include "sizes.h"

// A buffer that ends inside a chunk-size line grows by this much to read on.
constexpr int CHUNK_LINE_GROWTH = 32;
constexpr int TARGET_REFUSED = 111; // the connect error reported for a host mode may not reach
constexpr int NO_SOCKET = 24;       // the error reported when no socket could be made

// What framing made of the bytes read into a relay buffer.
enum piece_state : int {
    PIECE_READY = 0,     // a piece to pass on
    PIECE_READ_MORE = 1, // read on into the same buffer first
    PIECE_NO_BUFFER = 2, // the buffer could not grow to read on
};

static int choose_server(conn *c);
static void lookup_cb(const void *addr, void *data, int failed);
static void connect_unless_refused(conn *c);
static void connect_to_server(conn *c);
static void connect_cb(int fd, void *data, int error);
static void retry_or_refuse(conn *c);
static void read_reply_cb(int fd, void *data, buffer *buf, int error, int eof);
static void reply_head_done(conn *c, int status);
static void relay_raw(conn *c);
static void write_reply_cb(int fd, void *data, buffer *buf, int error);
static void read_server_body(conn *c);
static void read_server_body_cb(int fd, void *data, buffer *buf, int error, int eof);
static piece_state frame_body_piece(conn *c, buffer *buf);
static piece_state track_chunks(conn *c, buffer *buf);
static void hand_off_body_piece(conn *c, buffer *buf);
static void write_server_body(conn *c);
static void write_server_body_cb(int fd, void *data, buffer *buf, int error);
static void reply_body_done(conn *c, int status);
static int end_status(const conn *c);
static int body_end_known(const conn *c);
static int reply_has_no_body(const conn *c);
static int is_interim(int status);
static void drop_interim_head(conn *c, buffer *buf);
static void drop_surplus(conn *c, buffer *buf, int end);
static void mark_reply_check(http_request *req);
static void relay_end(conn *c, const char *missing);
static void copy_printable(char *out, size_t size, const char *text, int len);

static sockets *engine(conn *c) { return &c->srv->sockets; }

// The connect phase. With web servers the balancer chooses; the session cookie is
// honoured while its server may serve this host and is up, and the server of the
// kept connection while the balancer would choose among it for this host. The kept
// connection carries the request only when the choice is its very server. Host
// mode: a literal address is used as it is, a name goes to the resolver.
void conn_connect_phase(conn *c)
{
    http_request *req = &c->cur->request;
    c->cur->upstream_start = currenttime_monotonic_ms();
    if (Config.nwebservers > 0) {
        if (choose_server(c) != 0) {
            // The balancer always names a server; never connect to a zeroed address.
            conn_finish(c, CONN_SERVER_FAILED);
            return;
        }
        connect_to_server(c);
        return;
    }

    // The slot is cleared first: parse_ip leaves the bytes its form does not use alone,
    // and the slot is compared whole with the kept connection's.
    memset(&c->cur->server_addr, 0, sizeof(c->cur->server_addr));
    if (!config_hostmode_allows(req->host, req->host_len)) {
        conn_trace(c, "Host %.*s is not in hostmode_allow", req->host_len, req->host);
        c->error = TARGET_REFUSED;
        retry_or_refuse(c);
        return;
    }
    if (parse_ip(req->host, req->host_len, &c->cur->server_addr, req->port) == 0) {
        connect_unless_refused(c);
        return;
    }
    conn_trace(c, "Looking up IP address for hostname %.*s", req->host_len, req->host);
    // A lookup that cannot be started would leave the client waiting for an answer
    // that never comes. Finding the server may take as long as connecting to it.
    if (sockets_dnslookup(engine(c), req->host, req->host_len, engine(c)->connect_seconds,
                          lookup_cb, c) != 0) {
        c->error = ENOMEM;
        conn_trace(c, "Read http reply from server: status=%s",
                   conn_status_string(CONN_DNS_FAILED));
        conn_finish(c, CONN_HOST_UNKNOWN);
        return;
    }
    // While the name is looked up the client counts as one whose head is not done, for
    // eviction; the lookup's deadline bounds the wait.
    c->waiting = CONN_WAIT_LOOKUP;
}

// The web server of the request, and its address: 0, or -1 when none can be had.
static int choose_server(conn *c)
{
    http_request *req = &c->cur->request;
    loadbalancer *lb = c->srv->loadbalancer;
    int id = req->session;
    if (!Config.enable_sessions || !loadbalancer_is_valid(lb, id, req->host, req->host_len) ||
        loadbalancer_is_server_down(lb, id)) {
        id = c->server_fd && loadbalancer_is_candidate(lb, c->kept_id, req->host, req->host_len)
                 ? c->kept_id
                 : loadbalancer_get_id(lb, req->host, req->host_len);
    }
    const addr_slot *addr = loadbalancer_getaddr(lb, id);
    if (!addr)
        return -1;
    c->cur->server_id = id;
    c->cur->server_addr = *addr;
    loadbalancer_connect_started(lb, id);
    c->cur->server_counted = 1;
    return 0;
}

void conn_cancel_lookup(conn *c)
{
    if (c->waiting != CONN_WAIT_LOOKUP)
        return;
    sockets_dnscancel(engine(c), c);
    c->waiting = CONN_WAIT_NONE;
}

static void lookup_cb(const void *addr, void *data, int failed)
{
    conn *c = static_cast<conn *>(data);
    c->waiting = CONN_WAIT_NONE;
    if (failed) {
        c->error = failed;
        conn_trace(c, "Read http reply from server: status=%s",
                   conn_status_string(CONN_DNS_FAILED));
        conn_finish(c, CONN_HOST_UNKNOWN);
        return;
    }
    memset(&c->cur->server_addr, 0, sizeof(c->cur->server_addr));
    c->cur->server_addr.in4.sin_family = AF_INET;
    memcpy(&c->cur->server_addr.in4.sin_addr, addr, 4);
    c->cur->server_addr.in4.sin_port = htons(static_cast<uint16_t>(c->cur->request.port));
    connect_unless_refused(c);
}

// Host mode judges the address it would connect to, never the name: a name may
// resolve anywhere, and a literal has many spellings (127.1, ::ffff:127.0.0.1).
static void connect_unless_refused(conn *c)
{
    if (addr_is_refused_target(&c->cur->server_addr, Config.hostmode_loopback)) {
        conn_trace(c, "Refusing to connect to %s", sockets_to_string(&c->cur->server_addr));
        c->error = TARGET_REFUSED;
        retry_or_refuse(c);
        return;
    }
    connect_to_server(c);
}

// Takes the kept server connection when it goes to the chosen address and is still
// usable, else connects anew.
static void connect_to_server(conn *c)
{
    c->error = 0;
    if (c->server_fd) {
        if (memcmp(&c->cur->server_addr, &c->kept_addr, sizeof(addr_slot)) == 0 &&
            c->cur->server_id == c->kept_id && sockets_idle_usable(engine(c), c->server_fd)) {
            conn_trace(c, "Re-using persistent server connection to %s",
                       sockets_to_string(&c->cur->server_addr));
            connect_cb(c->server_fd, c, 0);
            return;
        }
        sockets_close(engine(c), c->server_fd);
        c->server_fd = 0;
    }

    int family = c->cur->server_addr.sa.sa_family;
    int fd = sockets_new(engine(c), family);
    if (fd < 0) {
        errorlog_message(c->srv->errorlog, ERRORLOG_ERROR, &c->client_addr,
                         "no socket for a connection to %s (%d clients open)",
                         sockets_to_string(&c->cur->server_addr), engine(c)->clients);
        c->error = NO_SOCKET;
        retry_or_refuse(c);
        return;
    }
    // Bind to the configured local address with any port. The IPv4 any-address (the
    // default) is the kernel's own choice for either family, so it is not bound:
    // connect then picks the port by the whole address pair, not one per socket.
    addr_slot local = Config.backendip;
    local.in4.sin_port = 0; // the port sits at the same offset in both forms
    int default_any = local.sa.sa_family == AF_INET && local.in4.sin_addr.s_addr == INADDR_ANY;
    if (!default_any) {
        socklen_t len = local.sa.sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        if (bind(fd, &local.sa, len) != 0) {
            int err = errno;
            sockets_close(engine(c), fd);
            c->error = err;
            retry_or_refuse(c);
            return;
        }
    }
    c->server_fd = fd;
    conn_trace(c, "Connecting to server %s", sockets_to_string(&c->cur->server_addr));
    sockets_connect(engine(c), fd, &c->cur->server_addr, connect_cb, c);
}

static void connect_cb(int, void *data, int error)
{
    conn *c = static_cast<conn *>(data);
    if (error) {
        c->error = error;
        conn_backend_failed(c, error == ETIMEDOUT ? BACKEND_TIMEOUT : BACKEND_REFUSED, error,
                            "connecting");
        // The failed socket is of no further use; a retry opens a new one.
        sockets_close(engine(c), c->server_fd);
        c->server_fd = 0;
        sockets_dnsforget(engine(c), c->cur->request.host, c->cur->request.host_len);
        retry_or_refuse(c);
        return;
    }
    conn_enter(c, CONN_PHASE_SEND);
}

// A failed connect: with several web servers the server is marked down and one more
// try goes to another server, else 503.
static void retry_or_refuse(conn *c)
{
    conn_trace(c, "Read http reply from server: status=%s",
               conn_status_string(CONN_CONNECT_FAILED));
    if (Config.nwebservers > 1) {
        loadbalancer *lb = c->srv->loadbalancer;
        int failed = c->cur->server_id;
        if (c->cur->server_counted)
            loadbalancer_connect_done(lb, failed, 1);
        c->cur->server_counted = 0;
        c->cur->server_id = 0;
        c->cur->retries++;
        if (c->cur->retries <= 1) {
            http_request *req = &c->cur->request;
            int id = loadbalancer_get_another_id(lb, failed, req->host, req->host_len);
            const addr_slot *addr = loadbalancer_getaddr(lb, id);
            if (addr) {
                c->cur->server_addr = *addr;
                loadbalancer_connect_started(lb, id);
                c->cur->server_counted = 1;
                c->cur->server_id = id;
                connect_to_server(c);
                return;
            }
        }
    }
    // A single server has no other to stand in for it: it is still chosen, but marked
    // down (and probed) so that the status page tells the truth about it.
    if (Config.nwebservers == 1 && c->cur->server_counted) {
        loadbalancer_connect_done(c->srv->loadbalancer, c->cur->server_id, 1);
        c->cur->server_counted = 0;
    }
    conn_finish(c, CONN_SERVER_FAILED);
}

void conn_backend_failed(conn *c, backend_cause cause, int error, const char *what)
{
    static constexpr const char *CAUSES[BACKEND_CAUSES] = {"refused", "timed out", "reset",
                                                           "bad reply"};
    int id = c->cur->server_id;
    if (id < 0 || id > MAX_WEBSERVERS)
        id = 0;
    status_add(&c->srv->stats->backend_errors[id][cause]);
    errorlog *log = c->srv->errorlog;
    if (!errorlog_wants(log, ERRORLOG_ERROR))
        return;
    // The method and URL are the client's bytes: control bytes become '?', so that an
    // entry is always its own lines.
    const http_request *req = &c->cur->request;
    char method[16], url[128];
    copy_printable(method, sizeof method, req->method, req->method ? req->method_len : 0);
    copy_printable(url, sizeof url, req->url, req->url ? req->url_len : 0);
    errorlog_message(log, ERRORLOG_ERROR, &c->client_addr,
                     "web server %d at %s: %s%s%s while %s; request %s %s", id,
                     sockets_to_string(&c->cur->server_addr), CAUSES[cause], error ? ", " : "",
                     error ? strerror(error) : "", what, method, url);
}

// At most size - 1 bytes of text, each control byte as '?'; "-" for none.
static void copy_printable(char *out, size_t size, const char *text, int len)
{
    size_t n = 0;
    for (int i = 0; text && i < len && n + 1 < size; i++) {
        auto b = static_cast<unsigned char>(text[i]);
        out[n++] = b < 0x20 || b == 0x7f ? '?' : static_cast<char>(b);
    }
    if (n == 0)
        out[n++] = '-';
    out[n] = 0;
}

// The reply-head phase, once the whole request is out: the head is read into a relay
// block, where the body bytes that follow it (all of a short body) come with the same
// receive.
void conn_reply_head_phase(conn *c)
{
    c->cur->body_sent = 0;
    buffer *head = buffer_alloc(&c->srv->body_pool);
    if (!head) {
        relay_end(c, "the reply head");
        return;
    }
    http_init_reply(&c->cur->reply, head, &c->cur->parse_state);
    sockets_read_answer(engine(c), c->server_fd, head, read_reply_cb, c);
}

static void read_reply_cb(int, void *data, buffer *buf, int error, int eof)
{
    conn *c = static_cast<conn *>(data);
    if (error) {
        c->error = error;
        reply_head_done(c, CONN_SERVER_READ_ERROR);
        return;
    }
    c->cur->server_eof = eof ? 1 : 0;
    for (;;) {
        int r = http_parse_reply(&c->cur->reply, &c->cur->parse_state);
        // A head must be complete within REPLY_HEAD_MAX bytes, whatever the size of
        // the block it was read into.
        if (r != HTTP_PARSE_INCOMPLETE && c->cur->reply.head_len > REPLY_HEAD_MAX) {
            reply_head_done(c, CONN_BAD_REPLY);
            return;
        }
        // The status is judged first: a hidden status stays hidden even in a head
        // refused for its header lines.
        if (r != HTTP_PARSE_INCOMPLETE && inspect_reply(&c->cur->reply) != INSPECT_PASS) {
            reply_head_done(c, CONN_SERVER_ERROR);
            return;
        }
        if (r == HTTP_PARSE_ERROR) {
            reply_head_done(c, c->cur->reply.ambiguous ? CONN_AMBIGUOUS_REPLY : CONN_BAD_REPLY);
            return;
        }
        if (r == HTTP_PARSE_OK && c->cur->reply.status == 101) {
            // A switch the request did not ask for would hand the client bytes that
            // are no HTTP reply: refused whole, as a reply it could frame otherwise.
            bool asked =
                c->cur->request.upgrade_websocket && http_reply_upgrades_websocket(&c->cur->reply);
            reply_head_done(c, asked ? CONN_SUCCESS : CONN_AMBIGUOUS_REPLY);
            return;
        }
        if (r == HTTP_PARSE_OK && is_interim(c->cur->reply.status)) {
            // An interim 1xx head is not the answer; the final head follows it.
            drop_interim_head(c, buf);
            continue;
        }
        if (r == HTTP_PARSE_OK) {
            if (c->cur->reply.chunked) {
                chunked_init(&c->cur->chunk_decoder);
                c->cur->chunk_done = 0;
            }
            reply_head_done(c, CONN_SUCCESS);
            return;
        }
        break; // incomplete
    }

    if (c->cur->server_eof) {
        reply_head_done(c, buf->len == 0 ? CONN_SERVER_CLOSED : CONN_BAD_REPLY);
        return;
    }
    if (buf->len >= REPLY_HEAD_MAX) {
        reply_head_done(c, CONN_BAD_REPLY);
        return;
    }
    sockets_read(engine(c), c->server_fd, buf, read_reply_cb, c);
}

// The reply-head phase's end: a good head starts the relay (a 101, the tunnel), a head
// that did not parse goes to the client as it came, a hidden status gets the block
// reply, the rest 503 or 502.
static void reply_head_done(conn *c, int status)
{
    conn_upstream_stop(c);
    conn_trace(c, "Read http reply from server: status=%s", conn_status_string(status));
    // The head as received, Set-Cookie values masked.
    if (c->cur->reply.buffer)
        conn_trace_head(c, c->cur->reply.buffer->data, c->cur->reply.head_len, true);

    switch (status) {
    case CONN_SERVER_READ_ERROR:
        conn_backend_failed(c, c->error == ETIMEDOUT ? BACKEND_TIMEOUT : BACKEND_RESET, c->error,
                            "reading the reply head");
        break;
    case CONN_SERVER_CLOSED:
        conn_backend_failed(c, BACKEND_RESET, 0, "reading the reply head (closed before it)");
        break;
    case CONN_BAD_REPLY:
        conn_backend_failed(c, BACKEND_BAD_REPLY, 0, "reading the reply head (relayed as it came)");
        break;
    case CONN_AMBIGUOUS_REPLY:
        conn_backend_failed(c, BACKEND_BAD_REPLY, 0, "reading the reply head (framed two ways)");
        break;
    default:
        break;
    }
    switch (status) {
    case CONN_SUCCESS:
        // Only a switch the request asked for reaches here with a 101.
        conn_enter(c, c->cur->reply.status == 101 ? CONN_PHASE_TUNNEL : CONN_PHASE_REPLY_BODY);
        return;
    case CONN_BAD_REPLY:
        relay_raw(c);
        return;
    case CONN_SERVER_ERROR:
        mark_reply_check(&c->cur->request);
        conn_finish(c, CONN_BLOCKED);
        return;
    case CONN_AMBIGUOUS_REPLY:
        // Not one byte of it is relayed, and the server connection ends here: what
        // follows the head might belong to a reply the client would take for the next.
        conn_finish(c, CONN_SERVER_AMBIGUOUS);
        return;
    default:
        conn_finish(c, CONN_SERVER_FAILED);
        return;
    }
}

// A reply head that failed to parse goes to the client exactly as it came, followed
// by everything else the server sends until it closes.
static void relay_raw(conn *c)
{
    c->cur->phase = CONN_PHASE_REPLY_BODY;
    conn_trace(c, "Writing direct reply to client");
    c->cur->reply.has_length = 0;
    c->cur->reply.content_length = 0;
    c->cur->reply.chunked = 0;
    c->cur->chunk_out = 0;
    if (!c->cur->rbuf)
        c->cur->rbuf = buffer_alloc(&c->srv->body_pool);
    buffer *head = c->cur->reply.buffer;
    if (!c->cur->rbuf || (head && buffer_add(c->cur->rbuf, head->data, head->len) != 0)) {
        relay_end(c, "the reply body");
        return;
    }
    read_server_body_cb(c->server_fd, c, c->cur->rbuf, 0, c->cur->server_eof);
}

// The reply-body phase: the head for the client goes out (with the first body bytes
// when they fit), then the body is relayed piece by piece.
void conn_reply_body_phase(conn *c)
{
    http_reply *rep = &c->cur->reply;
    http_request *req = &c->cur->request;
    int bodiless = reply_has_no_body(c);
    if (bodiless) {
        // Whatever its headers say, nothing follows this head: its end is known.
        rep->has_length = 1;
        rep->content_length = 0;
        rep->chunked = 0;
    }
    c->cur->chunk_out = 0;
    c->cur->final_chunk = 0;
    if (req->version == 1 && !rep->has_length && !rep->chunked)
        c->cur->chunk_out = 1;
    conn_trace(c,
               c->cur->chunk_out ? "Writing, chunk-encoding server reply" : "Writing server reply");

    c->cur->rbuf = buffer_alloc(&c->srv->body_pool);
    if (!c->cur->rbuf) {
        relay_end(c, "the reply body");
        return;
    }
    if (c->cur->chunk_out)
        chunk_encode_start(c->cur->rbuf);
    buffer *head = rep->buffer;
    int early = head->len - rep->head_len;
    if (early > 0) {
        if (!bodiless && buffer_add(c->cur->rbuf, head->data + rep->head_len, early) != 0) {
            relay_end(c, "the reply body");
            return;
        }
        head->len = rep->head_len;
        head->data[head->len] = 0; // head_len < len <= size
    }
    c->cur->body_received = 0;
    c->cur->body_sent = 0;

    // A draining process tells each client that this reply is the connection's last.
    if (c->srv->draining)
        req->keep_alive = 0;
    // Body bytes of a known length that came with the head go out in the head's own
    // send, a short body whole: one send per reply where two were made.
    buffer *first = c->cur->rbuf;
    bool with_head = first->len > 0 && !c->cur->chunk_out && !rep->chunked && rep->has_length &&
                     static_cast<unsigned>(first->len) <= rep->content_length;
    buffer *out = buffer_alloc(with_head ? &c->srv->body_pool : &c->srv->reply_pool);
    int cookie =
        Config.enable_sessions && c->cur->server_id != req->session ? c->cur->server_id : 0;
    if (!out || http_write_reply(rep, req, out, c->cur->chunk_out, cookie) != 0) {
        buffer_unref(out);
        relay_end(c, "the reply head");
        return;
    }
    // Only into the room the block has: a grown head buffer would come from the heap.
    if (with_head && out->len + first->len <= out->size &&
        buffer_add(out, first->data, first->len) == 0) {
        c->cur->body_received = static_cast<uint32_t>(first->len);
        c->cur->body_sent = c->cur->body_received;
        buffer_reset(first);
    }
    sockets_write(engine(c), c->client_fd, out, write_reply_cb, c);
}

static void write_reply_cb(int, void *data, buffer *buf, int error)
{
    conn *c = static_cast<conn *>(data);
    buffer_unref(buf);
    if (error) {
        c->error = error;
        reply_body_done(c, CONN_CLIENT_WRITE_ERROR);
        return;
    }
    if (c->cur->rbuf->len > 0) {
        read_server_body_cb(c->server_fd, c, c->cur->rbuf, 0, c->cur->server_eof);
        return;
    }
    if (c->cur->reply.has_length) {
        // All of it may have gone with the head.
        if (c->cur->body_received >= c->cur->reply.content_length) {
            reply_body_done(c, CONN_SUCCESS);
            return;
        }
        if (c->cur->server_eof) {
            reply_body_done(c, CONN_SERVER_CLOSED);
            return;
        }
    } else if (c->cur->server_eof) {
        reply_body_done(c, CONN_SUCCESS);
        return;
    }
    read_server_body(c);
}

// Starts a read of body data from the server into rbuf.
static void read_server_body(conn *c)
{
    c->cur->reading = 1;
    sockets_read(engine(c), c->server_fd, c->cur->rbuf, read_server_body_cb, c);
}

// Body relay: one read from the server into rbuf and one write to the client from
// wbuf may be pending at once; whichever callback comes last ends the reply.
static void read_server_body_cb(int, void *data, buffer *buf, int error, int eof)
{
    conn *c = static_cast<conn *>(data);
    c->cur->reading = 0;
    if (error)
        c->error = error;
    c->cur->server_eof = eof ? 1 : 0;
    if (c->error) {
        if (c->cur->writing)
            return; // the write callback ends the reply
        reply_body_done(c, error ? CONN_SERVER_READ_ERROR : CONN_CLIENT_WRITE_ERROR);
        return;
    }
    if (c->cur->server_eof && c->server_fd) {
        sockets_close(engine(c), c->server_fd);
        c->server_fd = 0;
    }
    switch (frame_body_piece(c, buf)) {
    case PIECE_READ_MORE:
        read_server_body(c);
        return;
    case PIECE_NO_BUFFER:
        relay_end(c, "the reply body");
        return;
    case PIECE_READY:
        hand_off_body_piece(c, buf);
        return;
    }
}

// Whether buf holds a piece to pass on: a full buffer, or one that holds the body's
// end, whose bytes past that end are cut off. Moves the chunk tracker over the piece
// and counts it as received.
static piece_state frame_body_piece(conn *c, buffer *buf)
{
    http_reply *rep = &c->cur->reply;
    // Fill the buffer before passing it on, unless the body ends inside it.
    uint64_t have = static_cast<uint64_t>(c->cur->body_received) + buf->len;
    if (buf->len < buf->size && !c->cur->server_eof &&
        (!rep->has_length || have < rep->content_length) &&
        (!rep->chunked || !chunked_is_done(&c->cur->chunk_decoder, buf)))
        return PIECE_READ_MORE;
    if (rep->has_length && have > rep->content_length)
        drop_surplus(c, buf, static_cast<int>(rep->content_length - c->cur->body_received));
    if (rep->chunked) {
        piece_state state = track_chunks(c, buf);
        if (state != PIECE_READY)
            return state;
    }
    c->cur->body_received += buf->len;
    return PIECE_READY;
}

// The chunk tracker's reading of a piece: the body's end (bytes after it are cut
// off), a size line to complete before the piece can go, or framing no longer followed.
static piece_state track_chunks(conn *c, buffer *buf)
{
    http_reply *rep = &c->cur->reply;
    int end;
    switch (chunked_decode(&c->cur->chunk_decoder, buf, &end)) {
    case CHUNKED_BAD:
        rep->chunked = 0; // from here on the body ends when the server closes
        break;
    case CHUNKED_NEED_LINE:
        if (c->cur->server_eof || buf->len >= CHUNK_LINE_MAX) {
            // No more bytes can complete the size line: relay what is there; the
            // body ends unfinished (or, for an endless line, when the server closes).
            if (!c->cur->server_eof)
                rep->chunked = 0;
            break;
        }
        if (buf->len >= buf->size && !buffer_grow(buf, buf->len + CHUNK_LINE_GROWTH))
            return PIECE_NO_BUFFER;
        return PIECE_READ_MORE;
    case CHUNKED_DONE:
        c->cur->chunk_done = 1;
        if (end < buf->len)
            drop_surplus(c, buf, end);
        break;
    case CHUNKED_CONTINUE:
        break;
    }
    return PIECE_READY;
}

// Frames a piece of a body the proxy chunks itself as one chunk (after the last
// piece comes the closing chunk), then writes it to the client unless the previous
// write is still pending.
static void hand_off_body_piece(conn *c, buffer *buf)
{
    if (c->cur->chunk_out) {
        int payload = buf->len - CHUNK_SIZE_ROOM;
        // A relay block never holds more than one chunk can frame.
        if (chunk_encode_end(buf) != 0) {
            relay_end(c, "the closing chunk");
            return;
        }
        if (c->cur->server_eof) {
            c->cur->final_chunk = 1;
            // An empty buffer has just become the closing chunk itself.
            if (payload != 0 && buffer_add(buf, "0\r\n\r\n", 5) != 0) {
                relay_end(c, "the reply body");
                return;
            }
        }
    }
    if (c->cur->writing)
        return; // the write callback picks the buffer up
    write_server_body(c);
}

static void write_server_body(conn *c)
{
    http_reply *rep = &c->cur->reply;
    if (c->cur->rbuf->len == 0) {
        reply_body_done(c, end_status(c));
        return;
    }
    c->cur->body_sent += c->cur->rbuf->len;
    buffer *spare = c->cur->wbuf ? c->cur->wbuf : buffer_alloc(&c->srv->body_pool);
    if (!spare) {
        relay_end(c, "the reply body");
        return;
    }
    c->cur->wbuf = c->cur->rbuf;
    c->cur->rbuf = spare;
    c->cur->writing = 1;
    sockets_write(engine(c), c->client_fd, c->cur->wbuf, write_server_body_cb, c);

    int complete = (rep->has_length && c->cur->body_sent >= rep->content_length) ||
                   (rep->chunked && c->cur->chunk_done) || c->cur->server_eof;
    if (complete)
        return;
    if (c->cur->chunk_out)
        chunk_encode_start(c->cur->rbuf);
    read_server_body(c);
}

static void write_server_body_cb(int, void *data, buffer *, int error)
{
    conn *c = static_cast<conn *>(data);
    c->cur->writing = 0;
    if (error) {
        c->error = error;
        if (c->cur->reading)
            return; // the read callback ends the reply
        reply_body_done(c, CONN_CLIENT_WRITE_ERROR);
        return;
    }
    if (c->error) {
        if (c->cur->reading)
            return;
        reply_body_done(c, CONN_SERVER_READ_ERROR);
        return;
    }
    buffer_reset(c->cur->wbuf); // the spare again
    if (c->cur->reading)
        return;
    write_server_body(c);
}

// How a relay ends once the server has nothing more: complete, or cut short.
static int end_status(const conn *c)
{
    const http_reply *rep = &c->cur->reply;
    if (rep->has_length && c->cur->body_received < rep->content_length)
        return CONN_SERVER_CLOSED;
    if (rep->chunked && !c->cur->chunk_done)
        return CONN_SERVER_CLOSED;
    return CONN_SUCCESS;
}

// The client knows where this body ended: by its exact length, by its last chunk,
// or because the proxy framed it in chunks itself.
static int body_end_known(const conn *c)
{
    const http_reply *rep = &c->cur->reply;
    if (rep->has_length)
        return c->cur->body_sent == rep->content_length && (!rep->chunked || c->cur->chunk_done);
    return (rep->chunked && c->cur->chunk_done) || c->cur->chunk_out;
}

// The reply-body phase's end: a relay that reached the body's end serves the request;
// the kept connections are conn_finish's choice, from what the relay learnt.
static void reply_body_done(conn *c, int status)
{
    conn_trace(c, "Wrote server reply: status=%s", conn_status_string(status));
    if (status != CONN_SUCCESS) {
        conn_finish(c, CONN_CUT_SHORT);
        return;
    }
    const http_reply *rep = &c->cur->reply;
    c->cur->end_known = body_end_known(c) ? 1 : 0;
    c->cur->server_reusable =
        rep->keep_alive && !c->cur->server_eof && (rep->has_length || rep->chunked);
    conn_finish(c, CONN_SERVED);
}

// Replies that never carry a body, whatever their headers announce: answers to
// HEAD, and 204 and 304.
static int reply_has_no_body(const conn *c)
{
    const http_request *req = &c->cur->request;
    int status = c->cur->reply.status;
    if (req->method_len == 4 && ascii_caseeq(req->method, "HEAD", 4))
        return 1;
    return status == 204 || status == 304;
}

// 1xx heads other than 101 announce a final head that follows.
static int is_interim(int status) { return status >= 100 && status <= 199 && status != 101; }

// Moves the bytes after an interim head to the front and starts a new reply over them.
static void drop_interim_head(conn *c, buffer *buf)
{
    int rest = buf->len - c->cur->reply.head_len;
    memmove(buf->data, buf->data + c->cur->reply.head_len, rest);
    buf->len = rest;
    buf->data[rest] = 0; // rest < size: the interim head took some room
    http_init_reply(&c->cur->reply, buf, &c->cur->parse_state);
}

// Bytes a server sends past the end of its body are no part of this reply: passed
// on, the client would read them as the reply to its next request. The buffer is
// cut at end, and the server connection, whose next reply they would begin, is
// closed and never used again.
static void drop_surplus(conn *c, buffer *buf, int end)
{
    buf->len = end;
    buf->data[end] = 0; // end < len <= size
    c->cur->server_eof = 1;
    if (c->server_fd) {
        sockets_close(engine(c), c->server_fd);
        c->server_fd = 0;
    }
}

// Ends the request when no buffer could be had for what comes next (`missing`), so
// that no descriptor is ever left without a pending operation.
static void relay_end(conn *c, const char *missing)
{
    conn_trace(c, "No buffer for %s, closing connection", missing);
    conn_finish(c, CONN_CUT_SHORT);
}

// A reply hidden behind the block is booked under the reply check, which inspect
// cannot mark: it sees the reply, not the request.
static void mark_reply_check(http_request *req)
{
    req->blocked_by = static_cast<int8_t>(checks_blocked_by(DETECT_STATUS));
}
