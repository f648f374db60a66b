// Strict HTTP in both directions: request heads a server could read otherwise are
// refused before anything is forwarded, reply heads a client could frame otherwise
// become a 502 and end the server connection, and a head must arrive whole within
// client_header_timeout however slowly it trickles.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "proxy_fixture.h"

using namespace std::string_literals;

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// count header lines "<prefix><i>: v" with their CR LF.
std::string header_lines(int count, const char *prefix)
{
    std::string s;
    for (int i = 0; i < count; i++)
        s += std::string(prefix) + std::to_string(i) + ": v\r\n";
    return s;
}

class StrictTest : public ProxyTest {
  protected:
    ScriptedServer server;
};

} // namespace

// Each refused head gets the block reply and never reaches the server; only the
// method check writes an attack record (as for any refused method).
TEST_F(StrictTest, LenientRequestHeadsAreRefused)
{
    ASSERT_TRUE(server.start([](const ScriptedRequest &) { return scripted_reply(200, "ok"); }));
    ASSERT_TRUE(start_proxy({server.port()}));
    const std::string host = "Host: shop.test\r\n";
    struct Case {
        const char *name;
        std::string head;
    };
    const Case cases[] = {
        {"duplicate Host", "GET /a HTTP/1.1\r\n" + host + "Host: other.test\r\n\r\n"},
        {"no Host on HTTP/1.1", "GET /a HTTP/1.1\r\nAccept: */*\r\n\r\n"},
        {"lower-case method", "get /a HTTP/1.1\r\n" + host + "\r\n"},
        {"unknown method", "GETX /a HTTP/1.1\r\n" + host + "\r\n"},
        {"bytes after the version", "GET /a HTTP/1.1x\r\n" + host + "\r\n"},
        {"empty header name", "GET /a HTTP/1.1\r\n" + host + ": v\r\n\r\n"},
        {"0xFF in a header name", "GET /a HTTP/1.1\r\n" + host + "X\xffY: v\r\n\r\n"},
        {"obs-fold", "GET /a HTTP/1.1\r\n" + host + "X: a\r\n b\r\n\r\n"},
        {"more header lines than the table",
         "GET /a HTTP/1.1\r\n" + host + header_lines(64, "X-H") + "\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        received r = round_trip(port, c.head);
        EXPECT_EQ(r.bytes, block_reply(BLOCK_URL));
        EXPECT_TRUE(r.closed);
    }
    std::string log = log_after_marker();
    EXPECT_EQ(server.requests().size(), 0u) << "a refused head reached the server";
    // GETX is a well-formed token: the method check refuses it, with its record.
    EXPECT_EQ(log_count("HTTP Method Attack:http://shop.test/a"), 1) << log;
    EXPECT_EQ(log.find("other.test"), std::string::npos) << log;
}

// 50 headers are forwarded whole, and the Connection header among them is obeyed.
TEST_F(StrictTest, FiftyHeadersAreServedWhole)
{
    ASSERT_TRUE(server.start([](const ScriptedRequest &) { return scripted_reply(200, "ok"); }));
    ASSERT_TRUE(start_proxy({server.port()}));
    std::string head = "GET /many HTTP/1.1\r\nHost: shop.test\r\n" + header_lines(39, "X-H") +
                       "Connection: close\r\n" + header_lines(9, "Y-H") + "\r\n";
    received r = round_trip(port, head);
    EXPECT_EQ(r.bytes.rfind("HTTP/1.1 200", 0), 0u) << r.bytes;
    EXPECT_TRUE(r.closed);
    ASSERT_TRUE(server.wait_requests(1, 5000));
    const ScriptedRequest got = server.requests()[0];
    EXPECT_EQ(got.header("X-H38"), "v");
    EXPECT_EQ(got.header("Y-H8"), "v") << got.head;
    EXPECT_EQ(got.header("Connection"), "close");
}

// In the absolute form the authority ends at "?": the query is the request's, the
// SQL check sees it, and a harmless one reaches the server under the root path.
TEST_F(StrictTest, AbsoluteFormQueryIsTheRequestsQuery)
{
    ASSERT_TRUE(server.start([](const ScriptedRequest &) { return scripted_reply(200, "ok"); }));
    ASSERT_TRUE(start_proxy({server.port()}));
    received blocked =
        round_trip(port, "GET http://a?id=1%20UNION%20SELECT%20pw HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(blocked.bytes, block_reply(BLOCK_URL));
    received passed = round_trip(port, "GET http://a?x=1 HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(passed.bytes.rfind("HTTP/1.1 200", 0), 0u) << passed.bytes;
    ASSERT_TRUE(server.wait_requests(1, 5000));
    std::vector<ScriptedRequest> got = server.requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].head.rfind("GET /?x=1 HTTP/1.1\r\n", 0), 0u) << got[0].head;
    EXPECT_EQ(got[0].header("Host"), "a");
    std::string log = log_after_marker();
    EXPECT_NE(log.find("GET SQL Attack:http://a/?id=1%20UNION%20SELECT%20pw\n"), std::string::npos)
        << log;
}

// A reply head that a client could frame otherwise never reaches it: the client gets
// 502 and a close, the server connection ends, and none of the reply's bytes (which a
// later reply could own) are relayed.
TEST_F(StrictTest, AmbiguousRepliesBecome502)
{
    const std::string ok = "HTTP/1.1 200 OK\r\n";
    struct Case {
        const char *name;
        std::string reply;
    };
    const Case cases[] = {
        {"two different lengths", ok + "Content-Length: 4\r\nContent-Length: 40\r\n\r\nSMUG"},
        {"length -1", ok + "Content-Length: -1\r\n\r\nSMUG"},
        {"Transfer-Encoding and a length",
         ok + "Transfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n4\r\nSMUG\r\n0\r\n\r\n"},
        {"bare CR in a value", ok + "X-A: a\rSet-Cookie: SMUG\r\nContent-Length: 0\r\n\r\n"},
        {"NUL in a value", ok + "X-A: a\0SMUG\r\nContent-Length: 0\r\n\r\n"s},
        {"folded line", ok + "X-A: a\r\n SMUG\r\nContent-Length: 0\r\n\r\n"},
        {"blank before the colon", ok + "Content-Length : 4\r\n\r\nSMUG"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer faulty;
        std::string reply = c.reply;
        ASSERT_TRUE(
            faulty.start([reply](const ScriptedRequest &) { return ScriptedReply{}.send(reply); }));
        ASSERT_TRUE(restart_proxy({faulty.port()}));
        Client client(port);
        ASSERT_TRUE(client.send(request("/r")));
        received r = client.read_to_close();
        EXPECT_EQ(r.bytes.rfind("HTTP/1.1 502 Bad Gateway\r\n", 0), 0u) << r.bytes;
        EXPECT_EQ(r.bytes.find("SMUG"), std::string::npos) << r.bytes;
        EXPECT_TRUE(r.closed);
        EXPECT_TRUE(faulty.wait_idle(5000)) << "the server connection was kept";
    }
}

// Heads that cannot be read at all are still relayed raw, as before.
TEST_F(StrictTest, UnreadableReplyHeadsStayRelayedRaw)
{
    const std::string raw = "HTTP/1.1 701 Odd\r\nContent-Length: -1\r\n\r\nbody";
    ASSERT_TRUE(
        server.start([raw](const ScriptedRequest &) { return ScriptedReply{}.send(raw).close(); }));
    ASSERT_TRUE(start_proxy({server.port()}));
    received r = round_trip(port, request("/raw"));
    EXPECT_EQ(r.bytes, raw);
}

// One byte now and then does not keep a head open past client_header_timeout; a
// kept-alive connection's idle time before its next request does not count.
TEST_F(StrictTest, HeadMustArriveWithinTheHeaderTimeout)
{
    ASSERT_TRUE(server.start([](const ScriptedRequest &) { return scripted_reply(200, "ok"); }));
    ASSERT_TRUE(start_proxy({server.port()}, "client_header_timeout 2\n"));

    int fd = connect_port(port);
    ASSERT_GE(fd, 0);
    auto start = steady_clock::now();
    std::string head = request("/slow");
    bool closed = false;
    for (size_t i = 0; i < head.size() && !closed; i++) {
        if (!send_all(fd, head.substr(i, 1)))
            break;
        std::this_thread::sleep_for(milliseconds(400));
        closed = recv_until_close(fd, 1).closed;
    }
    received rest = recv_until_close(fd, 5000);
    close(fd);
    double took = std::chrono::duration<double>(steady_clock::now() - start).count();
    EXPECT_TRUE(closed || rest.closed);
    EXPECT_EQ(rest.bytes, "");
    EXPECT_GE(took, 1.9);
    EXPECT_LE(took, 4.5) << "a trickling head kept its connection";

    Client kept(port);
    ASSERT_TRUE(kept.send(request("/first")));
    EXPECT_EQ(kept.read_reply().status, 200);
    std::this_thread::sleep_for(milliseconds(3500));
    ASSERT_TRUE(kept.send(request("/second")));
    EXPECT_EQ(kept.read_reply().status, 200) << "idle keep-alive time counted against the head";
}
