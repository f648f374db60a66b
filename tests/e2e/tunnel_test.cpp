// WebSocket through the proxy: the handshake is judged like any request, a 101 the
// request asked for opens a tunnel relayed both ways until a side closes or it
// stays silent for tunnel_timeout, and no other upgrade reaches the web server.
// The WebSocket peers are Python's websockets package, a real client and server.
#include <chrono>
#include <csignal>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "proxy_fixture.h"

namespace {

constexpr const char PYTHON[] = "/usr/bin/python3";

// Greets each client, then echoes every message; on /push it sends a message every
// 0.7 seconds for 4.9 seconds instead and reads nothing.
constexpr const char ECHO_SERVER[] = R"PY(
import asyncio, sys, websockets

async def serve(ws, path):
    if path == "/push":
        for i in range(7):
            await ws.send("push %d" % i)
            await asyncio.sleep(0.7)
        return
    await ws.send("hello from server")
    async for message in ws:
        await ws.send(message)

async def main():
    async with websockets.serve(serve, "127.0.0.1", int(sys.argv[1]), max_size=None,
                                compression=None):
        await asyncio.Future()

asyncio.run(main())
)PY";

// echo: text and binary messages of several sizes, each echoed whole, one at a time
// and then several in flight. push: the seven messages of /push. Prints OK.
constexpr const char CLIENT[] = R"PY(
import asyncio, os, sys, websockets

async def main(url, mode):
    async with websockets.connect(url, max_size=None, compression=None,
                                  open_timeout=5) as ws:
        if mode == "push":
            for i in range(7):
                got = await asyncio.wait_for(ws.recv(), 5)
                assert got == "push %d" % i, got
            print("OK")
            return
        assert await asyncio.wait_for(ws.recv(), 5) == "hello from server"
        messages = ["one", "two " * 20, os.urandom(300000), b"\x00\xff" * 10, "five"]
        for m in messages:
            await ws.send(m)
            got = await asyncio.wait_for(ws.recv(), 10)
            assert got == m, "echo of %d bytes came back as %d" % (len(m), len(got))
        for m in messages:
            await ws.send(m)
        for m in messages:
            assert await asyncio.wait_for(ws.recv(), 10) == m
    print("OK")

asyncio.run(main(sys.argv[1], sys.argv[2]))
)PY";

// A WebSocket handshake by hand, with extra header lines given whole.
std::string handshake(const std::string &path, const std::string &extra = "")
{
    return "GET " + path +
           " HTTP/1.1\r\nHost: chat.test\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
           extra + "\r\n";
}

// A client's text frame: masked (with a zero mask, which leaves the text as it is).
std::string client_frame(const std::string &text)
{
    return std::string("\x81") + static_cast<char>(0x80 | text.size()) + std::string(4, '\0') +
           text;
}

// A server's text frame: unmasked.
std::string server_frame(const std::string &text)
{
    return std::string("\x81") + static_cast<char>(text.size()) + text;
}

// Reads from fd until `have` holds at least n bytes, the peer closes or timeout_ms pass.
// False when the peer closed or time ran out first.
bool read_at_least(int fd, std::string *have, size_t n, int timeout_ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (have->size() < n) {
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        end - std::chrono::steady_clock::now())
                                        .count());
        pollfd p = {fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, left) <= 0)
            return false;
        char chunk[4096];
        ssize_t got = recv(fd, chunk, sizeof chunk, 0);
        if (got <= 0)
            return false;
        have->append(chunk, static_cast<size_t>(got));
    }
    return true;
}

} // namespace

class TunnelTest : public ProxyTest {
  protected:
    pid_t echo_pid = 0;
    int echo_port = 0;
    int status_port = 0;

    void SetUp() override
    {
        ProxyTest::SetUp();
        if (run_program({PYTHON, "-c", "import websockets"}).status != 0)
            GTEST_SKIP() << "python3-websockets is not installed";
    }

    void TearDown() override
    {
        if (echo_pid > 0) {
            kill(echo_pid, SIGTERM);
            wait_exit(echo_pid, 5000);
        }
        ProxyTest::TearDown();
    }

    bool start_echo_server()
    {
        write_file(dir + "/echo.py", ECHO_SERVER);
        echo_port = free_port();
        echo_pid = spawn_program({PYTHON, dir + "/echo.py", std::to_string(echo_port)}, {});
        return echo_pid > 0 && wait_until([&] { return accepts_connections(echo_port); }, 10000);
    }

    // The proxy in front of one web server, with the status page and the access log.
    bool start_tunnel_proxy(int webserver, const std::string &extra = "")
    {
        status_port = free_port();
        return start_proxy({webserver}, "status_listen 127.0.0.1 " + std::to_string(status_port) +
                                            "\naccesslog " + dir + "/access.log\n" + extra);
    }

    run_result run_client(const std::string &path, const std::string &mode)
    {
        write_file(dir + "/client.py", CLIENT);
        return run_program(
            {PYTHON, dir + "/client.py", "ws://127.0.0.1:" + std::to_string(port) + path, mode}, {},
            30000);
    }

    // The value of a plain sample of the status page, or -1 when it is missing.
    long metric(const std::string &name)
    {
        std::string page = round_trip(status_port, "GET /metrics HTTP/1.0\r\n\r\n").bytes;
        size_t at = page.find("\n" + name + " ");
        return at == std::string::npos ? -1 : std::atol(page.c_str() + at + name.size() + 2);
    }

    // Sends the bytes on a new connection and returns it with the 101 head read
    // (and what came after it in `rest`); -1 when no 101 came.
    int open_tunnel(const std::string &bytes, std::string *rest)
    {
        int fd = connect_port(port);
        std::string in;
        if (fd < 0 || !send_all(fd, bytes))
            return fd < 0 ? -1 : (close(fd), -1);
        while (in.find("\r\n\r\n") == std::string::npos)
            if (!read_at_least(fd, &in, in.size() + 1, 5000))
                break;
        size_t end = in.find("\r\n\r\n");
        if (end == std::string::npos || in.rfind("HTTP/1.1 101 ", 0) != 0) {
            ADD_FAILURE() << "no 101: " << in;
            close(fd);
            return -1;
        }
        *rest = in.substr(end + 4);
        return fd;
    }
};

TEST_F(TunnelTest, EchoBothWaysWithARealClient)
{
    ASSERT_TRUE(start_echo_server());
    ASSERT_TRUE(start_tunnel_proxy(echo_port));
    run_result r = run_client("/chat", "echo");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "OK\n");

    // Booked once, as it ended: the switch, and the bytes relayed to the client.
    EXPECT_TRUE(wait_until([&] { return metric("tarnvale_tunnels_open") == 0; }, 5000));
    EXPECT_EQ(metric("tarnvale_tunnels_opened_total"), 1);
    ASSERT_TRUE(wait_until([&] { return !read_file(dir + "/access.log").empty(); }, 5000));
    std::string line = read_file(dir + "/access.log");
    EXPECT_NE(line.find("\"GET /chat HTTP/1.1\" 101 "), std::string::npos) << line;
    EXPECT_NE(line.find(" passed 101 "), std::string::npos) << line;
    EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line per tunnel: " << line;
    size_t bytes_at = line.find("\" 101 ") + 6;
    EXPECT_GT(std::atol(line.c_str() + bytes_at), 2 * 300000) << line;
}

// The handshake is judged like any request; a frame sent behind it goes to the
// server only once the server has switched, and then both ways.
TEST_F(TunnelTest, HandshakesAreJudgedBeforeAnyFrameMoves)
{
    ASSERT_TRUE(start_echo_server());
    ASSERT_TRUE(start_tunnel_proxy(echo_port));
    const struct {
        const char *name;
        std::string path;
        std::string extra;
    } attacks[] = {
        {"SQL in the URL", "/chat?room=1%27%20union%20select%20password%20from%20users--", ""},
        {"SQL in a cookie", "/chat", "Cookie: room=1' or '1'='1\r\n"},
        {"SQL in the Origin", "/chat", "Origin: http://a' or 1=1--\r\n"},
    };
    for (const auto &a : attacks) {
        SCOPED_TRACE(a.name);
        received r = round_trip(port, handshake(a.path, a.extra) + client_frame("hi"));
        EXPECT_EQ(r.bytes, block_reply(BLOCK_URL));
    }

    std::string in;
    int fd =
        open_tunnel(handshake("/chat?room=12", "Cookie: room=12\r\nOrigin: http://chat.test\r\n") +
                        client_frame("early"),
                    &in);
    ASSERT_GE(fd, 0);
    std::string expected = server_frame("hello from server") + server_frame("early");
    EXPECT_TRUE(read_at_least(fd, &in, expected.size(), 5000));
    EXPECT_EQ(in, expected);
    ASSERT_TRUE(send_all(fd, client_frame("later")));
    in.clear();
    EXPECT_TRUE(read_at_least(fd, &in, server_frame("later").size(), 5000));
    EXPECT_EQ(in, server_frame("later"));
    close(fd);
    EXPECT_EQ(metric("tarnvale_tunnels_opened_total"), 1) << "blocked handshakes open none";
}

TEST_F(TunnelTest, SilentTunnelIsClosedBothSides)
{
    ASSERT_TRUE(start_echo_server());
    ASSERT_TRUE(start_tunnel_proxy(echo_port, "tunnel_timeout 2\n"));
    std::string in;
    auto opened = std::chrono::steady_clock::now();
    int fd = open_tunnel(handshake("/chat"), &in);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(metric("tarnvale_tunnels_open"), 1);
    received r = recv_until_close(fd, 15000);
    close(fd);
    auto waited = std::chrono::steady_clock::now() - opened;
    EXPECT_TRUE(r.closed) << "still open after 15 s";
    EXPECT_GE(waited, std::chrono::seconds(2));
    EXPECT_TRUE(wait_until([&] { return metric("tarnvale_tunnels_open") == 0; }, 5000));
}

// Bytes going one way only keep the tunnel open: the silence is of both ways.
TEST_F(TunnelTest, OneWayTrafficKeepsItOpen)
{
    ASSERT_TRUE(start_echo_server());
    ASSERT_TRUE(start_tunnel_proxy(echo_port, "tunnel_timeout 2\n"));
    run_result r = run_client("/push", "push");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "OK\n");
}

// Only the proxy asks a web server for an upgrade, and only for WebSocket: an h2c
// upgrade would take the connection out of its sight.
TEST_F(TunnelTest, OtherUpgradesNeverReachTheServer)
{
    ScriptedServer server;
    ASSERT_TRUE(server.start([](const ScriptedRequest &req) {
        if (req.path() == "/ws")
            return ScriptedReply().send("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                                        "Connection: Upgrade\r\n\r\n");
        return scripted_reply(200, "plain");
    }));
    ASSERT_TRUE(start_tunnel_proxy(server.port()));

    Client client(port);
    ASSERT_TRUE(client.send(request("/h2", "Upgrade: h2c\r\nConnection: Upgrade, HTTP2-Settings\r\n"
                                           "HTTP2-Settings: AAMAAABkAARAAAAAAAIAAAAA\r\n")));
    ClientReply plain = client.read_reply();
    EXPECT_EQ(plain.status, 200);
    EXPECT_EQ(plain.body, "plain");

    std::string in;
    int fd = open_tunnel(handshake("/ws"), &in);
    ASSERT_GE(fd, 0);
    close(fd);

    ASSERT_TRUE(server.wait_requests(2, 5000));
    std::vector<ScriptedRequest> seen = server.requests();
    EXPECT_EQ(seen[0].header("Upgrade"), "");
    EXPECT_EQ(seen[0].header("HTTP2-Settings"), "");
    EXPECT_EQ(seen[0].header("Connection"), "Keep-Alive");
    EXPECT_EQ(seen[1].header("Upgrade"), "websocket");
    EXPECT_EQ(seen[1].header("Connection"), "Upgrade");
}

// A tunnel holds two descriptors more than a request. When no more can be had, a
// handshake gets 503 (or waits to be accepted), never a close without a reply, and
// once the tunnels are gone the daemon serves again.
TEST_F(TunnelTest, FullTableOfTunnelsStaysWithinItsDescriptors)
{
    ASSERT_TRUE(start_echo_server());
    rlimit saved;
    getrlimit(RLIMIT_NOFILE, &saved);
    rlimit low = saved;
    low.rlim_cur = 48;
    setrlimit(RLIMIT_NOFILE, &low);
    bool started = start_tunnel_proxy(echo_port);
    setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_TRUE(started);

    std::vector<int> held;
    int switched = 0;
    bool full = false;
    while (!full && held.size() < 48) {
        int fd = connect_port(port);
        ASSERT_GE(fd, 0);
        held.push_back(fd);
        ASSERT_TRUE(send_all(fd, handshake("/chat")));
        pollfd p = {fd, POLLIN, 0};
        char head[12];
        if (poll(&p, 1, 2000) <= 0) {
            full = true; // waits in the listen queue
            break;
        }
        ssize_t n = recv(fd, head, sizeof head, MSG_WAITALL);
        ASSERT_EQ(n, static_cast<ssize_t>(sizeof head)) << "closed without a reply";
        std::string status(head, sizeof head);
        if (status == "HTTP/1.1 503")
            full = true;
        else
            ASSERT_EQ(status, "HTTP/1.1 101") << "after " << switched << " tunnels";
        switched += status == "HTTP/1.1 101";
    }
    EXPECT_TRUE(full);
    EXPECT_GE(switched, 2);
    for (int fd : held)
        close(fd);
    EXPECT_TRUE(wait_until([&] { return metric("tarnvale_tunnels_open") == 0; }, 10000));
    EXPECT_EQ(metric("tarnvale_tunnels_opened_total"), switched);
    run_result r = run_client("/chat", "echo");
    EXPECT_EQ(r.out, "OK\n") << r.err;
}

// A 101 that the request did not ask for would give the client bytes that are no
// reply: 502, and nothing of the server's relayed.
TEST_F(TunnelTest, SwitchNobodyAskedForIsRefused)
{
    ScriptedServer server;
    ASSERT_TRUE(server.start([](const ScriptedRequest &req) {
        const char *upgrade = req.path() == "/h2c" ? "h2c" : "websocket";
        return ScriptedReply().send(std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: ") +
                                    upgrade + "\r\nConnection: Upgrade\r\n\r\nserver bytes");
    }));
    ASSERT_TRUE(start_tunnel_proxy(server.port()));
    const struct {
        const char *name;
        std::string request;
    } cases[] = {
        {"plain GET", request("/plain")},
        {"WebSocket asked, h2c given", handshake("/h2c")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        received r = round_trip(port, c.request);
        EXPECT_EQ(r.bytes.rfind("HTTP/1.1 502 Bad Gateway\r\n", 0), 0u) << r.bytes;
        EXPECT_EQ(r.bytes.find("server bytes"), std::string::npos);
    }
    EXPECT_EQ(metric("tarnvale_tunnels_opened_total"), 0);
}
