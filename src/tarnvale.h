#pragma once

#include <csignal>

#include "buffer.h"
#include "sockets.h"
#include "status.h"

struct conn;

// The server record: one per process, made at start-up and never freed.
struct server {
    struct conn *conns;          // max_fds records, indexed by client descriptor
    struct sockets sockets;      // the event engine
    bufferpool request_pool;     // REQUEST_BLOCK: request heads, heads for servers, body pieces
    bufferpool decode_pool;      // DECODE_BLOCK: scratch copies for inspection
    bufferpool reply_pool;       // REPLY_BLOCK: reply heads from servers and to clients
    bufferpool key64_pool;       // KEY_SHORT_BLOCK: request keys shorter than that
    bufferpool key128_pool;      // KEY_BLOCK: all other request keys
    bufferpool body_pool;        // RELAY_BLOCK: error replies, grown reply heads, body relay
    struct accesslog *accesslog; // attack log, or NULL
    struct errorlog *errorlog;   // error log, or NULL
    struct loadbalancer *loadbalancer; // web server choice, or NULL in host mode
    struct accesslog *requestlog;      // access log (a line per request), or NULL
    status_counters stats;             // what the status page shows
};

extern server *tarnvale;

// Set by SIGTERM and SIGINT; the main loop ends at the end of the turn that sees it.
extern volatile sig_atomic_t stop_tarnvale;
// Set by SIGUSR1; the main loop flips tracing in the turn that sees it
// (server_toggle_trace).
extern volatile sig_atomic_t toggle_trace;

// The whole life of the daemon. Returns only when a listening socket cannot be set
// up (-1); every other path ends the process with exit.
int tarnvale_start(int argc, char **argv);

// Builds the server record behind `tarnvale`: the event engine (and, in host mode,
// the resolver it is given), the connection table and the six buffer pools, all
// sized from Config.max_fds. A failed allocation or engine set-up prints an
// "ERROR: " message and exits with status 1.
void server_init();

// One listener on the server's engine for each configured address, accepting into
// conn_accept_cb. 0, or -1 after an "ERROR: " message on standard error when a
// socket cannot be made, bound or made to listen.
int server_listen();

// Signal handlers: store one flag and return.
void tarnvale_stop(int);
void change_enable_debug(int);

// The main loop's answer to SIGUSR1: when toggle_trace is set, clears it and flips the
// trace switch of the server's error log (without an error log nothing is traced
// anyway). Event thread only.
void server_toggle_trace();
