#pragma once

#include <cstdint>
#include <type_traits>

#include "buffer.h"
#include "checks.h"
#include "chunked.h"
#include "conf.h"
#include "http.h"
#include "inspect.h"
#include "loadbalancer.h"
#include "log.h"
#include "pool.h"
#include "sockets.h"

// Outcome of one operation of a connection, as the trace names it. The proxy's own
// reply to a hidden server error travels as CONN_SERVER_ERROR, the value 500.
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
    CONN_WAIT_NONE,   // the request is being served
    CONN_WAIT_IDLE,   // kept alive, no byte of the next request yet
    CONN_WAIT_HEAD,   // a request head is being read
    CONN_WAIT_LOOKUP, // host mode: the name of the request's host is being looked up
};

// Where a request is in its life; see the picture at the top of conn.cpp.
enum conn_phase : uint8_t {
    CONN_PHASE_HEAD,       // the request head is read and judged
    CONN_PHASE_BODY,       // the body is read and judged up to client_body_buffer
    CONN_PHASE_CONNECT,    // a server is chosen (a name looked up) and connected
    CONN_PHASE_SEND,       // the head and the judged body go to the server
    CONN_PHASE_REPLY_HEAD, // the server's reply head is read and judged
    CONN_PHASE_REPLY_BODY, // the reply body is relayed to the client
    CONN_PHASE_TUNNEL,     // both ways relayed as they come (an upgraded connection)
    CONN_PHASE_DONE,       // finished: the own reply is being written, or nothing is left
};

// How a request ends: what conn_finish is told. It picks the reply, the verdict for
// the access log and the status page, and keep-alive or close from this alone.
enum conn_outcome : uint8_t {
    CONN_SERVED,           // the server's reply was relayed to its end
    CONN_BLOCKED,          // a check blocked it (request.blocked_by names it): the block reply
    CONN_MALFORMED,        // refused before any check could judge it: the block reply
    CONN_SERVER_FAILED,    // no server answered, or it failed mid-way: 503
    CONN_SERVER_AMBIGUOUS, // the server's reply head could be framed two ways: 502
    CONN_HOST_UNKNOWN,     // host mode: the host's name did not resolve: 404
    CONN_CUT_SHORT,        // ended without a reply of the proxy's own: a relay that broke
                           //   off, a body cut short, no buffer for the next step
    CONN_CLIENT_GONE,      // the client closed, failed or timed out
};

// How a request ended, for the access log and the status page.
enum conn_verdict : uint8_t {
    CONN_VERDICT_NONE,    // not ended yet: ending now (the client left, no buffer) is an error
    CONN_VERDICT_PASSED,  // the web server's reply was relayed to its end
    CONN_VERDICT_BLOCKED, // answered with the block reply
    CONN_VERDICT_ERROR,   // answered with 502, 503 or 404, or cut short
};

// Reply classes counted: [0] no reply sent, [1] to [5] the 1xx to 5xx classes.
constexpr int STATUS_REPLY_CLASSES = 6;

// The request-latency histogram: upper bounds of its buckets in milliseconds, from the
// first byte of a request to its end; one more bucket takes the rest.
constexpr int LATENCY_BUCKETS = 12;
constexpr int LatencyBoundsMs[LATENCY_BUCKETS] = {5,   10,   25,   50,   100,   250,
                                                  500, 1000, 2500, 5000, 10000, 30000};
// Verdicts the histogram keeps apart: passed, blocked, error.
constexpr int LATENCY_VERDICTS = 3;

// Why a web server failed a request.
enum backend_cause : uint8_t {
    BACKEND_REFUSED,   // the connect was refused (or could not be made)
    BACKEND_TIMEOUT,   // the connect or a read of the reply timed out
    BACKEND_RESET,     // the connection broke or closed before the reply was whole
    BACKEND_BAD_REPLY, // the reply head did not parse, or could be framed two ways
    BACKEND_CAUSES,
};

// What the status page shows, kept by the connections on the event thread. The record
// lives in shared memory that a reload hands to the new process, so the counts and
// the start-up second go on across reloads; while the old process drains, both add to
// it (atomically: status_add). A new counter is a field here and a line of the page
// (status.cpp); a changed record gets a new STATUS_LAYOUT, so that a process never
// takes over a record it would read wrongly.
struct status_counters {
    uint64_t layout;                        // STATUS_LAYOUT once the record is in use
    int32_t started;                        // cached-clock second of the first start-up
    uint64_t passed;                        // requests relayed to their end
    uint64_t blocked;                       // requests answered with the block
    uint64_t errors;                        // requests answered 503/404 or cut short
    uint64_t blocks[CheckCount];            // blocked, by the row of Checks
    uint64_t blocks_malformed;              // blocked by the request parser itself
    uint64_t replies[STATUS_REPLY_CLASSES]; // by the class of the status sent
    uint64_t latency[LATENCY_VERDICTS][LATENCY_BUCKETS + 1];     // requests by verdict and
                                                                 //   bucket (not cumulative)
    uint64_t latency_ms[LATENCY_VERDICTS];                       // their summed milliseconds
    uint64_t backend_errors[MAX_WEBSERVERS + 1][BACKEND_CAUSES]; // by server id and cause;
                                                                 //   [0]: host mode
    uint64_t accepted;                                           // client connections accepted
    uint64_t handled;        // of them, those given a connection record
    sockets_traffic traffic; // bytes in and out, counted by the engine
    uint64_t tls_handshakes; // TLS handshakes completed
    uint64_t tls_failures;   // TLS handshakes that failed (or found no session)
    uint64_t closed_timeout; // clients closed because a read waited its whole time
    uint64_t closed_slow;    // clients closed for sending a head or body too slowly
    uint64_t tunnels_opened; // tunnels opened (a 101 relayed), kept by the
                             //   tunnel phase as it opens one
    uint64_t tunnels_open;   // tunnels open now: the tunnel phase adds
                             //   one, giving its request back takes it off
};
static_assert(std::is_trivially_copyable_v<status_counters>);
constexpr uint64_t STATUS_LAYOUT =
    0x74766c7300000000ull + sizeof(status_counters) + (static_cast<uint64_t>(CheckCount) << 20);

// One more in a shared counter; relaxed, as only the sum matters.
inline void status_add(uint64_t *counter, uint64_t n = 1)
{
    __atomic_fetch_add(counter, n, __ATOMIC_RELAXED);
}

// One less in a shared gauge.
inline void status_sub(uint64_t *counter) { __atomic_fetch_sub(counter, 1, __ATOMIC_RELAXED); }

struct conn;

// The server record: one per process, made at start-up and never freed. Every
// connection reaches it through the context its listener was given.
struct server {
    struct conn *conns;            // max_fds records, indexed by client descriptor
    struct sockets sockets;        // the event engine
    bufferpool request_pool;       // REQUEST_BLOCK: request heads, heads for servers, body pieces
    bufferpool decode_pool;        // DECODE_BLOCK: scratch copies for inspection
    bufferpool reply_pool;         // REPLY_BLOCK: reply heads from servers and to clients
    bufferpool key64_pool;         // KEY_SHORT_BLOCK: request keys shorter than that
    bufferpool key128_pool;        // KEY_BLOCK: all other request keys
    bufferpool body_pool;          // RELAY_BLOCK: error replies, grown reply heads, body relay
    pool request_states;           // conn_request records: one per request in flight
    struct queued_log *attack_log; // attack log, or NULL
    struct errorlog *errorlog;     // error log, or NULL
    struct loadbalancer *loadbalancer; // web server choice, or NULL in host mode
    struct queued_log *access_log;     // access log (a line per request), or NULL
    status_counters *stats;            // what the status page shows; never NULL once
                                       //   server_init is done (status_init)
    const struct tls_server *tls;      // certificates of the ssl listeners, or NULL
    uint8_t draining;                  // a newer process took the listeners over: no more
                                       // accepts, each connection ends after its current request
};

// What one request holds from its first byte to its end: the parsed request and
// reply, the server choice, the body's inspection and the reply relay. It comes from
// the server's request_states when the first byte of a request arrives and goes back
// when the request ends, so that a connection waiting between requests holds none
// of it. All zero when taken.
struct conn_request {
    uint8_t phase;                // conn_phase: where the request is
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
    uint8_t end_known;            // the client can tell where the relayed reply ended
    uint8_t server_reusable;      // the server connection may carry another request
    uint8_t server_counted;       // the balancer counts server_id's connection as active
    // What the access log and the status page learn of the current request.
    uint8_t verdict;                 // conn_verdict; CONN_VERDICT_NONE until the request ends
    uint8_t own_reply;               // the reply record is the proxy's own (block, 502, 503, 404)
    uint8_t upstream_timed;          // upstream_ms holds a time
    int upstream_status;             // status of the web server's reply head; 0 when none came
    int upstream_ms;                 // from the server choice to its reply head or failure
    int64_t upstream_start;          // monotonic milliseconds at the server choice; 0 before
    int64_t started_ms;              // monotonic milliseconds at the request's first byte
    struct body_check *body;         // the request body's inspection, or NULL; owned
    struct buffer *body_buf;         // request body bytes read and not yet passed on; owned
    uint32_t body_read;              // request body bytes read from the client (a chunked
                                     //   body's decoded bytes)
    int body_started;                // cached-clock second the body's reading began
    uint32_t head_body;              // body bytes that came in the head's buffer: a next
                                     //   request sent with them starts after them
    struct chunked_body body_chunks; // decodes a chunked request body
    uint8_t body_ended;              // a chunked request body's last chunk was read
    uint8_t body_final;              // the closing chunk of a body re-framed by the
                                     //   proxy went out
    // The tunnel, once the server switched protocols: reads go through the connection's
    // own descriptors, writes through a second descriptor of each socket.
    int client_twin;      // second descriptor of the client socket, or 0; owned
    int server_twin;      // second descriptor of the server socket, or 0; owned
    struct buffer *up;    // client bytes on their way to the server; owned
    struct buffer *down;  // server bytes on their way to the client; owned
    int tunnel_active;    // cached-clock second a byte last went either way
    uint8_t tunnel_open;  // counted in tunnels_open
    uint8_t ended_way[2]; // the side a direction reads from has closed: [0] client, [1] server
};
static_assert(std::is_trivially_copyable_v<conn_request>);

// One client connection from accept to close; the record of a client is the
// connection-table entry whose index is the client descriptor. All zero when free.
// It is kept small: a kept-alive connection that waits for its next request holds
// this record, its descriptors' engine entries and nothing else.
struct conn {
    struct server *srv;       // the server record (its listener's context); not owned
    int error;                // last error number seen; 0 when none
    int client_fd;            // client socket; 0 = none
    addr_slot client_addr;    // the client's address, for every log call
    int server_fd;            // web server socket; 0 = none
    addr_slot kept_addr;      // address of the server connection kept from the last request
    int kept_id;              // load-balancer id of that server; 0 in host mode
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

// Listener callbacks; data is the server record. A plain client's head is read at
// once, an ssl listener's after its handshake.
void conn_accept_cb(int fd, addr_slot peer, void *data);
void conn_accept_tls_cb(int fd, addr_slot peer, void *data);

// The one way a request ends. Writes the proxy's own reply the outcome calls for (the
// block reply, 502, 503 or 404; then the connection closes), or after a served
// request keeps the connection for the next one when both sides allow it, else
// closes. Books the request once: one access-log line and the status counters. No
// operation of the request may be pending.
void conn_finish(conn *c, conn_outcome outcome);

// Makes room for one client when the connection table is full: closes an idle
// kept-alive connection if there is one, else the connection whose head began
// first (a host-mode lookup counts as part of the head). Returns 1 when one was
// closed, 0 when every client is being served. data is the server record.
int conn_evict_one(void *data);

// Gives the connection its request record (all zero) unless it has one. false when
// none can be had.
bool conn_take_request(conn *c);
// Ends a request on a connection kept for the next one: books it, gives back the
// request record with everything it owns, and clears every other field, but keeps
// both descriptors, the client's address and, as kept_addr and kept_id, the server
// connection, which becomes the kept one. No pending operation may refer to what it
// gives back.
void conn_reset_for_next(conn *c);
// After conn_reset_for_next: waits for the next request's first byte without a buffer.
void conn_wait_next(conn *c);

const char *conn_status_string(int status);

// A web server failed the current request: counted by server and cause on the status
// page, and written to the error log with the server, the cause, the system's reason
// (error, 0 for none) and the phase it failed in (what: "connecting", ...).
void conn_backend_failed(conn *c, backend_cause cause, int error, const char *what);

// Writes a copy of a message head (and any bytes after it) to the error log as one
// trace entry, while tracing is on. The values of Authorization, Proxy-Authorization
// and Cookie (request) or Set-Cookie (reply) are replaced by "***", so credentials
// and session ids never reach the log.
void conn_trace_head(conn *c, const char *data, int len, bool reply);
