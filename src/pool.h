#pragma once

// A free-list allocator of equal-sized heap blocks. Not locked: a pool belongs to
// one thread at a time (or is guarded by its owner's lock).
struct pool {
    int size;    // size of every block, in bytes
    int total;   // blocks on the free list plus blocks handed out and not yet freed
    int max;     // capacity of the free list; handed-out count at which it is exhausted
    void **free; // the free list, a stack of `max` slots (at least 10, see pool_init)
    int nfree;   // blocks on the free list
};

// Sets up the pool and puts min(10, max) fresh blocks on its free list (a free
// list of fewer than 10 slots is never written past).
void pool_init(pool *p, int size, int max);

// Returns an idle block, or a new heap block (total + 1); NULL when the heap has none.
void *pool_alloc(pool *p);

// Keeps the block when the free list has room, else gives it to the heap (total - 1).
void pool_free(pool *p, void *block);

// Frees the idle blocks and the free list. Blocks still handed out stay the holder's.
void pool_release(pool *p);

// 1 when all `max` blocks are handed out and none is idle. Advisory: pool_alloc
// still serves from the heap beyond that point.
int pool_is_empty(const pool *p);
