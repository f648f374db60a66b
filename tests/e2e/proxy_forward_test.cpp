// Requests forwarded to the web server: the rewritten head, request bodies that
// come with the head or in many pieces, body checks on the way, and the interim
// reply of "Expect: 100-continue".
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
    const Case cases[] = {
        {"hit in the body part that came with the head", "a=evilpayload", "", 0},
        {"hit in a later piece", "a=1&", "b=evilpayload", 4},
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

TEST_F(ProxyForwardTest, ExpectContinueWaitsForTheServersInterimReply)
{
    ASSERT_TRUE(start_proxy({server.port()}));
    struct Case {
        const char *name;
        std::string interim; // what the server answers to the head; empty: silence
        int expect_status;   // of the final reply
    };
    const Case cases[] = {
        {"server answers 100", "HTTP/1.1 100 Continue\r\n\r\n", 200},
        {"server sends an incomplete interim head", "HTTP/1.1 100 Continue\r\n", 503},
        {"server stays silent", "", 200},
    };
    std::string body = pattern_bytes(5000);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        server.set_continue_reply(c.interim);
        Client client(port);
        auto start = steady_clock::now();
        ASSERT_TRUE(client.send(request("/expect",
                                        "Expect: 100-continue\r\n"
                                        "Content-Length: 5000\r\n",
                                        "POST")));
        if (c.expect_status == 503) {
            // Half an interim head is refused at once; the body is never asked for.
        } else if (!c.interim.empty()) {
            ClientReply interim = client.read_reply(false, 3000);
            ASSERT_TRUE(interim.complete);
            EXPECT_EQ(interim.head, c.interim);
            ASSERT_TRUE(client.send(body));
        } else {
            std::this_thread::sleep_for(milliseconds(1000)); // as a client that gives up waiting
            EXPECT_FALSE(client.readable(0));
            ASSERT_TRUE(client.send(body));
        }
        ClientReply r = client.read_reply(false, 15000);
        ASSERT_TRUE(r.complete || r.closed);
        EXPECT_EQ(r.status, c.expect_status);
        auto waited = steady_clock::now() - start;
        if (c.interim.empty()) {
            // The proxy gives a silent server 5 seconds before it sends the body.
            EXPECT_GE(waited, milliseconds(4500));
            EXPECT_LE(waited, milliseconds(12000));
        }
        if (c.expect_status == 200) {
            EXPECT_TRUE(server.requests().back().body == body);
            EXPECT_EQ(r.body, "got 5000");
        }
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
