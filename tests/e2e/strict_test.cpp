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

// The Host is a host: a name, an IPv4 address or a bracketed IPv6 address, with a
// port at most. Anything else is refused like any malformed head, before a site is
// chosen, and never reaches a server. A name's trailing dot is the same name: the
// request goes to that site's server, which is told the name without the dot.
TEST_F(StrictTest, HostMustBeAHost)
{
    ScriptedServer a, b;
    auto named = [](const std::string &name) {
        return [name](const ScriptedRequest &) { return scripted_reply(200, name); };
    };
    ASSERT_TRUE(a.start(named("a")));
    ASSERT_TRUE(b.start(named("b")));
    ASSERT_TRUE(start_proxy({}, "webserver 127.0.0.1 " + std::to_string(a.port()) + " a.test\n" +
                                    "webserver 127.0.0.1 " + std::to_string(b.port()) +
                                    " b.test\n"));
    const std::string refused[] = {
        "b.test/x",   "b.test:80x", "b.test:0",    "b.test:70000", "u@b.test",
        "b.test b",   "[::1",       "[::1]x",      "[b.test]",     "127.1",
        "0x7f.0.0.1", "b..test",    ".",           "b.test'--",    "<b.test>",
        ":80",        "b.test..",   "caf\xc3\xa9", "2130706433",   "b.test\\x",
    };
    for (const std::string &host : refused) {
        SCOPED_TRACE(host);
        received r = round_trip(port, "GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
        EXPECT_EQ(r.bytes, block_reply(BLOCK_URL));
    }
    EXPECT_EQ(a.requests().size() + b.requests().size(), 0u) << "a refused head was forwarded";
    // The benign twins, with curl: each form of host is served by its site.
    struct Case {
        const char *host;
        const char *body; // which server answered
        const char *told; // the Host that server was told
    } cases[] = {
        {"b.test", "b", "b.test"},
        {"b.test.", "b", "b.test"},
        {"b.test.:8080", "b", "b.test"},
        {"a.test.", "a", "a.test"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.host);
        size_t before = b.requests().size() + a.requests().size();
        run_result r = curl({"-H", std::string("Host: ") + c.host,
                             "http://127.0.0.1:" + std::to_string(port) + "/"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.body);
        ScriptedServer &site = c.body[0] == 'a' ? a : b;
        ASSERT_TRUE(wait_until(
            [&] { return a.requests().size() + b.requests().size() == before + 1; }, 5000));
        EXPECT_EQ(site.requests().back().header("Host"), c.told);
    }
}

// OPTIONS * asks about the server as a whole: it is forwarded as it came. "*" is the
// target of OPTIONS alone.
TEST_F(StrictTest, OptionsAsteriskIsForwarded)
{
    ASSERT_TRUE(server.start([](const ScriptedRequest &) {
        return scripted_reply(200, "", "Allow: GET, POST, OPTIONS\r\n");
    }));
    ASSERT_TRUE(start_proxy({server.port()}));
    run_result r = curl({"-i", "-X", "OPTIONS", "--request-target", "*",
                         "http://127.0.0.1:" + std::to_string(port) + "/"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("HTTP/1.1 200", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("Allow: GET, POST, OPTIONS"), std::string::npos) << r.out;
    ASSERT_TRUE(server.wait_requests(1, 5000));
    EXPECT_EQ(server.requests()[0].head.rfind("OPTIONS * HTTP/1.1\r\n", 0), 0u)
        << server.requests()[0].head;
    received get = round_trip(port, "GET * HTTP/1.1\r\nHost: shop.test\r\n\r\n");
    EXPECT_EQ(get.bytes, block_reply(BLOCK_URL));
    EXPECT_EQ(server.requests().size(), 1u);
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
