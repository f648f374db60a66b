#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "buffer.h"

namespace {

std::string content(const buffer *buf) { return std::string(buf->data, buf->len); }

void *refuse(size_t) { return nullptr; }

// A bufferpool per test, given back at the end so that the leak checker sees only
// real leaks (the daemon's pools live for the whole process).
class BufferTest : public testing::Test {
  protected:
    void SetUp() override { bufferpool_init(&bp, 64, 100); }

    void TearDown() override
    {
        buffer_set_heap_alloc(nullptr);
        for (pool *p : {&bp.data, &bp.headers}) {
            for (int i = 0; i < p->nfree; i++)
                free(p->free[i]);
            free(p->free);
        }
    }

    bufferpool bp;
};

TEST_F(BufferTest, AllocGivesAnEmptyTerminatedBuffer)
{
    buffer *buf = buffer_alloc(&bp);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(buf->len, 0);
    EXPECT_EQ(buf->size, 64);
    EXPECT_EQ(buf->refs, 1);
    EXPECT_EQ(buf->pool, &bp);
    EXPECT_EQ(buf->data[0], 0);
    EXPECT_EQ(bp.data.nfree, 9);
    EXPECT_EQ(bp.headers.nfree, 9);

    EXPECT_EQ(buffer_add(buf, "", 0), 0);
    EXPECT_EQ(buf->len, 0);
    EXPECT_EQ(buf->data[0], 0);
    buffer_unref(buf);
    EXPECT_EQ(bp.data.nfree, 10);
    EXPECT_EQ(bp.headers.nfree, 10);
}

// Up to size bytes stay in the pool block without a terminator (the sanitizer build
// catches a zero written past it); one byte more doubles the area.
TEST_F(BufferTest, ExactFitLeavesNoTerminatorAndNextByteGrows)
{
    buffer *buf = buffer_alloc(&bp);
    char *block = buf->data;
    std::string full(64, 'x');
    ASSERT_EQ(buffer_add(buf, full.data(), 64), 0);
    EXPECT_EQ(buf->data, block);
    EXPECT_EQ(buf->size, 64);
    EXPECT_EQ(buf->len, 64);

    ASSERT_EQ(buffer_add(buf, "y", 1), 0);
    EXPECT_EQ(buf->size, 128);
    EXPECT_EQ(buf->len, 65);
    EXPECT_EQ(content(buf), full + "y");
    EXPECT_EQ(buf->data[65], 0);
    EXPECT_EQ(bp.data.nfree, 10); // the pool block went back at once
    buffer_unref(buf);
    EXPECT_EQ(bp.data.nfree, 10); // the grown area went to the heap
    EXPECT_EQ(bp.headers.nfree, 10);
}

TEST_F(BufferTest, GrowthDoublesAndKeepsContent)
{
    bufferpool big;
    bufferpool_init(&big, 1024, 10);
    buffer *buf = buffer_alloc(&big);
    std::string text;
    for (int i = 0; i < 3000; i++)
        text += static_cast<char>('a' + i % 26);
    ASSERT_EQ(buffer_add(buf, "<", 1), 0);
    ASSERT_EQ(buffer_add(buf, text.data(), 3000), 0);
    EXPECT_EQ(buf->size, 4096); // 1024, 2048, 4096
    EXPECT_EQ(content(buf), "<" + text);
    EXPECT_EQ(buf->data[buf->len], 0);
    EXPECT_EQ(big.data.nfree, 10);

    // Explicit growth, as the readers enlarge a buffer before reading into it.
    buffer_reset(buf);
    EXPECT_EQ(buf->len, 0);
    EXPECT_EQ(buf->data[0], 0);
    EXPECT_EQ(buf->size, 4096);
    ASSERT_EQ(buffer_add(buf, "abc", 3), 0);
    char *area = buffer_grow(buf, 8192);
    ASSERT_NE(area, nullptr);
    EXPECT_EQ(buf->data, area);
    EXPECT_EQ(buf->size, 8192);
    EXPECT_STREQ(buf->data, "abc");
    EXPECT_EQ(buffer_grow(buf, 2), nullptr); // below the content: refused
    EXPECT_EQ(content(buf), "abc");
    buffer_unref(buf);
    EXPECT_EQ(big.headers.nfree, 10);
    for (pool *p : {&big.data, &big.headers}) {
        for (int i = 0; i < p->nfree; i++)
            free(p->free[i]);
        free(p->free);
    }
}

// Only a grown area is released to the heap: a buffer grown back to exactly the
// pool's size returns its area to the pool, by size alone.
TEST_F(BufferTest, ReleaseGoesByAreaSize)
{
    buffer *buf = buffer_alloc(&bp);
    ASSERT_NE(buffer_grow(buf, 256), nullptr);
    EXPECT_EQ(bp.data.nfree, 10);
    ASSERT_NE(buffer_grow(buf, 64), nullptr);
    EXPECT_EQ(bp.data.nfree, 10); // 256 bytes went to the heap
    buffer_unref(buf);
    EXPECT_EQ(bp.data.nfree, 11); // the 64-byte area joins the pool's free list
}

TEST_F(BufferTest, ReferencesKeepTheBuffer)
{
    buffer_unref(nullptr);
    buffer *buf = buffer_alloc(&bp);
    buf->refs++;
    buffer_unref(buf);
    EXPECT_EQ(buf->refs, 1);
    EXPECT_EQ(buf->pool, &bp);
    ASSERT_EQ(buffer_add(buf, "still here", 10), 0);
    EXPECT_STREQ(buf->data, "still here");
    buffer_unref(buf);
    EXPECT_EQ(bp.headers.nfree, 10);
}

TEST_F(BufferTest, AddInt)
{
    const struct {
        int value;
        const char *text;
    } cases[] = {
        {0, "0"}, {-5, "-5"}, {42, "42"}, {INT_MAX, "2147483647"}, {INT_MIN, "-2147483648"},
    };
    buffer *buf = buffer_alloc(&bp);
    for (const auto &c : cases) {
        buffer_reset(buf);
        ASSERT_EQ(buffer_add(buf, "n=", 2), 0);
        ASSERT_EQ(buffer_add_int(buf, c.value), 0);
        EXPECT_EQ(content(buf), std::string("n=") + c.text);
        EXPECT_EQ(buf->data[buf->len], 0);
    }
    buffer_unref(buf);
}

// A growth the heap refuses leaves the buffer as it was and says so.
TEST_F(BufferTest, RefusedGrowthLeavesBufferUnchanged)
{
    buffer *buf = buffer_alloc(&bp);
    ASSERT_EQ(buffer_add(buf, "keep", 4), 0);
    buffer_set_heap_alloc(refuse);
    char *before = buf->data;
    std::string more(100, 'm');
    EXPECT_EQ(buffer_add(buf, more.data(), 100), -1);
    EXPECT_EQ(buffer_grow(buf, 4096), nullptr);
    EXPECT_EQ(buffer_add_int(buf, 1), 0); // still fits: no growth needed
    EXPECT_EQ(buf->data, before);
    EXPECT_EQ(buf->size, 64);
    EXPECT_EQ(content(buf), "keep1");
    EXPECT_EQ(bp.data.nfree, 9); // the pool block was not given back

    // A length that no int size can hold is refused without overflow.
    buffer_set_heap_alloc(nullptr);
    EXPECT_EQ(buffer_add(buf, more.data(), INT_MAX), -1);
    EXPECT_EQ(content(buf), "keep1");
    buffer_unref(buf);
}

} // namespace
