// Reading request heads: arrival in pieces, growth to 4096 and 8192 bytes, the
// 8192-byte limit, and clients that close early.
#include "harness.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

// Adds nothing to TarnvaleTest, so it only gives these tests a suite name of their own.
class RequestHeadTest : public TarnvaleTest {};

// The prefix check with rfind at position 0 matches only a reply whose status line is the 302 that
// block_reply sends.
static bool is_block(const received &r) { return r.bytes.rfind("HTTP/1.1 302 ", 0) == 0; }

// A head of exactly `size` bytes, padded with one long header; complete unless
// `terminated` is false (then it lacks its blank line).
static std::string padded_head(const std::string &url, size_t size, bool terminated = true)
{
    // Size must be at least the start plus the end. For "/" the start is 40 bytes and the end 4,
    // so padded_head("/", 5000) carries 4956 'p' bytes.
    std::string start = "GET " + url + " HTTP/1.1\r\nHost: shop.test\r\nX-Pad: ";
    std::string end = terminated ? "\r\n\r\n" : "\r\n";
    return start + std::string(size - start.size() - end.size(), 'p') + end;
}

TEST_F(RequestHeadTest, HeadSentOneByteAtATimeIsJudgedWhenComplete)
{
    ASSERT_TRUE(start_daemon(config()));
    struct {
        const char *head;
        bool blocked;
    } cases[] = {
        {"GET / HTTP/1.1\r\nHost: shop.test\r\n\r\n", false},
        {"GET /x.php.txt HTTP/1.0\r\n\r\n", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.head);
        int fd = connect_port(port);
        ASSERT_GE(fd, 0);
        int one = 1;
        // With Nagle's algorithm off, each one-byte send leaves as its own segment, so the daemon
        // really does receive the head in pieces.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        for (const char *p = c.head; *p; p++) {
            ASSERT_TRUE(send_all(fd, std::string_view(p, 1)));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // The daemon closes after its reply, so reading to the close collects the whole reply.
        received r = recv_until_close(fd);
        close(fd);
        if (c.blocked)
            EXPECT_EQ(r.bytes, block_reply(BLOCK_URL));
        else
            EXPECT_TRUE(r.bytes.rfind("HTTP/1.1 ", 0) == 0 && !is_block(r)) << r.bytes;
    }
}

TEST_F(RequestHeadTest, HeadsGrowUpTo8192Bytes)
{
    ASSERT_TRUE(start_daemon(config()));
    struct {
        const char *name;
        std::string head;
        bool blocked;
    } cases[] = {
        {"5000 bytes", padded_head("/", 5000), false},
        {"8191 bytes", padded_head("/", 8191), false},
        {"CGI probe in a 5000-byte head", padded_head("/x.asp/1.jpg", 5000), true},
        {"still incomplete at 8192 bytes", padded_head("/big", 8192, false), true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        received r = round_trip(port, c.head);
        if (c.blocked)
            EXPECT_EQ(r.bytes, block_reply(BLOCK_URL));
        else
            EXPECT_TRUE(r.bytes.rfind("HTTP/1.1 ", 0) == 0 && !is_block(r)) << r.bytes;
        // Every case, passed or blocked, ends with the daemon closing the connection.
        EXPECT_TRUE(r.closed);
    }
    std::string log = log_after_marker();
    EXPECT_NE(log.find("CGI Attack:http://shop.test/x.asp/1.jpg\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("/big"), std::string::npos) << "an oversize head is not an attack";
}

// The client closes its sending side after these bytes.
TEST_F(RequestHeadTest, EndOfFileBeforeAndAfterACompleteHead)
{
    ASSERT_TRUE(start_daemon(config()));
    struct {
        const char *name;
        const char *sent;
        bool served;
    } cases[] = {
        {"mid-head: no reply", "GET /half HTTP/1.1\r\nHost: sho", false},
        {"after a complete head: still served", "GET / HTTP/1.0\r\nHost: shop.test\r\n\r\n", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int fd = connect_port(port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all(fd, c.sent));
        // SHUT_WR sends end-of-file but keeps the read side open, so any reply can still arrive.
        shutdown(fd, SHUT_WR);
        received r = recv_until_close(fd);
        close(fd);
        EXPECT_TRUE(r.closed);
        if (c.served)
            EXPECT_TRUE(r.bytes.rfind("HTTP/1.1 ", 0) == 0 && !is_block(r)) << r.bytes;
        else
            EXPECT_EQ(r.bytes, "");
    }
}

// Many clients at once, some of them blocked, some closing early: the daemon keeps
// serving and ends cleanly (TearDown).
TEST_F(RequestHeadTest, ManyClientsInParallel)
{
    ASSERT_TRUE(start_daemon(config()));
    constexpr int CLIENTS = 60;
    std::vector<int> fds;
    // All 60 connections open before any client sends, so the daemon holds them at the same time.
    for (int i = 0; i < CLIENTS; i++) {
        int fd = connect_port(port);
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
    }
    for (int i = 0; i < CLIENTS; i++) {
        // By i % 3: 0 sends a CGI probe that is blocked, 1 sends a plain request that passes, and
        // 2 closes without sending. For example, i = 4 gives 1 and passes.
        if (i % 3 == 0)
            send_all(fds[i], "GET /x.asp/" + std::to_string(i) + ".jpg HTTP/1.0\r\n\r\n");
        else if (i % 3 == 1)
            send_all(fds[i], "GET / HTTP/1.0\r\n\r\n");
        else
            close(fds[i]);
    }
    for (int i = 0; i < CLIENTS; i++) {
        // Those descriptors were already closed above and have no reply to read.
        if (i % 3 == 2)
            continue;
        received r = recv_until_close(fds[i]);
        close(fds[i]);
        EXPECT_TRUE(r.closed);
        EXPECT_EQ(is_block(r), i % 3 == 0) << i << ": " << r.bytes;
    }
}
