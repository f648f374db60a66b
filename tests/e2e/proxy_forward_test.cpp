// Requests forwarded to the web server: the rewritten head, request bodies that
// come with the head or in many pieces, body checks on the way, and the proxy's own
// interim reply to "Expect: 100-continue".
#include <chrono>
#include <thread>

#include "proxy_fixture.h"

using std::chrono::milliseconds;
using std::chrono::steady_clock;

class ProxyForwardTest : public ProxyTest {
  protected:
    void SetUp() override
    {
        ProxyTest::SetUp();
        ASSERT_TRUE(server.start([](const ScriptedRequest &r) {
            return scripted_reply(200, "got " + std::to_string(r.body.size()));
        }));
    }

    ScriptedServer server;
};

TEST_F(ProxyForwardTest, PostBodiesReachTheServerIntact)
{
    ASSERT_TRUE(start_proxy({server.port()}));
    struct Case {
        const char *name;
        size_t size;
        size_t piece; // 0: the body goes with the head in one send
    };
    const Case cases[] = {
        {"small body with the head", 1000, 0},
        {"1 MiB in many pieces", 1 << 20, 1000},
    };
    Client client(port);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string body = pattern_bytes(c.size, static_cast<unsigned>(c.size));
        std::string head = request("/upload",
                                   "Content-Type: application/octet-stream\r\n"
                                   "Content-Length: " +
                                       std::to_string(c.size) + "\r\n",
                                   "POST");
        if (c.piece == 0) {
            ASSERT_TRUE(client.send(head + body));
        } else {
            ASSERT_TRUE(client.send(head));
            for (size_t at = 0; at < body.size(); at += c.piece) {
                ASSERT_TRUE(client.send(std::string_view(body).substr(at, c.piece)));
                if (at / c.piece % 64 == 0)
                    std::this_thread::sleep_for(milliseconds(1));
            }
        }
        ClientReply r = client.read_reply(false, 15000);
        ASSERT_TRUE(r.complete);
        EXPECT_EQ(r.body, "got " + std::to_string(c.size));
        ScriptedRequest got = server.requests().back();
        EXPECT_TRUE(got.body == body) << "the server got " << got.body.size() << " bytes";
        EXPECT_EQ(got.head.substr(0, 25), "POST /upload HTTP/1.1\r\nCo");
        EXPECT_EQ(got.header("X-Forwarded-For"), "127.0.0.1");
        EXPECT_EQ(got.header("Connection"), "Keep-Alive");
    }
}

TEST_F(ProxyForwardTest, BodyHitClosesServerConnectionBeforeTheBlockReply)
{
    ASSERT_TRUE(start_proxy({server.port()}, "post_sqlfilter evilpayload\n"));
    struct Case {
        const char *name;
        std::string first;  // sent with the head
        std::string second; // sent after a pause (empty: nothing)
        size_t reached;     // body bytes that reach the server
    };
    // A body within client_body_buffer is judged whole before any server is asked.
    const Case cases[] = {
        {"hit in the body part that came with the head", "a=evilpayload", "", 0},
        {"hit in a later piece", "a=1&", "b=evilpayload", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        size_t before = server.requests().size();
        std::string body = c.first + c.second;
        Client client(port);
        ASSERT_TRUE(client.send(request("/form",
                                        "Content-Type: application/x-www-form-urlencoded\r\n"
                                        "Content-Length: " +
                                            std::to_string(body.size()) + "\r\n",
                                        "POST") +
                                c.first));
        if (!c.second.empty()) {
            std::this_thread::sleep_for(milliseconds(300));
            ASSERT_TRUE(client.send(c.second));
        }
        received r = client.read_to_close();
        EXPECT_TRUE(r.closed);
        EXPECT_EQ(r.bytes, block_reply(BLOCK_URL));
        // The server connection is gone, and the offending bytes never reached it.
        EXPECT_TRUE(server.wait_idle(2000));
        std::vector<ScriptedRequest> got = server.requests();
        if (c.reached == 0) {
            EXPECT_EQ(got.size(), before) << "no byte of the request may reach the server";
        } else {
            ASSERT_EQ(got.size(), before + 1);
            EXPECT_EQ(got.back().body, c.first);
        }
    }
    EXPECT_TRUE(wait_for_log("Post SQL Attack:"));
}

// The proxy reads the body before it connects, so it answers the client's wait
// itself, at once, whatever the server would say; an interim head of the server is
// never relayed.
TEST_F(ProxyForwardTest, ExpectContinueIsAnsweredByTheProxy)
{
    ASSERT_TRUE(start_proxy({server.port()}));
    const char *interims[] = {"HTTP/1.1 100 Continue\r\n\r\n", ""};
    std::string body = pattern_bytes(5000);
    for (const char *interim : interims) {
        SCOPED_TRACE(*interim ? "server answers 100" : "server stays silent");
        server.set_continue_reply(interim);
        size_t before = server.connections();
        Client client(port);
        auto start = steady_clock::now();
        ASSERT_TRUE(client.send(request("/expect",
                                        "Expect: 100-continue\r\n"
                                        "Content-Length: 5000\r\n",
                                        "POST")));
        ClientReply continued = client.read_reply(false, 3000);
        ASSERT_TRUE(continued.complete);
        EXPECT_EQ(continued.head, "HTTP/1.1 100 Continue\r\n\r\n");
        EXPECT_LE(steady_clock::now() - start, milliseconds(2000));
        EXPECT_EQ(server.connections(), static_cast<int>(before)) << "no server before the body";
        ASSERT_TRUE(client.send(body));
        ClientReply r = client.read_reply(false, 15000);
        ASSERT_TRUE(r.complete);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "got 5000");
        EXPECT_TRUE(server.requests().back().body == body);
    }
}

TEST_F(ProxyForwardTest, IPv6WebServerReachedFromTheDefaultLocalAddress)
{
    ScriptedServer six;
    ASSERT_TRUE(
        six.start([](const ScriptedRequest &) { return scripted_reply(200, "six"); }, "::1"));
    // The default local address is the IPv4 any-address; it must not keep an IPv6
    // server out of reach.
    ASSERT_TRUE(
        start_daemon(proxy_config({}, "webserver ::1 " + std::to_string(six.port()) + "\n")));
    Client client(port);
    ASSERT_TRUE(client.send(request("/")));
    ClientReply r = client.read_reply();
    ASSERT_TRUE(r.complete);
    EXPECT_EQ(r.body, "six");
}
