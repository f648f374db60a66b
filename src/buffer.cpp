#include "buffer.h"

#include <climits>
#include <cstdlib>
#include <cstring>

// Where grown areas come from; tests may put a refusing allocator here.
static void *(*heap_alloc)(size_t) = malloc;

// Gives an area back to where it came from: the pool when it has the pool's block
// size, the heap otherwise.
static void release_area(bufferpool *bp, char *data, int size)
{
    if (size == bp->size)
        pool_free(&bp->data, data);
    else
        free(data);
}

void bufferpool_init(bufferpool *bp, int size, int count)
{
    pool_init(&bp->data, size, count);
    pool_init(&bp->headers, sizeof(buffer), count);
    bp->size = size;
}

void bufferpool_release(bufferpool *bp)
{
    pool_release(&bp->data);
    pool_release(&bp->headers);
}

int bufferpool_is_empty(const bufferpool *bp) { return pool_is_empty(&bp->data); }

buffer *buffer_alloc(bufferpool *bp)
{
    buffer *buf = static_cast<buffer *>(pool_alloc(&bp->headers));
    if (!buf)
        return nullptr;
    char *data = static_cast<char *>(pool_alloc(&bp->data));
    if (!data) {
        pool_free(&bp->headers, buf);
        return nullptr;
    }
    data[0] = 0;
    buf->data = data;
    buf->len = 0;
    buf->size = bp->size;
    buf->refs = 1;
    buf->pool = bp;
    return buf;
}

int buffer_add(buffer *buf, const void *src, int n)
{
    if (n <= 0)
        return 0;
    if (n > INT_MAX - buf->len) // the new length would not fit an int
        return -1;
    int size = buf->size;
    while (buf->len + n > size) {
        if (size > (1 << 29))
            return -1;
        size *= 2;
    }
    // Grow once to the final size: the same doubling steps, one copy, and a
    // refusal leaves the buffer as it was.
    if (size != buf->size && !buffer_grow(buf, size))
        return -1;
    memcpy(buf->data + buf->len, src, n);
    buf->len += n;
    if (buf->len < buf->size)
        buf->data[buf->len] = 0;
    return 0;
}

// Written without the C library's formatter, which costs several times more: a
// request key with a port takes one of these per request.
int buffer_add_int(buffer *buf, int value)
{
    // Digits from the end; the magnitude is unsigned so that INT_MIN has one too.
    char text[12];
    int pos = sizeof text;
    unsigned v = value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
    do {
        text[--pos] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    if (value < 0)
        text[--pos] = '-';
    return buffer_add(buf, text + pos, static_cast<int>(sizeof text) - pos);
}

char *buffer_grow(buffer *buf, int new_size)
{
    if (new_size < buf->len || new_size <= 0)
        return nullptr;
    char *area = static_cast<char *>(heap_alloc(new_size));
    if (!area)
        return nullptr;
    memcpy(area, buf->data, buf->len);
    if (buf->len < new_size)
        area[buf->len] = 0;
    release_area(buf->pool, buf->data, buf->size);
    buf->data = area;
    buf->size = new_size;
    return area;
}

void buffer_reset(buffer *buf)
{
    buf->len = 0;
    buf->data[0] = 0;
}

void buffer_unref(buffer *buf)
{
    if (!buf)
        return;
    if (--buf->refs > 0)
        return;
    bufferpool *bp = buf->pool;
    buf->pool = nullptr;
    release_area(bp, buf->data, buf->size);
    buf->data = nullptr;
    buf->size = 0;
    buf->len = 0;
    pool_free(&bp->headers, buf);
}

void buffer_set_heap_alloc(void *(*alloc)(size_t)) { heap_alloc = alloc ? alloc : malloc; }
