#pragma once

#include <cstdint>
#include <type_traits>

#include "buffer.h"
#include "addr.h"
#include "dns.h"
#include "queue.h"
#include "tls.h"

// Callbacks run on the event thread from inside sockets_checkevents, with the
// descriptor's entry already emptied (an accept callback leaves the listener as it is).
// error is a system error number (0 for success); 110 is a passed deadline, and a
// read started on a buffer without room fails with ENOBUFS. An operation that has to
// wait on a descriptor the epoll set refuses (ENOMEM, ENOSPC, EPERM) fails with
// epoll's error.
typedef void (*read_callback)(int fd, void *data, buffer *buf, int error, int eof);
typedef void (*write_callback)(int fd, void *data, buffer *buf, int error);
typedef void (*connect_callback)(int fd, void *data, int error);
typedef void (*accept_callback)(int fd, addr_slot peer, void *data);
// error is 0 when the TLS handshake is complete, else ECONNRESET (the peer left),
// EPROTO (tls_error then says why: see tls_failure_text) or ETIMEDOUT.
typedef void (*handshake_callback)(int fd, void *data, int error, uint32_t tls_error);
// Asked when a client waits to be accepted and max_clients are open: returns 1 after
// closing one client (through sockets_close), 0 when none may be closed.
typedef int (*room_callback)(void *data);

enum socket_op : int8_t {
    SOCK_OP_NONE,
    SOCK_OP_READ,
    SOCK_OP_WRITE,
    SOCK_OP_CONNECT,
    SOCK_OP_LISTEN,
    SOCK_OP_HANDSHAKE
};
enum socket_state : int8_t { SOCK_IDLE, SOCK_DONE, SOCK_ARMED, SOCK_PARKED };
// Two descriptors of one socket carry a read and a write at once (sockets_twin).
enum socket_twin : uint8_t {
    TWIN_NONE,   // the socket's only descriptor
    TWIN_FIRST,  // the socket's own descriptor, which has a second: it owns the TLS session
    TWIN_SECOND, // the second: it borrows the first's TLS session and never ends the stream
};

constexpr int COMPLETION_BATCH = 2048;
// For this long after a wait found readiness, the waits do not sleep. A sleeping
// process is woken by whoever sends to it, at a cost to the sender; under load the
// next readiness is most often only microseconds away. An idle process sleeps.
constexpr int64_t SOCKETS_AWAKE_NS = 200 * 1000;
constexpr int DNS_RESULT_BATCH = 8192;

// Bytes through the engine, by side: accepted sockets are clients, all others servers.
struct sockets_traffic {
    uint64_t client_in;  // read from clients
    uint64_t client_out; // written to clients
    uint64_t server_in;  // read from web servers
    uint64_t server_out; // written to web servers
};
static_assert(std::is_trivially_copyable_v<sockets_traffic>);

// The bookkeeping of one descriptor number.
struct socket_event {
    int8_t op;             // socket_op
    int8_t state;          // socket_state
    uint8_t ready;         // readiness seen while not parked
    uint8_t eof;           // the last receive returned 0
    uint8_t ended;         // a receive returned 0: the peer sends nothing more
    struct buffer *buffer; // read into / written from; not owned
    addr_slot addr;        // address of a connect
    read_callback read_cb;
    connect_callback connect_cb;
    write_callback write_cb;
    accept_callback accept_cb;
    handshake_callback handshake_cb;
    SSL *tls;           // the session reads and writes go through, or NULL; owned
    uint32_t tls_error; // why a handshake failed (OpenSSL's code), for the callback
    void *data;         // handed back to the callback
    int deadline;       // cached-clock second after which the operation times out; 0 none
    int error;          // error number of the outcome
    int written;        // bytes of buffer already sent
    uint8_t registered; // non-blocking and in the epoll set
    uint8_t is_client;  // came from accept
    uint8_t in_epoll;   // the kernel's epoll set holds it: added when it first waits
                        // for readiness; never set by an epoll call that failed
    uint32_t interest;  // the events it asks of the epoll set; none until added,
                        // kept after a callback until an event finds no operation
    uint8_t twin;       // socket_twin: TWIN_NONE, or which of two descriptors of one socket
};
static_assert(std::is_trivially_copyable_v<socket_event>);

constexpr int PAUSED_MAX = 16; // listeners that can be paused: as many as listen addresses

// What the engine is given at start-up; the caller decides each value.
struct sockets_params {
    int max_fds;                // descriptor capacity: the table holds max_fds + 10 entries
    int max_clients;            // most accepted sockets open at once
    int connect_seconds;        // how long a connect may take
    int client_seconds;         // how long one read from an accepted socket may wait (sockets_read)
    int server_seconds;         // how long one read from any other socket may wait (sockets_read)
    struct dns *dns;            // the resolver that sockets_dnslookup uses, or NULL for none;
                                // not owned, and it must outlive the engine
    int32_t (*refresh_clock)(); // called after a wait that may have slept, so that what
                                // the events start counts from the time they came;
                                // NULL: the caller alone moves the cached clock
    room_callback room;         // frees a client slot when all are taken; NULL: clients wait
    void *room_data;            // handed to room
};
static_assert(std::is_trivially_copyable_v<sockets_params>);

struct sockets {
    socket_event *items;              // max_fds + 10 entries indexed by descriptor
    int max_fds;                      // descriptor capacity
    int clients;                      // open accepted sockets
    int max_clients;                  // most accepted sockets open at once
    int connect_seconds;              // deadline of a connect, from its start
    int client_seconds;               // deadline of a plain read from a client
    int server_seconds;               // deadline of a plain read from a server
    int epfd;                         // the epoll instance
    struct epoll_event *epoll_events; // max_fds + 10 records for each wait
    int max_fd;                       // highest registered descriptor
    struct queue pending;             // completions: descriptor numbers, event thread only;
                                      // each number at most once, so the ring, sized for
                                      // every table entry, never has to grow
    uint8_t *queued;                  // max_fds + 10 flags: the number is in pending (or in
                                      // the batch being completed); kept across a close
    int last_scan;                    // cached-clock second of the last time-out scan
    int last_dns_scan;                // cached-clock second of the last lookup deadline scan
    int64_t last_ready_ns;            // monotonic time of the last wait that found readiness
    struct dns *dns;                  // the resolver, or NULL; not owned
    int paused[PAUSED_MAX];           // listeners taken off the epoll set while no client
    int npaused;                      // may be accepted; used entries of paused
    int32_t (*refresh_clock)();       // see sockets_params
    room_callback room;               // from the parameters
    void *room_data;                  // handed to room
    sockets_traffic *traffic;         // bytes read and written are added here (atomically:
                                      // it may be shared with another process); NULL: not
                                      // counted. Set by the owner after sockets_init.
};
static_assert(std::is_trivially_copyable_v<sockets>);

// Builds the engine from the parameters. 0, or -1 when a table or the epoll instance
// cannot be made (nothing is kept then).
int sockets_init(sockets *s, const sockets_params *params);
// A non-blocking, registered stream socket of the family; -1 when none can be made
// or its number does not fit the table (max_fds + 10 entries; it is closed then).
// Accepted sockets that do not fit are closed the same way, without a callback.
int sockets_new(sockets *s, int family);
// Takes a descriptor made elsewhere (a listening socket inherited from the process
// this one replaces) into the table as sockets_new would. 0, or -1 when its number
// does not fit the table (it stays open then).
int sockets_adopt(sockets *s, int fd);
// Accepts on a listening socket from now on. 0, or -1 with errno set when epoll
// refuses the descriptor: the entry is then left without an operation.
int sockets_listen(sockets *s, int fd, accept_callback cb, void *data);
// Stops accepting on a listener and closes the descriptor. Another process may hold
// the same socket, so it is taken out of the epoll set first: a close alone would
// leave it there.
void sockets_unlisten(sockets *s, int fd);
// A read with the deadline of its side: client_seconds on an accepted socket,
// server_seconds on any other. Given no buffer (NULL), a read only waits until the
// socket is readable, has been closed by the peer or has failed, and its callback
// gets NULL with error 0 (or 110 when the deadline passed first) and eof 0: the
// caller then takes a buffer and reads. Its attempt at once only peeks, and only at a
// socket not yet in the epoll set (one just accepted).
void sockets_read(sockets *s, int fd, buffer *buf, read_callback cb, void *data);
void sockets_read_timeout(sockets *s, int fd, buffer *buf, int seconds, read_callback cb,
                          void *data);
// sockets_read for an answer to what was just sent: when epoll already watches the
// socket for input, the read waits for its report instead of trying a receive that
// would most often find nothing yet.
void sockets_read_answer(sockets *s, int fd, buffer *buf, read_callback cb, void *data);
// A descriptor kept open with no operation (a kept server connection) is watched for
// input from now on, so that sockets_idle_usable can tell, without a receive, that
// its peer closed it or wrote to it.
void sockets_watch_idle(sockets *s, int fd);
// 1 when the idle descriptor can carry the next request: it is still watched, so
// nothing was reported on it (a report takes the watch away), or a receive that
// peeks finds nothing. 0 when the peer closed it, wrote to it or it failed.
int sockets_idle_usable(sockets *s, int fd);
void sockets_write(sockets *s, int fd, buffer *buf, write_callback cb, void *data);
// A second descriptor of the socket fd (a dup, numbered 3 or above), registered, with
// an entry of its own and fd's TLS session borrowed, so that a read pending on one and
// a write pending on the other run at once: an entry holds one operation. With
// as_client it counts as a client until it is closed, so that the descriptors stay
// within what max_clients was sized for: when max_clients are open and the room
// callback frees none, there is none. -1 when none can be had or its number does not
// fit the table. Close the second before fd: the session is fd's, and the stream ends
// with fd's close.
int sockets_twin(sockets *s, int fd, bool as_client);
void sockets_connect(sockets *s, int fd, const addr_slot *addr, connect_callback cb, void *data);
// From now on the descriptor's reads and writes go through the TLS session, which
// the engine owns: sockets_close sends its close_notify and frees it.
void sockets_set_tls(sockets *s, int fd, SSL *ssl);
// Runs the server side of the TLS handshake of a socket given a session, within
// seconds; the callback says how it ended.
void sockets_handshake(sockets *s, int fd, int seconds, handshake_callback cb, void *data);
// Closes the descriptor; a pending operation ends without a callback.
void sockets_close(sockets *s, int fd);
// Starts resolving the name (cut to 63 bytes); the callback runs once, on a later turn:
// with the answer, or with ETIMEDOUT (and no address) on the first turn after
// timeout_seconds have passed (0 or less: no deadline). A late answer is then dropped.
// 0, or -1 without any callback when there is no resolver or no request record can
// be had (as many lookups are out as the resolver was sized for).
int sockets_dnslookup(sockets *s, const char *name, int len, int timeout_seconds, dns_callback cb,
                      void *data);
// Every lookup started with data that has not had its callback yet never gets it: the
// owner of data is going away (its connection closed). Does nothing when there is
// none, or no resolver. The requests are given back when their answers return.
void sockets_dnscancel(sockets *s, const void *data);
// Forgets the cached answer for the name, if any: a connect to its address failed.
// Does nothing without a resolver or its cache.
void sockets_dnsforget(sockets *s, const char *name, int len);
// One turn: resolver answers, completions, the wait, readiness, the time-out scan.
// The wait lasts until readiness, a resolver answer or timeout_ms, and is skipped
// while outcomes are queued (below 1000 clients; above, it is 1 ms).
void sockets_checkevents(sockets *s, int timeout_ms);
// "a.b.c.d:port" or "ipv6:port" in one static 64-byte text.
const char *sockets_to_string(const addr_slot *addr);
