// Web servers that misbehave: silent ones, ones that lie about their body length
// or its chunking, that answer before the request is read, or drop the connection
// at once. Each fault ends as a 503, a relay that ends with the server, or a close;
// none leaves a connection waiting for ever, leaks a descriptor or passes a byte the
// server announced no room for.
//
// Host mode: every fault has its own server on 127.0.0.2, named by the request's
// Host header, so slow faults run side by side in one daemon.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "conf.h"
#include "load_support.h"
#include "proxy_fixture.h"
#include "sizes.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr const char PEER[] = "127.0.0.2"; // not the local host the daemon refuses

const std::string SERVICE_UNAVAILABLE = "HTTP/1.1 503 Service Unavailable\r\nServer: TarnVale/4.5.5"
                                        "\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n";

std::string request_to(int port, const std::string &path, const std::string &extra = "")
{
    return "GET " + path + " HTTP/1.1\r\nHost: " + PEER + ":" + std::to_string(port) + "\r\n" +
           extra + "\r\n";
}

// A port on PEER that accepts connections (the kernel completes them) but whose
// owner never takes one: the server is up and silent.
struct silent_listener {
    int fd = -1;
    int port = 0;
    silent_listener()
    {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, PEER, &a.sin_addr);
        socklen_t len = sizeof a;
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), len) != 0 || listen(fd, 16) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            return;
        port = ntohs(a.sin_port);
    }
    ~silent_listener() { close(fd); }
};

// A port on PEER that nobody listens on.
int refusing_port()
{
    silent_listener l;
    return l.port; // closed again when l goes
}

class PeerFaultsTest : public ProxyTest {
  protected:
    void SetUp() override
    {
        ProxyTest::SetUp();
        allow_loopback_targets(); // the faulty servers live on loopback
    }

    bool start_host_mode()
    {
        if (!start_proxy({}))
            return false;
        idle = settled_count([&] { return open_fds(); });
        return idle > 0;
    }

    void expect_idle(int timeout_ms = 15000)
    {
        EXPECT_TRUE(wait_until([&] { return open_fds() == idle; }, timeout_ms))
            << "open descriptors: " << open_fds() << ", idle: " << idle;
    }

    int idle = -1;
};

} // namespace

// A server that never answers is given up after the read time-out (40 seconds and
// the scan period); so is one that stops in mid-body. Both wait side by side, and
// other clients are served meanwhile.
TEST_F(PeerFaultsTest, SilentServersAreGivenUpAfterTheReadTimeOut)
{
    ScriptedServer silent_reply;
    ASSERT_TRUE(silent_reply.start([](const ScriptedRequest &) { return ScriptedReply{}; }, PEER));
    ScriptedServer stalled_body;
    ASSERT_TRUE(stalled_body.start(
        [](const ScriptedRequest &) {
            return ScriptedReply{}.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort");
        },
        PEER));
    ScriptedServer fine;
    ASSERT_TRUE(
        fine.start([](const ScriptedRequest &) { return scripted_reply(200, "fine"); }, PEER));
    silent_listener never_accepts;
    ASSERT_GT(never_accepts.port, 0);
    ASSERT_TRUE(start_host_mode());

    auto started = steady_clock::now();
    auto ask = [&](int server_port) {
        return std::async(std::launch::async, [&, server_port] {
            return round_trip(port, request_to(server_port, "/slow"), 60000);
        });
    };
    auto no_reply = ask(silent_reply.port());
    auto not_accepted = ask(never_accepts.port);
    auto cut = ask(stalled_body.port());

    // Meanwhile the daemon serves others.
    for (int i = 0; i < 5; i++) {
        Client c(port);
        ASSERT_TRUE(c.send(request_to(fine.port(), "/fine")));
        ClientReply r = c.read_reply();
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "fine");
    }

    received r = no_reply.get();
    EXPECT_TRUE(r.closed);
    EXPECT_EQ(r.bytes, SERVICE_UNAVAILABLE);
    r = not_accepted.get();
    EXPECT_TRUE(r.closed);
    EXPECT_EQ(r.bytes, SERVICE_UNAVAILABLE);
    r = cut.get();
    EXPECT_TRUE(r.closed);
    // The head went out; the few body bytes wait for a fuller buffer and go with it.
    EXPECT_EQ(r.bytes.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    auto waited = std::chrono::duration_cast<std::chrono::seconds>(steady_clock::now() - started);
    EXPECT_GE(waited.count(), 39) << "given up before the read time-out";
    expect_idle();
}

TEST_F(PeerFaultsTest, FaultsEndInA503ARelayToTheCloseOrAClose)
{
    struct Case {
        const char *name;
        ScriptedReply reply;
        std::string want; // the client receives this (a relayed head rewritten), then the close
    };
    const std::string early = "HTTP/1.1 413 Too Large\r\nContent-Length: 0\r\n\r\n";
    const std::string bad_size = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                 "zz\r\nhello\r\n0\r\n\r\n";
    const std::string long_chunk = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                   "5\r\nhelloEXTRA\r\n0\r\n\r\n";
    const Case cases[] = {
        {"reset right after the request", ScriptedReply{}.reset(), SERVICE_UNAVAILABLE},
        {"close right after the request", ScriptedReply{}.close(), SERVICE_UNAVAILABLE},
        {"malformed chunk size, relayed until the server closes",
         ScriptedReply{}.send(bad_size).pause(100).close(), bad_size},
        {"chunk longer than its size line, relayed until the server closes",
         ScriptedReply{}.send(long_chunk).pause(100).close(), long_chunk},
    };
    std::vector<std::unique_ptr<ScriptedServer>> servers;
    for (const Case &c : cases) {
        servers.push_back(std::make_unique<ScriptedServer>());
        ScriptedReply reply = c.reply;
        ASSERT_TRUE(
            servers.back()->start([reply](const ScriptedRequest &) { return reply; }, PEER));
    }
    int refused = refusing_port();
    ASSERT_TRUE(start_host_mode());

    {
        SCOPED_TRACE("refused connect");
        received r = round_trip(port, request_to(refused, "/"), 10000);
        EXPECT_TRUE(r.closed);
        EXPECT_EQ(r.bytes, SERVICE_UNAVAILABLE);
    }
    for (size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE(cases[i].name);
        received r = round_trip(port, request_to(servers[i]->port(), "/fault"), 10000);
        EXPECT_TRUE(r.closed) << "the client must not be left waiting";
        const std::string &want = cases[i].want;
        if (want == SERVICE_UNAVAILABLE) {
            EXPECT_EQ(r.bytes, want);
            continue;
        }
        // The head is rewritten for the client; the body comes as the server sent it.
        size_t head = r.bytes.find("\r\n\r\n");
        ASSERT_NE(head, std::string::npos) << r.bytes;
        EXPECT_EQ(r.bytes.substr(0, 17), want.substr(0, 17));
        EXPECT_EQ(r.bytes.substr(head), want.substr(want.find("\r\n\r\n")));
    }
    expect_idle();
}

// A server that answers before it has read a long body and closes (with unread
// bytes, so with a reset): the client is answered or closed, not left waiting.
// Which of the two depends on how much of the body the server's socket took before
// the reset: all of it, and the reply is read and relayed like any other.
TEST_F(PeerFaultsTest, EarlyReplyAndCloseDuringALongBody)
{
    silent_listener early; // accepted by hand below
    ASSERT_GT(early.port, 0);
    std::thread server([&] {
        int fd = accept(early.fd, nullptr, nullptr);
        if (fd < 0)
            return;
        std::string head;
        char buf[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            head.append(buf, static_cast<size_t>(n));
        }
        send_all(fd, "HTTP/1.1 413 Too Large\r\nContent-Length: 0\r\n\r\n");
        close(fd);
    });
    ASSERT_TRUE(start_host_mode());
    std::string body = pattern_bytes(2000000);
    std::string head = "POST /upload HTTP/1.1\r\nHost: " + std::string(PEER) + ":" +
                       std::to_string(early.port) +
                       "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    int fd = connect_port(port);
    ASSERT_GE(fd, 0);
    std::thread sender([&] { send_all(fd, head + body); });
    received r;
    auto answered = [&] { return r.bytes.find("\r\n\r\n") != std::string::npos; };
    for (int waited = 0; !r.closed && !answered() && waited < 15000; waited += 100) {
        received more = recv_until_close(fd, 100);
        r.bytes += more.bytes;
        r.closed = more.closed;
    }
    shutdown(fd, SHUT_RDWR);
    sender.join();
    server.join();
    close(fd);
    EXPECT_TRUE(r.closed || answered()) << r.bytes;
    EXPECT_TRUE(r.bytes.empty() || r.bytes.rfind("HTTP/1.1 ", 0) == 0) << r.bytes;
    expect_idle();
}

// A server that sends more than its body's framing holds: the client gets the body
// only, and its next request on the same connection gets its own reply, never the
// surplus (which here is a forged reply).
TEST_F(PeerFaultsTest, SurplusBodyBytesNeverReachTheClient)
{
    const std::string forged = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nforged";
    const std::string long_body(2 * RELAY_BLOCK + 808, 'b'); // ends in the third relay block
    struct Case {
        const char *name;
        std::string reply;
        std::string body; // as the client must read it
    };
    const Case cases[] = {
        {"beyond Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello" + forged,
         "hello"},
        {"beyond a long Content-Length body",
         "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(long_body.size()) + "\r\n\r\n" +
             long_body + forged,
         long_body},
        {"beyond the last chunk",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n" + forged,
         "5\r\nhello\r\n0\r\n\r\n"},
        {"beyond a trailer",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX-T: 1\r\n\r\n" +
             forged,
         "5\r\nhello\r\n0\r\nX-T: 1\r\n\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer liar;
        ASSERT_TRUE(liar.start(
            [&](const ScriptedRequest &req) {
                if (req.path() == "/first")
                    return ScriptedReply{}.send(c.reply);
                return scripted_reply(200, "second");
            },
            PEER));
        ASSERT_TRUE(restart_proxy({}));
        // Alone on its connection: exactly the body, then the close.
        received alone =
            round_trip(port, request_to(liar.port(), "/first", "Connection: close\r\n"));
        EXPECT_TRUE(alone.closed);
        size_t head = alone.bytes.find("\r\n\r\n");
        ASSERT_NE(head, std::string::npos);
        EXPECT_EQ(alone.bytes.substr(head + 4), c.body);
        // Kept alive: the next request gets its own reply.
        Client client(port);
        ASSERT_TRUE(client.send(request_to(liar.port(), "/first")));
        ClientReply first = client.read_reply();
        ASSERT_TRUE(first.complete);
        if (!first.closed && client.send(request_to(liar.port(), "/second"))) {
            ClientReply second = client.read_reply();
            EXPECT_EQ(second.body.find("forged"), std::string::npos)
                << "a forged reply reached the client";
        }
        received rest = client.read_to_close(1000);
        EXPECT_EQ(rest.bytes.find("forged"), std::string::npos);
    }
}
