// Several web servers: a refused connect is retried once on another server, the
// session cookie keeps a client on its server while that server is up, and the
// balancer's count of connections in progress stays true when replies fail.
#include "proxy_fixture.h"

class ProxyBalanceTest : public ProxyTest {
  protected:
    // A server that answers every path with its own name, and closes without a
    // reply on /fail.
    static ScriptedServer::Handler named(const std::string &name)
    {
        return [name](const ScriptedRequest &r) {
            if (r.path() == "/fail")
                return ScriptedReply{}.close();
            return scripted_reply(200, name);
        };
    }
};

TEST_F(ProxyBalanceTest, RefusedConnectRetriedOnTheOtherServer)
{
    ScriptedServer up;
    ASSERT_TRUE(up.start(named("up")));
    ASSERT_TRUE(start_proxy({dead_port, up.port()}));
    ASSERT_TRUE(enable_tracing());
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        Client client(port);
        ASSERT_TRUE(client.send(request("/")));
        ClientReply r = client.read_reply();
        ASSERT_TRUE(r.complete);
        EXPECT_EQ(r.body, "up");
    }
    // The refusing server is marked down after its first failure: one refused
    // connect in all, not one per request.
    EXPECT_EQ(log_count("Connecting to server 127.0.0.1:" + std::to_string(dead_port)), 1);
}

TEST_F(ProxyBalanceTest, BothServersRefusingGive503AfterTwoAttempts)
{
    int other_dead = free_port();
    ASSERT_TRUE(start_proxy({dead_port, other_dead}));
    ASSERT_TRUE(enable_tracing());
    received r = round_trip(port, request("/"));
    EXPECT_TRUE(r.closed);
    EXPECT_EQ(r.bytes.substr(0, 34), "HTTP/1.1 503 Service Unavailable\r\n");
    EXPECT_EQ(log_count("Connecting to server"), 2);
}

TEST_F(ProxyBalanceTest, SessionCookieKeepsTheClientOnItsServerWhileItIsUp)
{
    ScriptedServer one, two;
    ASSERT_TRUE(one.start(named("one")));
    ASSERT_TRUE(two.start(named("two")));
    ASSERT_TRUE(start_proxy({one.port(), two.port()}));
    auto get = [&](const std::string &cookie) {
        Client client(port);
        client.send(request("/", cookie.empty() ? "" : "Cookie: " + cookie + "\r\n"));
        return client.read_reply();
    };

    ClientReply first = get("");
    ASSERT_TRUE(first.complete);
    std::string id = first.body == "one" ? "1" : "2";
    EXPECT_EQ(first.header("Set-Cookie"), "tarnvale=" + id + "; path=/");
    for (int i = 0; i < 3; i++) {
        ClientReply again = get("tarnvale=" + id);
        EXPECT_EQ(again.body, first.body);
        EXPECT_FALSE(again.has_header("Set-Cookie")) << "the cookie already names this server";
    }
    EXPECT_EQ(get("tarnvale=2").body, "two");

    // Server two goes away: its clients move to server one and are told so.
    two.stop();
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(i == 0 ? "connect refused, retried" : "server marked down");
        ClientReply moved = get("tarnvale=2");
        ASSERT_TRUE(moved.complete);
        EXPECT_EQ(moved.body, "one");
        EXPECT_EQ(moved.header("Set-Cookie"), "tarnvale=1; path=/");
    }
}

TEST_F(ProxyBalanceTest, FailedRepliesDoNotLeaveTheServerLookingBusy)
{
    ScriptedServer one, two;
    ASSERT_TRUE(one.start(named("one")));
    ASSERT_TRUE(two.start(named("two")));
    ASSERT_TRUE(start_proxy({one.port(), two.port()}, "enable_sessions no\n"));
    // Both idle: the first choice is server one, which closes without a reply.
    received failed = round_trip(port, request("/fail"));
    EXPECT_EQ(failed.bytes.substr(0, 34), "HTTP/1.1 503 Service Unavailable\r\n");
    // With the failed connection counted as ended, server one is idle again and
    // gets its share; counted as still in progress it would never be chosen again.
    for (int i = 0; i < 4; i++) {
        Client client(port);
        ASSERT_TRUE(client.send(request("/")));
        ASSERT_TRUE(client.read_reply().complete);
    }
    EXPECT_GE(one.requests().size(), 2u);
    EXPECT_GE(two.requests().size(), 1u);
}

// A kept server connection carries a request only to the server the balancer chose for
// it: a client that asks one site and then another on the same connection gets each
// answered by that site's own server, whichever comes first, and a session cookie that
// names another server than the kept connection's is honoured.
TEST_F(ProxyBalanceTest, EachRequestOnAKeptConnectionGoesToItsOwnServer)
{
    ScriptedServer a, b;
    ASSERT_TRUE(a.start(named("a")));
    ASSERT_TRUE(b.start(named("b")));
    const std::string sites = "webserver 127.0.0.1 " + std::to_string(a.port()) + " a.test\n" +
                              "webserver 127.0.0.1 " + std::to_string(b.port()) + " b.test\n";
    ASSERT_TRUE(start_proxy({}, sites));
    auto get = [](Client &client, const std::string &host, const std::string &cookie = "") {
        std::string head = "GET / HTTP/1.1\r\nHost: " + host + "\r\n";
        if (!cookie.empty())
            head += "Cookie: " + cookie + "\r\n";
        client.send(head + "\r\n");
        ClientReply r = client.read_reply();
        EXPECT_TRUE(r.complete) << host;
        return r.body;
    };
    const std::vector<std::vector<std::string>> orders = {{"a.test", "b.test", "a.test"},
                                                          {"b.test", "a.test", "b.test"}};
    for (const auto &order : orders) {
        SCOPED_TRACE(order[0] + " first");
        Client client(port);
        for (const std::string &host : order)
            EXPECT_EQ(get(client, host), host.substr(0, 1)) << host;
    }
    // The cookie of a's server does not carry a request for b.test there, on a
    // connection kept to either server.
    Client client(port);
    EXPECT_EQ(get(client, "a.test", "tarnvale=1"), "a");
    EXPECT_EQ(get(client, "b.test", "tarnvale=1"), "b");
    EXPECT_EQ(get(client, "a.test", "tarnvale=2"), "a");
}

// Two servers for every host: the session cookie chooses the server even when the
// connection is kept to the other one.
TEST_F(ProxyBalanceTest, SessionCookieWinsOverTheKeptConnection)
{
    ScriptedServer one, two;
    ASSERT_TRUE(one.start(named("one")));
    ASSERT_TRUE(two.start(named("two")));
    ASSERT_TRUE(start_proxy({one.port(), two.port()}));
    Client client(port);
    for (const char *id : {"1", "2", "1", "2"}) {
        SCOPED_TRACE(id);
        client.send(request("/", std::string("Cookie: tarnvale=") + id + "\r\n"));
        ClientReply r = client.read_reply();
        ASSERT_TRUE(r.complete);
        EXPECT_EQ(r.body, id[0] == '1' ? "one" : "two");
        EXPECT_FALSE(r.closed);
    }
}
