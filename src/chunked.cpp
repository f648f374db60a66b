#include "chunked.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "sizes.h"
#include "text.h"

constexpr int SIZE_DIGITS_MAX = CHUNK_SIZE_ROOM - 2;

static int read_size_line(chunked *c, const char *d, int pos, int lf);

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
