#pragma once

#include <pthread.h>

#include "buffer.h"
#include "conf.h"
#include "http.h"
#include "queue.h"

// The error (trace) log: written at once on the calling thread.
struct errorlog {
    int fd;           // the open file; -1 marks a log to ignore
    const char *path; // not owned (Config.attacklog)
    uint8_t trace;    // trace messages are written; off at start, flipped on request
};

// Whether callers write trace messages: only to a log whose switch is on. The log
// functions themselves do not look at the switch.
inline bool errorlog_tracing(const errorlog *log) { return log && log->trace; }

constexpr int ATTACKLOG_MAX_PENDING = 512;

// The attack log: records are formatted on the event thread and written by a
// writer thread of its own; at most 512 are on their way.
struct accesslog {
    int fd;                // the open file; -1 marks a log to ignore
    const char *path;      // not owned (Config.attacklog)
    struct queue queue;    // formatted records waiting for the writer
    bufferpool pool;       // 512-byte record buffers; guarded by mutex
    pthread_t writer;      // the writer thread; accesslog_close joins it
    int pending;           // records taken from pool and not yet given back
    pthread_mutex_t mutex; // guards pending and pool
    pthread_cond_t room;   // signalled when pending drops from 512 to 511
};

// Opens the log file in append mode, tracing off; prints "tarnvale ERROR: Cannot open errorlog
// file ..." and exits with status 1 when it cannot.
void errorlog_init(errorlog *log, const char *path);
// One entry: date prefix, "{AttackIP}:addr" line when client is given, the message
// (cut to 255 characters), a line feed. Does nothing for a NULL log or fd -1.
void errorlog_printf(errorlog *log, const addr_slot *client, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
void errorlog_print(errorlog *log, const addr_slot *client, const char *text, int length);
void errorlog_close(errorlog *log);

// Opens the file at path again (append, created when missing) on the same descriptor
// number, so that every later write, from any thread, reaches the file now at the
// path and none reaches a file moved aside by rotation. A write in progress ends in
// the file it began in. 0, or -1 with errno set when the path cannot be opened: the
// descriptor then keeps its file.
int log_reopen(int fd, const char *path);

// Writes the 27-character date prefix into buf (>= 64 bytes); returns its length.
int printDate(char *buf);
// Text of the slot's address, in a static area overwritten by each call.
const char *ip_to_string(const addr_slot *addr);
// Writes all bytes, repeating on EINTR; returns the number written.
int write_buffer(int fd, const char *data, int length);

// Opens the file and starts the writer thread; when either fails prints a
// "TarnVale ERROR: " message and exits with status 1.
void accesslog_init(accesslog *log, const char *path);
// Queues one record for a blocked request; may wait while 512 are pending. The
// host, URL and offending data come from the client: their bytes below 0x20, 0x7f
// and the backslash are written as \xHH (lowercase hex), so every record is its
// own three lines (one without a client). Records whose raw pieces and 136 bytes of
// room exceed 4096 are dropped.
void attacklog_printf(accesslog *log, const http_request *req, const addr_slot *client,
                      const char *label);
// Lets the writer write every record queued so far, then ends it and returns once it
// has closed the file; later records are ignored. Event thread only, as are the
// records: none may be queued while it runs.
void accesslog_close(accesslog *log);
void *log_thread(void *arg);
