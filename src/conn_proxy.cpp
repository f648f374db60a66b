// Forwarding a request to its web server and relaying the reply back to the client:
// server choice (or host-name resolution), connect or reuse of a kept server
// connection, the head and body towards the server, the interim 100 reply, the reply
// head, the overlapping two-buffer body relay, and keep-alive of both connections.
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>

#include "conn.h"
#include "currenttime.h"
#include "sizes.h"
#include "tarnvale.h"

// First read on a kept-alive client: long while the engine is quiet, short when busy.
constexpr int KEEPALIVE_TIMEOUT = 20;
constexpr int KEEPALIVE_TIMEOUT_BUSY = 4;
constexpr int KEEPALIVE_BUSY_CLIENTS = 99;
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

static void trace_line(conn *c, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Trace lines are written only while tracing is on, and only then are their
// arguments worked out: an address turned into text cost more than the rest of a
// forwarded request's own work.
#define proxy_trace(c, ...)                                                                        \
    do {                                                                                           \
        if (errorlog_tracing(tarnvale->errorlog))                                                  \
            trace_line(c, __VA_ARGS__);                                                            \
    } while (0)
static void connect_unless_refused(conn *c);
static void proxy_end(conn *c, const char *missing);
static void release_server(conn *c);
static void retry_or_refuse(conn *c);
static void relay_raw(conn *c);
static void relay_reply(conn *c);
static void read_server_body(conn *c);
static piece_state frame_body_piece(conn *c, buffer *buf);
static piece_state track_chunks(conn *c, buffer *buf);
static void hand_off_body_piece(conn *c, buffer *buf);
static int end_status(const conn *c);
static int body_end_known(const conn *c);
static int reply_has_no_body(const conn *c);
static int is_interim(int status);
static void drop_interim_head(conn *c, buffer *buf);
static void restore_size(buffer *buf);
static void drop_surplus(conn *c, buffer *buf, int end);
static void mark_reply_check(http_request *req);

static sockets *engine() { return &tarnvale->sockets; }

// Server choice, once a request head has been accepted. With web servers a kept
// server connection is reused without asking the load balancer; otherwise the
// session cookie is honoured while its server may serve this host and is up.
void conn_choose_server(conn *c)
{
    http_request *req = &c->cur->request;
    c->cur->upstream_start = currenttime_monotonic_ms();
    if (Config.nwebservers > 0) {
        if (c->server_fd) {
            c->cur->server_addr = c->kept_addr;
            conn_connect_to_server(c);
            return;
        }
        loadbalancer *lb = tarnvale->loadbalancer;
        int id = req->session;
        if (!loadbalancer_is_valid(lb, id, req->host, req->host_len) ||
            loadbalancer_is_server_down(lb, id) || !Config.enable_sessions)
            id = loadbalancer_get_id(lb, req->host, req->host_len);
        const addr_slot *addr = loadbalancer_getaddr(lb, id);
        if (!addr) {
            // The balancer always names a server; never connect to a zeroed address.
            conn_read_server_reply_done(c, CONN_CONNECT_FAILED);
            return;
        }
        c->cur->server_id = id;
        c->cur->server_addr = *addr;
        loadbalancer_connect_started(lb, id);
        conn_connect_to_server(c);
        return;
    }

    // Host mode: a literal address is used as it is, a name goes to the resolver. The
    // slot is cleared first: parse_ip leaves the bytes its form does not use alone,
    // and the slot is compared whole with the kept connection's.
    memset(&c->cur->server_addr, 0, sizeof(c->cur->server_addr));
    if (!config_hostmode_allows(req->host, req->host_len)) {
        proxy_trace(c, "Host %.*s is not in hostmode_allow", req->host_len, req->host);
        c->error = TARGET_REFUSED;
        conn_read_server_reply_done(c, CONN_CONNECT_FAILED);
        return;
    }
    if (parse_ip(req->host, req->host_len, &c->cur->server_addr, req->port) == 0) {
        connect_unless_refused(c);
        return;
    }
    proxy_trace(c, "Looking up IP address for hostname %.*s", req->host_len, req->host);
    // A lookup that cannot be started would leave the client waiting for an answer
    // that never comes. Finding the server may take as long as connecting to it.
    if (sockets_dnslookup(engine(), req->host, req->host_len, engine()->connect_seconds,
                          conn_dnslookup_cb, c) != 0) {
        c->error = ENOMEM;
        conn_read_server_reply_done(c, CONN_DNS_FAILED);
    }
}

void conn_dnslookup_cb(const void *addr, void *data, int failed)
{
    conn *c = static_cast<conn *>(data);
    if (failed) {
        c->error = failed;
        conn_read_server_reply_done(c, CONN_DNS_FAILED);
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
        proxy_trace(c, "Refusing to connect to %s", sockets_to_string(&c->cur->server_addr));
        c->error = TARGET_REFUSED;
        conn_read_server_reply_done(c, CONN_CONNECT_FAILED);
        return;
    }
    conn_connect_to_server(c);
}

void conn_connect_to_server(conn *c)
{
    c->error = 0;
    if (c->server_fd) {
        if (memcmp(&c->cur->server_addr, &c->kept_addr, sizeof(addr_slot)) == 0 &&
            sockets_idle_usable(engine(), c->server_fd)) {
            proxy_trace(c, "Re-using persistent server connection to %s",
                        sockets_to_string(&c->cur->server_addr));
            conn_connect_cb(c->server_fd, c, 0);
            return;
        }
        sockets_close(engine(), c->server_fd);
        c->server_fd = 0;
    }

    int family = c->cur->server_addr.sa.sa_family;
    int fd = sockets_new(engine(), family);
    if (fd < 0) {
        c->error = NO_SOCKET;
        conn_read_server_reply_done(c, CONN_CONNECT_FAILED);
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
            sockets_close(engine(), fd);
            c->error = err;
            conn_read_server_reply_done(c, CONN_CONNECT_FAILED);
            return;
        }
    }
    c->server_fd = fd;
    proxy_trace(c, "Connecting to server %s", sockets_to_string(&c->cur->server_addr));
    sockets_connect(engine(), fd, &c->cur->server_addr, conn_connect_cb, c);
}

void conn_connect_cb(int, void *data, int error)
{
    conn *c = static_cast<conn *>(data);
    http_request *req = &c->cur->request;
    if (error) {
        c->error = error;
        // The failed socket is of no further use; a retry opens a new one.
        sockets_close(engine(), c->server_fd);
        c->server_fd = 0;
        sockets_dnsforget(engine(), req->host, req->host_len);
        conn_read_server_reply_done(c, CONN_CONNECT_FAILED);
        return;
    }

    c->cur->body_sent = 0;
    buffer *out = buffer_alloc(&tarnvale->request_pool);
    req->https = c->tls;
    if (!out || http_write_request(req, out, &c->client_addr,
                                   c->hop_trusted ? &c->hop_addr : nullptr) != 0) {
        buffer_unref(out);
        proxy_end(c, "the server request");
        return;
    }
    // The body bytes judged so far go out in the same write; the rest follows as
    // it is judged.
    if (conn_take_judged(c, out) != 0) {
        buffer_unref(out);
        proxy_end(c, "the server request");
        return;
    }
    c->cur->body_streaming = 1;
    sockets_write(engine(), c->server_fd, out, conn_write_request_cb, c);
}

void conn_write_request_cb(int, void *data, buffer *buf, int error)
{
    conn *c = static_cast<conn *>(data);
    http_request *req = &c->cur->request;
    if (error) {
        buffer_unref(buf);
        c->error = error;
        conn_read_server_reply_done(c, CONN_SERVER_WRITE_ERROR);
        return;
    }
    if (c->cur->body_sent < req->content_length) {
        conn_send_body(c, buf);
        return;
    }

    // The whole request is out: read the reply head into a relay block, where the
    // body bytes that follow it (all of a short body) come with the same receive.
    buffer_unref(buf);
    conn_free_body(c);
    c->cur->body_sent = 0;
    buffer *head = buffer_alloc(&tarnvale->body_pool);
    if (!head) {
        proxy_end(c, "the reply head");
        return;
    }
    http_init_reply(&c->cur->reply, head, &c->cur->parse_state);
    sockets_read_answer(engine(), c->server_fd, head, conn_read_reply_cb, c);
}

void conn_read_reply_cb(int, void *data, buffer *buf, int error, int eof)
{
    conn *c = static_cast<conn *>(data);
    if (error) {
        c->error = error;
        conn_read_server_reply_done(c, CONN_SERVER_READ_ERROR);
        return;
    }
    c->cur->server_eof = eof ? 1 : 0;
    for (;;) {
        int r = http_parse_reply(&c->cur->reply, &c->cur->parse_state);
        // A head must be complete within REPLY_HEAD_MAX bytes, whatever the size of
        // the block it was read into.
        if (r != HTTP_PARSE_INCOMPLETE && c->cur->reply.head_len > REPLY_HEAD_MAX) {
            conn_read_server_reply_done(c, CONN_BAD_REPLY);
            return;
        }
        // The status is judged first: a hidden status stays hidden even in a head
        // refused for its header lines.
        if (r != HTTP_PARSE_INCOMPLETE && inspect_reply(&c->cur->reply) != INSPECT_PASS) {
            conn_read_server_reply_done(c, CONN_SERVER_ERROR);
            return;
        }
        if (r == HTTP_PARSE_ERROR) {
            conn_read_server_reply_done(c, c->cur->reply.ambiguous ? CONN_AMBIGUOUS_REPLY
                                                                   : CONN_BAD_REPLY);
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
            conn_read_server_reply_done(c, CONN_SUCCESS);
            return;
        }
        break; // incomplete
    }

    if (c->cur->server_eof) {
        conn_read_server_reply_done(c, buf->len == 0 ? CONN_SERVER_CLOSED : CONN_BAD_REPLY);
        return;
    }
    if (buf->len >= REPLY_HEAD_MAX) {
        conn_read_server_reply_done(c, CONN_BAD_REPLY);
        return;
    }
    sockets_read(engine(), c->server_fd, buf, conn_read_reply_cb, c);
}

void conn_read_server_reply_done(conn *c, int status)
{
    // Kept before an error reply takes the reply record's place.
    if (c->cur->reply.status > 0)
        c->cur->upstream_status = c->cur->reply.status;
    if (c->cur->upstream_start) {
        c->cur->upstream_ms = static_cast<int>(currenttime_monotonic_ms() - c->cur->upstream_start);
        c->cur->upstream_timed = 1;
    }
    if (status == CONN_SERVER_ERROR)
        mark_reply_check(&c->cur->request);
    proxy_trace(c, "Read http reply from server: status=%s", conn_status_string(status));
    // The head as received, Set-Cookie values masked.
    if (c->cur->reply.buffer)
        conn_trace_head(c, c->cur->reply.buffer->data, c->cur->reply.head_len, true);

    switch (status) {
    case CONN_SERVER_ERROR:
        release_server(c);
        conn_write_error_reply(c, 400);
        return;
    case CONN_DNS_FAILED:
        proxy_trace(c, "Writing error reply to client");
        conn_write_error_reply(c, 404);
        return;
    case CONN_CONNECT_FAILED:
        retry_or_refuse(c);
        return;
    case CONN_SERVER_CLOSED:
    case CONN_SERVER_READ_ERROR:
    case CONN_SERVER_WRITE_ERROR:
        release_server(c);
        proxy_trace(c, "Writing error reply to client");
        conn_write_error_reply(c, 503);
        return;
    case CONN_AMBIGUOUS_REPLY:
        // Not one byte of it is relayed, and the server connection ends here: what
        // follows the head might belong to a reply the client would take for the next.
        release_server(c);
        proxy_trace(c, "Writing error reply to client");
        conn_write_error_reply(c, 502);
        return;
    case CONN_BAD_REPLY:
        relay_raw(c);
        return;
    case CONN_SUCCESS:
        relay_reply(c);
        return;
    default:
        release_server(c);
        proxy_trace(c, "Closing connection");
        conn_close(c);
        return;
    }
}

// A failed connect: with several web servers the server is marked down and one more
// try goes to another server, else 503.
static void retry_or_refuse(conn *c)
{
    if (Config.nwebservers > 1) {
        loadbalancer *lb = tarnvale->loadbalancer;
        int failed = c->cur->server_id;
        loadbalancer_connect_done(lb, failed, 1);
        c->cur->server_id = 0;
        c->cur->retries++;
        if (c->cur->retries <= 1) {
            http_request *req = &c->cur->request;
            // A reused kept connection carries no id: choose afresh then.
            int id = failed ? loadbalancer_get_another_id(lb, failed, req->host, req->host_len)
                            : loadbalancer_get_id(lb, req->host, req->host_len);
            const addr_slot *addr = loadbalancer_getaddr(lb, id);
            if (addr) {
                c->cur->server_addr = *addr;
                loadbalancer_connect_started(lb, id);
                c->cur->server_id = id;
                conn_connect_to_server(c);
                return;
            }
        }
    } else {
        // A single server has no other to stand in for it, so it is never marked down;
        // its count of connections in progress still goes down.
        release_server(c);
    }
    proxy_trace(c, "Writing error reply to client");
    conn_write_error_reply(c, 503);
}

// A reply head that failed to parse goes to the client exactly as it came, followed
// by everything else the server sends until it closes.
static void relay_raw(conn *c)
{
    proxy_trace(c, "Writing direct reply to client");
    c->cur->reply.has_length = 0;
    c->cur->reply.content_length = 0;
    c->cur->reply.chunked = 0;
    c->cur->chunk_out = 0;
    if (!c->cur->rbuf)
        c->cur->rbuf = buffer_alloc(&tarnvale->body_pool);
    buffer *head = c->cur->reply.buffer;
    if (!c->cur->rbuf || (head && buffer_add(c->cur->rbuf, head->data, head->len) != 0)) {
        proxy_end(c, "the reply body");
        return;
    }
    conn_read_server_body_cb(c->server_fd, c, c->cur->rbuf, 0, c->cur->server_eof);
}

static void relay_reply(conn *c)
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
    proxy_trace(c, c->cur->chunk_out ? "Writing, chunk-encoding server reply"
                                     : "Writing server reply");

    c->cur->rbuf = buffer_alloc(&tarnvale->body_pool);
    if (!c->cur->rbuf) {
        proxy_end(c, "the reply body");
        return;
    }
    if (c->cur->chunk_out)
        chunk_encode_start(c->cur->rbuf);
    buffer *head = rep->buffer;
    int early = head->len - rep->head_len;
    if (early > 0) {
        if (!bodiless && buffer_add(c->cur->rbuf, head->data + rep->head_len, early) != 0) {
            proxy_end(c, "the reply body");
            return;
        }
        head->len = rep->head_len;
        head->data[head->len] = 0; // head_len < len <= size
    }
    c->cur->body_received = 0;
    c->cur->body_sent = 0;

    // A draining process tells each client that this reply is the connection's last.
    if (tarnvale->draining)
        req->keep_alive = 0;
    // Body bytes of a known length that came with the head go out in the head's own
    // send, a short body whole: one send per reply where two were made.
    buffer *first = c->cur->rbuf;
    bool with_head = first->len > 0 && !c->cur->chunk_out && !rep->chunked && rep->has_length &&
                     static_cast<unsigned>(first->len) <= rep->content_length;
    buffer *out = buffer_alloc(with_head ? &tarnvale->body_pool : &tarnvale->reply_pool);
    int cookie =
        Config.enable_sessions && c->cur->server_id != req->session ? c->cur->server_id : 0;
    if (!out || http_write_reply(rep, req, out, c->cur->chunk_out, cookie) != 0) {
        buffer_unref(out);
        proxy_end(c, "the reply head");
        return;
    }
    // Only into the room the block has: a grown head buffer would come from the heap.
    if (with_head && out->len + first->len <= out->size &&
        buffer_add(out, first->data, first->len) == 0) {
        c->cur->body_received = static_cast<uint32_t>(first->len);
        c->cur->body_sent = c->cur->body_received;
        buffer_reset(first);
    }
    sockets_write(engine(), c->client_fd, out, conn_write_reply_cb, c);
}

void conn_write_reply_cb(int, void *data, buffer *buf, int error)
{
    conn *c = static_cast<conn *>(data);
    buffer_unref(buf);
    if (error) {
        c->error = error;
        conn_write_server_reply_done(c, CONN_CLIENT_WRITE_ERROR);
        return;
    }
    if (c->cur->rbuf->len > 0) {
        conn_read_server_body_cb(c->server_fd, c, c->cur->rbuf, 0, c->cur->server_eof);
        return;
    }
    if (c->cur->reply.has_length) {
        // All of it may have gone with the head.
        if (c->cur->body_received >= c->cur->reply.content_length) {
            conn_write_server_reply_done(c, CONN_SUCCESS);
            return;
        }
        if (c->cur->server_eof) {
            conn_write_server_reply_done(c, CONN_SERVER_CLOSED);
            return;
        }
    } else if (c->cur->server_eof) {
        conn_write_server_reply_done(c, CONN_SUCCESS);
        return;
    }
    read_server_body(c);
}

// Starts a read of body data from the server into rbuf.
static void read_server_body(conn *c)
{
    c->cur->reading = 1;
    sockets_read(engine(), c->server_fd, c->cur->rbuf, conn_read_server_body_cb, c);
}

// Body relay: one read from the server into rbuf and one write to the client from
// wbuf may be pending at once; whichever callback comes last ends the reply.
void conn_read_server_body_cb(int, void *data, buffer *buf, int error, int eof)
{
    conn *c = static_cast<conn *>(data);
    c->cur->reading = 0;
    if (error)
        c->error = error;
    c->cur->server_eof = eof ? 1 : 0;
    if (c->error) {
        if (c->cur->writing)
            return; // the write callback ends the reply
        conn_write_server_reply_done(c, error ? CONN_SERVER_READ_ERROR : CONN_CLIENT_WRITE_ERROR);
        return;
    }
    if (c->cur->server_eof && c->server_fd) {
        sockets_close(engine(), c->server_fd);
        c->server_fd = 0;
    }
    switch (frame_body_piece(c, buf)) {
    case PIECE_READ_MORE:
        read_server_body(c);
        return;
    case PIECE_NO_BUFFER:
        proxy_end(c, "the reply body");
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
            proxy_end(c, nullptr);
            return;
        }
        if (c->cur->server_eof) {
            c->cur->final_chunk = 1;
            // An empty buffer has just become the closing chunk itself.
            if (payload != 0 && buffer_add(buf, "0\r\n\r\n", 5) != 0) {
                proxy_end(c, "the reply body");
                return;
            }
        }
    }
    if (c->cur->writing)
        return; // the write callback picks the buffer up
    conn_write_server_body(c, buf);
}

void conn_write_server_body(conn *c, buffer *)
{
    http_reply *rep = &c->cur->reply;
    if (c->cur->rbuf->len == 0) {
        conn_write_server_reply_done(c, end_status(c));
        return;
    }
    c->cur->body_sent += c->cur->rbuf->len;
    buffer *spare = c->cur->wbuf ? c->cur->wbuf : buffer_alloc(&tarnvale->body_pool);
    if (!spare) {
        proxy_end(c, "the reply body");
        return;
    }
    c->cur->wbuf = c->cur->rbuf;
    c->cur->rbuf = spare;
    c->cur->writing = 1;
    sockets_write(engine(), c->client_fd, c->cur->wbuf, conn_write_server_body_cb, c);

    int complete = (rep->has_length && c->cur->body_sent >= rep->content_length) ||
                   (rep->chunked && c->cur->chunk_done) || c->cur->server_eof;
    if (complete)
        return;
    if (c->cur->chunk_out)
        chunk_encode_start(c->cur->rbuf);
    read_server_body(c);
}

void conn_write_server_body_cb(int, void *data, buffer *, int error)
{
    conn *c = static_cast<conn *>(data);
    c->cur->writing = 0;
    if (error) {
        c->error = error;
        if (c->cur->reading)
            return; // the read callback ends the reply
        conn_write_server_reply_done(c, CONN_CLIENT_WRITE_ERROR);
        return;
    }
    if (c->error) {
        if (c->cur->reading)
            return;
        conn_write_server_reply_done(c, CONN_SERVER_READ_ERROR);
        return;
    }
    buffer_reset(c->cur->wbuf); // the spare again
    if (c->cur->reading)
        return;
    conn_write_server_body(c, c->cur->rbuf);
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

void conn_write_server_reply_done(conn *c, int status)
{
    c->cur->verdict = status == CONN_SUCCESS ? CONN_VERDICT_PASSED : CONN_VERDICT_ERROR;
    proxy_trace(c, "Wrote server reply: status=%s", conn_status_string(status));
    release_server(c);

    sockets *s = engine();
    // A client that asked to close gets its close, as the head written for it said.
    if (status != CONN_SUCCESS || !body_end_known(c) || !c->cur->request.keep_alive ||
        s->clients > (s->max_clients * 2) / 3) {
        proxy_end(c, nullptr);
        return;
    }

    proxy_trace(c, "Keeping client connection alive");
    // Bytes the client sent beyond this request start the next one; only they keep
    // a buffer across the reset.
    buffer *next = nullptr;
    buffer *old = c->cur->request.buffer;
    int64_t used = static_cast<int64_t>(c->cur->request.head_len) + c->cur->request.content_length;
    if (old && old->len > used) {
        next = buffer_alloc(&tarnvale->request_pool);
        if (!next || buffer_add(next, old->data + used, old->len - static_cast<int>(used)) != 0) {
            buffer_unref(next);
            proxy_end(c, "the next request");
            return;
        }
    }

    const http_reply *rep = &c->cur->reply;
    if (c->server_fd &&
        (!rep->keep_alive || c->cur->server_eof || !(rep->has_length || rep->chunked))) {
        sockets_close(s, c->server_fd);
        c->server_fd = 0;
    }
    if (c->server_fd)
        sockets_watch_idle(s, c->server_fd);
    conn_reset_for_next(c);
    c->waiting = CONN_WAIT_IDLE;
    if (next) {
        if (!conn_take_request(c)) {
            buffer_unref(next);
            proxy_end(c, "the next request");
            return;
        }
        http_init_request(&c->cur->request, next, &c->cur->parse_state);
        conn_read_request_cb(c->client_fd, c, next, 0, 0);
        return;
    }
    // The wait for the next request holds no buffer: one is taken when bytes come.
    int timeout = s->clients <= KEEPALIVE_BUSY_CLIENTS ? KEEPALIVE_TIMEOUT : KEEPALIVE_TIMEOUT_BUSY;
    sockets_read_timeout(s, c->client_fd, nullptr, timeout, conn_read_request_cb, c);
}

void conn_reset_for_next(conn *c)
{
    conn_request_end(c);
    if (c->cur) {
        restore_size(c->cur->rbuf);
        restore_size(c->cur->wbuf);
        c->kept_addr = c->cur->server_addr;
    }
    conn_give_request(c);
    int client_fd = c->client_fd;
    int server_fd = c->server_fd;
    addr_slot client_addr = c->client_addr;
    addr_slot kept_addr = c->kept_addr;
    uint8_t tls = c->tls;
    addr_slot hop_addr = c->hop_addr;
    uint8_t hop_trusted = c->hop_trusted;
    memset(c, 0, sizeof *c);
    c->tls = tls;
    c->client_fd = client_fd;
    c->server_fd = server_fd;
    c->client_addr = client_addr;
    c->kept_addr = kept_addr;
    c->hop_addr = hop_addr;
    c->hop_trusted = hop_trusted;
    c->proxy_checked = 1; // a PROXY header only ever opens a connection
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

// A load-balanced connection that ends, with its reply relayed or not, is reported as
// ended, so the server's count of connections in progress stays true for any number
// of servers.
static void release_server(conn *c)
{
    if (!c->cur)
        return;
    if (c->cur->server_id)
        loadbalancer_connect_done(tarnvale->loadbalancer, c->cur->server_id, 0);
    c->cur->server_id = 0;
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
        sockets_close(engine(), c->server_fd);
        c->server_fd = 0;
    }
}

// A buffer prepared for chunk framing has two bytes of its block held back; give them
// back before it is released, so the block returns to its pool.
static void restore_size(buffer *buf)
{
    if (buf && buf->pool && buf->size == buf->pool->size - 2)
        buf->size += 2;
}

// Ends the connection: after a relay that leaves nothing to keep, or when no buffer
// could be had for what comes next (`missing`), so that no descriptor is ever left
// without a pending operation.
static void proxy_end(conn *c, const char *missing)
{
    release_server(c);
    if (missing)
        proxy_trace(c, "No buffer for %s, closing connection", missing);
    else
        proxy_trace(c, "Closing connection");
    if (c->cur) {
        restore_size(c->cur->rbuf);
        restore_size(c->cur->wbuf);
    }
    conn_close(c);
}

// A reply hidden behind the block is booked under the reply check, which inspect
// cannot mark: it sees the reply, not the request.
static void mark_reply_check(http_request *req)
{
    for (int i = 0; i < ConfigCheckCount; i++)
        if (ConfigChecks[i].detector == DETECT_STATUS)
            req->blocked_by = static_cast<int8_t>(i + 1);
}

static void trace_line(conn *c, const char *format, ...)
{
    if (!errorlog_tracing(tarnvale->errorlog))
        return;
    char text[256];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof(text), format, ap);
    va_end(ap);
    errorlog_printf(tarnvale->errorlog, &c->client_addr, "%s", text);
}
