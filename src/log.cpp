// The error (trace) log, written at once on the event thread, and the attack log,
// formatted on the event thread and written by a writer thread of its own.
#include "log.h"

#include <arpa/inet.h>
#include <cassert>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <iterator>
#include <unistd.h>

#include "conf.h"
#include "currenttime.h"

constexpr int DATE_SIZE = 64;     // room for the date prefix
constexpr int MESSAGE_SIZE = 256; // a formatted trace message keeps 255 characters
constexpr int LINE_SIZE = 64;     // the client line of an entry, the client block of a record
constexpr int HOUR = 3600;
constexpr mode_t LOG_MODE = 0644;

constexpr int RECORD_BLOCK = 512;     // pool block of one attack record
constexpr int RECORD_POOL_FREE = 341; // idle record blocks kept
constexpr int RECORD_SPARE = 136;     // date prefix, scheme, client block, line feed, NUL
constexpr int CUT_MARK_ROOM = 32;     // "...[cut N bytes]" after a cut field
constexpr int SUMMARY_SIZE = 48;      // the data text of a summary record
constexpr int DROPPED_NOTE_ROOM = 48; // "{Dropped}:N records" and its line feed
// The cap when none was configured (a log used without config_init).
constexpr int DEFAULT_MAX_DATA = 1024;

// The pieces of one record. Client-made pieces are escaped and capped; a summary's
// data is the log's own text.
struct record_fields {
    const char *label;
    const char *host;
    int host_len;
    const char *url;
    int url_len;
    const addr_slot *client; // NULL: a record without its client block
    const char *data;
    int data_len;
    bool own_data; // data is the log's own text: written as it is
};
constexpr int ESCAPE_WIDTH = 4; // one unsafe byte becomes \xHH
constexpr char SCHEME[] = "http://";

constexpr int ACCESS_LINE_MAX = 4096; // an access-log line, its line feed included
constexpr int ACCESS_URL_MAX = 2048;  // bytes of a URL (or an unparsed first line) kept
constexpr int ACCESS_FIELD_MAX = 512; // bytes of any other client field kept

static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
static const char *const daysofweek[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
static_assert(std::size(months) == 12 && std::size(daysofweek) == 7);

// The local time of the start of the hour last converted; event thread only.
static time_t lasthour;
static tm lastdate;

static int open_append(const char *path);
static void broken_down_time(time_t now, tm *out);
static int escaped_length(const char *bytes, int len);
static char *put_bytes(char *out, const char *bytes, int len);
static char *put_escaped(char *out, const char *bytes, int len);
static void record_drop(queued_log *log, buffer *buf);
static int record_reserve(queued_log *log, buffer *buf, int need);
struct record_fields;
static void queue_record(queued_log *log, const record_fields *f);
static void enqueue(queued_log *log, buffer *buf);
static bool count_repeat(queued_log *log, const http_request *req, const addr_slot *client,
                         const char *label);
static void write_summary(queued_log *log, attack_repeat *r);
static char *put_capped(char *out, const char *bytes, int len, int *budget, int *left_out);
static char *put_cut_mark(char *out, int left_out);
static void errorlog_vprint(errorlog *log, const addr_slot *client, const char *format, va_list ap)
    __attribute__((format(printf, 3, 0)));

void errorlog_init(errorlog *log, const char *path)
{
    set_current_time();
    memset(log, 0, sizeof *log);
    log->path = path;
    log->level = ERRORLOG_DEFAULT_LEVEL;
    log->fd = open_append(path);
    if (log->fd <= 0) {
        fprintf(stderr, "tarnvale ERROR: Cannot open errorlog file %s, %s\n", path,
                strerror(errno));
        exit(1);
    }
}

void errorlog_printf(errorlog *log, const addr_slot *client, const char *format, ...)
{
    if (!log || log->fd == -1 || !format)
        return;
    va_list ap;
    va_start(ap, format);
    errorlog_vprint(log, client, format, ap);
    va_end(ap);
}

// The message made from format and ap, cut to MESSAGE_SIZE - 1 bytes, to the log.
static void errorlog_vprint(errorlog *log, const addr_slot *client, const char *format, va_list ap)
{
    char message[MESSAGE_SIZE] = {};
    int n = vsnprintf(message, sizeof message, format, ap);
    if (n < 0)
        return;
    if (n > MESSAGE_SIZE - 1)
        n = MESSAGE_SIZE - 1;
    errorlog_print(log, client, message, n);
}

// Unqueued, an entry is up to four writes: prefix, client line, message, line feed;
// the attack-log writer may append a record between them. Queued, it is one record.
void errorlog_print(errorlog *log, const addr_slot *client, const char *text, int length)
{
    if (!log || !text || log->fd == -1)
        return;
    char line[DATE_SIZE] = {};
    int prefix = log_date_prefix(line);
    char who[LINE_SIZE] = {};
    int who_len = 0;
    if (client) {
        who_len = snprintf(who, sizeof who, "{AttackIP}:%s\n", ip_to_string(client));
        if (who_len > LINE_SIZE - 1)
            who_len = LINE_SIZE - 1;
    }
    if (!log->queue) {
        write_buffer(log->fd, line, prefix);
        write_buffer(log->fd, who, who_len);
        write_buffer(log->fd, text, length);
        write_buffer(log->fd, "\n", 1);
        return;
    }
    // Most entries fit the stack; a traced head takes the heap once.
    char small[MESSAGE_SIZE + DATE_SIZE + LINE_SIZE];
    int len = prefix + who_len + length + 1;
    char *entry = len <= static_cast<int>(sizeof small) ? small : static_cast<char *>(malloc(len));
    if (!entry) {
        log->queue->dropped++;
        log->queue->unreported++;
        return;
    }
    memcpy(entry, line, prefix);
    memcpy(entry + prefix, who, who_len);
    memcpy(entry + prefix + who_len, text, length);
    entry[len - 1] = '\n';
    queued_log_add(log->queue, entry, len);
    if (entry != small)
        free(entry);
}

void errorlog_message(errorlog *log, int level, const addr_slot *client, const char *format, ...)
{
    if (!errorlog_wants(log, level) || !format)
        return;
    va_list ap;
    va_start(ap, format);
    errorlog_vprint(log, client, format, ap);
    va_end(ap);
}

int errorlog_open(errorlog *log, const char *path, int level)
{
    memset(log, 0, sizeof *log);
    log->fd = -1;
    log->path = path;
    log->level = static_cast<uint8_t>(level);
    log->trace = level >= ERRORLOG_DEBUG;
    log->own = 1;
    log->queue = static_cast<queued_log *>(calloc(1, sizeof(queued_log)));
    if (!log->queue)
        return -1;
    if (queued_log_open(log->queue, path) != 0) {
        int err = errno;
        if (log->queue->fd > 0)
            close(log->queue->fd);
        queue_release(&log->queue->queue);
        bufferpool_release(&log->queue->pool);
        free(log->queue);
        log->queue = nullptr;
        errno = err;
        return -1;
    }
    log->fd = log->queue->fd;
    return 0;
}

void errorlog_close(errorlog *log)
{
    if (log->queue) {
        // The writer has ended: what errorlog_open made is freed with it.
        queued_log_close(log->queue);
        queue_release(&log->queue->queue);
        bufferpool_release(&log->queue->pool);
        pthread_mutex_destroy(&log->queue->mutex);
        free(log->queue);
        log->queue = nullptr;
        log->fd = -1;
        return;
    }
    close(log->fd);
}

// dup2 swaps the file under the number in one step: the attack-log writer needs no
// lock, as it never sees a closed or half-replaced descriptor.
int log_reopen(int fd, const char *path)
{
    if (fd <= 0 || !path)
        return 0;
    int fresh = open_append(path);
    if (fresh < 0)
        return -1;
    int rc = dup2(fresh, fd) < 0 ? -1 : 0;
    int err = errno;
    close(fresh);
    errno = err;
    return rc;
}

// "Tue Mar 05 09:07:03 2024 - ": a full local-time conversion once an hour, the
// minutes and seconds of every other call taken from the cached clock.
int log_date_prefix(char *buf)
{
    tm date;
    broken_down_time(get_current_time(), &date);
    return snprintf(buf, DATE_SIZE, "%s %s %.2d %.2d:%.2d:%.2d %.4d - ", daysofweek[date.tm_wday],
                    months[date.tm_mon], date.tm_mday, date.tm_hour, date.tm_min, date.tm_sec,
                    date.tm_year + 1900);
}

const char *ip_to_string(const addr_slot *addr)
{
    static char text[ADDR_TEXT_MAX];
    addr_format(addr, text, sizeof text, ADDR_NO_PORT);
    return text;
}

int write_buffer(int fd, const char *data, int length)
{
    if (length <= 0)
        return length;
    int done = 0;
    while (done < length) {
        ssize_t n = write(fd, data + done, length - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        done += static_cast<int>(n);
    }
    return done;
}

void queued_log_init(queued_log *log, const char *path)
{
    if (queued_log_open(log, path) == 0)
        return;
    if (log->fd <= 0)
        fprintf(stderr, "TarnVale ERROR: Cannot open attacklog file %s, %s\n", path,
                strerror(errno));
    else
        fprintf(stderr, "TarnVale ERROR: Cannot start attacklog writer thread, %s\n",
                strerror(errno));
    exit(1);
}

int queued_log_open(queued_log *log, const char *path)
{
    set_current_time();
    memset(log, 0, sizeof *log);
    log->path = path;
    // Room for every pending record and the end marker without growing: a marker lost
    // to a refused growth would leave queued_log_close waiting for ever.
    queue_init(&log->queue, ATTACKLOG_MAX_PENDING + 2);
    bufferpool_init(&log->pool, RECORD_BLOCK, RECORD_POOL_FREE);
    log->fd = open_append(path);
    if (log->fd <= 0)
        return -1;
    log->pending = 0;
    pthread_mutex_init(&log->mutex, nullptr);

    // Without its writer every record would be dropped once 512 are queued, so a
    // writer that cannot start ends start-up.
    int rc = pthread_create(&log->writer, nullptr, queued_log_writer, log);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    return 0;
}

// Host, URL and offending data come from the client: every byte below 0x20, 0x7f
// and the backslash are written as \xHH (two lowercase hex digits), so a record is
// always exactly its three lines (four with the note of records dropped before it).
// A flood of one attack from one address is counted rather than written record by
// record, so the log cannot fill the disk on its own.
void attacklog_printf(queued_log *log, const http_request *req, const addr_slot *client,
                      const char *label)
{
    if (!log || !req || !label || log->fd == -1)
        return;
    if (client && Config.attacklog_burst > 0 && count_repeat(log, req, client, label))
        return;
    record_fields f = {label,
                       req->host,
                       req->host ? req->host_len : 0,
                       req->url,
                       req->url ? req->url_len : 0,
                       client,
                       req->attack,
                       req->attack ? req->attack_len : 0,
                       false};
    queue_record(log, &f);
}

void attacklog_tick(queued_log *log)
{
    if (!log || log->fd == -1)
        return;
    int now = get_current_time();
    if (now == log->last_sweep)
        return;
    log->last_sweep = now;
    for (attack_repeat &r : log->repeats)
        if (r.counted > 0 && r.second != now)
            write_summary(log, &r);
}

attacklog_counts attacklog_get_counts(const queued_log *log)
{
    return log ? log->counts : attacklog_counts{};
}

// A line under construction in a fixed area: every put stops at the end of the
// area, so a line is cut, never overrun.
struct line_out {
    char *p;   // next byte
    char *end; // one past the last byte usable (room for the line feed is kept apart)
};

static void put(line_out *o, const char *text, int len)
{
    int room = static_cast<int>(o->end - o->p);
    if (len > room)
        len = room;
    if (len > 0) {
        memcpy(o->p, text, len);
        o->p += len;
    }
}

static void put_text(line_out *o, const char *text)
{
    put(o, text, static_cast<int>(strlen(text)));
}

static void put_int(line_out *o, long value)
{
    char digits[24];
    put(o, digits, snprintf(digits, sizeof digits, "%ld", value));
}

// Client bytes, at most `max` of them: a quote, the backslash, control bytes and
// bytes above 0x7e become \xHH (combined) or \u00HH (JSON), so a field can neither end
// early nor break the line.
static void put_client(line_out *o, const char *bytes, int len, int max, bool json)
{
    static const char hex[] = "0123456789abcdef";
    if (!bytes || len <= 0) {
        put_text(o, json ? "" : "-");
        return;
    }
    if (len > max)
        len = max;
    for (int i = 0; i < len; i++) {
        auto c = static_cast<unsigned char>(bytes[i]);
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
            char ch = static_cast<char>(c);
            put(o, &ch, 1);
            continue;
        }
        char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xf]};
        if (json)
            put(o, esc, 6);
        else {
            esc[1] = 'x';
            esc[2] = hex[c >> 4];
            esc[3] = hex[c & 0xf];
            put(o, esc, 4);
        }
    }
}

static const char *entry_header(const access_entry *e, int id, int *len)
{
    *len = 0;
    const char *v = http_getheader(e->req->headers, e->req->header_count, id, len);
    return v && *len > 0 ? v : nullptr;
}

// "GET /x HTTP/1.1"; a request that did not parse shows its first line as it came,
// not the pieces the parser had taken from it before it gave up.
static void put_request_line(line_out *o, const access_entry *e, bool json)
{
    const http_request *req = e->req;
    if (req->method && !e->unparsed) {
        put_client(o, req->method, req->method_len, ACCESS_FIELD_MAX, json);
        put_text(o, " ");
        put_client(o, req->url, req->url_len, ACCESS_URL_MAX, json);
        put_text(o, req->version ? " HTTP/1.1" : " HTTP/1.0");
        return;
    }
    const buffer *buf = req->buffer;
    int len = 0;
    if (buf)
        while (len < buf->len && buf->data[len] != '\r' && buf->data[len] != '\n')
            len++;
    put_client(o, buf ? buf->data : nullptr, len, ACCESS_URL_MAX, json);
}

static void put_upstream_time(line_out *o, int ms)
{
    char text[24];
    put(o, text, snprintf(text, sizeof text, "%d.%03d", ms / 1000, ms % 1000));
}

// The lines dropped since the line before this one: a last field, or a last member.
static void put_dropped(line_out *o, uint64_t n, bool json)
{
    char text[48];
    put(o, text,
        snprintf(text, sizeof text, json ? ",\"dropped\":%llu" : " dropped:%llu",
                 static_cast<unsigned long long>(n)));
}

// 10/Oct/2000:13:55:36 +0200, or 2000-10-10T13:55:36+02:00 for JSON.
static void put_time(line_out *o, bool json)
{
    tm date;
    broken_down_time(get_current_time(), &date);
    long off = date.tm_gmtoff / 60;
    char sign = off < 0 ? '-' : '+';
    off = off < 0 ? -off : off;
    char text[48];
    int n = json ? snprintf(text, sizeof text, "%.4d-%.2d-%.2dT%.2d:%.2d:%.2d%c%.2ld:%.2ld",
                            date.tm_year + 1900, date.tm_mon + 1, date.tm_mday, date.tm_hour,
                            date.tm_min, date.tm_sec, sign, off / 60, off % 60)
                 : snprintf(text, sizeof text, "%.2d/%s/%.4d:%.2d:%.2d:%.2d %c%.2ld%.2ld",
                            date.tm_mday, months[date.tm_mon], date.tm_year + 1900, date.tm_hour,
                            date.tm_min, date.tm_sec, sign, off / 60, off % 60);
    put(o, text, n);
}

// 127.0.0.1 - - [date] "GET / HTTP/1.1" 200 612 "referer" "agent" blocked:getsql 200 0.004
static void format_combined(line_out *o, const access_entry *e, uint64_t dropped)
{
    int len = 0;
    put_text(o, ip_to_string(e->client));
    put_text(o, " - - [");
    put_time(o, false);
    put_text(o, "] \"");
    put_request_line(o, e, false);
    put_text(o, "\" ");
    put_int(o, e->status);
    put_text(o, " ");
    put_int(o, e->body_bytes);
    put_text(o, " \"");
    const char *referer = entry_header(e, HEADER_REFERER, &len);
    put_client(o, referer, len, ACCESS_FIELD_MAX, false);
    put_text(o, "\" \"");
    const char *agent = entry_header(e, HEADER_USER_AGENT, &len);
    put_client(o, agent, len, ACCESS_FIELD_MAX, false);
    put_text(o, "\" ");
    put_text(o, e->verdict);
    if (e->check) {
        put_text(o, ":");
        put_text(o, e->check);
    }
    put_text(o, " ");
    if (e->upstream_status > 0)
        put_int(o, e->upstream_status);
    else
        put_text(o, "-");
    put_text(o, " ");
    if (e->upstream_ms >= 0)
        put_upstream_time(o, e->upstream_ms);
    else
        put_text(o, "-");
    if (dropped > 0)
        put_dropped(o, dropped, false);
}

static void put_json_string(line_out *o, const char *name, const char *bytes, int len, int max)
{
    put_text(o, ",\"");
    put_text(o, name);
    put_text(o, "\":");
    if (!bytes) {
        put_text(o, "null");
        return;
    }
    put_text(o, "\"");
    put_client(o, bytes, len, max, true);
    put_text(o, "\"");
}

static void format_json(line_out *o, const access_entry *e, uint64_t dropped)
{
    const http_request *req = e->req;
    int len = 0;
    put_text(o, "{\"time\":\"");
    put_time(o, true);
    put_text(o, "\",\"client\":\"");
    put_text(o, ip_to_string(e->client));
    put_text(o, "\",\"request\":\"");
    put_request_line(o, e, true);
    put_text(o, "\"");
    put_json_string(o, "method", req->method, req->method_len, ACCESS_FIELD_MAX);
    put_json_string(o, "host", req->host_len > 0 ? req->host : nullptr, req->host_len,
                    ACCESS_FIELD_MAX);
    put_json_string(o, "uri", req->url, req->url_len, ACCESS_URL_MAX);
    put_text(o, ",\"status\":");
    put_int(o, e->status);
    put_text(o, ",\"bytes\":");
    put_int(o, e->body_bytes);
    const char *referer = entry_header(e, HEADER_REFERER, &len);
    put_json_string(o, "referer", referer, len, ACCESS_FIELD_MAX);
    const char *agent = entry_header(e, HEADER_USER_AGENT, &len);
    put_json_string(o, "user_agent", agent, len, ACCESS_FIELD_MAX);
    put_json_string(o, "verdict", e->verdict, static_cast<int>(strlen(e->verdict)),
                    ACCESS_FIELD_MAX);
    put_json_string(o, "check", e->check, e->check ? static_cast<int>(strlen(e->check)) : 0,
                    ACCESS_FIELD_MAX);
    put_text(o, ",\"upstream_status\":");
    if (e->upstream_status > 0)
        put_int(o, e->upstream_status);
    else
        put_text(o, "null");
    put_text(o, ",\"upstream_time\":");
    if (e->upstream_ms >= 0)
        put_upstream_time(o, e->upstream_ms);
    else
        put_text(o, "null");
    if (dropped > 0)
        put_dropped(o, dropped, true);
    put_text(o, "}");
}

void accesslog_request(queued_log *log, const access_entry *e, bool json)
{
    if (!log || !e || !e->req || log->fd == -1)
        return;
    char line[ACCESS_LINE_MAX];
    // The line feed's byte stays out of reach of the fields.
    line_out o = {line, line + sizeof line - 1};
    if (json)
        format_json(&o, e, log->unreported);
    else
        format_combined(&o, e, log->unreported);
    *o.p++ = '\n';
    queued_log_add(log, line, static_cast<int>(o.p - line));
}

// A full queue means the disk is behind; the event thread never waits for it.
int queued_log_add(queued_log *log, const char *text, int len)
{
    if (!log || log->fd == -1 || len <= 0)
        return -1;
    pthread_mutex_lock(&log->mutex);
    buffer *buf = nullptr;
    if (log->pending < ATTACKLOG_MAX_PENDING) {
        buf = buffer_alloc(&log->pool);
        if (buf && buf->size < len + 1 && !buffer_grow(buf, len + 1)) {
            buffer_unref(buf);
            buf = nullptr;
        }
        if (buf)
            log->pending++;
    }
    pthread_mutex_unlock(&log->mutex);
    if (!buf) {
        log->dropped++;
        log->unreported++;
        return -1;
    }
    memcpy(buf->data, text, len);
    buf->data[len] = '\0';
    buf->len = len;
    log->unreported = 0;
    enqueue(log, buf);
    return 0;
}

int queued_log_pending(queued_log *log)
{
    pthread_mutex_lock(&log->mutex);
    int n = log->pending;
    pthread_mutex_unlock(&log->mutex);
    return n;
}

// No record follows the end marker, so the writer has written everything before it
// when it ends; the join replaces any guess at how long that takes.
void queued_log_close(queued_log *log)
{
    if (log->fd == -1)
        return;
    // Counts not yet written go out with the rest: the second they belong to is over.
    for (attack_repeat &r : log->repeats)
        if (r.counted > 0)
            write_summary(log, &r);
    enqueue(log, nullptr);
    pthread_join(log->writer, nullptr);
    log->fd = -1;
}

// Writes records in the order they were queued until it takes the end marker (a null
// item) that queued_log_close queues, then closes the file.
void *queued_log_writer(void *arg)
{
    queued_log *log = static_cast<queued_log *>(arg);
    signal(SIGPIPE, SIG_IGN);
    for (;;) {
        buffer *buf = static_cast<buffer *>(queue_remove_wait(&log->queue));
        if (!buf)
            break;
        if (log->fd > 0)
            write_buffer(log->fd, buf->data, buf->len);
        pthread_mutex_lock(&log->mutex);
        buffer_unref(buf);
        log->pending--;
        pthread_mutex_unlock(&log->mutex);
    }
    close(log->fd);
    return nullptr;
}

static int open_append(const char *path)
{
    return open(path, O_WRONLY | O_CREAT | O_APPEND, LOG_MODE);
}

// The cached hour is reused only when it began on a whole local minute and second:
// in a zone whose offset is not a whole number of hours every call converts in full.
static void broken_down_time(time_t now, tm *out)
{
    time_t hour = now - now % HOUR;
    if (hour != lasthour) {
        lasthour = hour;
        localtime_r(&lasthour, &lastdate);
    }
    time_t since = now - lasthour;
    if (since >= 1 && since < HOUR && lastdate.tm_min == 0 && lastdate.tm_sec == 0) {
        *out = lastdate;
        out->tm_sec = static_cast<int>(since % 60);
        out->tm_min = static_cast<int>(since / 60);
    } else {
        localtime_r(&now, out);
    }
}

static int is_unsafe(unsigned char c) { return c < 0x20 || c == 0x7f || c == '\\'; }

static int escaped_length(const char *bytes, int len)
{
    int n = 0;
    for (int i = 0; i < len; i++)
        n += is_unsafe(static_cast<unsigned char>(bytes[i])) ? ESCAPE_WIDTH : 1;
    return n;
}

static char *put_bytes(char *out, const char *bytes, int len)
{
    if (len > 0)
        memcpy(out, bytes, len);
    return out + (len > 0 ? len : 0);
}

static char *put_escaped(char *out, const char *bytes, int len)
{
    static const char hex[] = "0123456789abcdef";
    for (int i = 0; i < len; i++) {
        auto c = static_cast<unsigned char>(bytes[i]);
        if (is_unsafe(c)) {
            *out++ = '\\';
            *out++ = 'x';
            *out++ = hex[c >> 4];
            *out++ = hex[c & 0xf];
        } else {
            *out++ = static_cast<char>(c);
        }
    }
    return out;
}

// Formats and queues one record: host and URL together, and the data, each written
// up to the cap and marked where cut, then the note of records dropped before it.
// With 512 records pending it is dropped: a flood of blocked requests against a slow
// disk must not stall every client.
static void queue_record(queued_log *log, const record_fields *f)
{
    pthread_mutex_lock(&log->mutex);
    buffer *buf = nullptr;
    if (log->pending < ATTACKLOG_MAX_PENDING) {
        buf = buffer_alloc(&log->pool);
        if (buf)
            log->pending++;
    }
    pthread_mutex_unlock(&log->mutex);
    if (!buf) {
        log->dropped++;
        log->unreported++;
        return;
    }

    int cap = Config.attacklog_max_data > 0 ? Config.attacklog_max_data : DEFAULT_MAX_DATA;
    int label_len = static_cast<int>(strlen(f->label));
    int target = escaped_length(f->host, f->host_len) + escaped_length(f->url, f->url_len);
    int data = f->own_data ? f->data_len : escaped_length(f->data, f->data_len);
    int need = label_len + RECORD_SPARE + (target < cap ? target : cap) +
               (data < cap ? data : cap) + 2 * CUT_MARK_ROOM + DROPPED_NOTE_ROOM;
    if (record_reserve(log, buf, need) < 0) {
        record_drop(log, buf);
        return;
    }

    char *out = buf->data;
    out += log_date_prefix(out);
    out = put_bytes(out, f->label, label_len);
    out = put_bytes(out, SCHEME, sizeof SCHEME - 1);
    int budget = cap;
    int left_out = 0;
    out = put_capped(out, f->host, f->host_len, &budget, &left_out);
    out = put_capped(out, f->url, f->url_len, &budget, &left_out);
    out = put_cut_mark(out, left_out);
    bool cut = left_out > 0;
    if (f->client) {
        char block[LINE_SIZE];
        int n =
            snprintf(block, sizeof block, "\n{AttackIP}:%s\n{DenyData}:", ip_to_string(f->client));
        out = put_bytes(out, block, n > LINE_SIZE - 1 ? LINE_SIZE - 1 : n);
    }
    if (f->own_data) {
        out = put_bytes(out, f->data, f->data_len);
    } else {
        budget = cap;
        left_out = 0;
        out = put_capped(out, f->data, f->data_len, &budget, &left_out);
        out = put_cut_mark(out, left_out);
        cut = cut || left_out > 0;
    }
    *out++ = '\n';
    if (log->unreported > 0) {
        out += snprintf(out, DROPPED_NOTE_ROOM, "{Dropped}:%llu records\n",
                        static_cast<unsigned long long>(log->unreported));
        log->unreported = 0;
    }
    *out = '\0';
    buf->len = static_cast<int>(out - buf->data);
    if (cut)
        log->counts.cut++;
    enqueue(log, buf);
}

// Hands a record (or the end marker) to the writer. The ring has room for every
// pending record and the marker (queued_log_open), so the add is never refused.
static void enqueue(queued_log *log, buffer *buf)
{
    int rc = queue_add(&log->queue, buf);
    assert(rc == 0);
    (void)rc;
}

// The slot of an (address, label) pair: the address bytes (not the port, which
// changes with every connection) and the label's text.
static uint32_t repeat_slot(const addr_slot *client, const char *label)
{
    uint32_t h = 2166136261u;
    auto mix = [&h](const void *p, size_t n) {
        const unsigned char *b = static_cast<const unsigned char *>(p);
        for (size_t i = 0; i < n; i++)
            h = (h ^ b[i]) * 16777619u;
    };
    if (client->sa.sa_family == AF_INET6)
        mix(&client->in6.sin6_addr, sizeof client->in6.sin6_addr);
    else
        mix(&client->in4.sin_addr, sizeof client->in4.sin_addr);
    mix(label, strlen(label));
    return h % ATTACKLOG_REPEAT_SLOTS;
}

static bool same_address(const addr_slot *a, const addr_slot *b)
{
    if (a->sa.sa_family != b->sa.sa_family)
        return false;
    if (a->sa.sa_family == AF_INET6)
        return memcmp(&a->in6.sin6_addr, &b->in6.sin6_addr, sizeof a->in6.sin6_addr) == 0;
    return a->in4.sin_addr.s_addr == b->in4.sin_addr.s_addr;
}

// Counts one record of the pair in the current second. True when it is past the
// burst and only counted; the slot then keeps its host and URL for the summary. A
// slot taken by another pair, or a second that is over, first has its summary written.
static bool count_repeat(queued_log *log, const http_request *req, const addr_slot *client,
                         const char *label)
{
    int now = get_current_time();
    attack_repeat *r = &log->repeats[repeat_slot(client, label)];
    bool same = r->label && same_address(&r->addr, client) && strcmp(r->label, label) == 0;
    if (!same || r->second != now) {
        if (r->counted > 0)
            write_summary(log, r);
        if (!same) {
            memset(r, 0, sizeof *r);
            r->addr = *client;
            r->label = label;
        }
        r->second = now;
        r->records = 0;
    }
    r->records++;
    if (r->records <= Config.attacklog_burst)
        return false;
    r->counted++;
    log->counts.repeats++;
    int host_len = req->host ? req->host_len : 0;
    int url_len = req->url ? req->url_len : 0;
    r->host_len = host_len < static_cast<int>(sizeof r->host) ? host_len : sizeof r->host;
    r->url_len = url_len < static_cast<int>(sizeof r->url) ? url_len : sizeof r->url;
    if (r->host_len > 0)
        memcpy(r->host, req->host, r->host_len);
    if (r->url_len > 0)
        memcpy(r->url, req->url, r->url_len);
    return true;
}

// One record for the counted repeats of a slot: the label, host and URL of the last
// of them, the address, and "[N more in 1 s]" as its data.
static void write_summary(queued_log *log, attack_repeat *r)
{
    char text[SUMMARY_SIZE];
    int n = snprintf(text, sizeof text, "[%d more in 1 s]", r->counted);
    record_fields f = {r->label, r->host, r->host_len,   r->url, r->url_len,
                       &r->addr, text,    n < 0 ? 0 : n, true};
    r->counted = 0;
    log->counts.summaries++;
    queue_record(log, &f);
}

// Escaped bytes while the budget lasts; a byte that does not fit whole ends the field,
// and every later field, so that a cut is never followed by more client bytes. The
// raw bytes left out are added to *left_out.
static char *put_capped(char *out, const char *bytes, int len, int *budget, int *left_out)
{
    int i = 0;
    for (; i < len; i++) {
        int width = is_unsafe(static_cast<unsigned char>(bytes[i])) ? ESCAPE_WIDTH : 1;
        if (width > *budget) {
            *budget = 0;
            break;
        }
        *budget -= width;
        out = put_escaped(out, bytes + i, 1);
    }
    if (len > i)
        *left_out += len - i;
    return out;
}

static char *put_cut_mark(char *out, int left_out)
{
    if (left_out <= 0)
        return out;
    return out + snprintf(out, CUT_MARK_ROOM, "...[cut %d bytes]", left_out);
}

// Gives a record's buffer back; the pool is shared with the writer.
static void record_drop(queued_log *log, buffer *buf)
{
    pthread_mutex_lock(&log->mutex);
    buffer_unref(buf);
    log->pending--;
    pthread_mutex_unlock(&log->mutex);
    log->dropped++;
    log->unreported++;
}

// Grows the buffer to `need` bytes when it is smaller. Under the lock, because
// growth hands the 512-byte block back to the pool the writer also uses.
static int record_reserve(queued_log *log, buffer *buf, int need)
{
    if (buf->size >= need)
        return 0;
    pthread_mutex_lock(&log->mutex);
    char *area = buffer_grow(buf, need);
    pthread_mutex_unlock(&log->mutex);
    return area ? 0 : -1;
}
