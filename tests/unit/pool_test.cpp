#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "pool.h"

namespace {

// Pools live for the whole process in the daemon; a test gives its idle blocks and
// its free list back so that the leak checker sees only real leaks.
void pool_drop(pool *p)
{
    for (int i = 0; i < p->nfree; i++)
        free(p->free[i]);
    free(p->free);
}

TEST(PoolTest, ServesIdleBlocksThenTheHeap)
{
    pool p;
    pool_init(&p, 48, 100);
    EXPECT_EQ(p.size, 48);
    EXPECT_EQ(p.max, 100);
    EXPECT_EQ(p.nfree, 10);
    EXPECT_EQ(p.total, 10);

    std::vector<void *> out;
    std::set<void *> distinct;
    for (int i = 0; i < 100; i++) {
        EXPECT_EQ(pool_is_empty(&p), 0) << "after " << i << " blocks";
        void *block = pool_alloc(&p);
        ASSERT_NE(block, nullptr);
        memset(block, 0x5a, 48); // the whole block is usable
        out.push_back(block);
        distinct.insert(block);
        if (i == 10) {
            EXPECT_EQ(p.total, 11); // the eleventh comes from the heap
        }
    }
    EXPECT_EQ(distinct.size(), 100u);
    EXPECT_EQ(p.total, 100);
    EXPECT_EQ(pool_is_empty(&p), 1);

    // Exhaustion is advisory: the heap still serves.
    void *extra = pool_alloc(&p);
    ASSERT_NE(extra, nullptr);
    EXPECT_EQ(p.total, 101);
    out.push_back(extra);

    // Back they go: the free list keeps max blocks, the rest returns to the heap.
    for (void *block : out)
        pool_free(&p, block);
    EXPECT_EQ(p.nfree, 100);
    EXPECT_EQ(p.total, 100);
    EXPECT_EQ(pool_is_empty(&p), 0);

    // A released block is the next one handed out: steady state never touches the heap.
    void *a = pool_alloc(&p);
    pool_free(&p, a);
    EXPECT_EQ(pool_alloc(&p), a);
    EXPECT_EQ(p.total, 100);
    pool_free(&p, a);
    pool_drop(&p);
}

// A free list smaller than the ten blocks made up front must never be written past
// (the sanitizer build checks the writes); blocks beyond it go to the heap.
TEST(PoolTest, SmallFreeListIsNeverOverrun)
{
    for (int max : {0, 1, 3, 9, 10}) {
        SCOPED_TRACE(max);
        pool p;
        pool_init(&p, 16, max);
        EXPECT_LE(p.nfree, max);
        EXPECT_EQ(p.total, p.nfree);
        std::vector<void *> out;
        for (int i = 0; i < 15; i++) {
            out.push_back(pool_alloc(&p));
            ASSERT_NE(out.back(), nullptr);
        }
        EXPECT_EQ(p.nfree, 0);
        EXPECT_EQ(p.total, 15);
        EXPECT_EQ(pool_is_empty(&p), 1);
        for (void *block : out)
            pool_free(&p, block);
        EXPECT_EQ(p.nfree, max);
        EXPECT_EQ(p.total, max);
        pool_drop(&p);
    }
}

} // namespace
