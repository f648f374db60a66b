// The server record: every per-connection pool is sized from the descriptor
// capacity N, with P = (N/2)*2/3 blocks and K = (N/2)/4 for the short keys.
#include "tarnvale.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "conn.h"

// A listen() that fails on request: this program's definition is linked in place of
// the C library's, so start-up meets a failure that a real port cannot be made to
// give after a successful bind.
static int listen_fails_with; // the error to fail with; 0 makes the real call

extern "C" int listen(int fd, int backlog) noexcept
{
    if (listen_fails_with != 0) {
        errno = listen_fails_with;
        return -1;
    }
    return static_cast<int>(syscall(SYS_listen, fd, backlog));
}

// The daemon never frees its record; the test keeps every one reachable (a plain
// array: the leak check runs after static destructors).
server *kept_servers[16];
int nkept;

TEST(ServerInitTest, PoolsAreSizedFromTheDescriptorCapacity)
{
    const struct {
        int n, p, k;
    } rows[] = {{1000, 333, 125}, {1024, 341, 128}, {79, 26, 9}};
    Config.nwebservers = 1; // web server mode: no resolver threads
    for (const auto &r : rows) {
        SCOPED_TRACE(r.n);
        Config.max_fds = r.n;
        server_init();
        ASSERT_NE(tarnvale, nullptr);
        kept_servers[nkept++] = tarnvale;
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

// The engine is told the daemon's limits: two descriptors per client once the
// process's own files, the listeners and one probe socket per web server are counted;
// a short connect time where another web server can take over; and a resolver in
// host mode only, with its cache when caching is on.
TEST(ServerInitTest, EngineGetsItsLimitsAndResolverFromTheConfiguration)
{
    const struct {
        const char *name;
        int nlisten, nwebservers, caching;
        int max_clients, connect_seconds, cache_size; // cache_size -1: no resolver
    } rows[] = {
        {"host mode, caching", 2, 0, 1, 497, 80, DNS_CACHE_SIZE},
        {"host mode, no caching", 1, 0, 0, 497, 80, 0},
        {"one web server", 1, 1, 0, 497, 80, -1},
        {"two web servers", 1, 2, 0, 496, 10, -1},
        {"every listener and web server", 16, 64, 0, 458, 10, -1},
    };
    Config.max_fds = 1001;
    Config.dns_expires = 3600;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        Config.nlisten = r.nlisten;
        Config.nwebservers = r.nwebservers;
        Config.enable_dns_caching = static_cast<uint8_t>(r.caching);
        server_init();
        ASSERT_NE(tarnvale, nullptr);
        kept_servers[nkept++] = tarnvale;
        const sockets &s = tarnvale->sockets;
        EXPECT_EQ(s.max_fds, 1001);
        EXPECT_EQ(s.max_clients, r.max_clients);
        EXPECT_EQ(s.connect_seconds, r.connect_seconds);
        if (r.cache_size < 0) {
            EXPECT_EQ(s.dns, nullptr);
        } else {
            ASSERT_NE(s.dns, nullptr);
            EXPECT_EQ(s.dns->size, r.cache_size);
            EXPECT_EQ(s.dns->expires, 3600);
        }
    }
    Config.nlisten = 0;
    Config.nwebservers = 1;
}


// A handler can interrupt the event thread between reading the trace switch and
// acting on it, so SIGUSR1 only leaves a flag, and the main loop flips the switch.
TEST(ServerSignalTest, Sigusr1OnlyAsksTheMainLoopToFlipTracing)
{
    server *saved = tarnvale;
    server srv = {};
    errorlog log = {-1, nullptr, 0};
    srv.errorlog = &log;
    tarnvale = &srv;

    change_enable_debug(SIGUSR1);
    EXPECT_EQ(log.trace, 0) << "the handler flipped the switch itself";
    EXPECT_NE(toggle_trace, 0);
    server_toggle_trace();
    EXPECT_EQ(log.trace, 1);
    EXPECT_EQ(toggle_trace, 0);
    server_toggle_trace();
    EXPECT_EQ(log.trace, 1) << "a turn without a signal changes nothing";
    change_enable_debug(SIGUSR1);
    server_toggle_trace();
    EXPECT_EQ(log.trace, 0) << "the second signal switches it off again";

    srv.errorlog = nullptr;
    change_enable_debug(SIGUSR1);
    server_toggle_trace();
    EXPECT_EQ(toggle_trace, 0) << "without an error log the request is still taken";
    tarnvale = saved;
}

// What a call writes to standard error.
template <class Call> std::string standard_error_of(Call call)
{
    char path[] = "/tmp/tarnvale-stderr-XXXXXX";
    int file = mkstemp(path);
    fflush(stderr);
    int saved = dup(STDERR_FILENO);
    dup2(file, STDERR_FILENO);
    call();
    fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    std::string text;
    char chunk[512];
    ssize_t n;
    lseek(file, 0, SEEK_SET);
    while ((n = read(file, chunk, sizeof chunk)) > 0)
        text.append(chunk, static_cast<size_t>(n));
    close(file);
    unlink(path);
    return text;
}

// A listener that cannot listen would leave a daemon that never accepts anyone: start-up
// must end as it does for a failed bind.
TEST(ServerListenTest, FailedListenEndsStartUpWithAnError)
{
    Config.max_fds = 256;
    Config.nwebservers = 1;
    Config.nlisten = 1;
    Config.listen[0] = {};
    Config.listen[0].in4.sin_family = AF_INET;
    Config.listen[0].in4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    server_init();
    kept_servers[nkept++] = tarnvale;

    int rc = 0;
    listen_fails_with = EADDRINUSE;
    std::string err = standard_error_of([&] { rc = server_listen(); });
    listen_fails_with = 0;
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err.rfind("ERROR: Cannot listen on 127.0.0.1:", 0), 0u) << err;
    EXPECT_NE(err.find(", Address already in use\n"), std::string::npos) << err;
    Config.nlisten = 0;
}
