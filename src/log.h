#pragma once

#include <pthread.h>

#include <cstdint>
#include <type_traits>

#include "buffer.h"
#include "conf.h"
#include "addr.h"
#include "http.h"
#include "queue.h"

// How grave an error-log message is, most grave first. A log writes the messages of
// its level and the graver ones.
enum errorlog_level : uint8_t {
    ERRORLOG_EMERG,
    ERRORLOG_ALERT,
    ERRORLOG_CRIT,
    ERRORLOG_ERROR,  // a request failed for a reason on the proxy's side: a web server
                     //   refused, timed out, reset or sent a bad reply; a resource ran out
    ERRORLOG_WARN,   // the proxy made room or gave up something it would rather keep
    ERRORLOG_NOTICE, // start-up and shutdown
    ERRORLOG_INFO,   // failures the clients cause: TLS handshakes that fail
    ERRORLOG_DEBUG,  // as info, with tracing on from start-up
};
static_assert(ERRORLOG_DEBUG + 1 == ERRORLOG_LEVEL_COUNT); // the names the directive takes
constexpr uint8_t ERRORLOG_DEFAULT_LEVEL = ERRORLOG_NOTICE;

struct queued_log;

// The error log. A log of its own (the errorlog directive) queues each entry for a
// writer thread, as the access log does; without one the entries go, as they always
// did, into the attack log's file, written at once on the calling thread, and only
// the messages that file has always had are written there.
struct errorlog {
    int fd;                   // the open file; -1 marks a log to ignore
    const char *path;         // not owned (Config.errorlog or Config.attacklog)
    uint8_t trace;            // trace messages are written; off at start, flipped on request
    uint8_t level;            // errorlog_message writes messages of this level and graver
    uint8_t own;              // a file of its own: errorlog_message writes to it
    struct queued_log *queue; // the writer of a log of its own (same fd), or NULL; owned
};

// Whether callers write trace messages: only to a log whose switch is on. The log
// functions themselves do not look at the switch.
inline bool errorlog_tracing(const errorlog *log) { return log && log->trace; }

constexpr int ATTACKLOG_MAX_PENDING = 512;
// Pairs of (address, label) whose repeats are counted at once; a pair that meets
// another in its slot writes its summary and gives the slot up.
constexpr int ATTACKLOG_REPEAT_SLOTS = 1024;

// The repeats of one (address, label) pair in the current second.
struct attack_repeat {
    addr_slot addr;    // the client; family 0 for a free slot
    const char *label; // the record's label (a Checks row's text); not owned
    int second;        // cached-clock second these counts belong to
    int records;       // records of this second, written or not
    int counted;       // of them, those only counted
    int host_len;      // bytes of host
    int url_len;       // bytes of url
    char host[64];     // host and URL of the last counted record, cut to fit,
    char url[192];     //   for the summary's first line
};
static_assert(std::is_trivially_copyable_v<attack_repeat>);

// What the attack log has held back so far, for the status page.
struct attacklog_counts {
    uint64_t repeats;   // records only counted, as repeats beyond the burst
    uint64_t summaries; // summary records written for them
    uint64_t cut;       // records whose client data was cut to attacklog_max_data
};

// A log written by a writer thread of its own: records are formatted on the event
// thread and queued, at most 512 on their way. The event thread never waits for the
// writer: a record that finds 512 on their way (or no memory) is dropped and counted,
// and the next record queued says how many went since the one before it. The attack
// log and the access log are each one of these, so that whatever is done to one
// (closing, reopening) is done to the other by the same call.
struct queued_log {
    int fd;                  // the open file; -1 marks a log to ignore
    const char *path;        // not owned (Config.attacklog)
    struct queue queue;      // formatted records waiting for the writer
    bufferpool pool;         // 512-byte record buffers; guarded by mutex
    pthread_t writer;        // the writer thread; queued_log_close joins it
    int pending;             // records taken from pool and not yet given back
    pthread_mutex_t mutex;   // guards pending and pool
    uint64_t dropped;        // records given up (no room, no memory); event thread only
    uint64_t unreported;     // of them, those dropped since the last record queued, which
                             // the next record queued notes; event thread only
    attacklog_counts counts; // event thread only
    int last_sweep;          // second of the last attacklog_tick
    attack_repeat repeats[ATTACKLOG_REPEAT_SLOTS]; // event thread only
};

// What the access log says of one request that ended.
struct access_entry {
    const http_request *req; // the request as parsed; its method is NULL when it did not parse
    const addr_slot *client; // the client's address
    int status;              // the status the client was sent; 0 when it was sent none
    long body_bytes;         // body bytes written to the client
    const char *verdict;     // "passed", "blocked" or "error"
    const char *check;       // of a blocked request: the name of the check; else NULL
    int upstream_status;     // status of the web server's reply head; 0 when none came
    int upstream_ms;         // milliseconds until that head (or the failure); -1 when the
                             // request never went to a web server
    bool unparsed;           // the head did not parse (or never ended): the line shows the
                             // request's first line as it came, not the parser's pieces
};

// Opens the log file in append mode, tracing off; prints "tarnvale ERROR: Cannot open errorlog
// file ..." and exits with status 1 when it cannot.
void errorlog_init(errorlog *log, const char *path);
// One entry: date prefix, "{AttackIP}:addr" line when client is given, the message
// (cut to 255 characters), a line feed. Does nothing for a NULL log or fd -1.
void errorlog_printf(errorlog *log, const addr_slot *client, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
void errorlog_print(errorlog *log, const addr_slot *client, const char *text, int length);
// An entry of the given level, when the log is one of its own (errorlog directive) and
// its level takes it: start-up, web server failures, TLS handshake failures, resource
// limits. The attack log's file, standing in without an error log, gets none of them.
// Never waits for the disk: an entry that finds 512 on their way is dropped and counted.
void errorlog_message(errorlog *log, int level, const addr_slot *client, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
// Whether errorlog_message would write a message of the level: callers that must work
// out their arguments ask first.
inline bool errorlog_wants(const errorlog *log, int level)
{
    return log && log->own && level <= log->level;
}
// Opens a log of its own at path (the errorlog directive) with its writer thread, at
// the level (ERRORLOG_DEBUG also turns tracing on). 0, or -1 with errno set.
int errorlog_open(errorlog *log, const char *path, int level);
// Writes what is queued, then closes the file and frees what errorlog_open made.
void errorlog_close(errorlog *log);

// Opens the file at path again (append, created when missing) on the same descriptor
// number, so that every later write, from any thread, reaches the file now at the
// path and none reaches a file moved aside by rotation. A write in progress ends in
// the file it began in. 0, or -1 with errno set when the path cannot be opened: the
// descriptor then keeps its file.
int log_reopen(int fd, const char *path);

// Writes the 27-character date prefix into buf (>= 64 bytes); returns its length.
int log_date_prefix(char *buf);
// Text of the slot's address, in a static area overwritten by each call.
const char *ip_to_string(const addr_slot *addr);
// Writes all bytes, repeating on EINTR; returns the number written.
int write_buffer(int fd, const char *data, int length);

// Opens the file and starts the writer thread; when either fails prints a
// "TarnVale ERROR: " message and exits with status 1.
void queued_log_init(queued_log *log, const char *path);
// As queued_log_init, but returns -1 (errno set) instead of ending the process; 0 when
// the log runs.
int queued_log_open(queued_log *log, const char *path);
// Queues one access-log line for the request, in the combined format followed by
// the verdict, the upstream status and time, or (json) as one JSON object. Never
// waits: with 512 lines on their way the line is dropped and counted. The first line
// queued after lines were dropped ends in one more field, " dropped:N" (JSON:
// ,"dropped":N), N the lines dropped since the line before it. Client bytes are
// escaped (\xHH, or \u00HH in JSON) and long fields cut, so a line is always one
// line below 4096 bytes.
void accesslog_request(queued_log *log, const access_entry *e, bool json);
// Queues one formatted record (its bytes are copied; a line feed must end it). Never
// waits: with 512 on their way it is dropped and counted. 0, or -1 when dropped.
// Event thread only.
int queued_log_add(queued_log *log, const char *text, int len);
// Records formatted and not yet written. Any thread.
int queued_log_pending(queued_log *log);
// Queues one record for a blocked request. Never waits: with 512 records pending the
// record is dropped and counted, and the next record queued ends in one more line,
// "{Dropped}:N records", N the records dropped since the one before it. The host,
// URL and offending data come from the client: their bytes below 0x20, 0x7f and the
// backslash are written as \xHH (lowercase hex), so every record is its own three
// lines (one without a client), four with the note. Host and URL together, and the data, are
// each cut to Config.attacklog_max_data written bytes; a cut field ends in
// "...[cut N bytes]", N the raw bytes left out (0 in the field: 1024). With a client
// and a positive Config.attacklog_burst, the records of one label from one address
// beyond the burst in a second are only counted: one summary record,
// "{DenyData}:[N more in 1 s]", follows when that second is over.
void attacklog_printf(queued_log *log, const http_request *req, const addr_slot *client,
                      const char *label);
// Writes the summaries of the seconds that are over; the main loop calls it each turn
// (it looks at the table once a second at most). Event thread only.
void attacklog_tick(queued_log *log);
// The counts so far; zeros for a NULL log. Event thread only.
attacklog_counts attacklog_get_counts(const queued_log *log);
// Lets the writer write every record queued so far, then ends it and returns once it
// has closed the file; later records are ignored. Event thread only, as are the
// records: none may be queued while it runs.
void queued_log_close(queued_log *log);
void *queued_log_writer(void *arg);
