#pragma once

// The phase handlers of a request, shared by the files of the connection module and
// by nothing else: conn.cpp (head, finish), conn_body.cpp (body, send),
// conn_proxy.cpp (connect, reply head, reply body) and conn_tunnel.cpp (tunnel). Each handler
// starts its phase's first operation; the callbacks of those operations are static in the file that
// starts them, and a phase ends by entering the next one or by conn_finish.
#include "conn.h"

// Sets the request's phase and runs its handler.
void conn_enter(conn *c, conn_phase phase);

void conn_body_phase(conn *c);       // CONN_PHASE_BODY (conn_body.cpp)
void conn_connect_phase(conn *c);    // CONN_PHASE_CONNECT (conn_proxy.cpp)
void conn_send_phase(conn *c);       // CONN_PHASE_SEND (conn_body.cpp)
void conn_reply_head_phase(conn *c); // CONN_PHASE_REPLY_HEAD (conn_proxy.cpp)
void conn_reply_body_phase(conn *c); // CONN_PHASE_REPLY_BODY (conn_proxy.cpp)
void conn_tunnel_phase(conn *c);     // CONN_PHASE_TUNNEL (conn_tunnel.cpp)

// Gives back what a tunnel holds (its second descriptors, its buffers, its place in
// tunnels_open) as its request record goes back. Harmless for a request without one.
void conn_tunnel_free(conn *c);

// What the access log says of the web server: the status of its reply head and the
// time from the server choice to that head (or to the failure). The first call
// counts; later ones change nothing.
void conn_upstream_stop(conn *c);

// Cancels the pending name lookup of a connection that waits on one (CONN_WAIT_LOOKUP;
// conn_proxy.cpp). Harmless without one.
void conn_cancel_lookup(conn *c);

// Trace lines are written only while tracing is on, and only then are their
// arguments worked out: an address turned into text cost more than the rest of a
// forwarded request's own work.
#define conn_trace(c, ...)                                                                         \
    do {                                                                                           \
        if (errorlog_tracing((c)->srv->errorlog))                                                  \
            conn_trace_line(c, __VA_ARGS__);                                                       \
    } while (0)
// One trace line under the client's address (cut to 255 characters).
void conn_trace_line(conn *c, const char *format, ...) __attribute__((format(printf, 2, 3)));
