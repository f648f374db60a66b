// The status page: the counters' bookkeeping, the page in the Prometheus text
// format, and its own small listener. A status client sends one request and gets one
// reply, then the connection closes: no keep-alive, no body, nothing forwarded.
#include "status.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "conf.h"
#include "conn.h"
#include "currenttime.h"
#include "loadbalancer.h"
#include "log.h"
#include "tarnvale.h"

// A status request must be complete within one request block, and within this time.
constexpr int STATUS_READ_SECONDS = 10;
// The listen backlog handed to server_open_listener for the status socket.
constexpr int STATUS_BACKLOG = 64;
// Size of add_line's stack buffer: a formatted line longer than this is cut to PAGE_LINE_MAX - 1
// bytes, so every name, label and value of one sample must fit within it.
constexpr int PAGE_LINE_MAX = 256;

// The Prometheus text exposition format, version 0.0.4, which is the format every line of the page
// follows.
constexpr const char CONTENT_TYPE[] = "text/plain; version=0.0.4; charset=utf-8";

// The plain counters of the page: one row per counter of status_counters that is a
// single number. Counters with labels are written by status_page itself.
struct counter_row {
    // Written both in the HELP and TYPE lines and as the sample's name.
    const char *name;                   // the metric's name
    // Goes into the TYPE line as it stands.
    const char *type;                   // "counter" or "gauge"
    const char *help;                   // its HELP text
    // A pointer to member, read through st->*row.counter, so one loop can write any single-number
    // field of the record.
    uint64_t status_counters::*counter; // the field
};
// Each row becomes a HELP line, a TYPE line and one unlabelled sample, in the order listed here.
static constexpr counter_row COUNTERS[] = {
    {"tarnvale_blocks_malformed_total", "counter",
     "Requests blocked because they did not parse or were too large.",
     &status_counters::blocks_malformed},
    {"tarnvale_connections_accepted_total", "counter", "Client connections accepted.",
     &status_counters::accepted},
    {"tarnvale_connections_handled_total", "counter",
     "Client connections accepted and given a connection record.", &status_counters::handled},
    {"tarnvale_tls_handshakes_total", "counter", "TLS handshakes completed.",
     &status_counters::tls_handshakes},
    {"tarnvale_tls_handshake_failures_total", "counter",
     "TLS handshakes that failed, timed out or found no session.", &status_counters::tls_failures},
    {"tarnvale_tunnels_opened_total", "counter",
     "WebSocket tunnels opened: requests the web server switched with 101.",
     &status_counters::tunnels_opened},
    {"tarnvale_tunnels_open", "gauge", "WebSocket tunnels open now.",
     &status_counters::tunnels_open},
};

// Indexed by the first index of latency and latency_ms, so the order must match those arrays.
static constexpr const char *VERDICT_NAMES[LATENCY_VERDICTS] = {"passed", "blocked", "error"};
// Indexed by the second index of backend_errors; the order must match the causes the counters are
// kept by.
static constexpr const char *CAUSE_NAMES[BACKEND_CAUSES] = {"refused", "timeout", "reset",
                                                            "bad_reply"};

// The shared record of the counters, for the next reload; -1 when on the heap.
static int counters_fd = -1;

static void status_accept_cb(int fd, addr_slot peer, void *data);
static void status_read_cb(int fd, void *data, buffer *buf, int error, int eof);
static void status_reply(int fd, buffer *request);
static void status_write_cb(int fd, void *data, buffer *buf, int error);
// The format attribute lets the compiler check each call's arguments against its printf format.
static int add_line(buffer *out, const char *format, ...) __attribute__((format(printf, 2, 3)));
static int add_help(buffer *out, const char *name, const char *type, const char *help);
static status_counters *map_counters(int fd);
static int add_latency(buffer *out, const status_counters *st);
static int add_backend_errors(buffer *out, const status_counters *st);
static int add_traffic(buffer *out, const status_counters *st);

// Takes over a handed-on record when it maps and carries this build's layout; otherwise makes a
// fresh memfd record, and falls back to the heap. Only a fresh record is stamped, so a taken-over
// one keeps its counts and its start time.
status_counters *status_init(int fd)
{
    if (fd >= 0) {
        status_counters *st = map_counters(fd);
        // A record stamped by a build with a different STATUS_LAYOUT would be read with the wrong
        // field offsets, so it is discarded.
        if (st && st->layout == STATUS_LAYOUT) {
            counters_fd = fd;
            return st;
        }
        // Another build's record (an upgrade that changed it): counting starts afresh.
        if (st)
            munmap(st, sizeof *st);
        // Closed whether or not it mapped, since status_init owns the descriptor it was given.
        close(fd);
    }
    status_counters *st = nullptr;
    // The anonymous file is sized to exactly one record, so map_counters' size check passes.
    fd = memfd_create("tarnvale-status", MFD_CLOEXEC);
    if (fd >= 0 && ftruncate(fd, sizeof *st) == 0)
        st = map_counters(fd);
    if (st) {
        counters_fd = fd;
    } else {
        if (fd >= 0)
            close(fd);
        // calloc zeroes the counters; counters_fd stays -1, so status_counters_fd reports that
        // there is nothing to hand on.
        st = static_cast<status_counters *>(calloc(1, sizeof *st));
        if (!st) {
            fprintf(stderr, "ERROR: cannot allocate the status counters\n");
            exit(1);
        }
    }
    // Reached only for a fresh record, so uptime starts here and a reload does not reset it.
    st->started = get_current_time();
    st->layout = STATUS_LAYOUT;
    return st;
}

int status_counters_fd() { return counters_fd; }

// Each helper returns 0 or non-zero, and the results are ORed into failed: one failed append does
// not stop the rest of the page, but it makes the result -1.
int status_page(buffer *out)
{
    const status_counters *st = tarnvale->stats;
    int failed = 0;
    failed |=
        add_help(out, "tarnvale_requests_total", "counter", "Requests that ended, by verdict.");
    failed |= add_line(out, "tarnvale_requests_total{verdict=\"passed\"} %llu\n",
                       static_cast<unsigned long long>(st->passed));
    failed |= add_line(out, "tarnvale_requests_total{verdict=\"blocked\"} %llu\n",
                       static_cast<unsigned long long>(st->blocked));
    failed |= add_line(out, "tarnvale_requests_total{verdict=\"error\"} %llu\n",
                       static_cast<unsigned long long>(st->errors));

    failed |= add_help(out, "tarnvale_blocks_total", "counter",
                       "Requests blocked, by the check that blocked them.");
    // blocks is indexed like Checks, so each check's name labels its own count.
    for (int i = 0; i < CheckCount; i++)
        failed |= add_line(out, "tarnvale_blocks_total{check=\"%s\"} %llu\n", Checks[i].name,
                           static_cast<unsigned long long>(st->blocks[i]));
    for (const counter_row &row : COUNTERS) {
        failed |= add_help(out, row.name, row.type, row.help);
        failed |=
            add_line(out, "%s %llu\n", row.name, static_cast<unsigned long long>(st->*row.counter));
    }

    failed |= add_help(out, "tarnvale_replies_total", "counter",
                       "Replies sent to clients, by status class (none: the request ended "
                       "without one).");
    // Index cls holds the replies of class cls, so 2 gives "2xx"; index 0 holds requests that
    // ended without a reply and is written last as "none".
    for (int cls = 1; cls < STATUS_REPLY_CLASSES; cls++)
        failed |= add_line(out, "tarnvale_replies_total{class=\"%dxx\"} %llu\n", cls,
                           static_cast<unsigned long long>(st->replies[cls]));
    failed |= add_line(out, "tarnvale_replies_total{class=\"none\"} %llu\n",
                       static_cast<unsigned long long>(st->replies[0]));

    failed |= add_latency(out, st);
    failed |= add_backend_errors(out, st);
    failed |= add_traffic(out, st);

    // Counted from the connection table, so the numbers cannot drift from it.
    int clients = 0;
    int servers = 0;
    // Descriptor 0 means no socket in a connection record, so each slot adds one for each side
    // that holds a socket. For example, a client still waiting for its web server adds one client
    // and no server.
    for (int fd = 0; fd < Config.max_fds; fd++) {
        const conn *c = &tarnvale->conns[fd];
        clients += c->client_fd != 0;
        servers += c->server_fd != 0;
    }
    failed |= add_help(out, "tarnvale_client_connections", "gauge", "Open client connections.");
    failed |= add_line(out, "tarnvale_client_connections %d\n", clients);
    failed |=
        add_help(out, "tarnvale_server_connections", "gauge", "Open connections to web servers.");
    failed |= add_line(out, "tarnvale_server_connections %d\n", servers);

    const loadbalancer *lb = tarnvale->loadbalancer;
    if (lb) {
        failed |= add_help(out, "tarnvale_backend_up", "gauge",
                           "1 while the web server is taken as up, 0 from a failed connect "
                           "until a connect succeeds.");
        char addr[ADDR_TEXT_MAX];
        // Servers are labelled from 1, matching the server label of tarnvale_backend_errors_total.
        for (int i = 0; i < lb->nwebservers; i++) {
            addr_format(&lb->webservers[i].addr, addr, sizeof addr, ADDR_PORT_BRACKETED);
            failed |= add_line(out, "tarnvale_backend_up{server=\"%d\",address=\"%s\"} %d\n", i + 1,
                               addr, lb->state[i].down ? 0 : 1);
        }
        failed |= add_help(out, "tarnvale_backend_connections", "gauge",
                           "Connections to the web server in progress.");
        for (int i = 0; i < lb->nwebservers; i++) {
            addr_format(&lb->webservers[i].addr, addr, sizeof addr, ADDR_PORT_BRACKETED);
            failed |=
                add_line(out, "tarnvale_backend_connections{server=\"%d\",address=\"%s\"} %d\n",
                         i + 1, addr, lb->state[i].active);
        }
    }

    // The error log's queue is read only when an error log exists; a log with no queue is skipped,
    // so its metrics are missing from the page rather than written as zero.
    struct {
        const char *name;
        queued_log *log;
    } logs[] = {{"attacklog", tarnvale->attack_log},
                {"accesslog", tarnvale->access_log},
                {"errorlog", tarnvale->errorlog ? tarnvale->errorlog->queue : nullptr}};
    for (const auto &l : logs) {
        if (!l.log)
            continue;
        // The metric name contains the log's name, so HELP and TYPE are written with add_line and
        // not with add_help.
        failed |=
            add_line(out, "# HELP tarnvale_%s_queued Records waiting for the writer.\n", l.name);
        failed |= add_line(out, "# TYPE tarnvale_%s_queued gauge\n", l.name);
        failed |= add_line(out, "tarnvale_%s_queued %d\n", l.name, queued_log_pending(l.log));
        failed |= add_line(out,
                           "# HELP tarnvale_%s_dropped_total Records given up: 512 waited already, "
                           "or no memory.\n",
                           l.name);
        failed |= add_line(out, "# TYPE tarnvale_%s_dropped_total counter\n", l.name);
        failed |= add_line(out, "tarnvale_%s_dropped_total %llu\n", l.name,
                           static_cast<unsigned long long>(l.log->dropped));
    }

    if (tarnvale->attack_log) {
        // What the attack log held back so that a flood cannot fill the disk.
        attacklog_counts held = attacklog_get_counts(tarnvale->attack_log);
        const struct {
            const char *name;
            const char *help;
            uint64_t value;
        } rows[] = {
            {"tarnvale_attacklog_repeats_total",
             "Records of a repeated attack only counted, beyond the burst.", held.repeats},
            {"tarnvale_attacklog_summaries_total", "Summary records written for those repeats.",
             held.summaries},
            {"tarnvale_attacklog_cut_total", "Records whose client data was cut.", held.cut},
        };
        for (const auto &r : rows) {
            failed |= add_help(out, r.name, "counter", r.help);
            failed |= add_line(out, "%s %llu\n", r.name, static_cast<unsigned long long>(r.value));
        }
    }

    failed |= add_help(out, "tarnvale_build_info", "gauge", "The running build: always 1.");
    failed |= add_line(out, "tarnvale_build_info{version=\"%s\"} 1\n", TARNVALE_VERSION);
    failed |= add_help(out, "tarnvale_uptime_seconds", "gauge",
                       "Seconds since start-up; a reload does not start it again.");
    // started lives in the shared record, so after a reload this still counts from the first
    // start-up.
    failed |= add_line(out, "tarnvale_uptime_seconds %d\n", get_current_time() - st->started);
    return failed ? -1 : 0;
}

int status_listen()
{
    const addr_slot *addr = &Config.status_listen;
    // An unset address family means no status_listen was configured; that is not an error.
    if (addr->sa.sa_family == 0)
        return 0;
    // No callback data is passed: the status callbacks reach everything through the global server
    // record.
    return server_open_listener(addr, STATUS_BACKLOG, status_accept_cb, nullptr);
}

// A status client never gets a connection record: its only state is the buffer that
// travels with each operation.
static void status_accept_cb(int fd, addr_slot, void *)
{
    // On failure the client is closed at once, without a reply.
    buffer *buf = buffer_alloc(&tarnvale->request_pool);
    if (!buf) {
        sockets_close(&tarnvale->sockets, fd);
        return;
    }
    // The buffer is the only state of a status client; it is passed to each callback in turn.
    sockets_read_timeout(&tarnvale->sockets, fd, buf, STATUS_READ_SECONDS, status_read_cb, nullptr);
}

static void status_read_cb(int fd, void *, buffer *buf, int error, int eof)
{
    // Below its size a buffer's content is terminated, so it reads as a string.
    bool full = buf->len >= buf->size;
    // Either a CRLF or a bare LF blank line ends the head. The buffer is searched from its start
    // on each read.
    if (!full && (strstr(buf->data, "\r\n\r\n") || strstr(buf->data, "\n\n"))) {
        status_reply(fd, buf);
        return;
    }
    // A head that does not complete before an error, end of stream or a full buffer gets no reply;
    // the connection is just closed.
    if (error || eof || full) {
        buffer_unref(buf);
        sockets_close(&tarnvale->sockets, fd);
        return;
    }
    // Reads again into the same buffer, appending to what has arrived so far.
    sockets_read_timeout(&tarnvale->sockets, fd, buf, STATUS_READ_SECONDS, status_read_cb, nullptr);
}

// GET (or HEAD) of / or /metrics, any query ignored, gets the page; any other
// request a 404, and any other method a 405.
static void status_reply(int fd, buffer *request)
{
    const char *line = request->data;
    bool head = strncmp(line, "HEAD ", 5) == 0;
    bool get = strncmp(line, "GET ", 4) == 0;
    // For any other method the path is still taken after four bytes, but it is never used, because
    // the 405 is chosen first.
    const char *path = head ? line + 5 : line + 4;
    // The path ends at a blank, a query or the line end. For example, "GET /metrics?x=1 HTTP/1.1"
    // gives "/metrics" with length 8, which is a known path.
    size_t path_len = strcspn(path, " ?\r\n");
    bool known =
        (path_len == 1 && path[0] == '/') || (path_len == 8 && strncmp(path, "/metrics", 8) == 0);
    // Freed here because nothing read from the request is used after this point.
    buffer_unref(request);

    buffer *body = buffer_alloc(&tarnvale->body_pool);
    buffer *out = buffer_alloc(&tarnvale->body_pool);
    int failed = !body || !out;
    const char *status = "200 OK";
    // Precedence: pool exhaustion, then the method (405), then the path (404), and only then
    // building the page.
    if (!failed && !get && !head)
        status = "405 Method Not Allowed";
    else if (!failed && !known)
        status = "404 Not Found";
    else if (!failed)
        failed = status_page(body);
    // An error reply's body is its own status line, for example "404 Not Found\n".
    if (!failed && status[0] != '2')
        failed = add_line(body, "%s\n", status);
    if (!failed)
        failed = add_line(out,
                          "HTTP/1.1 %s\r\nServer: %s\r\nContent-Type: %s\r\n"
                          "Content-Length: %d\r\nCache-Control: no-store\r\n"
                          "Connection: close\r\n\r\n",
                          status, http_server_name(), CONTENT_TYPE, body->len);
    // A HEAD reply stops after the headers.
    if (!failed && !head)
        failed = buffer_add(out, body->data, body->len);
    buffer_unref(body);
    // Any failure closes the client without a reply.
    if (failed) {
        buffer_unref(out);
        sockets_close(&tarnvale->sockets, fd);
        return;
    }
    // status_write_cb frees out and closes the socket whatever the write's outcome.
    sockets_write(&tarnvale->sockets, fd, out, status_write_cb, nullptr);
}

static void status_write_cb(int fd, void *, buffer *buf, int)
{
    buffer_unref(buf);
    sockets_close(&tarnvale->sockets, fd);
}

static int add_line(buffer *out, const char *format, ...)
{
    char line[PAGE_LINE_MAX];
    va_list ap;
    va_start(ap, format);
    // vsnprintf returns the length the line would have had. When that is PAGE_LINE_MAX or more,
    // only PAGE_LINE_MAX - 1 bytes are kept; for example, a 300-byte line adds 255 bytes.
    int n = vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    if (n < 0)
        return -1;
    return buffer_add(out, line, n < PAGE_LINE_MAX ? n : PAGE_LINE_MAX - 1);
}

static int add_help(buffer *out, const char *name, const char *type, const char *help)
{
    // Both lines name the metric, so the HELP and TYPE for one metric always come together.
    return add_line(out, "# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
}

// The shared record at fd, or NULL when the descriptor holds none of its size.
static status_counters *map_counters(int fd)
{
    struct stat info;
    // A file shorter than one record gives NULL, which status_init treats as no usable record; a
    // longer file is mapped only up to the record's size.
    if (fstat(fd, &info) != 0 || info.st_size < static_cast<off_t>(sizeof(status_counters)))
        return nullptr;
    // MAP_SHARED lets every process that maps the same descriptor see the same counters, so the
    // predecessor and the successor of a reload share one record.
    void *area = mmap(nullptr, sizeof(status_counters), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return area == MAP_FAILED ? nullptr : static_cast<status_counters *>(area);
}

// The histogram's buckets are kept apart and added up here, as the format wants them.
static int add_latency(buffer *out, const status_counters *st)
{
    int failed = add_help(out, "tarnvale_request_duration_seconds", "histogram",
                          "Time from a request's first byte to its end, by verdict.");
    // The buckets hold separate counts, and the running total makes them cumulative. With
    // LATENCY_BUCKETS 2 and counts {3, 2, 1}, the lines read 3, 5, +Inf 6, and the count line
    // reads 6.
    for (int v = 0; v < LATENCY_VERDICTS; v++) {
        uint64_t total = 0;
        for (int b = 0; b <= LATENCY_BUCKETS; b++) {
            total += st->latency[v][b];
            // The last slot counts requests beyond every bound and is written only as le="+Inf".
            if (b < LATENCY_BUCKETS)
                failed |= add_line(out,
                                   "tarnvale_request_duration_seconds_bucket{verdict=\"%s\","
                                   "le=\"%g\"} %llu\n",
                                   VERDICT_NAMES[v], LatencyBoundsMs[b] / 1000.0,
                                   static_cast<unsigned long long>(total));
            else
                failed |= add_line(out,
                                   "tarnvale_request_duration_seconds_bucket{verdict=\"%s\","
                                   "le=\"+Inf\"} %llu\n",
                                   VERDICT_NAMES[v], static_cast<unsigned long long>(total));
        }
        failed |= add_line(out, "tarnvale_request_duration_seconds_sum{verdict=\"%s\"} %.3f\n",
                           VERDICT_NAMES[v], static_cast<double>(st->latency_ms[v]) / 1000.0);
        failed |= add_line(out, "tarnvale_request_duration_seconds_count{verdict=\"%s\"} %llu\n",
                           VERDICT_NAMES[v], static_cast<unsigned long long>(total));
    }
    return failed;
}

// Every configured server and cause, zeros included, so that a rate can be taken
// before the first failure; host mode has one row per cause.
static int add_backend_errors(buffer *out, const status_counters *st)
{
    int failed = add_help(out, "tarnvale_backend_errors_total", "counter",
                          "Requests a web server failed, by server and cause.");
    const loadbalancer *lb = tarnvale->loadbalancer;
    char addr[ADDR_TEXT_MAX] = "";
    // In host mode the loop runs once, for id 0 with the address "hostmode"; with a load balancer
    // it runs for ids 1 to n, and server id maps to webservers[id - 1]. For example, two servers
    // give 2 × 4 = 8 lines.
    int first = lb ? 1 : 0;
    int last = lb ? lb->nwebservers : 0;
    for (int id = first; id <= last; id++) {
        if (lb)
            addr_format(&lb->webservers[id - 1].addr, addr, sizeof addr, ADDR_PORT_BRACKETED);
        for (int cause = 0; cause < BACKEND_CAUSES; cause++)
            failed |= add_line(out,
                               "tarnvale_backend_errors_total{server=\"%d\",address=\"%s\","
                               "cause=\"%s\"} %llu\n",
                               id, lb ? addr : "hostmode", CAUSE_NAMES[cause],
                               static_cast<unsigned long long>(st->backend_errors[id][cause]));
    }
    return failed;
}

static int add_traffic(buffer *out, const status_counters *st)
{
    // The same struct that the socket engine adds its byte counts to.
    const sockets_traffic *t = &st->traffic;
    int failed = add_help(out, "tarnvale_bytes_received_total", "counter",
                          "Bytes read, from clients and from web servers.");
    failed |= add_line(out, "tarnvale_bytes_received_total{peer=\"client\"} %llu\n",
                       static_cast<unsigned long long>(t->client_in));
    failed |= add_line(out, "tarnvale_bytes_received_total{peer=\"server\"} %llu\n",
                       static_cast<unsigned long long>(t->server_in));
    failed |= add_help(out, "tarnvale_bytes_sent_total", "counter",
                       "Bytes written, to clients and to web servers.");
    failed |= add_line(out, "tarnvale_bytes_sent_total{peer=\"client\"} %llu\n",
                       static_cast<unsigned long long>(t->client_out));
    failed |= add_line(out, "tarnvale_bytes_sent_total{peer=\"server\"} %llu\n",
                       static_cast<unsigned long long>(t->server_out));
    failed |= add_help(out, "tarnvale_client_closes_total", "counter",
                       "Clients closed by the proxy: a read that waited its whole time "
                       "(timeout), or a head or body that came too slowly (slow).");
    failed |= add_line(out, "tarnvale_client_closes_total{reason=\"timeout\"} %llu\n",
                       static_cast<unsigned long long>(st->closed_timeout));
    failed |= add_line(out, "tarnvale_client_closes_total{reason=\"slow\"} %llu\n",
                       static_cast<unsigned long long>(st->closed_slow));
    return failed;
}
