#pragma once

#include <cstddef>
#include <type_traits>

#include "pool.h"

// A pool of data blocks of one size paired with a pool of buffer records.
struct bufferpool {
    pool data;    // data blocks of `size` bytes
    pool headers; // blocks holding one buffer record each
    int size;     // block size of `data`; the initial capacity of every buffer
};

// A growable, reference-counted byte area. Whenever len < size the byte after the
// content is 0, so the content reads as a C string; a full buffer has no terminator.
// The data area is a pool block exactly when size == pool->size; any other size
// means buffer_grow took it from the heap.
struct buffer {
    char *data;       // the data area
    int len;          // bytes in use
    int size;         // capacity of data
    int refs;         // reference count; 1 after buffer_alloc
    bufferpool *pool; // where the record and the first block came from
};
static_assert(std::is_trivially_copyable_v<buffer>);

void bufferpool_init(bufferpool *bp, int size, int count);
// Frees the pool's idle blocks; for a pool none of whose buffers is still held.
void bufferpool_release(bufferpool *bp);

int bufferpool_is_empty(const bufferpool *bp);

// Returns a new empty buffer with one reference, or NULL when no record or block
// can be had (nothing is kept then).
buffer *buffer_alloc(bufferpool *bp);

// Appends n bytes, doubling the area while they do not fit. Returns 0, or -1 when
// the heap refused to grow the area: the buffer is then unchanged.
int buffer_add(buffer *buf, const void *src, int n);

// Appends the decimal text of value (no terminator counted). 0, or -1 as buffer_add.
int buffer_add_int(buffer *buf, int value);

// Moves the content into a heap block of new_size (>= len) bytes and releases the
// old area. Returns the new area, or NULL with the buffer unchanged.
char *buffer_grow(buffer *buf, int new_size);

// Empties the buffer; the area and its size stay.
void buffer_reset(buffer *buf);

// Drops one reference; the last one returns the area and the record. NULL is harmless.
void buffer_unref(buffer *buf);

// Tests only: the allocator buffer_grow takes its areas from (NULL restores malloc),
// so that a refusal of the heap can be simulated.
void buffer_set_heap_alloc(void *(*alloc)(size_t));
