// Replies relayed from the web server to the client: bodies byte for byte,
// framing kept or added, and the client connection kept for the next request.
#include <chrono>
#include <cstdio>
#include <thread>

#include "proxy_fixture.h"
#include "sizes.h"

class ProxyRelayTest : public ProxyTest {};

TEST_F(ProxyRelayTest, NginxFilesRelayedByteForByteOnOneConnection)
{
    ASSERT_TRUE(start_backend());
    struct File {
        const char *name;
        size_t size;
    };
    const File files[] = {{"empty.bin", 0}, {"small.txt", 1000}, {"large.bin", 1 << 20}};
    for (const File &f : files)
        write_file(web.root + "/" + f.name, pattern_bytes(f.size, static_cast<unsigned>(f.size)));
    ASSERT_TRUE(start_proxy({web.port}));

    Client client(port);
    ASSERT_TRUE(client.connected());
    for (const File &f : files) {
        SCOPED_TRACE(f.name);
        std::string content = pattern_bytes(f.size, static_cast<unsigned>(f.size));
        ASSERT_TRUE(client.send(request(std::string("/") + f.name)));
        ClientReply get = client.read_reply();
        ASSERT_TRUE(get.complete) << get.head;
        EXPECT_EQ(get.head.substr(0, 17), "HTTP/1.1 200 OK\r\n");
        EXPECT_EQ(get.header("Server"), "TarnVale/4.5.5");
        EXPECT_EQ(get.header("Connection"), "Keep-Alive");
        EXPECT_TRUE(get.body == content) << "body of " << get.body.size() << " bytes differs";

        // A reply to HEAD announces the length but carries no body; it must end at
        // its head, on the same connection.
        ASSERT_TRUE(client.send(request(std::string("/") + f.name, "", "HEAD")));
        ClientReply head = client.read_reply(true);
        ASSERT_TRUE(head.complete);
        EXPECT_EQ(head.header("Content-Length"), std::to_string(f.size));
        EXPECT_FALSE(client.readable(300)) << "bytes after the head of a reply to HEAD";
    }
}

TEST_F(ProxyRelayTest, PipelinedRequestsAnsweredInOrder)
{
    ASSERT_TRUE(start_backend());
    const char *names[] = {"one", "two", "three"};
    for (const char *n : names)
        write_file(web.root + "/" + n, std::string("content of ") + n);
    ASSERT_TRUE(start_proxy({web.port}));

    Client client(port);
    ASSERT_TRUE(client.send(request("/one") + request("/two") + request("/three")));
    for (const char *n : names) {
        ClientReply r = client.read_reply();
        ASSERT_TRUE(r.complete) << n;
        EXPECT_EQ(r.body, std::string("content of ") + n);
    }
}

TEST_F(ProxyRelayTest, ClientThatAsksToCloseIsClosedAfterItsReply)
{
    ASSERT_TRUE(start_backend());
    ASSERT_TRUE(start_proxy({web.port}));
    struct Case {
        const char *name;
        std::string bytes;
    };
    const Case cases[] = {
        {"HTTP/1.0 without keep-alive", request("/index.html", "", "GET", "HTTP/1.0")},
        {"HTTP/1.1 with Connection: close", request("/index.html", "Connection: close\r\n")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Client client(port);
        ASSERT_TRUE(client.send(c.bytes));
        ClientReply r = client.read_reply();
        ASSERT_TRUE(r.complete);
        EXPECT_EQ(r.header("Connection"), "Close");
        // Read-to-close clients must not wait for the keep-alive time-out.
        EXPECT_TRUE(client.read_to_close(2000).closed);
    }
}

class ProxyScriptedRelayTest : public ProxyTest {
  protected:
    void SetUp() override
    {
        ProxyTest::SetUp();
        ASSERT_TRUE(server.start([this](const ScriptedRequest &r) {
            if (r.path() == "/next")
                return scripted_reply(200, "next");
            return script;
        }));
        ASSERT_TRUE(start_proxy({server.port()}));
    }

    ScriptedServer server;
    ScriptedReply script; // the reply to every path but /next; set before the request
};

// A chunked body split so that a relay block ends inside the next size line: one
// chunk, its CR LF and the first digit of the next size fill the block exactly.
static ScriptedReply size_line_split_at_block_end()
{
    // Around the payload: its size's digits, CR LF twice and one digit.
    int payload = RELAY_BLOCK - 5;
    while (payload + 5 + hex_digits(payload) > RELAY_BLOCK)
        payload--;
    char size_line[16];
    snprintf(size_line, sizeof size_line, "%x\r\n", payload);
    std::string block = size_line + std::string(static_cast<size_t>(payload), 'x') + "\r\n1";
    EXPECT_EQ(block.size(), static_cast<size_t>(RELAY_BLOCK));
    ScriptedReply r;
    r.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n").pause(100);
    r.send(block).pause(100);
    r.send("a\r\n" + std::string(26, 'y') + "\r\n0\r\n\r\n");
    return r;
}

// A trailer line and the empty line that ends the body, in separate writes: the
// body ends only with the empty line.
static ScriptedReply trailer_apart_from_its_end()
{
    ScriptedReply r;
    r.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n"
           "X-Sum: 1\r\n")
        .pause(100);
    r.send("\r\n");
    return r;
}

TEST_F(ProxyScriptedRelayTest, ChunkedRepliesRelayedUnchangedAndBothConnectionsKept)
{
    struct Case {
        const char *name;
        ScriptedReply reply;
    };
    const Case cases[] = {
        {"small chunks", scripted_chunked({"hello", " ", "world"})},
        {"chunks larger than a relay block",
         scripted_chunked(
             {pattern_bytes(RELAY_BLOCK + 904), "z", pattern_bytes(2 * RELAY_BLOCK + 808, 2)})},
        {"size line cut at a block end", size_line_split_at_block_end()},
        {"trailers", ScriptedReply{}.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                          "5\r\nhello\r\n0\r\nX-A: 1\r\nX-B: 2\r\n\r\n")},
        {"trailer line apart from the body's end", trailer_apart_from_its_end()},
    };
    Client client(port);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        script = c.reply;
        std::string sent = c.reply.bytes();
        std::string body = sent.substr(sent.find("\r\n\r\n") + 4);

        ASSERT_TRUE(client.send(request("/chunked")));
        ClientReply r = client.read_reply();
        ASSERT_TRUE(r.complete);
        EXPECT_EQ(r.header("Transfer-Encoding"), "chunked");
        EXPECT_TRUE(r.body == body) << "chunked body of " << r.body.size() << " bytes differs";

        // The end of the body was found: the next request goes over both kept connections.
        ASSERT_TRUE(client.send(request("/next")));
        ClientReply next = client.read_reply();
        ASSERT_TRUE(next.complete);
        EXPECT_EQ(next.body, "next");
    }
    EXPECT_EQ(server.connections(), 1);
}

// The proxy answers "Expect: 100-continue" itself and sends the body with the head,
// so a server's answer to the head alone (a final 417 or 413, or an interim 100) is
// its reply to the request: a final one reaches the client as the reply, an interim
// one is dropped.
TEST_F(ProxyScriptedRelayTest, ServersAnswerToExpectContinueAfterTheProxys)
{
    script = scripted_reply(200, "got the body");
    struct Case {
        const char *name;
        std::string answer; // what the server writes after the head
        int status;         // of the reply the client reads after the proxy's 100
        std::string body;   // of that reply
    };
    const Case cases[] = {
        {"417 without a body", "HTTP/1.1 417 Expectation Failed\r\nContent-Length: 0\r\n\r\n", 417,
         ""},
        {"413 with a body in the same read",
         "HTTP/1.1 413 Too Large\r\nContent-Length: 7\r\n\r\ntoo big", 413, "too big"},
        {"interim 100", "HTTP/1.1 100 Continue\r\n\r\n", 200, "got the body"},
    };
    const std::string body = pattern_bytes(3000);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        server.set_continue_reply(c.answer);
        Client client(port);
        ASSERT_TRUE(client.send(
            request("/upload", "Expect: 100-continue\r\nContent-Length: 3000\r\n", "POST")));
        ClientReply continued = client.read_reply(false, 3000);
        ASSERT_TRUE(continued.complete) << continued.head;
        EXPECT_EQ(continued.head, "HTTP/1.1 100 Continue\r\n\r\n");
        ASSERT_TRUE(client.send(body));
        ClientReply r = client.read_reply(false, 5000);
        ASSERT_TRUE(r.complete) << r.head;
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
        // The earlier cases left bytes the server never read on their connections,
        // which it may still take for requests: look for this body among them all.
        if (c.status == 200) {
            bool reached = false;
            for (const ScriptedRequest &got : server.requests())
                reached = reached || got.body == body;
            EXPECT_TRUE(reached);
        }
    }
}

TEST_F(ProxyScriptedRelayTest, UnframedReplyChunkedForHttp11AndRawForHttp10)
{
    struct Case {
        const char *name;
        const char *version;
        std::string body;
        bool with_head; // the body's first bytes come in the head's own send
    };
    const Case cases[] = {
        {"HTTP/1.1, several blocks", "HTTP/1.1", pattern_bytes(2 * RELAY_BLOCK + 1808), false},
        // The head's read fills its block with body bytes, which must then fit one
        // chunk-framed block.
        {"HTTP/1.1, a block of body read with the head", "HTTP/1.1",
         pattern_bytes(2 * RELAY_BLOCK + 1808), true},
        {"HTTP/1.1, empty body", "HTTP/1.1", "", false},
        {"HTTP/1.0, several blocks", "HTTP/1.0", pattern_bytes(2 * RELAY_BLOCK + 1808), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string head = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n";
        script = ScriptedReply{};
        if (c.with_head) {
            script.send(head + c.body.substr(0, c.body.size() / 2)).pause(50);
        } else {
            script.send(head).pause(50);
            script.send(c.body.substr(0, c.body.size() / 2)).pause(50);
        }
        script.send(c.body.substr(c.body.size() / 2)).close();

        Client client(port);
        ASSERT_TRUE(client.send(request("/unframed", "", "GET", c.version)));
        ClientReply r = client.read_reply();
        ASSERT_TRUE(r.complete);
        EXPECT_EQ(r.header("Connection"), "Close");
        if (std::string(c.version) == "HTTP/1.0") {
            EXPECT_FALSE(r.has_header("Transfer-Encoding"));
            EXPECT_TRUE(r.body == c.body);
            EXPECT_TRUE(r.closed);
            continue;
        }
        EXPECT_EQ(r.header("Transfer-Encoding"), "chunked");
        EXPECT_TRUE(r.dechunked() == c.body) << r.dechunked().size() << " bytes after de-chunking";
        // Re-framed, the body's end is known and the connection serves on.
        ASSERT_TRUE(client.send(request("/next")));
        EXPECT_EQ(client.read_reply().body, "next");
    }
}

TEST_F(ProxyScriptedRelayTest, ServerCookiesReachTheClientButNotTheTrace)
{
    ASSERT_TRUE(enable_tracing());
    script = scripted_reply(200, "ok", "Set-Cookie: sid=topsecret; path=/\r\n");
    Client client(port);
    ASSERT_TRUE(client.send(request("/login")));
    ClientReply r = client.read_reply();
    ASSERT_TRUE(r.complete);
    EXPECT_EQ(r.header("Set-Cookie"), "sid=topsecret; path=/");
    ASSERT_TRUE(wait_for_log("Wrote server reply: status=Success"));
    std::string log = attack_log();
    EXPECT_NE(log.find("Read http reply from server: status=Success"), std::string::npos);
    EXPECT_NE(log.find("Set-Cookie: ***"), std::string::npos);
    EXPECT_EQ(log.find("topsecret"), std::string::npos) << "a session id reached the log";
}

// A client that stops reading holds the relay back: the proxy reads from the server
// no more than its relay blocks hold, so a reply far larger than they and the
// sockets' buffers (a few MiB on loopback) waits in the server, not in the proxy's
// memory. Once the client reads, every byte arrives.
TEST_F(ProxyScriptedRelayTest, SlowReaderHoldsTheRelayBack)
{
    const std::string body = pattern_bytes(24u << 20, 3);
    script = ScriptedReply{}.send(std::string("HTTP/1.1 200 OK\r\nContent-Length: ")
                                      .append(std::to_string(body.size()))
                                      .append("\r\n\r\n")
                                      .append(body));
    long before = rss_kib(daemon_pid);
    ASSERT_GT(before, 0);
    Client client(port);
    ASSERT_TRUE(client.send(request("/large")));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_LT(rss_kib(daemon_pid) - before, 8 * 1024) << "the proxy read ahead of its client";
    ClientReply r = client.read_reply(false, 60000);
    ASSERT_TRUE(r.complete);
    EXPECT_TRUE(r.body == body) << r.body.size() << " bytes arrived";
    ASSERT_TRUE(client.send(request("/next")));
    EXPECT_EQ(client.read_reply().body, "next") << "the connection serves on";
}
