// The server record: every per-connection pool is sized from the descriptor
// capacity N, with P = (N/2)*2/3 blocks and K = (N/2)/4 for the short keys.
#include "tarnvale.h"

#include <gtest/gtest.h>

#include "conn.h"
#include "sizes.h"

// The daemon never frees its record; the test keeps every one reachable (a plain
// array: the leak check runs after static destructors).
server *kept_servers[3];

TEST(ServerInitTest, PoolsAreSizedFromTheDescriptorCapacity)
{
    int next = 0;
    const struct {
        int n, p, k;
    } rows[] = {{1000, 333, 125}, {1024, 341, 128}, {79, 26, 9}};
    Config.nwebservers = 1; // web server mode: no resolver threads
    for (const auto &r : rows) {
        SCOPED_TRACE(r.n);
        Config.max_fds = r.n;
        server_init();
        ASSERT_NE(tarnvale, nullptr);
        kept_servers[next++] = tarnvale;
        ASSERT_NE(tarnvale->conns, nullptr);
        const struct {
            const bufferpool *pool;
            int size, count;
        } pools[] = {
            {&tarnvale->request_pool, REQUEST_BLOCK, r.p},
            {&tarnvale->decode_pool, DECODE_BLOCK, r.p},
            {&tarnvale->reply_pool, REPLY_BLOCK, r.p},
            {&tarnvale->key64_pool, KEY_SHORT_BLOCK, r.k},
            {&tarnvale->key128_pool, KEY_BLOCK, r.p},
            {&tarnvale->body_pool, RELAY_BLOCK, r.p},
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
