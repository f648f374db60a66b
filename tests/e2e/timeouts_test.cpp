// The time-out directives reach the connections they bound: a web server that does
// not answer, or stops in the middle of a body, is given up after server_timeout,
// not the default 40 seconds.
#include <chrono>

#include "proxy_fixture.h"

class TimeoutsTest : public ProxyTest {};

TEST_F(TimeoutsTest, ServerTimeoutEndsAWaitForTheReply)
{
    ScriptedServer server;
    // The reply waits 12000 before it is sent, longer than server_timeout 1 and shorter than the
    // round trip's 15000 limit, so only the proxy giving up can close the connection early.
    ASSERT_TRUE(server.start([](const ScriptedRequest &) {
        return ScriptedReply{}.pause(12000).send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    }));
    ASSERT_TRUE(start_proxy({server.port()}, "server_timeout 1\n"));
    auto start = std::chrono::steady_clock::now();
    received r = round_trip(port, "GET / HTTP/1.1\r\nHost: a\r\n\r\n", 15000);
    // duration_cast truncates to whole seconds: 9.9 seconds counts as 9 and still passes below 10.
    auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
            .count();
    EXPECT_TRUE(r.closed) << "the silent server was never given up";
    EXPECT_LT(seconds, 10) << "the configured 1 second (and the 3 second scan) was not used";
    // The late 200 must not be relayed once the server has been given up.
    EXPECT_EQ(r.bytes.find("200 OK"), std::string::npos) << r.bytes;
}

TEST_F(TimeoutsTest, ServerTimeoutEndsAStallInsideTheBody)
{
    ScriptedServer server;
    ASSERT_TRUE(server.start([](const ScriptedRequest &) {
        // Only 20000 of the 100000 declared body bytes arrive before the 9000 pause, so the relay
        // is left waiting inside the body.
        return ScriptedReply{}
            .send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(20000, 'a'))
            .pause(9000);
    }));
    ASSERT_TRUE(start_proxy({server.port()}, "server_timeout 1\n"));
    auto start = std::chrono::steady_clock::now();
    received r = round_trip(port, "GET / HTTP/1.1\r\nHost: a\r\n\r\n", 12000);
    auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
            .count();
    EXPECT_TRUE(r.closed) << "the stalled server was never given up";
    // 8 lies below the 9000 pause, so the server's own end cannot account for the close.
    EXPECT_LT(seconds, 8) << "the relay's read from the server was not timed";
}
