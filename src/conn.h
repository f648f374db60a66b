#pragma once

#include <cstdint>
#include <type_traits>

#include "buffer.h"
#include "chunked.h"
#include "conf.h"
#include "http.h"
#include "inspect.h"
#include "loadbalancer.h"
#include "log.h"
#include "sockets.h"

// Outcome of a connection step. The reply-status verdict travels through the same
// functions as CONN_SERVER_ERROR, the value 500.
enum conn_status : int {
    CONN_SUCCESS = 0,
    CONN_BAD_REQUEST = 1,
    CONN_BAD_REPLY = 2,
    CONN_CLIENT_CLOSED = 3,
    CONN_SERVER_CLOSED = 4,
    CONN_CONNECT_FAILED = 5,
    CONN_CLIENT_READ_ERROR = 6,
    CONN_CLIENT_WRITE_ERROR = 7,
    CONN_SERVER_READ_ERROR = 8,
    CONN_SERVER_WRITE_ERROR = 9,
    CONN_DNS_FAILED = 10,
    CONN_AMBIGUOUS_REPLY = 11, // a reply head a client could frame otherwise: 502, no relay
    CONN_SERVER_ERROR = 500,   // the server's 500 or 403 is hidden behind the block reply
};

// What a client connection waits for, so that a full table knows whom to close.
enum conn_wait : uint8_t {
    CONN_WAIT_NONE, // the request is being served
    CONN_WAIT_IDLE, // kept alive, no byte of the next request yet
    CONN_WAIT_HEAD, // a request head is being read
};

// How a request ended, for the access log and the status page.
enum conn_verdict : uint8_t {
    CONN_VERDICT_NONE,    // not ended yet: ending now (the client left, no buffer) is an error
    CONN_VERDICT_PASSED,  // the web server's reply was relayed to its end
    CONN_VERDICT_BLOCKED, // answered with the block redirect
    CONN_VERDICT_ERROR,   // answered with 503 or 404, or cut short
};

// What one request holds from its first byte to its end: the parsed request and
// reply, the server choice, the body's inspection and the reply relay. It comes from
// tarnvale->request_states when the first byte of a request arrives and goes back
// when the request ends, so that a connection waiting between requests holds none
// of it. All zero when taken.
struct conn_request {
    http_request request;         // the current request
    http_reply reply;             // the current reply (the server's or a generated one)
    http_lines parse_state;       // line index of the request, then of each reply
    int server_id;                // load-balancer id of the chosen server; 0 = none / host mode
    int retries;                  // connect retries made for this request
    addr_slot server_addr;        // address of the server (or named host) of this request
    struct buffer *rbuf;          // reply body being filled from the server; owned
    struct buffer *wbuf;          // reply body being written to the client, or the spare; owned
    uint32_t body_received;       // reply body bytes read from the server
    uint32_t body_sent;           // request body bytes passed on, then reply body bytes written
    struct chunked chunk_decoder; // tracks the server's chunked body
    uint8_t chunk_done;           // the chunked body reached its last chunk
    uint8_t chunk_out;            // the body is re-framed as chunked for the client
    uint8_t final_chunk;          // the closing chunk has been added
    uint8_t server_eof;           // the server closed its side
    uint8_t writing;              // a body write to the client is pending
    uint8_t reading;              // a body read from the server is pending
    // What the access log and the status page learn of the current request.
    uint8_t verdict;         // conn_verdict; CONN_VERDICT_NONE until the request ends
    uint8_t own_reply;       // the reply record is the proxy's own (block, 503, 404)
    uint8_t upstream_timed;  // upstream_ms holds a time
    int upstream_status;     // status of the web server's reply head; 0 when none came
    int upstream_ms;         // from the server choice to its reply head or failure
    int64_t upstream_start;  // monotonic milliseconds at the server choice; 0 before
    struct body_check *body; // the request body's inspection, or NULL; owned
    struct buffer *body_buf; // request body bytes read and not yet passed on; owned
    uint32_t body_read;      // request body bytes read from the client
    int body_started;        // cached-clock second the body's reading began
    uint8_t body_streaming;  // the head is out: body bytes follow as they are judged
};
static_assert(std::is_trivially_copyable_v<conn_request>);

// One client connection from accept to close; the record of a client is the
// connection-table entry whose index is the client descriptor. All zero when free.
// It is kept small: a kept-alive connection that waits for its next request holds
// this record, its descriptors' engine entries and nothing else.
struct conn {
    int error;                // last error number seen; 0 when none
    int client_fd;            // client socket; 0 = none
    addr_slot client_addr;    // the client's address, for every log call
    int server_fd;            // web server socket; 0 = none
    addr_slot kept_addr;      // address of the server connection kept from the last request
    uint8_t waiting;          // conn_wait: what the client connection waits for
    uint8_t tls;              // the client speaks TLS (an ssl listener's)
    int head_started;         // cached-clock second the head began (accept, or the
                              //   first byte of a kept-alive request); 0 before
    uint64_t head_order;      // heads begun before this one, for the oldest within a second
    struct conn_request *cur; // the request in flight; owned; NULL until its first byte
    // Who speaks for the client: kept across the requests of a connection.
    addr_slot hop_addr;    // the sender of the requests: the peer, or the client a PROXY
                           //   header named; client_addr unless X-Forwarded-For counts
    uint8_t hop_trusted;   // hop_addr is a trusted proxy: its X-Forwarded-For counts
    uint8_t proxy_checked; // the connection's first bytes were looked at for a PROXY header
};
static_assert(std::is_trivially_copyable_v<conn>);

// Accepting and closing (conn.cpp).
void conn_accept_cb(int fd, addr_slot peer, void *data);
void conn_accept_tls_cb(int fd, addr_slot peer, void *data);
void conn_close(conn *c);
// Gives the connection its request record (all zero) unless it has one. false when
// none can be had.
bool conn_take_request(conn *c);
// Gives the request record back with everything it owns (buffers, the body's
// inspection); the connection then holds no request. Harmless without one.
void conn_give_request(conn *c);
// Makes room for one client when the connection table is full: closes an idle
// kept-alive connection if there is one, else the connection whose head began
// first. Returns 1 when one was closed, 0 when every client is being served.
int conn_evict_one(void *data);
bool is_localhost(const addr_slot *addr);
const char *conn_status_string(int status);

// Writes a copy of a message head (and any bytes after it) to the error log as one
// trace entry, while tracing is on. The values of Authorization, Proxy-Authorization
// and Cookie (request) or Set-Cookie (reply) are replaced by "***", so credentials
// and session ids never reach the log.
void conn_trace_head(conn *c, const char *data, int len, bool reply);

// Books the current request, once it has any byte: one access-log line and the
// status counters. Called where a request's record is given back (conn_close,
// conn_reset_for_next), so every request is booked exactly once.
void conn_request_end(conn *c);

// Reading the client request. The read of a request's first bytes is started without
// a buffer (the engine then only waits for the client to be readable); the callback
// takes the request record and a buffer when bytes are there, and reads them.
void conn_read_request_cb(int fd, void *data, buffer *buf, int error, int eof);
void conn_read_request_done(conn *c, int status);

// Reading and judging the request body (conn_body.cpp). After an accepted head the
// body is read up to client_body_buffer (or whole) before a server is chosen; only
// bytes of judged fields ever go to the server, the rest follows as it is judged.
void conn_read_body(conn *c);
void conn_read_body_cb(int fd, void *data, buffer *buf, int error, int eof);
void conn_write_continue_cb(int fd, void *data, buffer *buf, int error);
// Moves the judged body bytes not yet passed on from body_buf to the end of out.
// 0, or -1 when out could not grow.
int conn_take_judged(conn *c, buffer *out);
// The next step of a body being streamed after the head went out, with out (owned,
// emptied here) free after the previous write: write more judged bytes, or read on.
void conn_send_body(conn *c, buffer *out);
// Gives the body's inspection and its buffer back. Harmless when there are none.
void conn_free_body(conn *c);

// The proxy's own replies: 400 asks for the block redirect, 502, 503 and 404 for the others.
void conn_write_error_reply(conn *c, int code);
void conn_write_error_reply_cb(int fd, void *data, buffer *buf, int error);
void conn_write_error_reply_done(conn *c, int status);

// Forwarding the request (conn_proxy.cpp): server choice after an accepted head.
void conn_choose_server(conn *c);
void conn_dnslookup_cb(const void *addr, void *data, int failed);
void conn_connect_to_server(conn *c);
void conn_connect_cb(int fd, void *data, int error);
void conn_write_request_cb(int fd, void *data, buffer *buf, int error);

// Relaying the reply.
void conn_read_reply_cb(int fd, void *data, buffer *buf, int error, int eof);
void conn_read_server_reply_done(conn *c, int status);
void conn_write_reply_cb(int fd, void *data, buffer *buf, int error);
void conn_read_server_body_cb(int fd, void *data, buffer *buf, int error, int eof);
void conn_write_server_body(conn *c, buffer *buf);
void conn_write_server_body_cb(int fd, void *data, buffer *buf, int error);
void conn_write_server_reply_done(conn *c, int status);
// Ends a request on a connection kept for the next one: gives back the request record
// with the request, the reply and the relay buffers, and clears every other field,
// but keeps both descriptors, the client's address and, as kept_addr, the address of
// the server connection, which becomes the kept one. No pending operation may refer
// to what it gives back.
void conn_reset_for_next(conn *c);
