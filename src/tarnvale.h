#pragma once

#include <csignal>
#include <sys/types.h>

#include "conn.h"

// The server record (struct server) lives with the connections that use it (conn.h).
extern server *tarnvale;

// Set by SIGTERM and SIGINT; the main loop ends at the end of the turn that sees it.
extern volatile sig_atomic_t stop_tarnvale;
// Set by SIGUSR2; the main loop flips tracing in the turn that sees it
// (server_toggle_trace).
extern volatile sig_atomic_t toggle_trace;
// Set by SIGUSR1; the main loop reopens the log files (server_reopen_logs).
extern volatile sig_atomic_t reopen_logs;
// Set by SIGHUP; the main loop starts a reload (server_reload).
extern volatile sig_atomic_t reload_tarnvale;

// The whole life of the daemon. Returns only when a listening socket cannot be set
// up (-1); every other path ends the process with exit.
int tarnvale_start(int argc, char **argv);

// Builds the server record behind `tarnvale`: the event engine (and, in host mode,
// the resolver it is given), the connection table, the six buffer pools and the request records,
// all sized from Config.max_fds. A failed allocation or engine set-up prints an "ERROR: " message
// and exits with status 1.
void server_init();

// One listener on the server's engine for each configured address, accepting into
// conn_accept_cb. 0, or -1 after an "ERROR: " message on standard error when a
// socket cannot be made, bound or made to listen.
int server_listen();
// One listening socket at the address: the one a reload handed over, or a new one
// bound and listening with the backlog. 0, or -1 with the reason on standard error.
int server_open_listener(const addr_slot *addr, int backlog, accept_callback cb, void *data);

// Signal handlers: store one flag and return.
void tarnvale_stop(int);
void change_enable_debug(int);
void tarnvale_reopen(int);
void tarnvale_reload(int);

// The main loop's answer to SIGUSR2: when toggle_trace is set, clears it and flips the
// trace switch of the server's error log (without an error log nothing is traced
// anyway). Each flip writes "tracing on" or "tracing off" to the error log, whatever
// the switch, so that whoever sent the signal can tell the outcome. Event thread only.
void server_toggle_trace();

// The main loop's answer to SIGUSR1: when reopen_logs is set, clears it and opens
// every log file again at its path, so that a log renamed by rotation is left
// behind. A log that cannot be opened again goes on in its old file, and says so
// there. Event thread only.
void server_reopen_logs();

// ---- reload (tarnvale_reload.cpp) ----
//
// A reload hands the listening sockets to a new process of the program, started from
// the file now at the path this one was started from (so an upgraded binary takes
// over too) with the same configuration path. It reads the configuration afresh,
// binds what it does not inherit, closes inherited listeners it no longer has, and
// reports when it serves. Only then does this process stop accepting; connections
// it has accepted finish their current request on the old settings and then close.
// A new process that fails leaves this one serving as before, and its messages go to
// the error log, each line after "reload failed: ".

// Most listeners a reload hands over: every listen address and a few more that other
// settings may open.
constexpr int HANDOVER_MAX = MAX_LISTEN + 8;

// Start-up: remembers the program and the absolute configuration path for later
// reloads, and takes over the listeners a previous process handed on (through the
// environment). True when this process is such a successor.
bool reload_init(const char *confpath);
// In a successor, the user id its predecessor served as: it must serve as the same
// user, as the pid file and the logs belong to that user. -1 when not known.
int reload_predecessor_uid();
// A listening socket for the address: one inherited from the previous process when
// it was bound to the same address, else -1 (the caller binds a new one).
int reload_take_listener(const addr_slot *addr);
// The shared status counters the previous process handed on, or -1.
int reload_counters_fd();
// Closes the inherited listeners nothing took: the new configuration dropped them.
void reload_close_unused();
// A successor, once it serves: tells the previous process to stop accepting.
void reload_ready();
// The main loop's step: starts a reload when reload_tarnvale is set, follows a
// started one, and turns this process into a draining one when its successor
// serves. Event thread only.
void server_reload();
// Starts a successor of this program with the given descriptors (see the head of
// tarnvale_reload.cpp), and the shared status counters when counters is not -1; the
// keeper and a process without one call it. 0 with *pid set, or an error number with
// *pid 0. The descriptors stay the caller's.
int reload_spawn(const int *listeners, int n, int ready, int errout, int done, int counters,
                 pid_t *pid);

// ---- the keeper (tarnvale_keeper.cpp) ----
//
// A small process that keeps the rights the daemon started with, so that a reload's
// new process starts with them too: it reads keys that only root (or the ssl-cert
// group) may read and binds ports below 1024, then switches to the configured user as
// a start does. Each serving process forks its own keeper before it gives its rights
// up; the keeper does nothing but start and end that process's successors, and ends
// when its process does.

// keeper_spawn's answer when there is no keeper to ask.
constexpr int KEEPER_GONE = -1;

// Forks the keeper. Call before any thread starts and before the rights are dropped;
// the keeper holds no descriptor of this process but its channel. 0, or -1 after an
// "ERROR: " message on standard error.
int keeper_start();
// Asks the keeper to start a successor (reload_spawn, with the keeper's rights, handing
// it the same descriptors). 0
// with *pid set; an error number from the start, or ETIMEDOUT (EPIPE) when the keeper
// took the request but did not answer within 5 seconds (ended first); KEEPER_GONE when
// there is no keeper to ask (never started, or gone). Without an answer the channel
// closes, and later calls answer KEEPER_GONE. Blocks until the keeper answers, a few
// milliseconds.
int keeper_spawn(const int *listeners, int n, int ready, int errout, int done, int counters,
                 pid_t *pid);
// Asks the keeper to kill the successor it started and to collect it. A successor
// that serves is never ended this way.
void keeper_end(pid_t pid);
// At exit: closes the channel and waits, a bounded time, until the keeper has ended,
// so that a successor it started has a new parent when this process is gone.
void keeper_stop();
