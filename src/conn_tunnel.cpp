// The tunnel phase: a web server answered 101 to a request that asked to switch to
// WebSocket (the request was judged like any other on its way), so HTTP ends on this
// connection and the bytes of both sides are relayed as they come. The frames are
// not looked at.
//
// Each direction is one buffer and one loop: read a piece from one side, write it
// whole to the other, read again. A side that does not take its bytes holds its
// direction's reads back, so nothing is ever buffered beyond one block a way. An
// entry of the engine holds one operation, so a read from a socket and a write to it
// use two descriptors of that socket: reads go through the connection's own, writes
// through a second made for the tunnel (sockets_twin).
//
// The tunnel ends, both sides closed, when either side closes (a half-close too) once
// what it sent has been passed on, when a read or a write fails, or when no byte has
// gone either way for tunnel_timeout seconds. The request is booked then, once:
// status 101, the bytes relayed to the client, passed unless a side failed.
#include <cerrno>
#include <cstring>

#include "conn_phase.h"
#include "currenttime.h"

// The two directions, named by the side they read from.
enum tunnel_way : int {
    WAY_UP = 0,   // client to server
    WAY_DOWN = 1, // server to client
};

static bool open_twins(conn *c);
static bool fill_first_pieces(conn *c);
static void head_written_cb(int fd, void *data, buffer *buf, int error);
static void read_on(conn *c, int way);
static void up_read_cb(int fd, void *data, buffer *buf, int error, int eof);
static void down_read_cb(int fd, void *data, buffer *buf, int error, int eof);
static void piece_read(conn *c, int way, buffer *buf, int error, int eof);
static void write_on(conn *c, int way);
static void up_written_cb(int fd, void *data, buffer *buf, int error);
static void down_written_cb(int fd, void *data, buffer *buf, int error);
static void piece_written(conn *c, int way, buffer *buf, int error);
static void tunnel_end(conn *c, int status);
static void close_twins(conn *c);

static sockets *engine(conn *c) { return &c->srv->sockets; }

// The tunnel phase: the 101 head goes to the client with the server's first bytes
// behind it, and the client's bytes that followed its request go to the server; then
// both directions run.
void conn_tunnel_phase(conn *c)
{
    conn_request *r = c->cur;
    r->end_known = 0; // whatever happens, no request follows on this connection
    if (!open_twins(c)) {
        // Nothing has gone to the client yet: it learns that the service is full.
        conn_trace(c, "No room for the tunnel");
        close_twins(c);
        conn_finish(c, CONN_SERVER_FAILED);
        return;
    }
    r->up = buffer_alloc(&c->srv->body_pool);
    r->down = buffer_alloc(&c->srv->body_pool);
    buffer *head = buffer_alloc(&c->srv->reply_pool);
    const http_request *req = &r->request;
    int cookie = Config.enable_sessions && r->server_id != req->session ? r->server_id : 0;
    if (!r->up || !r->down || !head || !fill_first_pieces(c) ||
        http_write_reply(&r->reply, req, head, 0, cookie) != 0) {
        buffer_unref(head);
        conn_trace(c, "No buffer for the tunnel, closing connection");
        conn_finish(c, CONN_CUT_SHORT);
        return;
    }
    conn_trace(c, "Switching protocols: tunnel open");
    r->tunnel_open = 1;
    status_add(&c->srv->stats->tunnels_opened);
    status_add(&c->srv->stats->tunnels_open);
    r->tunnel_active = get_current_time();
    r->body_sent = 0;
    sockets_write(engine(c), r->client_twin, head, head_written_cb, c);
    if (r->up->len > 0)
        write_on(c, WAY_UP);
    else
        read_on(c, WAY_UP);
}

void conn_tunnel_free(conn *c)
{
    conn_request *r = c->cur;
    close_twins(c);
    buffer_unref(r->up);
    buffer_unref(r->down);
    r->up = nullptr;
    r->down = nullptr;
    if (r->tunnel_open)
        status_sub(&c->srv->stats->tunnels_open);
    r->tunnel_open = 0;
}

// The two descriptors more that a tunnel holds are one client's worth: the client's
// second counts as a client of its own, so a table full of tunnels stays within the
// descriptors it was sized for.
static bool open_twins(conn *c)
{
    conn_request *r = c->cur;
    r->client_twin = sockets_twin(engine(c), c->client_fd, true);
    if (r->client_twin < 0) {
        r->client_twin = 0;
        return false;
    }
    r->server_twin = sockets_twin(engine(c), c->server_fd, false);
    if (r->server_twin < 0) {
        r->server_twin = 0;
        return false;
    }
    return true;
}

// Bytes that came early: the server's after its 101 head, the client's after its
// request (sent before the answer, so held back until the switch was made). They
// go first, each on its way. False when they do not fit a block.
static bool fill_first_pieces(conn *c)
{
    conn_request *r = c->cur;
    buffer *reply = r->reply.buffer;
    int early = reply->len - r->reply.head_len;
    if (early > 0 && buffer_add(r->down, reply->data + r->reply.head_len, early) != 0)
        return false;
    reply->len = r->reply.head_len; // the head writer reads the head alone
    buffer *request = r->request.buffer;
    int ahead = request->len - r->request.head_len; // a WebSocket request has no body
    return ahead <= 0 || buffer_add(r->up, request->data + r->request.head_len, ahead) == 0;
}

static void head_written_cb(int, void *data, buffer *buf, int error)
{
    conn *c = static_cast<conn *>(data);
    buffer_unref(buf);
    if (error) {
        c->error = error;
        tunnel_end(c, CONN_CLIENT_WRITE_ERROR);
        return;
    }
    if (c->cur->down->len > 0)
        write_on(c, WAY_DOWN);
    else
        read_on(c, WAY_DOWN);
}

// Reads the next piece of a direction, waiting at most for what is left of the idle
// time-out: bytes going the other way count as activity too.
static void read_on(conn *c, int way)
{
    conn_request *r = c->cur;
    int left = r->tunnel_active + Config.tunnel_timeout - get_current_time();
    if (left < 1)
        left = 1;
    if (way == WAY_UP)
        sockets_read_timeout(engine(c), c->client_fd, r->up, left, up_read_cb, c);
    else
        sockets_read_timeout(engine(c), c->server_fd, r->down, left, down_read_cb, c);
}

static void up_read_cb(int, void *data, buffer *buf, int error, int eof)
{
    piece_read(static_cast<conn *>(data), WAY_UP, buf, error, eof);
}

static void down_read_cb(int, void *data, buffer *buf, int error, int eof)
{
    piece_read(static_cast<conn *>(data), WAY_DOWN, buf, error, eof);
}

static void piece_read(conn *c, int way, buffer *buf, int error, int eof)
{
    conn_request *r = c->cur;
    if (error == ETIMEDOUT) {
        if (get_current_time() - r->tunnel_active < Config.tunnel_timeout) {
            read_on(c, way); // the other direction was busy meanwhile
            return;
        }
        tunnel_end(c, CONN_SUCCESS);
        return;
    }
    if (error) {
        c->error = error;
        tunnel_end(c, way == WAY_UP ? CONN_CLIENT_READ_ERROR : CONN_SERVER_READ_ERROR);
        return;
    }
    r->ended_way[way] = eof ? 1 : 0;
    if (buf->len > 0) {
        r->tunnel_active = get_current_time();
        write_on(c, way);
        return;
    }
    if (eof) {
        tunnel_end(c, way == WAY_UP ? CONN_CLIENT_CLOSED : CONN_SERVER_CLOSED);
        return;
    }
    read_on(c, way);
}

// Writes a direction's piece whole to the other side.
static void write_on(conn *c, int way)
{
    conn_request *r = c->cur;
    if (way == WAY_UP)
        sockets_write(engine(c), r->server_twin, r->up, up_written_cb, c);
    else
        sockets_write(engine(c), r->client_twin, r->down, down_written_cb, c);
}

static void up_written_cb(int, void *data, buffer *buf, int error)
{
    piece_written(static_cast<conn *>(data), WAY_UP, buf, error);
}

static void down_written_cb(int, void *data, buffer *buf, int error)
{
    piece_written(static_cast<conn *>(data), WAY_DOWN, buf, error);
}

static void piece_written(conn *c, int way, buffer *buf, int error)
{
    conn_request *r = c->cur;
    if (error) {
        c->error = error;
        tunnel_end(c, way == WAY_UP ? CONN_SERVER_WRITE_ERROR : CONN_CLIENT_WRITE_ERROR);
        return;
    }
    if (way == WAY_DOWN)
        r->body_sent += static_cast<uint32_t>(buf->len);
    buffer_reset(buf);
    if (r->ended_way[way]) {
        // The side closed after these bytes: they are through, and so is the tunnel.
        tunnel_end(c, way == WAY_UP ? CONN_CLIENT_CLOSED : CONN_SERVER_CLOSED);
        return;
    }
    read_on(c, way);
}

// Ends the tunnel: a side that closed (or a silence past the time-out) serves the
// request, a failure cuts it short. The operation still pending on the other
// direction is dropped, without its callback, as its descriptors close: the second
// ones here, the connection's own in conn_finish, before any other turn.
static void tunnel_end(conn *c, int status)
{
    bool served =
        status == CONN_SUCCESS || status == CONN_CLIENT_CLOSED || status == CONN_SERVER_CLOSED;
    conn_trace(c, "Tunnel closed: %s",
               status == CONN_SUCCESS         ? "silent too long"
               : status == CONN_CLIENT_CLOSED ? "the client closed"
               : status == CONN_SERVER_CLOSED ? "the server closed"
                                              : conn_status_string(status));
    close_twins(c);
    conn_finish(c, served ? CONN_SERVED : CONN_CUT_SHORT);
}

// The second descriptors go before the connection's own: they borrow their TLS
// session and their socket.
static void close_twins(conn *c)
{
    conn_request *r = c->cur;
    if (r->client_twin) {
        sockets_close(engine(c), r->client_twin);
        r->client_twin = 0;
    }
    if (r->server_twin) {
        sockets_close(engine(c), r->server_twin);
        r->server_twin = 0;
    }
}
