/*
 * Recycles equal-sized heap blocks through a stack of at most max idle slots, with total counting
 * every block made and not yet handed back to the heap.
 */
#include "pool.h"

#include <cstdlib>

// Blocks made up front; a pool whose free list is smaller gets only as many.
constexpr int POOL_INITIAL_BLOCKS = 10;

void pool_init(pool *p, int size, int max)
{
    p->size = size;
    p->max = max;
    // At least one slot, so a zero max still gets a list; if calloc fails, free stays NULL and no
    // blocks are made.
    p->free = static_cast<void **>(calloc(max > 0 ? max : 1, sizeof(void *)));
    p->nfree = 0;
    p->total = 0;
    int initial = max < POOL_INITIAL_BLOCKS ? max : POOL_INITIAL_BLOCKS;
    for (int i = 0; i < initial && p->free; i++) {
        void *block = malloc(size);
        if (!block)
            break;
        p->free[p->nfree++] = block;
        p->total++;
    }
}

void *pool_alloc(pool *p)
{
    if (p->nfree > 0)
        return p->free[--p->nfree];
    void *block = malloc(p->size);
    if (block)
        p->total++;
    return block;
}

void pool_free(pool *p, void *block)
{
    if (!block)
        return;
    // A full or released list sends the block back to the heap, so total drops.
    if (!p->free || p->nfree >= p->max) {
        free(block);
        p->total--;
        return;
    }
    p->free[p->nfree++] = block;
}

int pool_is_empty(const pool *p) { return p->total >= p->max && p->nfree == 0; }

void pool_release(pool *p)
{
    for (int i = 0; i < p->nfree; i++)
        free(p->free[i]);
    p->total -= p->nfree;
    p->nfree = 0;
    free(p->free);
    p->free = nullptr;
}
