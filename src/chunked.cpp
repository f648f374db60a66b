#include "chunked.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "sizes.h"
#include "text.h"

constexpr int SIZE_DIGITS_MAX = CHUNK_SIZE_ROOM - 2;

// Where a chunked request body's next byte falls.
enum body_state : uint8_t {
    BODY_SIZE,          // the size's digits
    BODY_EXT_BLANK,     // blanks after the digits, before a ";"
    BODY_EXT,           // chunk extensions, up to the CR
    BODY_SIZE_LF,       // the LF of the size line
    BODY_DATA,          // a chunk's data
    BODY_DATA_CR,       // the CR after a chunk's data
    BODY_DATA_LF,       // its LF
    BODY_TRAILER_START, // the start of a trailer line, or the CR of the empty line
    BODY_TRAILER_NAME,  // a trailer's name, up to its colon
    BODY_TRAILER_VALUE, // its value, up to the CR
    BODY_TRAILER_LF,    // the LF of a trailer line
    BODY_FINAL_LF,      // the LF of the empty line that ends the body
    BODY_END,           // the body has ended
    BODY_BAD,           // the body was malformed
};

// The bytes of an extension or a trailer's value: a tab and everything printable, no
// other control byte.
constexpr byte_set FieldBytes([](int c) { return c == '\t' || (c >= 0x20 && c != 0x7f); });

static int read_size_line(chunked *c, const char *d, int pos, int lf);
static body_state body_step(chunked_body *c, char ch);

void chunked_init(chunked *c) { memset(c, 0, sizeof *c); }

chunked_result chunked_decode(chunked *c, const buffer *buf, int *end)
{
    const chunked saved = *c;
    const char *d = buf->data;
    int len = buf->len;
    int pos = 0;
    while (pos < len) {
        switch (c->state) {
        case CHUNK_SIZE_LINE: {
            const void *hit = memchr(d + pos, '\n', static_cast<size_t>(len - pos));
            if (!hit) {
                // The caller appends to this buffer and gives it again whole.
                *c = saved;
                return CHUNKED_NEED_LINE;
            }
            int lf = static_cast<int>(static_cast<const char *>(hit) - d);
            if (read_size_line(c, d, pos, lf) < 0)
                return CHUNKED_BAD;
            pos = lf + 1;
            break;
        }
        case CHUNK_DATA: {
            int n = len - pos < c->remaining ? len - pos : c->remaining;
            pos += n;
            c->remaining -= n;
            if (c->remaining == 0)
                c->state = CHUNK_DATA_END;
            break;
        }
        case CHUNK_DATA_END:
            // Only CRs may stand between a chunk's data and its LF.
            for (; pos < len; pos++) {
                char ch = d[pos];
                if (ch == '\n') {
                    pos++;
                    c->state = CHUNK_SIZE_LINE;
                    c->size = 0;
                    c->remaining = 0;
                    break;
                }
                if (ch != '\r')
                    return CHUNKED_BAD;
            }
            break;
        case CHUNK_TRAILER:
            // Trailer lines are not examined; the first empty one ends the body.
            for (; pos < len; pos++) {
                char ch = d[pos];
                if (ch != '\n') {
                    c->remaining = c->remaining == 0 && ch == '\r' ? 1 : 2;
                    continue;
                }
                if (c->remaining < 2) {
                    chunked_init(c);
                    *end = pos + 1;
                    return CHUNKED_DONE;
                }
                c->remaining = 0;
            }
            break;
        default:
            return CHUNKED_BAD;
        }
    }
    return CHUNKED_CONTINUE;
}

int chunked_is_done(const chunked *c, const buffer *buf)
{
    chunked copy = *c;
    int end;
    return chunked_decode(&copy, buf, &end) == CHUNKED_DONE;
}

void chunk_encode_start(buffer *buf)
{
    memset(buf->data, ' ', CHUNK_SIZE_ROOM);
    buf->data[CHUNK_SIZE_ROOM] = 0;
    buf->len = CHUNK_SIZE_ROOM;
    buf->size -= 2;
}

int chunk_encode_end(buffer *buf)
{
    int payload = buf->len - CHUNK_SIZE_ROOM;
    if (payload > CHUNK_PAYLOAD_MAX)
        return -1;
    char digits[SIZE_DIGITS_MAX + 1];
    int n = snprintf(digits, sizeof digits, "%x", static_cast<unsigned>(payload));
    memcpy(buf->data, digits, static_cast<size_t>(n));
    memset(buf->data + n, ' ', static_cast<size_t>(SIZE_DIGITS_MAX - n));
    buf->data[SIZE_DIGITS_MAX] = '\r';
    buf->data[SIZE_DIGITS_MAX + 1] = '\n';
    buf->size += 2;
    buf->data[buf->len] = '\r';
    buf->data[buf->len + 1] = '\n';
    if (buf->len + 2 < buf->size)
        buf->data[buf->len + 2] = 0;
    buf->len += 2;
    return 0;
}

void chunked_body_init(chunked_body *c) { memset(c, 0, sizeof *c); }

chunked_body_result chunked_body_decode(chunked_body *c, char *data, int n, int *out, int *used)
{
    int in = 0;
    int w = 0;
    while (in < n && c->state != BODY_END && c->state != BODY_BAD) {
        if (c->state == BODY_DATA) {
            // A run of data moves down whole: the write position never passes the read one.
            uint32_t run = static_cast<uint32_t>(n - in) < c->remaining
                               ? static_cast<uint32_t>(n - in)
                               : c->remaining;
            if (w != in)
                memmove(data + w, data + in, run);
            w += static_cast<int>(run);
            in += static_cast<int>(run);
            c->remaining -= run;
            c->decoded += run;
            if (c->remaining == 0)
                c->state = BODY_DATA_CR;
            continue;
        }
        c->state = body_step(c, data[in++]);
    }
    *out = w;
    *used = in;
    if (c->state == BODY_BAD)
        return CHUNKED_BODY_BAD;
    return c->state == BODY_END ? CHUNKED_BODY_DONE : CHUNKED_BODY_MORE;
}

// Checks the size line from pos up to the LF at lf and starts the chunk it
// announces (for size 0, the trailers). Returns 0, or -1 (size -1) for a malformed
// line or a size that the tracker cannot count down without going negative.
static int read_size_line(chunked *c, const char *d, int pos, int lf)
{
    for (int i = pos; i < lf; i++) {
        char ch = d[i];
        if (ch == ' ' || ch == ';' || ch == '\r')
            break; // extensions after ";" are not examined
        if (digit_value(ch, 16) < 0) {
            c->size = -1;
            return -1;
        }
    }
    // The size as the C library's base-16 conversion reads it (blanks, a sign, 0x);
    // a negative size, and one the tracker cannot count down, are malformed.
    number_scan size = scan_number(d, pos, lf, 16, INT_MAX);
    if (size.value > INT_MAX || (size.negative && size.value != 0)) {
        c->size = -1;
        return -1;
    }
    c->size = static_cast<int>(size.value);
    c->remaining = c->size;
    // The last chunk has no data; what follows it up to an empty line is trailers.
    c->state = c->size == 0 ? CHUNK_TRAILER : CHUNK_DATA;
    return 0;
}

// The state after one byte of the framing (any state but data, end and bad).
static body_state body_step(chunked_body *c, char ch)
{
    unsigned char u = static_cast<unsigned char>(ch);
    body_state st = static_cast<body_state>(c->state);
    if (st <= BODY_SIZE_LF && ++c->line > CHUNKED_BODY_LINE_MAX)
        return BODY_BAD;
    if (st >= BODY_TRAILER_START && ++c->trailers > CHUNKED_BODY_TRAILER_MAX)
        return BODY_BAD;
    switch (st) {
    case BODY_SIZE: {
        int d = hex_digit(ch);
        if (d >= 0) {
            c->size = c->size * 16 + static_cast<uint64_t>(d);
            c->digits = 1;
            return c->size > INT32_MAX ? BODY_BAD : BODY_SIZE;
        }
        if (!c->digits)
            return BODY_BAD;
        if (ch == '\r')
            return BODY_SIZE_LF;
        if (ch == ';')
            return BODY_EXT;
        return ch == ' ' || ch == '\t' ? BODY_EXT_BLANK : BODY_BAD;
    }
    case BODY_EXT_BLANK:
        if (ch == ';')
            return BODY_EXT;
        return ch == ' ' || ch == '\t' ? BODY_EXT_BLANK : BODY_BAD;
    case BODY_EXT:
        if (ch == '\r')
            return BODY_SIZE_LF;
        return FieldBytes(u) ? BODY_EXT : BODY_BAD;
    case BODY_SIZE_LF:
        if (ch != '\n' || c->decoded + c->size > UINT32_MAX)
            return BODY_BAD;
        c->remaining = static_cast<uint32_t>(c->size);
        c->line = 0;
        c->digits = 0;
        // The last chunk has no data; trailer lines follow it.
        if (c->size == 0)
            return BODY_TRAILER_START;
        c->size = 0;
        return BODY_DATA;
    case BODY_DATA_CR:
        return ch == '\r' ? BODY_DATA_LF : BODY_BAD;
    case BODY_DATA_LF:
        return ch == '\n' ? BODY_SIZE : BODY_BAD;
    case BODY_TRAILER_START:
        if (ch == '\r')
            return BODY_FINAL_LF;
        return TokenBytes(u) ? BODY_TRAILER_NAME : BODY_BAD;
    case BODY_TRAILER_NAME:
        if (ch == ':')
            return BODY_TRAILER_VALUE;
        return TokenBytes(u) ? BODY_TRAILER_NAME : BODY_BAD;
    case BODY_TRAILER_VALUE:
        if (ch == '\r')
            return BODY_TRAILER_LF;
        return FieldBytes(u) ? BODY_TRAILER_VALUE : BODY_BAD;
    case BODY_TRAILER_LF:
        return ch == '\n' ? BODY_TRAILER_START : BODY_BAD;
    case BODY_FINAL_LF:
        return ch == '\n' ? BODY_END : BODY_BAD;
    default:
        return BODY_BAD;
    }
}
