// The body and send phases: reading and judging a request body, and sending the
// request to its server. The body is read before a server is chosen, up to
// client_body_buffer bytes or its end, so that a slow client holds no server
// connection for small and mid-sized bodies; only what exceeds that is streamed in
// the send phase. Every byte goes through the body's inspection first, and only the
// bytes of fields already judged are ever passed on: a field that matches has sent
// nothing.
//
// A chunked body is decoded as it is read, in place in the body buffer, and judged
// like any other by its data. One whose end is read within client_body_buffer goes
// on under a Content-Length of its decoded size; a longer one goes on in chunks the
// proxy frames around the judged bytes, closed by its own last chunk. The client's
// extensions and trailers are read and dropped.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "conn_phase.h"
#include "currenttime.h"
#include "sizes.h"

// After client_body_timeout seconds from its start, a body must have come at this
// average rate (bytes a second) or the client is closed: 10 bytes every 5 seconds
// cannot keep a connection for long, a slow line of a few KiB/s is never hurt.
constexpr int BODY_MIN_RATE = 512;
// The free room a read of the body asks for (less when less of the body is left).
constexpr int BODY_READ_ROOM = 4096;

constexpr const char CONTINUE_REPLY[] = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr const char LAST_CHUNK[] = "0\r\n\r\n";

static void write_continue_cb(int fd, void *data, buffer *buf, int error);
static void read_body_cb(int fd, void *data, buffer *buf, int error, int eof);
static void write_request_cb(int fd, void *data, buffer *buf, int error);
static bool body_arrived(conn *c, buffer *b, int had, bool in_head);
static bool take_body(conn *c, const char *data, int len);
static bool body_complete(const conn *c);
static bool request_sent(const conn *c);
static void body_next(conn *c);
static int take_judged(conn *c, buffer *out);
static void send_body(conn *c, buffer *out);
static void read_body_more(conn *c);
static bool body_in_time(const conn *c, int *seconds);
static int64_t body_buffer_cap();
static uint64_t body_judged(const conn *c);
static void free_body(conn *c);

void conn_body_phase(conn *c)
{
    http_request *req = &c->cur->request;
    if (req->content_length == 0 && req->chunked == HTTP_BODY_LENGTH) {
        conn_enter(c, CONN_PHASE_CONNECT);
        return;
    }
    inspect_ctx ctx = {&c->srv->decode_pool, c->srv->attack_log, &c->client_addr};
    if (inspect_body_begin(req, &ctx, &c->cur->body) != INSPECT_PASS) {
        conn_finish(c, CONN_BLOCKED);
        return;
    }
    c->cur->body_buf = buffer_alloc(&c->srv->body_pool);
    if (!c->cur->body_buf) {
        conn_finish(c, CONN_CUT_SHORT);
        return;
    }
    // Body bytes that came with the head, up to the body's end; any after it start
    // the next request and stay in the head's buffer.
    int early = req->buffer->len - req->head_len;
    const char *first = req->buffer->data + req->head_len;
    if (early > 0 && buffer_add(c->cur->body_buf, first, early) != 0) {
        conn_finish(c, CONN_CUT_SHORT);
        return;
    }
    c->cur->body_started = get_current_time();
    if (early > 0 && !body_arrived(c, c->cur->body_buf, 0, true))
        return;
    // The proxy reads the body itself, so it answers the client's wait itself.
    if (req->expect_continue && req->version == 1 && !body_complete(c)) {
        buffer *b = buffer_alloc(&c->srv->reply_pool);
        if (!b || buffer_add(b, CONTINUE_REPLY, sizeof CONTINUE_REPLY - 1) != 0) {
            buffer_unref(b);
            conn_finish(c, CONN_CUT_SHORT);
            return;
        }
        sockets_write(&c->srv->sockets, c->client_fd, b, write_continue_cb, c);
        return;
    }
    body_next(c);
}

// The send phase, once the server connection is up (new or kept): the head for the
// server goes out with the body bytes judged so far in one write; the rest follows as
// it is judged, and the reply head is read once all of it is out.
void conn_send_phase(conn *c)
{
    http_request *req = &c->cur->request;
    c->cur->body_sent = 0;
    buffer *out = buffer_alloc(&c->srv->request_pool);
    req->https = c->tls;
    if (!out ||
        http_write_request(req, out, &c->client_addr, c->hop_trusted ? &c->hop_addr : nullptr) !=
            0 ||
        take_judged(c, out) != 0) {
        buffer_unref(out);
        conn_trace(c, "No buffer for the server request, closing connection");
        conn_finish(c, CONN_CUT_SHORT);
        return;
    }
    sockets_write(&c->srv->sockets, c->server_fd, out, write_request_cb, c);
}

static void write_continue_cb(int, void *data, buffer *buf, int error)
{
    conn *c = static_cast<conn *>(data);
    buffer_unref(buf);
    if (error) {
        c->error = error;
        conn_finish(c, CONN_CLIENT_GONE);
        return;
    }
    body_next(c);
}

static void write_request_cb(int, void *data, buffer *buf, int error)
{
    conn *c = static_cast<conn *>(data);
    if (error) {
        buffer_unref(buf);
        c->error = error;
        conn_trace(c, "Read http reply from server: status=%s",
                   conn_status_string(CONN_SERVER_WRITE_ERROR));
        conn_finish(c, CONN_SERVER_FAILED);
        return;
    }
    if (!request_sent(c)) {
        send_body(c, buf);
        return;
    }
    // The whole request is out: the body's inspection is over.
    buffer_unref(buf);
    free_body(c);
    conn_enter(c, CONN_PHASE_REPLY_HEAD);
}

static void read_body_cb(int, void *data, buffer *buf, int error, int eof)
{
    conn *c = static_cast<conn *>(data);
    if (error || eof) {
        if (error == ETIMEDOUT)
            status_add(&c->srv->stats->closed_timeout);
        // A body cut short is never passed on whole: the client gets no reply.
        c->error = error;
        conn_finish(c, CONN_CLIENT_GONE);
        return;
    }
    int had = static_cast<int>(c->cur->body_read - c->cur->body_sent);
    if (!body_arrived(c, buf, had, false))
        return;
    int seconds = 0;
    if (!body_in_time(c, &seconds)) {
        c->error = ETIMEDOUT;
        status_add(&c->srv->stats->closed_slow);
        conn_finish(c, CONN_CLIENT_GONE);
        return;
    }
    body_next(c);
}

// The bytes of b from `had` on arrived from the client: counted up to the body's end
// (a chunked body decoded in place first), checked against the size limit and fed
// to the inspection. Bytes past the end are the start of the client's next request.
// Those that came with the head stay in its buffer (in_head; head_body counts the
// body's bytes there); later ones never go on with this body, where they would reach
// the server unjudged: they are dropped, and the connection closes after the reply
// (the client sees "close") so that nothing of them is lost silently. False when
// the connection took another way (refused or closed).
static bool body_arrived(conn *c, buffer *b, int had, bool in_head)
{
    conn_request *r = c->cur;
    http_request *req = &r->request;
    int got = b->len - had;
    int take = got; // bytes of this body among them, as they came
    int data = got; // what they hold for the inspection and the server
    if (req->chunked == HTTP_BODY_LENGTH) {
        uint32_t left = req->content_length - r->body_read;
        if (static_cast<uint32_t>(got) > left)
            take = data = static_cast<int>(left);
    } else {
        chunked_body_result res =
            chunked_body_decode(&r->body_chunks, b->data + had, got, &data, &take);
        if (res == CHUNKED_BODY_BAD) {
            conn_trace(c, "Malformed chunked request body");
            conn_finish(c, CONN_MALFORMED);
            return false;
        }
        r->body_ended = res == CHUNKED_BODY_DONE;
    }
    if (in_head)
        r->head_body = static_cast<uint32_t>(take);
    else if (take < got)
        req->keep_alive = 0;
    b->len = had + data;
    if (b->len < b->size)
        b->data[b->len] = 0; // the parsers may look at the byte after the data
    r->body_read += static_cast<uint32_t>(data);
    if (req->chunked != HTTP_BODY_LENGTH) {
        inspect_ctx ctx = {&c->srv->decode_pool, c->srv->attack_log, &c->client_addr};
        if (inspect_body_length(req, &ctx, r->body_read) != INSPECT_PASS) {
            conn_finish(c, CONN_BLOCKED);
            return false;
        }
    }
    return take_body(c, b->data + had, data);
}

// Moves the judged body bytes not yet passed on from body_buf to the end of out, as
// one chunk when the proxy frames the body, followed by the last chunk once all of
// the body is out. 0, or -1 when out could not grow.
static int take_judged(conn *c, buffer *out)
{
    conn_request *r = c->cur;
    bool chunks = r->request.chunked == HTTP_BODY_CHUNKED;
    buffer *b = r->body_buf;
    uint64_t judged = body_judged(c);
    if (b && judged > r->body_sent) {
        int n = static_cast<int>(judged - r->body_sent);
        int failed = 0;
        if (chunks) {
            char size[16];
            failed |= buffer_add(out, size, snprintf(size, sizeof size, "%x\r\n", n));
        }
        failed |= buffer_add(out, b->data, n);
        if (chunks)
            failed |= buffer_add(out, "\r\n", 2);
        if (failed)
            return -1;
        memmove(b->data, b->data + n, static_cast<size_t>(b->len - n));
        b->len -= n;
        b->data[b->len] = 0; // n > 0 bytes were taken out
        r->body_sent += static_cast<uint32_t>(n);
    }
    if (chunks && !r->body_final && body_complete(c) && r->body_sent == r->body_read) {
        if (buffer_add(out, LAST_CHUNK, sizeof LAST_CHUNK - 1) != 0)
            return -1;
        r->body_final = 1;
    }
    return 0;
}

// The next step of a body being streamed after the head went out, with out (owned,
// emptied here) free after the previous write: write more judged bytes, or read on.
static void send_body(conn *c, buffer *out)
{
    buffer_reset(out);
    bool last_due = c->cur->request.chunked == HTTP_BODY_CHUNKED && !c->cur->body_final &&
                    body_complete(c) && c->cur->body_sent == c->cur->body_read;
    if (body_judged(c) > c->cur->body_sent || last_due) {
        if (take_judged(c, out) != 0) {
            buffer_unref(out);
            conn_finish(c, CONN_SERVER_FAILED);
            return;
        }
        sockets_write(&c->srv->sockets, c->server_fd, out, write_request_cb, c);
        return;
    }
    buffer_unref(out);
    read_body_more(c);
}

// Gives the body's inspection and its buffer back. Harmless when there are none.
static void free_body(conn *c)
{
    inspect_body_free(c->cur->body);
    buffer_unref(c->cur->body_buf);
    c->cur->body = nullptr;
    c->cur->body_buf = nullptr;
}

// The body's bytes go through its inspection; at its end, the field being read is
// judged too. False when the connection took another way (refused or closed).
static bool take_body(conn *c, const char *data, int len)
{
    if (!c->cur->body)
        return true;
    inspect_verdict v = inspect_body_feed(c->cur->body, data, len);
    if (v == INSPECT_PASS && body_complete(c))
        v = inspect_body_end(c->cur->body);
    if (v == INSPECT_BLOCK) {
        // A server connection that was made is closed with the block reply.
        conn_finish(c, CONN_BLOCKED);
        return false;
    }
    return true;
}

// In the body phase: choose a server once the body is whole or fills
// client_body_buffer, else read on. In the send phase: pass on what is judged, or
// read on.
static void body_next(conn *c)
{
    if (c->cur->phase == CONN_PHASE_SEND) {
        buffer *out = buffer_alloc(&c->srv->request_pool);
        if (!out) {
            conn_finish(c, CONN_SERVER_FAILED);
            return;
        }
        send_body(c, out);
        return;
    }
    http_request *req = &c->cur->request;
    if (body_complete(c) || c->cur->body_buf->len >= Config.client_body_buffer) {
        // A chunked body read whole goes on under its decoded length.
        if (req->chunked == HTTP_BODY_CHUNKED && body_complete(c)) {
            req->chunked = HTTP_BODY_CHUNKED_READ;
            req->content_length = c->cur->body_read;
        }
        conn_enter(c, CONN_PHASE_CONNECT);
        return;
    }
    read_body_more(c);
}

// Reads the next bytes of the body behind those held, growing the buffer within
// its cap; the held bytes are the buffered body, or the field being judged.
static void read_body_more(conn *c)
{
    buffer *b = c->cur->body_buf;
    // A chunked body's size is not known ahead: a read may run past its end.
    uint32_t left = c->cur->request.chunked == HTTP_BODY_LENGTH
                        ? c->cur->request.content_length - c->cur->body_read
                        : BODY_READ_ROOM;
    int seconds = 0;
    if (body_complete(c) || !body_in_time(c, &seconds)) {
        c->error = ETIMEDOUT;
        if (left > 0)
            status_add(&c->srv->stats->closed_slow);
        conn_finish(c, CONN_CLIENT_GONE);
        return;
    }
    int want =
        left < static_cast<uint32_t>(BODY_READ_ROOM) ? static_cast<int>(left) : BODY_READ_ROOM;
    if (b->size - b->len < want) {
        int64_t size = static_cast<int64_t>(b->size) * 2;
        if (size < b->len + want)
            size = b->len + want;
        if (size > body_buffer_cap())
            size = body_buffer_cap();
        if (size - b->len < 1 || !buffer_grow(b, static_cast<int>(size))) {
            conn_finish(c, CONN_CUT_SHORT);
            return;
        }
    }
    sockets_read_timeout(&c->srv->sockets, c->client_fd, b, seconds, read_body_cb, c);
}

// The body's end was read: its declared length, or a chunked body's last chunk.
static bool body_complete(const conn *c)
{
    if (c->cur->request.chunked == HTTP_BODY_CHUNKED)
        return c->cur->body_ended;
    return c->cur->body_read == c->cur->request.content_length;
}

// Every byte of the request went out: the whole body, and the closing chunk of a
// body the proxy frames.
static bool request_sent(const conn *c)
{
    if (c->cur->request.chunked == HTTP_BODY_CHUNKED)
        return c->cur->body_final;
    return c->cur->body_sent >= c->cur->request.content_length;
}

// Whether the body still keeps to its time, and how long the next read may wait:
// client_body_timeout between reads, and from the start no longer than that time
// plus a second for every BODY_MIN_RATE bytes read.
static bool body_in_time(const conn *c, int *seconds)
{
    int64_t elapsed = get_current_time() - c->cur->body_started;
    int64_t allowed = Config.client_body_timeout + c->cur->body_read / BODY_MIN_RATE;
    if (elapsed > allowed)
        return false;
    int64_t wait = allowed - elapsed;
    if (wait > Config.client_body_timeout)
        wait = Config.client_body_timeout;
    *seconds = static_cast<int>(wait < 1 ? 1 : wait);
    return true;
}

// The most bytes the body buffer holds: the buffered body, or while streaming the
// field being judged with its part head, a possible delimiter and a file's held
// tail, and in either case room for a read.
static int64_t body_buffer_cap()
{
    int64_t field = static_cast<int64_t>(Config.max_field_length) + PART_HEAD_MAX + BOUNDARY_MAX +
                    4 + UPLOAD_OVERLAP;
    int64_t held = Config.client_body_buffer > field ? Config.client_body_buffer : field;
    int64_t cap = held + BODY_READ_ROOM;
    return cap < INT32_MAX ? cap : INT32_MAX;
}

// Body bytes that may go on: those of judged fields, or all read of a body that
// no check reads.
static uint64_t body_judged(const conn *c)
{
    if (!c->cur->body)
        return c->cur->body_read;
    uint64_t judged = inspect_body_judged(c->cur->body);
    return judged < c->cur->body_read ? judged : c->cur->body_read;
}
