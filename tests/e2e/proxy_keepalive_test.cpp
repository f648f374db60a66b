// Keep-alive on both sides: the server connection kept with the client's, its
// reuse and replacement, and the idle time-out of a kept client connection.
#include <chrono>
#include <thread>

#include "proxy_fixture.h"

using std::chrono::milliseconds;
using std::chrono::steady_clock;

TEST_F(ProxyTest, KeptServerConnectionReusedAndReplacedWhenTheServerClosedIt)
{
    ScriptedServer server;
    ASSERT_TRUE(server.start([](const ScriptedRequest &r) {
        ScriptedReply reply = scripted_reply(200, r.path());
        if (r.path() == "/then-close")
            reply.close(); // after a reply that allowed keep-alive
        return reply;
    }));
    ASSERT_TRUE(start_proxy({server.port()}));

    Client client(port);
    for (const char *path : {"/a", "/then-close", "/b", "/c"}) {
        SCOPED_TRACE(path);
        ASSERT_TRUE(client.send(request(path)));
        ClientReply r = client.read_reply();
        ASSERT_TRUE(r.complete);
        EXPECT_EQ(r.body, path);
        std::this_thread::sleep_for(milliseconds(100)); // the server's close arrives
    }
    std::vector<ScriptedRequest> got = server.requests();
    ASSERT_EQ(got.size(), 4u);
    const int connection[] = {1, 1, 2, 2};
    for (size_t i = 0; i < got.size(); i++)
        EXPECT_EQ(got[i].connection, connection[i]) << got[i].path();
}

TEST_F(ProxyTest, SilentKeptAliveClientIsDisconnected)
{
    ASSERT_TRUE(start_backend());
    ASSERT_TRUE(start_proxy({web.port}));
    Client client(port);
    ASSERT_TRUE(client.send(request("/index.html")));
    ASSERT_TRUE(client.read_reply().complete);
    // 20 seconds with few clients open; the engine looks at deadlines every 4.
    auto start = steady_clock::now();
    received rest = client.read_to_close(30000);
    auto waited = steady_clock::now() - start;
    EXPECT_TRUE(rest.closed);
    EXPECT_EQ(rest.bytes, "");
    EXPECT_GE(waited, milliseconds(19000));
    EXPECT_LE(waited, milliseconds(27000));
}
