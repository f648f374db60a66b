// The server record: every per-connection pool is sized from the descriptor
// capacity N, with P = (N/2)*2/3 blocks and K = (N/2)/4 for the short keys.
#include "tarnvale.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "conn.h"
#include "sizes.h"
#include "currenttime.h"
#include "loadbalancer.h"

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
        EXPECT_EQ(tarnvale->attack_log, nullptr);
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
    // Configured time-outs replace the defaults, whatever the number of web servers.
    Config.nwebservers = 2;
    Config.server_connect_timeout = 7;
    Config.client_timeout = 5;
    Config.server_timeout = 6;
    server_init();
    kept_servers[nkept++] = tarnvale;
    EXPECT_EQ(tarnvale->sockets.connect_seconds, 7);
    EXPECT_EQ(tarnvale->sockets.client_seconds, 5);
    EXPECT_EQ(tarnvale->sockets.server_seconds, 6);
    Config.server_connect_timeout = 0;
    Config.nlisten = 0;
    Config.nwebservers = 1;
}

// A handler can interrupt the event thread between reading the trace switch and
// acting on it, so SIGUSR2 only leaves a flag, and the main loop flips the switch.
TEST(ServerSignalTest, Sigusr2OnlyAsksTheMainLoopToFlipTracing)
{
    server *saved = tarnvale;
    server srv = {};
    errorlog log = {-1, nullptr, 0, ERRORLOG_DEFAULT_LEVEL, 0, nullptr};
    srv.errorlog = &log;
    tarnvale = &srv;

    change_enable_debug(SIGUSR2);
    EXPECT_EQ(log.trace, 0) << "the handler flipped the switch itself";
    EXPECT_NE(toggle_trace, 0);
    server_toggle_trace();
    EXPECT_EQ(log.trace, 1);
    EXPECT_EQ(toggle_trace, 0);
    server_toggle_trace();
    EXPECT_EQ(log.trace, 1) << "a turn without a signal changes nothing";
    change_enable_debug(SIGUSR2);
    server_toggle_trace();
    EXPECT_EQ(log.trace, 0) << "the second signal switches it off again";

    srv.errorlog = nullptr;
    change_enable_debug(SIGUSR2);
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

// A plain loopback socket of the test: listening, or bound only (a port that refuses).
static int loopback_socket(bool listening, int *port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    if (listening) {
        EXPECT_EQ(listen(fd, 8), 0);
    }
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

// The whole server record in this process with one web server: a client request goes
// through the real accept, forwarding and relay, turn by turn, to a web server played
// by the test.
TEST(ServerOneWebServerTest, EveryEndOfARequestIsCountedByTheBalancer)
{
    enum ending { REPLY, CLOSE_WITHOUT_REPLY, REFUSE };
    const struct {
        const char *name;
        ending how;
        const char *expected; // start of what the client receives
    } rows[] = {
        {"reply relayed", REPLY, "HTTP/1.1 200 OK\r\n"},
        {"server closes without a reply", CLOSE_WITHOUT_REPLY, "HTTP/1.1 503 "},
        {"connect refused", REFUSE, "HTTP/1.1 503 "},
        {"still chosen after the refusal", REPLY, "HTTP/1.1 200 OK\r\n"},
    };
    static char whiteurl[] = "|";
    static char blockurl[] = "http://127.0.0.1/blocked";
    currenttime_override(0);
    set_current_time();
    Config.max_fds = 256;
    Config.nlisten = 1;
    Config.listen[0] = {};
    Config.listen[0].in4.sin_family = AF_INET;
    Config.listen[0].in4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Config.nwebservers = 1;
    Config.enable_sessions = 0;
    Config.whiteurl = whiteurl;
    Config.blockurl = blockurl;
    Config.max_url_length = 4096;
    int backend_port = 0, refusing_port = 0;
    int backend = loopback_socket(true, &backend_port);
    int refusing = loopback_socket(false, &refusing_port);

    server_init();
    kept_servers[nkept++] = tarnvale;
    ASSERT_EQ(server_listen(), 0);
    sockets *s = &tarnvale->sockets;
    int proxy_port = 0;
    for (int fd = 0; fd <= s->max_fd; fd++) {
        if (s->items[fd].op == SOCK_OP_LISTEN) {
            addr_slot a = {};
            socklen_t len = sizeof a;
            getsockname(fd, &a.sa, &len);
            proxy_port = ntohs(a.in4.sin_port);
        }
    }
    ASSERT_NE(proxy_port, 0);
    static loadbalancer lb;
    loadbalancer_init(&lb, s, nullptr, Config.webservers, 1);
    tarnvale->loadbalancer = &lb;

    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Config.webservers[0].addr = {};
        Config.webservers[0].addr.in4.sin_family = AF_INET;
        Config.webservers[0].addr.in4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        Config.webservers[0].addr.in4.sin_port =
            htons(static_cast<uint16_t>(row.how == REFUSE ? refusing_port : backend_port));

        int client = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<uint16_t>(proxy_port));
        ASSERT_EQ(connect(client, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
        const char request[] = "GET / HTTP/1.0\r\nHost: shop.test\r\n\r\n";
        ASSERT_EQ(send(client, request, sizeof request - 1, 0),
                  static_cast<ssize_t>(sizeof request - 1));
        fcntl(client, F_SETFL, O_NONBLOCK);

        std::string received;
        bool closed = false;
        // The web server's side: accepted, then answered once the head is in.
        int server_side = -1;
        std::string head;
        bool answered = row.how == REFUSE;
        for (int turn = 0; turn < 5000 && !closed; turn++) {
            sockets_checkevents(s, 1);
            if (!answered && server_side < 0)
                server_side = accept4(backend, nullptr, nullptr, SOCK_NONBLOCK);
            if (!answered && server_side >= 0) {
                char chunk[1024];
                ssize_t n = recv(server_side, chunk, sizeof chunk, 0);
                if (n > 0)
                    head.append(chunk, static_cast<size_t>(n));
                if (row.how == REPLY && head.find("\r\n\r\n") != std::string::npos) {
                    const char reply[] = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok";
                    EXPECT_EQ(send(server_side, reply, sizeof reply - 1, 0),
                              static_cast<ssize_t>(sizeof reply - 1));
                    answered = true;
                } else if (row.how == CLOSE_WITHOUT_REPLY) {
                    answered = true;
                }
                if (answered)
                    close(server_side);
            }
            char chunk[1024];
            ssize_t n;
            while ((n = recv(client, chunk, sizeof chunk, 0)) > 0)
                received.append(chunk, static_cast<size_t>(n));
            closed = n == 0;
        }
        close(client);
        EXPECT_TRUE(closed) << "the proxy never finished";
        EXPECT_EQ(received.rfind(row.expected, 0), 0u) << received;
        EXPECT_EQ(lb.state[0].active, 0) << "a connection counted as still in progress";
        // The only server is still chosen after a refusal, but shows as down until a
        // connect to it succeeds again.
        EXPECT_EQ(lb.state[0].down, row.how == REFUSE ? 1 : 0);
    }
    close(backend);
    close(refusing);
    Config.nlisten = 0;
}

// The live keepers (by their process name) whose parent is this test.
static int keepers_here()
{
    int n = 0;
    for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream in(entry.path() / "stat");
        std::string line;
        if (!std::getline(in, line) || line.find("(tarnvale-keeper)") == std::string::npos)
            continue;
        char state = 0;
        int ppid = 0;
        if (sscanf(line.c_str() + line.rfind(')') + 1, " %c %d", &state, &ppid) == 2 &&
            ppid == getpid() && state != 'Z')
            n++;
    }
    return n;
}

// The keeper keeps root's rights for a serving process that gave them up: it must
// never end a process it did not start, whatever pid it is asked to end. It lives as
// long as its channel.
TEST(KeeperTest, EndsOnlyItsOwnSuccessorAndEndsWithItsChannel)
{
    pid_t bystander = fork();
    ASSERT_GE(bystander, 0);
    if (bystander == 0) {
        pause();
        _exit(0);
    }
    ASSERT_EQ(keeper_start(), 0);
    EXPECT_EQ(keepers_here(), 1);
    keeper_end(bystander); // answered once the keeper has refused (or done) it
    usleep(100 * 1000);
    EXPECT_EQ(waitpid(bystander, nullptr, WNOHANG), 0) << "the keeper killed a process not its own";
    EXPECT_EQ(kill(bystander, 0), 0);

    keeper_stop();
    EXPECT_EQ(keepers_here(), 0);
    pid_t pid = -1;
    EXPECT_EQ(keeper_spawn(nullptr, 0, -1, -1, -1, -1, &pid), KEEPER_GONE);
    EXPECT_EQ(pid, 0);
    kill(bystander, SIGKILL);
    waitpid(bystander, nullptr, 0);
}
