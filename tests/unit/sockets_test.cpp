// The event engine over real loopback sockets and the real epoll, driven turn by
// turn. Deadlines are moved with the clock seam, never by sleeping.
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "currenttime.h"
#include "dns.h"
#include "sockets.h"
#include "test_ca.h"
#include "tls.h"

#include <openssl/ssl.h>

namespace {

constexpr int32_t T0 = 1700000000;
constexpr int CONNECT_SECONDS = 80;
constexpr int READ_SECONDS = 40;

// Resolvers keep worker threads that hold on to them: they are never freed, and
// the list that keeps them reachable is never destroyed.
auto &resolvers = *new std::vector<dns *>;

// A buffer record over a test-owned area with one sentinel byte after it, so that
// a write past `size` shows.
struct TestBuf {
    std::vector<char> area;
    buffer b{};
    TestBuf(int size, const std::string &content = "") : area(size + 1, 'Z')
    {
        memcpy(area.data(), content.data(), content.size());
        b.data = area.data();
        b.len = static_cast<int>(content.size());
        b.size = size;
        b.refs = 1;
    }
    std::string text() const { return std::string(b.data, b.len); }
    char sentinel() const { return area[b.size]; }
};

struct Outcome {
    int calls = 0;
    int fd = -1;
    int error = -1;
    int eof = -1;
    buffer *buf = nullptr;
};

void on_read(int fd, void *data, buffer *buf, int error, int eof)
{
    auto *o = static_cast<Outcome *>(data);
    o->calls++;
    o->fd = fd;
    o->buf = buf;
    o->error = error;
    o->eof = eof;
}

void on_write(int fd, void *data, buffer *buf, int error)
{
    auto *o = static_cast<Outcome *>(data);
    o->calls++;
    o->fd = fd;
    o->buf = buf;
    o->error = error;
}

void on_connect(int fd, void *data, int error)
{
    auto *o = static_cast<Outcome *>(data);
    o->calls++;
    o->fd = fd;
    o->error = error;
}

struct Accepted {
    std::vector<int> fds;
    std::vector<addr_slot> peers;
};

void on_accept(int fd, addr_slot peer, void *data)
{
    auto *a = static_cast<Accepted *>(data);
    a->fds.push_back(fd);
    a->peers.push_back(peer);
}

addr_slot loopback(int port)
{
    addr_slot a = {};
    a.in4.sin_family = AF_INET;
    a.in4.sin_port = htons(static_cast<uint16_t>(port));
    a.in4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A port that nothing listens on: bound once, then released.
int unused_port()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    addr_slot a = loopback(0);
    bind(fd, &a.sa, sizeof a.in4);
    socklen_t len = sizeof a;
    getsockname(fd, &a.sa, &len);
    close(fd);
    return ntohs(a.in4.sin_port);
}

class SocketsTest : public ::testing::Test {
  protected:
    sockets s{};
    Accepted accepted;
    int listen_fd = -1;
    int port = 0;
    std::vector<int> owned; // plain sockets of the test, closed at the end

    void SetUp() override
    {
        currenttime_override(T0);
        set_current_time();
        init_engine(1024);
    }

    void TearDown() override
    {
        free_engine();
        for (int fd : owned)
            close(fd);
        currenttime_override(0);
    }

    // An engine as the daemon builds it with one listener and one web server, given
    // the resolver when there is one.
    void init_engine(int max_fds, dns *resolver = nullptr)
    {
        sockets_params params = {};
        params.max_fds = max_fds;
        params.max_clients = (max_fds - 5 - 1 - 1) / 2;
        params.connect_seconds = CONNECT_SECONDS;
        params.client_seconds = READ_SECONDS;
        params.server_seconds = READ_SECONDS;
        params.dns = resolver;
        ASSERT_EQ(sockets_init(&s, &params), 0);
    }

    // The engine lives for the whole process in the daemon; tests give it back.
    void free_engine()
    {
        for (int fd = 3; fd <= s.max_fd; fd++)
            if (s.items[fd].registered)
                sockets_close(&s, fd);
        close(s.epfd);
        free(s.items);
        free(s.epoll_events);
        free(s.pending.items);
        free(s.queued);
        s = {};
        listen_fd = -1;
        accepted = {};
    }

    void ensure_listener()
    {
        if (listen_fd >= 0)
            return;
        listen_fd = sockets_new(&s, AF_INET);
        ASSERT_GE(listen_fd, 0);
        int one = 1;
        setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        addr_slot a = loopback(0);
        ASSERT_EQ(bind(listen_fd, &a.sa, sizeof a.in4), 0);
        ASSERT_EQ(listen(listen_fd, 4096), 0);
        socklen_t len = sizeof a;
        getsockname(listen_fd, &a.sa, &len);
        port = ntohs(a.in4.sin_port);
        sockets_listen(&s, listen_fd, on_accept, &accepted);
    }

    // A blocking client of the test, connected to the listener's backlog.
    int connect_client()
    {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        addr_slot a = loopback(port);
        EXPECT_EQ(connect(fd, &a.sa, sizeof a.in4), 0);
        owned.push_back(fd);
        return fd;
    }

    template <class Done> bool run_until(Done done, int max_turns = 2000)
    {
        for (int i = 0; i < max_turns && !done(); i++)
            sockets_checkevents(&s, 1);
        return done();
    }

    // An accepted descriptor of the engine and its plain peer.
    std::pair<int, int> accepted_pair()
    {
        ensure_listener();
        size_t before = accepted.fds.size();
        int peer = connect_client();
        EXPECT_TRUE(run_until([&] { return accepted.fds.size() > before; }));
        return {accepted.fds.back(), peer};
    }
};

// An outcome known inside the starting call still waits for the next turn.
TEST_F(SocketsTest, CallbacksNeverRunInsideTheStartingCall)
{
    ensure_listener();
    auto [rfd, rpeer] = accepted_pair();
    auto [wfd, wpeer] = accepted_pair();
    ASSERT_EQ(send(rpeer, "hello", 5, 0), 5);
    usleep(10000);

    TestBuf rbuf(64), wbuf(64, "short reply");
    Outcome read, write, conn;
    sockets_read(&s, rfd, &rbuf.b, on_read, &read);
    sockets_write(&s, wfd, &wbuf.b, on_write, &write);
    int cfd = sockets_new(&s, AF_INET);
    addr_slot target = loopback(port);
    sockets_connect(&s, cfd, &target, on_connect, &conn);

    EXPECT_EQ(read.calls + write.calls + conn.calls, 0);
    EXPECT_EQ(rbuf.text(), "hello") << "the read is attempted at once";
    sockets_checkevents(&s, 0);
    EXPECT_EQ(read.calls, 1);
    EXPECT_EQ(write.calls, 1);
    EXPECT_EQ(write.error, 0);
    EXPECT_TRUE(run_until([&] { return conn.calls > 0; }));
    EXPECT_EQ(conn.error, 0);
    for (int i = 0; i < 5; i++)
        sockets_checkevents(&s, 1);
    EXPECT_EQ(read.calls, 1);
    EXPECT_EQ(write.calls, 1);
    EXPECT_EQ(conn.calls, 1);
    EXPECT_EQ(s.items[rfd].op, SOCK_OP_NONE) << "the entry is emptied for the callback";
}

// One receive per read: bytes come first, the peer's end with the next read (never
// lost, and never a second receive that could only say "nothing more yet").
TEST_F(SocketsTest, ReadDeliversDataThenEndOfStream)
{
    struct Case {
        const char *name;
        std::string before;                             // already in the buffer
        std::string sent;                               // sent by the peer before it closes
        std::vector<std::pair<std::string, int>> reads; // buffer text and eof, per read
    };
    const Case cases[] = {
        {"data then close", "", "hello", {{"hello", 0}, {"hello", 1}}},
        {"close without data", "ab", "", {{"ab", 1}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto [fd, peer] = accepted_pair();
        if (!c.sent.empty()) {
            ASSERT_EQ(send(peer, c.sent.data(), c.sent.size(), 0), (ssize_t)c.sent.size());
        }
        shutdown(peer, SHUT_WR);
        usleep(10000);
        TestBuf buf(64, c.before);
        for (const auto &[text, eof] : c.reads) {
            Outcome o;
            sockets_read(&s, fd, &buf.b, on_read, &o);
            ASSERT_TRUE(run_until([&] { return o.calls > 0; }));
            for (int i = 0; i < 3; i++)
                sockets_checkevents(&s, 1);
            EXPECT_EQ(o.calls, 1);
            EXPECT_EQ(o.error, 0);
            EXPECT_EQ(o.eof, eof);
            EXPECT_EQ(o.buf, &buf.b);
            EXPECT_EQ(buf.text(), text);
            EXPECT_EQ(buf.b.data[buf.b.len], '\0');
        }
    }
}

// A kept connection waits with no operation; whether it can carry the next request is
// known without a receive once it is watched, and by a peek when it is not.
TEST_F(SocketsTest, IdleSocketTellsWhetherItCanCarryTheNextRequest)
{
    enum Peer { QUIET, WRITES, CLOSES };
    struct Case {
        const char *name;
        bool watched;
        Peer peer;
        int usable;
    };
    const Case cases[] = {
        {"watched, quiet", true, QUIET, 1},
        {"watched, peer wrote", true, WRITES, 0},
        {"watched, peer closed", true, CLOSES, 0},
        {"not watched, quiet", false, QUIET, 1},
        {"not watched, peer wrote", false, WRITES, 0},
        {"not watched, peer closed", false, CLOSES, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto [fd, peer] = accepted_pair();
        if (c.watched)
            sockets_watch_idle(&s, fd);
        if (c.peer == WRITES) {
            ASSERT_EQ(send(peer, "x", 1, 0), 1);
        }
        if (c.peer == CLOSES)
            shutdown(peer, SHUT_WR);
        usleep(10000);
        for (int i = 0; i < 3; i++)
            sockets_checkevents(&s, 1);
        EXPECT_EQ(sockets_idle_usable(&s, fd), c.usable);
    }
}

// A read for an answer on a watched socket waits for epoll's report instead of
// receiving at once; the answer is delivered whether it came before or after.
TEST_F(SocketsTest, AnswerReadGetsAnAnswerThatCameBeforeOrAfter)
{
    for (bool before : {true, false}) {
        SCOPED_TRACE(before ? "answer already there" : "answer comes later");
        auto [fd, peer] = accepted_pair();
        sockets_watch_idle(&s, fd);
        if (before) {
            ASSERT_EQ(send(peer, "reply", 5, 0), 5);
        }
        TestBuf buf(64);
        Outcome o;
        sockets_read_answer(&s, fd, &buf.b, on_read, &o);
        sockets_checkevents(&s, 0);
        if (!before) {
            ASSERT_EQ(send(peer, "reply", 5, 0), 5);
        }
        ASSERT_TRUE(run_until([&] { return o.calls > 0; }));
        EXPECT_EQ(o.error, 0);
        EXPECT_EQ(o.eof, 0);
        EXPECT_EQ(buf.text(), "reply");
    }
}

TEST_F(SocketsTest, ReadStopsWhenTheBufferIsFull)
{
    struct Case {
        const char *name;
        int size;
        int sent;
        int expected_len;
        bool terminated;
    };
    const Case cases[] = {
        {"exact fit leaves no terminator", 8, 20, 8, false},
        {"room left is terminated", 16, 5, 5, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto [fd, peer] = accepted_pair();
        std::string payload(c.sent, 'x');
        ASSERT_EQ(send(peer, payload.data(), payload.size(), 0), c.sent);
        usleep(10000);
        TestBuf buf(c.size);
        Outcome o;
        sockets_read(&s, fd, &buf.b, on_read, &o);
        ASSERT_TRUE(run_until([&] { return o.calls > 0; }));
        EXPECT_EQ(o.error, 0);
        EXPECT_EQ(o.eof, 0);
        EXPECT_EQ(buf.b.len, c.expected_len);
        EXPECT_EQ(buf.sentinel(), 'Z') << "nothing is written past the area";
        EXPECT_EQ(buf.b.data[c.expected_len] == '\0', c.terminated);
    }
}

// A read into a buffer without room asks the kernel for nothing and gets 0 back: that
// must not pass for the peer's end of stream, which would end a live connection as
// if the peer had closed it. Nothing is lost: a later read with room gets the data.
TEST_F(SocketsTest, ReadIntoAFullBufferIsAnErrorNotEndOfStream)
{
    for (bool data_waiting : {true, false}) {
        SCOPED_TRACE(data_waiting ? "data waiting" : "nothing sent yet");
        auto [fd, peer] = accepted_pair();
        if (data_waiting) {
            ASSERT_EQ(send(peer, "more", 4, 0), 4);
            usleep(10000);
        }
        TestBuf buf(8, "12345678");
        Outcome o;
        sockets_read(&s, fd, &buf.b, on_read, &o);
        ASSERT_TRUE(run_until([&] { return o.calls > 0; }));
        EXPECT_EQ(o.error, ENOBUFS);
        EXPECT_EQ(o.eof, 0);
        EXPECT_EQ(buf.text(), "12345678");
        EXPECT_EQ(buf.sentinel(), 'Z');

        if (!data_waiting) {
            ASSERT_EQ(send(peer, "more", 4, 0), 4);
        }
        buf.b.len = 0;
        sockets_read(&s, fd, &buf.b, on_read, &o);
        ASSERT_TRUE(run_until([&] { return o.calls > 1; }));
        EXPECT_EQ(o.error, 0);
        EXPECT_EQ(buf.text(), "more");
    }
}

TEST_F(SocketsTest, WriteLargerThanTheSocketBuffersArrivesWhole)
{
    auto [fd, peer] = accepted_pair();
    int small = 16 * 1024;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    fcntl(peer, F_SETFL, O_NONBLOCK);

    std::string payload(2 * 1024 * 1024, '\0');
    for (size_t i = 0; i < payload.size(); i++)
        payload[i] = static_cast<char>('a' + i % 23);
    TestBuf buf(static_cast<int>(payload.size()), payload);
    Outcome o;
    sockets_write(&s, fd, &buf.b, on_write, &o);
    ASSERT_EQ(s.items[fd].state, SOCK_ARMED) << "the socket must take only part of it";

    std::string received;
    char chunk[65536];
    for (int turn = 0; turn < 100000 && (o.calls == 0 || received.size() < payload.size());
         turn++) {
        sockets_checkevents(&s, 0);
        ssize_t n;
        while ((n = recv(peer, chunk, sizeof chunk, 0)) > 0)
            received.append(chunk, n);
    }
    EXPECT_EQ(o.calls, 1);
    EXPECT_EQ(o.error, 0);
    EXPECT_TRUE(received == payload) << "received " << received.size() << " bytes";
}

TEST_F(SocketsTest, WriteOfNothingCompletesAtOnce)
{
    auto [fd, peer] = accepted_pair();
    TestBuf buf(16);
    Outcome o;
    sockets_write(&s, fd, &buf.b, on_write, &o);
    EXPECT_EQ(o.calls, 0);
    sockets_checkevents(&s, 0);
    EXPECT_EQ(o.calls, 1);
    EXPECT_EQ(o.error, 0);
}

// The readiness the kernel's epoll set waits for on fd (EPOLLIN, EPOLLOUT or 0),
// read from the epoll instance's fdinfo. Error and hang-up, which the kernel always
// adds, are left out; a descriptor outside the set waits for nothing.
long kernel_interest(int epfd, int fd, bool *in_set = nullptr)
{
    std::string path = "/proc/self/fdinfo/" + std::to_string(epfd);
    FILE *f = fopen(path.c_str(), "r");
    if (!f)
        return -1;
    char line[256];
    long found = 0;
    bool seen = false;
    while (fgets(line, sizeof line, f)) {
        int tfd;
        unsigned events;
        if (sscanf(line, "tfd: %d events: %x", &tfd, &events) == 2 && tfd == fd) {
            found = events & (EPOLLIN | EPOLLOUT);
            seen = true;
        }
    }
    fclose(f);
    if (in_set)
        *in_set = seen;
    return found;
}

// The engine makes an epoll call only when the interest changes: a descriptor
// joins the set when it first has to wait, keeps its interest after a callback,
// and loses it when an event finds nothing waiting. Its own record must follow the
// kernel's through every kind of step: a change wrongly skipped would leave a
// read waiting for ever, or a turn spinning on readiness nobody asked for.
TEST_F(SocketsTest, EpollInterestFollowsEachStep)
{
    using namespace std::chrono;
    constexpr long INPUT = EPOLLIN;
    constexpr long OUTPUT = EPOLLOUT;
    constexpr long NONE = 0;
    auto [fd, peer] = accepted_pair();
    EXPECT_EQ(kernel_interest(s.epfd, fd), NONE) << "registered, nothing asked yet";
    fcntl(peer, F_SETFL, O_NONBLOCK);

    // Data already waiting: the read completes at once and asks nothing of the set.
    ASSERT_EQ(send(peer, "first", 5, 0), 5);
    usleep(10000);
    TestBuf rbuf(64);
    Outcome r;
    sockets_read(&s, fd, &rbuf.b, on_read, &r);
    ASSERT_TRUE(run_until([&] { return r.calls > 0; }));
    EXPECT_EQ(kernel_interest(s.epfd, fd), NONE) << "read done at once";

    rbuf.b.len = 0;
    sockets_read(&s, fd, &rbuf.b, on_read, &r);
    EXPECT_EQ(kernel_interest(s.epfd, fd), INPUT) << "read would block";
    ASSERT_EQ(send(peer, "ping", 4, 0), 4);
    ASSERT_TRUE(run_until([&] { return r.calls > 1; }));
    EXPECT_EQ(kernel_interest(s.epfd, fd), INPUT) << "kept after the callback";

    // The next read finds its data at once and leaves the interest as it was.
    ASSERT_EQ(send(peer, "tail", 4, 0), 4);
    usleep(10000);
    rbuf.b.len = 0;
    sockets_read(&s, fd, &rbuf.b, on_read, &r);
    ASSERT_TRUE(run_until([&] { return r.calls > 2; }));
    EXPECT_EQ(rbuf.text(), "tail");
    EXPECT_EQ(kernel_interest(s.epfd, fd), INPUT) << "kept after a read done at once";

    // Data for a descriptor with no operation: seen once, then no longer asked for,
    // so later turns sleep their whole wait.
    ASSERT_EQ(send(peer, "late", 4, 0), 4);
    usleep(10000);
    sockets_checkevents(&s, 0);
    EXPECT_EQ(kernel_interest(s.epfd, fd), NONE) << "an event found no operation";
    usleep(2 * SOCKETS_AWAKE_NS / 1000); // the engine sleeps again only after this
    auto start = steady_clock::now();
    sockets_checkevents(&s, 100);
    EXPECT_GE(steady_clock::now() - start, milliseconds(80)) << "the unread data woke the turn";
    EXPECT_EQ(r.calls, 3);
    rbuf.b.len = 0;
    sockets_read(&s, fd, &rbuf.b, on_read, &r);
    ASSERT_TRUE(run_until([&] { return r.calls > 3; }));
    EXPECT_EQ(rbuf.text(), "late");

    int small = 16 * 1024;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    std::string payload(1024 * 1024, 'w');
    TestBuf wbuf(static_cast<int>(payload.size()), payload);
    Outcome w;
    sockets_write(&s, fd, &wbuf.b, on_write, &w);
    EXPECT_EQ(kernel_interest(s.epfd, fd), OUTPUT) << "write would block";
    char chunk[65536];
    for (int turn = 0; turn < 100000 && w.calls == 0; turn++) {
        sockets_checkevents(&s, 0);
        while (recv(peer, chunk, sizeof chunk, 0) > 0) {
        }
    }
    ASSERT_EQ(w.calls, 1);
    rbuf.b.len = 0;
    sockets_read(&s, fd, &rbuf.b, on_read, &r);
    EXPECT_EQ(kernel_interest(s.epfd, fd), INPUT) << "a read that would block";

    // A descriptor number used again starts over, whatever the old one asked for.
    sockets_close(&s, fd);
    bool in_set = true;
    kernel_interest(s.epfd, fd, &in_set);
    EXPECT_FALSE(in_set) << "closed";
    int again = sockets_new(&s, AF_INET);
    ASSERT_EQ(again, fd) << "the lowest free number is given out again";
    EXPECT_EQ(kernel_interest(s.epfd, again), NONE);
    size_t before = accepted.fds.size();
    addr_slot target = loopback(port);
    Outcome c;
    sockets_connect(&s, again, &target, on_connect, &c);
    ASSERT_TRUE(run_until([&] { return c.calls > 0 && accepted.fds.size() > before; }));
    Outcome r2;
    rbuf.b.len = 0;
    sockets_read(&s, again, &rbuf.b, on_read, &r2);
    EXPECT_EQ(kernel_interest(s.epfd, again), INPUT);
    ASSERT_EQ(send(accepted.fds.back(), "again", 5, 0), 5);
    ASSERT_TRUE(run_until([&] { return r2.calls > 0; }));
    EXPECT_EQ(rbuf.text(), "again");
}

// epoll may refuse a descriptor (its limit of watches, a file it cannot watch). The
// operation that needed the watch must then fail through its callback, so that its
// connection ends instead of waiting for a report that never comes, and the entry
// must never claim a watch the kernel does not hold. A regular file stands in for
// the refused descriptor: epoll answers EPERM for it.
TEST_F(SocketsTest, EpollRefusalFailsTheOperationAndClaimsNoWatch)
{
    char path[] = "/tmp/tarnvale-sockets-XXXXXX";
    int file = mkstemp(path);
    ASSERT_GE(file, 0);
    unlink(path);
    owned.push_back(file);

    // Listening and watching an idle descriptor ask the set at once.
    int lfd = dup(file);
    ASSERT_EQ(sockets_adopt(&s, lfd), 0);
    errno = 0;
    EXPECT_EQ(sockets_listen(&s, lfd, on_accept, &accepted), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(s.items[lfd].op, SOCK_OP_NONE) << "no listener is left that never accepts";
    EXPECT_FALSE(s.items[lfd].in_epoll);
    sockets_watch_idle(&s, lfd);
    EXPECT_FALSE(s.items[lfd].in_epoll);
    sockets_close(&s, lfd);

    // A socket the set watched, its interest cleared by unread data, whose number then
    // names the file: the wait for an answer asks the set for input and is refused.
    auto [fd, peer] = accepted_pair();
    TestBuf rbuf(64);
    Outcome r;
    sockets_read(&s, fd, &rbuf.b, on_read, &r);
    ASSERT_EQ(send(peer, "ping", 4, 0), 4);
    ASSERT_TRUE(run_until([&] { return r.calls > 0; }));
    ASSERT_EQ(send(peer, "late", 4, 0), 4);
    usleep(10000);
    sockets_checkevents(&s, 0);
    ASSERT_EQ(kernel_interest(s.epfd, fd), 0);
    ASSERT_TRUE(s.items[fd].in_epoll);
    ASSERT_EQ(dup2(file, fd), fd);

    Outcome answer;
    rbuf.b.len = 0;
    sockets_read_answer(&s, fd, &rbuf.b, on_read, &answer);
    EXPECT_EQ(answer.calls, 0) << "outcomes wait for the next turn";
    ASSERT_TRUE(run_until([&] { return answer.calls > 0; }, 3));
    EXPECT_EQ(answer.calls, 1);
    EXPECT_EQ(answer.error, EPERM);
    EXPECT_EQ(answer.eof, 0);
    EXPECT_FALSE(s.items[fd].in_epoll);
    bool in_set = true;
    kernel_interest(s.epfd, fd, &in_set);
    EXPECT_FALSE(in_set);
}

// Outcomes are queued by descriptor number. The queue is sized for the whole table
// at start-up and holds each number once, however often operations are started or
// numbers used again before the turn: it never has to grow, so no outcome can be
// lost to a growth the heap refuses (a lost outcome would leave its connection
// waiting for good). Every last operation still gets its one callback.
TEST_F(SocketsTest, CompletionQueueNeverGrowsAndLosesNothing)
{
    free_engine();
    constexpr int MAX_FDS = 40;
    init_engine(MAX_FDS);
    const int capacity = s.pending.capacity;
    ASSERT_GT(capacity, MAX_FDS + 10) << "a slot for every table entry";

    std::vector<int> fds;
    for (;;) {
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
        if (sockets_adopt(&s, pair[0]) < 0 || sockets_adopt(&s, pair[1]) < 0) {
            close(pair[0]);
            close(pair[1]);
            break;
        }
        fds.push_back(pair[0]);
        fds.push_back(pair[1]);
    }
    ASSERT_GE(fds.size(), 30u);
    std::vector<TestBuf> bufs;
    bufs.reserve(fds.size());
    for (size_t i = 0; i < fds.size(); i++)
        bufs.emplace_back(8, "x");
    std::vector<Outcome> first(fds.size()), last(fds.size());
    for (int round = 0; round < 3; round++) {
        for (size_t i = 0; i < fds.size(); i++) {
            // Three writes started on each number before the turn: only the last counts.
            bufs[i].b.len = 1;
            sockets_write(&s, fds[i], &bufs[i].b, on_write, round < 2 ? &first[i] : &last[i]);
        }
    }
    // A number closed and given out again within the turn.
    sockets_close(&s, fds[0]);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
    ASSERT_EQ(pair[0], fds[0]);
    ASSERT_EQ(sockets_adopt(&s, pair[0]), 0);
    owned.push_back(pair[1]);
    sockets_write(&s, pair[0], &bufs[0].b, on_write, &last[0]);
    EXPECT_LE(s.pending.count, MAX_FDS + 10);
    EXPECT_EQ(s.pending.capacity, capacity);

    ASSERT_TRUE(run_until([&] {
        return std::all_of(last.begin(), last.end(), [](const Outcome &o) { return o.calls > 0; });
    }));
    sockets_checkevents(&s, 0);
    for (size_t i = 0; i < fds.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(first[i].calls, 0) << "replaced before the turn";
        EXPECT_EQ(last[i].calls, 1);
        EXPECT_EQ(last[i].error, 0);
    }
    EXPECT_EQ(s.pending.capacity, capacity);
}

// Every socket the engine hands out is non-blocking, whether made or accepted.
// And a reply head and its body are two sends; neither may wait for the peer to
// acknowledge the other (Nagle's algorithm against a delayed acknowledgement costs
// tens of milliseconds per reply). Accepted sockets take that from the listener.
TEST_F(SocketsTest, SocketsAreNonBlockingAndSendWithoutCoalescingDelay)
{
    auto [accepted_fd, peer] = accepted_pair();
    int outgoing = sockets_new(&s, AF_INET);
    ASSERT_GE(outgoing, 0);
    for (int fd : {accepted_fd, outgoing}) {
        SCOPED_TRACE(fd == outgoing ? "outgoing" : "accepted");
        EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
        int on = 0;
        socklen_t len = sizeof on;
        ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
        EXPECT_EQ(on, 1);
    }
    (void)peer;
}

// A client that resets its connection during a write must not end the process:
// the failure reaches the callback (this test does not ignore SIGPIPE).
TEST_F(SocketsTest, WriteToAResetPeerReportsTheError)
{
    auto [fd, peer] = accepted_pair();
    linger hard = {1, 0};
    setsockopt(peer, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close(peer);
    owned.erase(std::find(owned.begin(), owned.end(), peer));
    usleep(10000);
    std::string payload(256 * 1024, 'p');
    TestBuf buf(static_cast<int>(payload.size()), payload);
    Outcome o;
    sockets_write(&s, fd, &buf.b, on_write, &o);
    ASSERT_TRUE(run_until([&] { return o.calls > 0; }));
    EXPECT_TRUE(o.error == ECONNRESET || o.error == EPIPE) << o.error;
}

TEST_F(SocketsTest, ConnectToAClosedPortIsRefused)
{
    int fd = sockets_new(&s, AF_INET);
    ASSERT_GE(fd, 0);
    addr_slot target = loopback(unused_port());
    Outcome o;
    sockets_connect(&s, fd, &target, on_connect, &o);
    EXPECT_EQ(o.calls, 0);
    ASSERT_TRUE(run_until([&] { return o.calls > 0; }));
    EXPECT_EQ(o.error, ECONNREFUSED);
    EXPECT_EQ(s.clients, 0) << "an outgoing socket is not a client";
}

// A silent peer: the read fails with ETIMEDOUT once the cached clock has passed the
// deadline, and the scan that finds it runs at most 4 seconds later. The engine
// reads no clock of its own: here the wall clock stands still while the cached
// clock, which the main loop refreshes each turn, moves on.
TEST_F(SocketsTest, SilentReadTimesOutAfterItsDeadline)
{
    auto [fd, peer] = accepted_pair();
    TestBuf buf(64, "kept");
    Outcome o;
    sockets_read(&s, fd, &buf.b, on_read, &o);
    int armed_at = get_current_time();
    int fired_at = 0;
    for (int32_t t = T0; t <= T0 + 60 && !fired_at; t++) {
        currenttime_override(t);
        set_current_time();
        currenttime_override(T0);
        sockets_checkevents(&s, 0);
        sockets_checkevents(&s, 0);
        if (o.calls)
            fired_at = t;
    }
    EXPECT_EQ(o.calls, 1);
    EXPECT_EQ(o.error, ETIMEDOUT);
    EXPECT_EQ(o.eof, 0);
    EXPECT_EQ(buf.text(), "kept");
    EXPECT_GE(fired_at, armed_at + 41);
    EXPECT_LE(fired_at, armed_at + 45);
}

// Every deadline counts from the cached clock, never from the wall clock; here the
// two differ by 1000 seconds.
TEST_F(SocketsTest, DeadlinesOfEachOperation)
{
    // The two sides of a proxied request have their own read deadlines.
    constexpr int SERVER_READ_SECONDS = 33;
    struct Case {
        const char *name;
        socket_op op;
        int len;      // bytes written; for a read, 1 reads from a server socket
        int deadline; // relative to the cached clock
    };
    const Case cases[] = {
        {"read from a client", SOCK_OP_READ, 0, READ_SECONDS},
        {"read from a server", SOCK_OP_READ, 1, SERVER_READ_SECONDS},
        {"write of nothing", SOCK_OP_WRITE, 0, 10},
        {"write of 100 bytes", SOCK_OP_WRITE, 100, 11},
        {"write of 1023 bytes", SOCK_OP_WRITE, 1023, 21},
        {"write of 1024 bytes", SOCK_OP_WRITE, 1024, 22},
        {"connect: the engine's connect time", SOCK_OP_CONNECT, 0, CONNECT_SECONDS},
    };
    s.server_seconds = SERVER_READ_SECONDS;
    ensure_listener();
    currenttime_override(T0 + 1000);
    sockets_checkevents(&s, 0);
    ASSERT_EQ(get_current_time(), T0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TestBuf buf(2048, std::string(c.len, 'w'));
        Outcome o;
        int fd;
        if (c.op == SOCK_OP_CONNECT || (c.op == SOCK_OP_READ && c.len > 0)) {
            fd = sockets_new(&s, AF_INET);
            addr_slot target = loopback(port);
            sockets_connect(&s, fd, &target, on_connect, &o);
            if (c.op == SOCK_OP_READ)
                sockets_read(&s, fd, &buf.b, on_read, &o);
        } else {
            fd = accepted_pair().first;
            if (c.op == SOCK_OP_READ)
                sockets_read(&s, fd, &buf.b, on_read, &o);
            else
                sockets_write(&s, fd, &buf.b, on_write, &o);
        }
        EXPECT_EQ(s.items[fd].deadline, T0 + c.deadline);
        sockets_close(&s, fd);
    }
}

// An accepted connection costs 2 of a budget of min(room, 80).
TEST_F(SocketsTest, AcceptBudgetPerReadinessEvent)
{
    struct Case {
        const char *name;
        int room; // free client places; 0 = the engine's own limit
        int waiting;
        size_t expected;
    };
    const Case cases[] = {
        {"room for one", 1, 3, 1},
        {"room for three", 3, 3, 2},
        {"a hundred waiting", 0, 100, 40},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        free_engine();
        init_engine(1024);
        ensure_listener();
        for (int i = 0; i < c.waiting; i++)
            connect_client();
        if (c.room > 0)
            s.max_clients = s.clients + c.room;
        sockets_checkevents(&s, 100);
        EXPECT_EQ(accepted.fds.size(), c.expected);
        EXPECT_EQ(s.clients, static_cast<int>(c.expected));
        for (int fd : accepted.fds) {
            EXPECT_TRUE(s.items[fd].registered);
            EXPECT_TRUE(s.items[fd].is_client);
            EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, O_NONBLOCK);
        }
        for (int fd : owned)
            close(fd);
        owned.clear();
    }
}

TEST_F(SocketsTest, NothingIsAcceptedWhileClientsAreAtTheLimit)
{
    ensure_listener();
    s.max_clients = 1;
    connect_client();
    connect_client();
    for (int i = 0; i < 20; i++)
        sockets_checkevents(&s, 1);
    ASSERT_EQ(accepted.fds.size(), 1u);
    EXPECT_EQ(s.clients, 1);
    // The waiting connection must not end every wait at once: a full engine that
    // polls its listener again and again burns a processor.
    usleep(2 * SOCKETS_AWAKE_NS / 1000); // the engine sleeps again only after this
    auto start = std::chrono::steady_clock::now();
    sockets_checkevents(&s, 200);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));

    sockets_close(&s, accepted.fds[0]);
    EXPECT_EQ(s.clients, 0);
    EXPECT_TRUE(run_until([&] { return accepted.fds.size() == 2; }));
    EXPECT_EQ(s.clients, 1);
}

TEST_F(SocketsTest, ClosingTheHighestDescriptorLowersMaxFd)
{
    int a = sockets_new(&s, AF_INET);
    int b = sockets_new(&s, AF_INET);
    int c = sockets_new(&s, AF_INET6);
    ASSERT_LT(a, b);
    ASSERT_LT(b, c);
    EXPECT_EQ(s.max_fd, c);
    sockets_close(&s, b);
    EXPECT_EQ(s.max_fd, c) << "a lower descriptor leaves it";
    sockets_close(&s, c);
    EXPECT_EQ(s.max_fd, a) << "unregistered numbers in between are skipped";
    EXPECT_EQ(fcntl(c, F_GETFD), -1) << "the descriptor is closed";
    EXPECT_EQ(s.items[c].registered, 0);
}

// A second descriptor of a socket carries a write while a read waits on the first;
// closing the second leaves the socket open and the epoll set without the number.
TEST_F(SocketsTest, TwinDescriptorsReadAndWriteAtOnce)
{
    auto [fd, peer] = accepted_pair();
    int twin = sockets_twin(&s, fd, false);
    ASSERT_GE(twin, 3);
    ASSERT_NE(twin, fd);

    TestBuf in(64);
    std::string big(32 << 20, 'w'); // more than loopback buffers hold: the write waits
    TestBuf out(static_cast<int>(big.size()), big);
    Outcome read, write;
    sockets_read(&s, fd, &in.b, on_read, &read);
    sockets_write(&s, twin, &out.b, on_write, &write);
    for (int i = 0; i < 5; i++)
        sockets_checkevents(&s, 1);
    EXPECT_EQ(read.calls + write.calls, 0);

    ASSERT_EQ(send(peer, "ping", 4, 0), 4);
    ASSERT_TRUE(run_until([&] { return read.calls > 0; }));
    EXPECT_EQ(in.text(), "ping");
    EXPECT_EQ(write.calls, 0) << "the write still waits for the peer";
    size_t got = 0;
    std::vector<char> sink(1 << 16);
    while (write.calls == 0 || got < big.size()) {
        ssize_t n = recv(peer, sink.data(), sink.size(), MSG_DONTWAIT);
        if (n > 0)
            got += static_cast<size_t>(n);
        sockets_checkevents(&s, 1);
    }
    EXPECT_EQ(write.error, 0);
    EXPECT_EQ(got, big.size());

    // Closed while a write waits for room, as a tunnel that ends is: once room
    // comes, no report may name the closed number.
    Outcome dropped;
    TestBuf huge(32 << 20, std::string(32 << 20, 'h')); // past what loopback buffers take
    sockets_write(&s, twin, &huge.b, on_write, &dropped);
    for (int i = 0; i < 3; i++)
        sockets_checkevents(&s, 1);
    sockets_close(&s, twin);
    for (int quiet = 0; quiet < 20;) {
        ssize_t r = recv(peer, sink.data(), sink.size(), MSG_DONTWAIT);
        quiet = r > 0 ? 0 : quiet + 1;
        usleep(1000);
    }
    epoll_event ev[8];
    int n = epoll_wait(s.epfd, ev, 8, 0);
    for (int i = 0; i < n; i++)
        EXPECT_NE(ev[i].data.fd, twin) << "the closed number is still watched";
    EXPECT_EQ(dropped.calls, 0);
    char byte;
    EXPECT_EQ(recv(peer, &byte, 1, MSG_DONTWAIT), -1) << "the socket stays open";
    Outcome again;
    in.b.len = 0;
    sockets_read(&s, fd, &in.b, on_read, &again);
    ASSERT_EQ(send(peer, "pong", 4, 0), 4);
    ASSERT_TRUE(run_until([&] { return again.calls > 0; }));
    EXPECT_EQ(in.text(), "pong");
}

// A second descriptor that counts as a client takes a client's place: none when
// every place is taken and nobody can be made to leave, and its close gives the
// place back.
int refuse_room(void *) { return 0; }

TEST_F(SocketsTest, TwinCountedAsAClientNeedsRoom)
{
    auto [fd, peer] = accepted_pair();
    int clients = s.clients;
    s.max_clients = clients; // full
    s.room = refuse_room;
    EXPECT_EQ(sockets_twin(&s, fd, true), -1);
    int uncounted = sockets_twin(&s, fd, false);
    ASSERT_GE(uncounted, 0) << "a server's second descriptor needs no client place";
    EXPECT_EQ(s.clients, clients);
    sockets_close(&s, uncounted);

    s.max_clients = clients + 1;
    int twin = sockets_twin(&s, fd, true);
    ASSERT_GE(twin, 0);
    EXPECT_EQ(s.clients, clients + 1);
    sockets_close(&s, twin);
    EXPECT_EQ(s.clients, clients);
}

// Hang-ups are reported whatever the interest; with no operation they are ignored.
TEST_F(SocketsTest, HangUpOnAnIdleDescriptorIsIgnored)
{
    auto [fd, peer] = accepted_pair();
    linger hard = {1, 0};
    setsockopt(peer, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close(peer);
    owned.erase(std::find(owned.begin(), owned.end(), peer));
    for (int i = 0; i < 10; i++)
        sockets_checkevents(&s, 1);
    EXPECT_EQ(s.items[fd].op, SOCK_OP_NONE);
    EXPECT_EQ(s.items[fd].state, SOCK_IDLE);

    TestBuf buf(64);
    Outcome o;
    sockets_read(&s, fd, &buf.b, on_read, &o);
    ASSERT_TRUE(run_until([&] { return o.calls > 0; }));
    EXPECT_TRUE(o.error == ECONNRESET || o.eof == 1) << o.error;
}

// A zero-length write whose callback starts the next one: every pass of a turn
// delivers one outcome and queues another.
struct Chain {
    sockets *s;
    int calls;
    bool stop;
};

void chain_write(int fd, void *data, buffer *buf, int)
{
    auto *c = static_cast<Chain *>(data);
    c->calls++;
    if (!c->stop)
        sockets_write(c->s, fd, buf, chain_write, c);
}

// While outcomes are still queued after the three passes the turn does not sleep;
// above 1000 clients it waits 1 ms, never the caller's whole wait.
TEST_F(SocketsTest, QueuedOutcomesShortenTheWait)
{
    using namespace std::chrono;
    auto [fd, peer] = accepted_pair();
    TestBuf buf(16);
    Chain chain{&s, 0, false};
    sockets_write(&s, fd, &buf.b, chain_write, &chain);

    auto start = steady_clock::now();
    sockets_checkevents(&s, 300);
    EXPECT_LT(steady_clock::now() - start, milliseconds(150));
    EXPECT_EQ(chain.calls, 3) << "three passes per turn";

    // A busy engine waits a little to gather readiness, but never the caller's
    // whole wait, which is long when idle.
    int clients = s.clients;
    s.clients = 1001;
    start = steady_clock::now();
    sockets_checkevents(&s, 300);
    EXPECT_LT(steady_clock::now() - start, milliseconds(150));
    EXPECT_EQ(chain.calls, 6);
    s.clients = clients;

    chain.stop = true;
    sockets_checkevents(&s, 0);
    EXPECT_EQ(chain.calls, 7);
    (void)peer;
}

// A descriptor number the table cannot hold is closed and never used as an index.
TEST_F(SocketsTest, DescriptorsBeyondTheTableAreClosedAtOnce)
{
    free_engine();
    init_engine(20); // a table of 30 entries
    ensure_listener();
    ASSERT_LT(listen_fd, 30);
    std::vector<int> fillers;
    for (int d; (d = open("/dev/null", O_RDONLY)) >= 0;) {
        fillers.push_back(d);
        if (d >= 29)
            break;
    }
    int next = open("/dev/null", O_RDONLY);
    close(next);
    ASSERT_EQ(next, 30) << "every number of the table is taken";

    EXPECT_EQ(sockets_new(&s, AF_INET), -1);
    EXPECT_EQ(fcntl(next, F_GETFD), -1) << "the new socket was closed";

    int client = connect_client(); // takes number 30; the accepted socket gets 31
    timeval wait = {2, 0};
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    for (int i = 0; i < 20; i++)
        sockets_checkevents(&s, 1);
    EXPECT_TRUE(accepted.fds.empty());
    EXPECT_EQ(s.clients, 0);
    char byte;
    EXPECT_EQ(recv(client, &byte, 1, 0), 0) << "the accepted socket was closed";
    for (int d : fillers)
        close(d);
}

TEST_F(SocketsTest, InitFailsCleanlyWithoutAnEpollInstance)
{
    rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    int lowest = open("/dev/null", O_RDONLY);
    close(lowest);
    rlimit low = old;
    low.rlim_cur = static_cast<rlim_t>(lowest); // no further descriptor can be opened
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    sockets other{};
    sockets_params params = {};
    params.max_fds = 1024;
    params.max_clients = 500;
    int rc = sockets_init(&other, &params);
    setrlimit(RLIMIT_NOFILE, &old);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(other.items, nullptr) << "nothing is kept";
    EXPECT_EQ(other.epoll_events, nullptr);
}

struct DnsOutcome {
    int calls = 0;
    uint8_t addr[4] = {};
    int failed = -1;
};

void on_dns(const void *addr, void *data, int failed)
{
    auto *o = static_cast<DnsOutcome *>(data);
    o->calls++;
    if (addr)
        memcpy(o->addr, addr, sizeof o->addr);
    o->failed = failed;
}

TEST_F(SocketsTest, ResolverAnswersReachTheirCallbacksOnlyWithAResolver)
{
    EXPECT_EQ(s.dns, nullptr) << "none was given";
    DnsOutcome none;
    EXPECT_EQ(sockets_dnslookup(&s, "127.0.0.5", 9, 10, on_dns, &none), -1);
    sockets_dnsforget(&s, "127.0.0.5", 9);
    sockets_checkevents(&s, 1);
    EXPECT_EQ(none.calls, 0);

    free_engine();
    dns *resolver = static_cast<dns *>(calloc(1, sizeof(dns)));
    resolvers.push_back(resolver);
    ASSERT_EQ(dns_init(resolver, 0, 3600, 1024), 0);
    init_engine(1024, resolver);
    ASSERT_EQ(s.dns, resolver);

    // An answer as a worker leaves it: copied out, then the request is recycled.
    DnsOutcome answer;
    dns_request *req = dns_alloc_request(s.dns);
    *req = {};
    memcpy(req->name, "www.example.test", 16);
    req->len = 16;
    const uint8_t addr[4] = {192, 0, 2, 7};
    memcpy(req->addr, addr, sizeof addr);
    req->callback = on_dns;
    req->data = &answer;
    ASSERT_EQ(queue_add(&s.dns->results, req), 0);
    sockets_checkevents(&s, 0);
    EXPECT_EQ(answer.calls, 1);
    EXPECT_EQ(answer.failed, 0);
    EXPECT_EQ(memcmp(answer.addr, addr, sizeof addr), 0);

    // A lookup of an address literal (no name service involved) ends in one callback.
    DnsOutcome literal;
    EXPECT_EQ(sockets_dnslookup(&s, "127.0.0.5 and what follows is not part of it", 9, 10, on_dns,
                                &literal),
              0);
    EXPECT_EQ(literal.calls, 0);
    for (int i = 0; i < 2000 && literal.calls == 0; i++)
        sockets_checkevents(&s, 1);
    EXPECT_EQ(literal.calls, 1);
    if (literal.failed == 0) {
        const uint8_t expected[4] = {127, 0, 0, 5};
        EXPECT_EQ(memcmp(literal.addr, expected, 4), 0);
    }
}

// A lookup ends in exactly one of: its answer, its deadline (ETIMEDOUT), or its
// cancellation (no callback at all: its connection is gone). Whatever comes after
// the first is dropped, and the request block goes back to the resolver exactly
// once, when the worker hands it back, in every order of the three events. The
// test plays the worker.
TEST_F(SocketsTest, LookupEndsOnceByAnswerDeadlineOrCancel)
{
    constexpr int TIMEOUT = 5;
    const uint8_t addr[4] = {192, 0, 2, 7};
    struct Row {
        const char *order; // A the worker answers, D the deadline passes, C cancel
        int calls;
        int failed;
    } rows[] = {{"ADC", 1, 0},         {"ACD", 1, 0},  {"DAC", 1, ETIMEDOUT},
                {"DCA", 1, ETIMEDOUT}, {"CAD", 0, -1}, {"CDA", 0, -1}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.order);
        dns *d = static_cast<dns *>(calloc(1, sizeof(dns)));
        resolvers.push_back(d);
        ASSERT_EQ(dns_cache_init(d, 0, 3600, 8), 0);
        free_engine();
        currenttime_override(T0);
        set_current_time();
        init_engine(64, d);
        DnsOutcome o;
        ASSERT_EQ(sockets_dnslookup(&s, "slow.test", 9, TIMEOUT, on_dns, &o), 0);
        EXPECT_EQ(d->lookups, 1);
        for (const char *step = row.order; *step; step++) {
            if (*step == 'A') {
                void *item = nullptr;
                ASSERT_EQ(queue_remove_many(&d->requests, &item, 1), 1);
                auto *req = static_cast<dns_request *>(item);
                memcpy(req->addr, addr, sizeof addr);
                ASSERT_EQ(queue_add(&d->results, req), 0);
            } else if (*step == 'D') {
                int before = o.calls;
                currenttime_override(T0 + TIMEOUT);
                set_current_time();
                sockets_checkevents(&s, 0);
                EXPECT_EQ(o.calls, before) << "still good in its last second";
                currenttime_override(T0 + TIMEOUT + 1);
                set_current_time();
            } else {
                sockets_dnscancel(&s, &o);
            }
            sockets_checkevents(&s, 0);
        }
        sockets_checkevents(&s, 0);
        EXPECT_EQ(o.calls, row.calls);
        EXPECT_EQ(o.failed, row.failed);
        if (row.failed == 0) {
            EXPECT_EQ(memcmp(o.addr, addr, sizeof addr), 0);
        }
        EXPECT_EQ(d->lookups, 0) << "the block goes back once";
        EXPECT_EQ(d->request_pool.total, d->request_pool.nfree);
        EXPECT_EQ(d->waiting, nullptr);
    }

    // An answer from the cache waits for the next turn too: a cancel before it also
    // means no callback. Other lookups are not touched by a cancel.
    dns *d = static_cast<dns *>(calloc(1, sizeof(dns)));
    resolvers.push_back(d);
    ASSERT_EQ(dns_cache_init(d, 16, 3600, 8), 0);
    free_engine();
    init_engine(64, d);
    DnsOutcome first, gone, kept;
    ASSERT_EQ(sockets_dnslookup(&s, "cached.test", 11, TIMEOUT, on_dns, &first), 0);
    void *item = nullptr;
    ASSERT_EQ(queue_remove_many(&d->requests, &item, 1), 1);
    memcpy(static_cast<dns_request *>(item)->addr, addr, sizeof addr);
    ASSERT_EQ(queue_add(&d->results, item), 0);
    sockets_checkevents(&s, 0);
    ASSERT_EQ(first.calls, 1);
    ASSERT_EQ(sockets_dnslookup(&s, "cached.test", 11, TIMEOUT, on_dns, &gone), 0);
    ASSERT_EQ(sockets_dnslookup(&s, "cached.test", 11, TIMEOUT, on_dns, &kept), 0);
    EXPECT_EQ(d->requests.count, 0) << "both answered by the cache";
    sockets_dnscancel(&s, &gone);
    sockets_checkevents(&s, 0);
    EXPECT_EQ(gone.calls, 0);
    EXPECT_EQ(kept.calls, 1);
    EXPECT_EQ(kept.failed, 0);
    EXPECT_EQ(d->lookups, 0);
}

// Lookups are refused, not queued without bound, once as many are out as the
// resolver was sized for (answers still owed to connections that stopped waiting
// count too): the caller answers its client at once.
TEST_F(SocketsTest, LookupsBeyondTheResolversSizeAreRefused)
{
    dns *d = static_cast<dns *>(calloc(1, sizeof(dns)));
    resolvers.push_back(d);
    ASSERT_EQ(dns_cache_init(d, 0, 3600, 2), 0);
    free_engine();
    init_engine(64, d);
    DnsOutcome a, b, c;
    ASSERT_EQ(sockets_dnslookup(&s, "a.test", 6, 5, on_dns, &a), 0);
    ASSERT_EQ(sockets_dnslookup(&s, "b.test", 6, 5, on_dns, &b), 0);
    sockets_dnscancel(&s, &a);
    EXPECT_EQ(sockets_dnslookup(&s, "c.test", 6, 5, on_dns, &c), -1);
    // The cancelled lookup's block comes back with its answer; then there is room.
    void *item = nullptr;
    ASSERT_EQ(queue_remove_many(&d->requests, &item, 1), 1);
    static_cast<dns_request *>(item)->failed = 1;
    ASSERT_EQ(queue_add(&d->results, item), 0);
    sockets_checkevents(&s, 0);
    EXPECT_EQ(a.calls, 0);
    EXPECT_EQ(sockets_dnslookup(&s, "c.test", 6, 5, on_dns, &c), 0);
}

// A resolver answer ends a long wait at once: the event thread never polls for it.
TEST_F(SocketsTest, ResolverAnswersEndALongWait)
{
    free_engine();
    dns *resolver = static_cast<dns *>(calloc(1, sizeof(dns)));
    resolvers.push_back(resolver);
    ASSERT_EQ(dns_init(resolver, 16, 3600, 1024), 0);
    init_engine(1024, resolver);

    // A worker's answer, then the same name again from the cache.
    for (const char *round : {"worker", "cache"}) {
        SCOPED_TRACE(round);
        DnsOutcome answer;
        ASSERT_EQ(sockets_dnslookup(&s, "127.0.0.9", 9, 10, on_dns, &answer), 0);
        // The answer ends the wait; the next turn hands it over.
        auto started = std::chrono::steady_clock::now();
        sockets_checkevents(&s, 5000);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
        sockets_checkevents(&s, 0);
        EXPECT_EQ(answer.calls, 1);
    }
}

TEST_F(SocketsTest, AddressesAsText)
{
    struct Case {
        const char *name;
        int family;
        const char *ip;
        int port;
        const char *expected;
    };
    const Case cases[] = {
        {"IPv4", AF_INET, "192.0.2.7", 80, "192.0.2.7:80"},
        {"IPv4 high port", AF_INET, "255.255.255.255", 65535, "255.255.255.255:65535"},
        {"IPv6", AF_INET6, "2001:db8::1", 8080, "2001:db8::1:8080"},
        {"IPv4-mapped IPv6", AF_INET6, "::ffff:192.0.2.1", 443, "::ffff:192.0.2.1:443"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        addr_slot a = {};
        a.sa.sa_family = static_cast<sa_family_t>(c.family);
        if (c.family == AF_INET6) {
            ASSERT_EQ(inet_pton(AF_INET6, c.ip, &a.in6.sin6_addr), 1);
            a.in6.sin6_port = htons(static_cast<uint16_t>(c.port));
        } else {
            ASSERT_EQ(inet_pton(AF_INET, c.ip, &a.in4.sin_addr), 1);
            a.in4.sin_port = htons(static_cast<uint16_t>(c.port));
        }
        EXPECT_STREQ(sockets_to_string(&a), c.expected);
    }
}

void on_handshake(int fd, void *data, int error, uint32_t)
{
    auto *o = static_cast<Outcome *>(data);
    o->calls++;
    o->fd = fd;
    o->error = error;
}

// A TLS client that pipelines two requests: the session reads both records ahead
// and the first read takes only the first, so the second waits inside the session
// and the socket never turns readable for it again. A wait for input without a
// buffer must still end at once, and the next read get the second request.
TEST_F(SocketsTest, TlsBytesReadAheadEndAWaitForInput)
{
    char tmpl[] = "/tmp/tarnvale-sockets-tls-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    ASSERT_TRUE(make_test_ca(dir, {{"site", "a.test", "DNS:a.test"}}));
    const std::string cert = dir + "/site.pem", key = dir + "/site.key";
    tls_cert_files files = {cert.c_str(), key.c_str(), nullptr};
    tls_server srv;
    char err[256];
    ASSERT_TRUE(tls_server_load(&srv, &files, 1, err, sizeof err)) << err;

    auto [fd, peer] = accepted_pair();
    fcntl(peer, F_SETFL, fcntl(peer, F_GETFL) | O_NONBLOCK);
    int one_flag = 1;
    setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &one_flag, sizeof one_flag);
    SSL_CTX *client_ctx = SSL_CTX_new(TLS_client_method());
    SSL *client = SSL_new(client_ctx);
    SSL_set_fd(client, peer);
    SSL_set_connect_state(client);
    sockets_set_tls(&s, fd, tls_open(&srv, fd));
    Outcome hs;
    sockets_handshake(&s, fd, READ_SECONDS, on_handshake, &hs);
    bool client_done = false;
    ASSERT_TRUE(run_until([&] {
        client_done = client_done || SSL_do_handshake(client) == 1;
        return client_done && hs.calls > 0;
    }));
    ASSERT_EQ(hs.error, 0);

    const std::string first = "GET /1 HTTP/1.1\r\nHost: a.test\r\n\r\n";
    const std::string second = "GET /2 HTTP/1.1\r\nHost: a.test\r\n\r\n";
    ASSERT_GT(SSL_write(client, first.data(), static_cast<int>(first.size())), 0);
    ASSERT_GT(SSL_write(client, second.data(), static_cast<int>(second.size())), 0);
    // Both records are in before the first read, as a pipelining client's would be.
    ASSERT_TRUE(run_until([&] {
        int queued = 0;
        ioctl(fd, FIONREAD, &queued);
        return queued >= static_cast<int>(first.size() + second.size());
    }));
    TestBuf one(static_cast<int>(first.size()));
    Outcome got_first;
    sockets_read(&s, fd, &one.b, on_read, &got_first);
    ASSERT_TRUE(run_until([&] { return got_first.calls > 0; }));
    ASSERT_EQ(one.text(), first);

    Outcome wait;
    sockets_read(&s, fd, nullptr, on_read, &wait);
    EXPECT_TRUE(run_until([&] { return wait.calls > 0; }, 5)) << "the read-ahead request waits";
    TestBuf two(256);
    Outcome got_second;
    sockets_read(&s, fd, &two.b, on_read, &got_second);
    EXPECT_TRUE(run_until([&] { return got_second.calls > 0; }, 5));
    EXPECT_EQ(two.text(), second);

    SSL_free(client);
    SSL_CTX_free(client_ctx);
    tls_server_free(&srv);
    ASSERT_EQ(system(("rm -rf " + dir).c_str()), 0);
}

} // namespace
