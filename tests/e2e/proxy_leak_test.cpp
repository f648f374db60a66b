// A few thousand mixed exchanges, failures and rude clients included: afterwards
// the daemon holds exactly the descriptors it held when idle.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "load_support.h"
#include "proxy_fixture.h"

namespace {

ScriptedReply mixed_reply(const ScriptedRequest &r)
{
    std::string p = r.path();
    ScriptedReply fault;
    if (fault_reply(p, &fault))
        return fault;
    if (p == "/http10") // refuses keep-alive, but leaves closing to the proxy
        return ScriptedReply{}.send("HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello");
    if (p == "/slow")
        return ScriptedReply{}.pause(50).send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nlate");
    return scripted_reply(200, pattern_bytes(r.body.empty() ? 3000 : 10));
}

// One exchange of kind k; what the client does matters, not what it reads.
void exchange_kind(int port, int k)
{
    Client c(port);
    if (!c.connected())
        return;
    switch (k) {
    case 0: // three requests on one kept connection, one of them chunked
        for (const char *p : {"/ok", "/chunked", "/ok"}) {
            c.send(request(p));
            if (!c.read_reply().complete)
                return;
        }
        break;
    case 1: // server connections that cannot be kept
        for (const char *p : {"/http10", "/unframed"}) {
            c.send(request(p));
            if (!c.read_reply().complete)
                return;
        }
        break;
    case 2: // 503 and block replies, and a body cut off by a reset
        for (const char *p : {"/close", "/error", "/reset"}) {
            Client one(port);
            one.send(request(p));
            one.read_to_close(3000);
        }
        break;
    case 3: // blocked by the URL check
        c.send(request("/?q=evilquery"));
        c.read_to_close(3000);
        break;
    case 4: // half a head, then gone
        c.send("GET /ok HTTP/1.1\r\nHost: x");
        break;
    case 5: // a body that never completes
        c.send(request("/post", "Content-Length: 1000\r\n", "POST") + "only a little");
        break;
    case 6: // gone before the reply arrives
        c.send(request("/slow"));
        break;
    case 7: // pipelined, gone after the first reply
        c.send(request("/ok") + request("/ok") + request("/ok"));
        c.read_reply();
        break;
    case 8:
        c.send(post_request("/post", pattern_bytes(20000)));
        c.read_reply();
        break;
    }
}

} // namespace

TEST_F(ProxyTest, DescriptorsReturnToIdleAfterMixedTraffic)
{
    ScriptedServer server;
    ASSERT_TRUE(server.start(mixed_reply));
    // A second, refusing server brings the retry path in.
    ASSERT_TRUE(
        start_proxy({server.port(), dead_port}, "enable_sessions no\nget_sqlfilter evilquery\n"));
    // Idle once the harness's own probe connection is gone: the count holds still.
    int idle = -1;
    ASSERT_TRUE(wait_until(
        [&] {
            int before = open_fds();
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            idle = open_fds();
            return idle > 0 && idle == before;
        },
        5000));

    constexpr int THREADS = 4;
    constexpr int ROUNDS = 450; // about 3000 requests
    constexpr int KINDS = 9;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    std::atomic<int> done{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < THREADS; t++)
        clients.emplace_back([&, t] {
            for (int i = 0; i < ROUNDS && std::chrono::steady_clock::now() < deadline; i++) {
                exchange_kind(port, (i + t) % KINDS);
                done++;
            }
        });
    for (std::thread &t : clients)
        t.join();
    EXPECT_EQ(done.load(), THREADS * ROUNDS) << "the traffic did not finish in time";
    EXPECT_GT(server.requests().size(), 2000u) << "requests that reached the server";

    // Rude clients are noticed when their reply or their next read fails; give
    // the engine a few turns, and its time-out scan, to finish them.
    EXPECT_TRUE(wait_until([&] { return open_fds() == idle; }, 15000))
        << "open descriptors: " << open_fds() << ", idle: " << idle;
    // And the daemon still serves.
    Client client(port);
    ASSERT_TRUE(client.send(request("/ok")));
    EXPECT_TRUE(client.read_reply().complete);
}
