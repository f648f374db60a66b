// The server record: every per-connection pool is sized from the descriptor
// capacity N, with P = (N/2)*2/3 blocks and K = (N/2)/4 for the short keys.
#include "tarnvale.h"

#include <gtest/gtest.h>

#include <vector>

#include "conn.h"

TEST(ServerInitTest, PoolsAreSizedFromTheDescriptorCapacity)
{
    // The daemon never frees its record; keep every one reachable.
    static std::vector<server *> made;
    const struct {
        int n, p, k;
    } rows[] = {{1000, 333, 125}, {1024, 341, 128}, {79, 26, 9}};
    Config.nwebservers = 1; // web server mode: no resolver threads
    for (const auto &r : rows) {
        SCOPED_TRACE(r.n);
        Config.max_fds = r.n;
        server_init();
        ASSERT_NE(tarnvale, nullptr);
        made.push_back(tarnvale);
        ASSERT_NE(tarnvale->conns, nullptr);
        const struct {
            const bufferpool *pool;
            int size, count;
        } pools[] = {
            {&tarnvale->request_pool, 1024, r.p}, {&tarnvale->decode_pool, 1024, r.p},
            {&tarnvale->reply_pool, 512, r.p},    {&tarnvale->key64_pool, 64, r.k},
            {&tarnvale->key128_pool, 128, r.p},   {&tarnvale->body_pool, 4096, r.p},
        };
        for (const auto &p : pools) {
            EXPECT_EQ(p.pool->size, p.size);
            EXPECT_EQ(p.pool->data.max, p.count);
        }
        EXPECT_EQ(tarnvale->conns[r.n - 1].client_fd, 0) << "one zeroed record per descriptor";
        EXPECT_EQ(tarnvale->accesslog, nullptr);
        EXPECT_EQ(tarnvale->errorlog, nullptr);
        EXPECT_EQ(tarnvale->loadbalancer, nullptr);
    }
}
