// Failures on the way to and from the web server: the proxy's own 503 and 404
// replies, hidden server errors, reply heads relayed raw, and bodies cut short.
#include <chrono>

#include "conf.h"
#include "proxy_fixture.h"
#include "sizes.h"

// Each test starts with one scripted server that answers by request path; tests that need another
// reply shape start their own server and restart the proxy against it.
class ProxyErrorsTest : public ProxyTest {
  protected:
    void SetUp() override
    {
        ProxyTest::SetUp();
        // Host mode's servers here live on loopback, beside the proxy's own host.
        allow_loopback_targets();
        // The lambda captures this, so the server calls script for every request it receives; an
        // ASSERT failure here stops the test before its body runs.
        ASSERT_TRUE(server.start([this](const ScriptedRequest &r) { return script(r); }));
    }

    // The reply for each path of the tests below.
    ScriptedReply script(const ScriptedRequest &r)
    {
        std::string p = r.path();
        if (p == "/close")
            return ScriptedReply{}.close();
        if (p == "/reset")
            return ScriptedReply{}.reset();
        // The 6000 ms pause before any head outlasts the proxy's wait under "server_timeout 1" in
        // the counting test, which expects a time-out there.
        if (p == "/slow")
            return ScriptedReply{}.pause(6000).send("HTTP/1.1 200 OK\r\n\r\n").close();
        // The version is in lower case, so the head is not a usable reply head; the counting test
        // expects this under bad_reply, relayed as it came.
        if (p == "/garbled")
            return ScriptedReply{}.send("http/1.1 200 OK\r\n\r\nx").close();
        // rfind at position 0 is a prefix test, and the 8 characters skipped are "/status/":
        // "/status/500" gives status 500 with the body "server page".
        if (p.rfind("/status/", 0) == 0)
            return scripted_reply(atoi(p.c_str() + 8), "server page");
        return scripted_reply(200, "fine");
    }

    ScriptedServer server;
};

TEST_F(ProxyErrorsTest, ServiceUnavailableAndNotFoundCarryTheErrorPage)
{
    enum Mode { SCRIPTED, REFUSING, HOST_MODE };
    struct Case {
        const char *name;
        Mode mode;
        std::string request;
        const char *status;
    };
    // The host-mode case names the scripted server's own loopback address in Host and still
    // expects a 503.
    const Case cases[] = {
        {"server closes before replying", SCRIPTED, request("/close"), "503 Service Unavailable"},
        {"server resets before replying", SCRIPTED, request("/reset"), "503 Service Unavailable"},
        {"server refuses the connection", REFUSING, request("/"), "503 Service Unavailable"},
        {"host mode, the proxy's own host", HOST_MODE,
         "GET /x HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n\r\n",
         "503 Service Unavailable"},
        // A name that does not resolve (404, with the error page too) is in
        // hostmode_test, whose resolver is the test's own: every name that is a host
        // here would be asked of the machine's resolver.
    };
    // The empty page means no errorpage directive, and the proxy's error reply then has no body;
    // the second page is written to a file and configured, so it becomes the body.
    const std::string pages[] = {"", "<html>the site is resting</html>\n"};
    for (const std::string &page : pages) {
        std::string extra;
        if (!page.empty()) {
            write_file(dir + "/error.html", page);
            extra = "errorpage " + dir + "/error.html\n";
        }
        // For each mode the proxy is restarted once with a matching server list: the scripted
        // server, dead_port, or none (host mode). With two pages that makes six restarts, and each
        // case runs only under its own mode.
        for (Mode mode : {SCRIPTED, REFUSING, HOST_MODE}) {
            std::vector<int> servers = mode == SCRIPTED   ? std::vector<int>{server.port()}
                                       : mode == REFUSING ? std::vector<int>{dead_port}
                                                          : std::vector<int>{};
            ASSERT_TRUE(restart_proxy(servers, extra));
            for (const Case &c : cases) {
                if (c.mode != mode)
                    continue;
                SCOPED_TRACE(std::string(c.name) + (page.empty() ? "" : ", with error page"));
                received r = round_trip(port, c.request);
                // Both checks need the proxy to close after its error reply; round_trip reports
                // the close in closed.
                EXPECT_TRUE(r.closed);
                // This is an exact byte match, so any header the proxy adds or drops breaks it.
                EXPECT_EQ(r.bytes, error_reply(c.status, page));
            }
        }
    }
}

TEST_F(ProxyErrorsTest, HostModeForwardsToTheNamedAddress)
{
    ScriptedServer other;
    ASSERT_TRUE(other.start([](const ScriptedRequest &) { return scripted_reply(200, "host"); },
                            "127.0.0.2"));
    // An empty list means host mode, where the target comes from the request itself.
    ASSERT_TRUE(start_proxy({}));
    std::string authority = "127.0.0.2:" + std::to_string(other.port());
    Client client(port);
    ASSERT_TRUE(
        client.send("GET http://" + authority + "/page HTTP/1.1\r\nHost: elsewhere\r\n\r\n"));
    ClientReply r = client.read_reply();
    ASSERT_TRUE(r.complete);
    EXPECT_EQ(r.body, "host");
    EXPECT_TRUE(r.has_header("Via"));
    // Waiting for one request first keeps requests()[0] in range.
    ASSERT_TRUE(other.wait_requests(1, 2000));
    ScriptedRequest got = other.requests()[0];
    EXPECT_EQ(got.path(), "/page");
    // The server sees the origin-form path, and Host is rewritten to the URI's authority.
    EXPECT_EQ(got.header("Host"), authority);
}

// The built-in body of the 403 block reply.
static const char BLOCK_PAGE_TEXT[] =
    "<html><head><title>403 Forbidden</title></head><body><h1>403 Forbidden</h1>"
    "<p>The request was blocked.</p></body></html>\n";

TEST_F(ProxyErrorsTest, ServerErrorsHiddenOnlyWithSecError)
{
    struct Case {
        const char *name;
        const char *config;
        int status;
        bool blocked;
    };
    // An empty config gets the default block reply to BLOCK_URL. With "block_status 403" a hidden
    // reply is the forbidden reply with the built-in page. The "enable_sec_error no" case is never
    // blocked, so it never reaches that choice.
    const Case cases[] = {
        {"500 hidden", "", 500, true},
        {"403 hidden", "", 403, true},
        {"404 passes", "", 404, false},
        {"500 passes with enable_sec_error off", "enable_sec_error no\n", 500, false},
        {"500 hidden behind a 403", "block_status 403\n", 500, true},
        {"403 hidden behind our own 403", "block_status 403\n", 403, true},
    };
    // "none" matches no case's config, so the first case always starts a proxy. Cases with the
    // same config are adjacent, giving three starts for the six cases.
    std::string running = "none";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (running != c.config) {
            ASSERT_TRUE(restart_proxy({server.port()}, c.config));
            running = c.config;
        }
        // A new client per case, because a blocked reply closes the connection.
        Client client(port);
        ASSERT_TRUE(client.send(request("/status/" + std::to_string(c.status))));
        if (c.blocked) {
            received r = client.read_to_close();
            EXPECT_TRUE(r.closed);
            std::string expected = std::string(c.config).empty() ? block_reply(BLOCK_URL)
                                                                 : forbidden_reply(BLOCK_PAGE_TEXT);
            EXPECT_EQ(r.bytes, expected) << "the server's page never shows";
            continue;
        }
        ClientReply r = client.read_reply();
        ASSERT_TRUE(r.complete);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, "server page");
    }
}

TEST_F(ProxyErrorsTest, BadReplyHeadsRelayedRawUntilTheServerCloses)
{
    struct Case {
        const char *name;
        std::string reply;
    };
    // Each case is a head the proxy cannot use as it stands. Even the first one, which declares
    // Content-Length 5, must reach the client with the later "and more", so the proxy frames
    // nothing.
    const Case cases[] = {
        {"version in lower case", "http/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"},
        {"head longer than the longest reply head",
         "HTTP/1.1 200 OK\r\nX-Long: " + std::string(REPLY_HEAD_MAX, 'x') +
             "\r\nContent-Length: 2\r\n\r\nok"},
        {"server closes in mid-head", "HTTP/1.1 200 OK\r\nContent-Le"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new server per case; the lambda captures c by reference, which stays valid while raw
        // lives, until the end of the iteration.
        ScriptedServer raw;
        ASSERT_TRUE(raw.start([&](const ScriptedRequest &) {
            return ScriptedReply{}.send(c.reply).pause(100).send("and more").close();
        }));
        ASSERT_TRUE(restart_proxy({raw.port()}));
        received r = round_trip(port, request("/raw"));
        EXPECT_TRUE(r.closed);
        // The client must get every byte the server sent, including the part sent after the 100 ms
        // pause.
        EXPECT_EQ(r.bytes, c.reply + "and more");
    }
}

TEST_F(ProxyErrorsTest, BodyCutShortEndsTheClientConnection)
{
    // 3000 bytes are sent against a declared 10000, so the body can never complete.
    std::string body = pattern_bytes(3000);
    struct Case {
        const char *name;
        ScriptedReply reply;
    };
    const Case cases[] = {
        {"server closes before the declared length",
         ScriptedReply{}.send("HTTP/1.1 200 OK\r\nContent-Length: 10000\r\n\r\n" + body).close()},
        {"server resets in mid-body",
         ScriptedReply{}
             .send("HTTP/1.1 200 OK\r\nContent-Length: 10000\r\n\r\n" + body)
             .pause(200)
             .reset()},
        {"chunked body closed before its last chunk",
         ScriptedReply{}
             .send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n")
             .pause(100)
             .close()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer cut;
        ASSERT_TRUE(cut.start([&](const ScriptedRequest &) { return c.reply; }));
        ASSERT_TRUE(restart_proxy({cut.port()}));
        Client client(port);
        ASSERT_TRUE(client.send(request("/cut")));
        // A 5000 ms limit; with the body cut short, read_reply must see the close with an
        // incomplete body.
        ClientReply r = client.read_reply(false, 5000);
        EXPECT_FALSE(r.complete);
        EXPECT_TRUE(r.closed) << "the client must not wait for a body that cannot come";
        std::string sent = c.reply.bytes();
        // The sent body starts after the first blank line; in the chunked case it keeps its
        // framing, as ClientReply::body does.
        std::string sent_body = sent.substr(sent.find("\r\n\r\n") + 4);
        // The received body must be a prefix of what was sent; the proxy may have relayed only
        // part of it before closing.
        EXPECT_EQ(sent_body.compare(0, r.body.size(), r.body), 0) << "relayed bytes differ";
    }
}

// Each way a web server fails is counted under its cause and written to the error log
// with the server, the cause and the request, so that a 503 is never unexplained.
TEST_F(ProxyErrorsTest, WebServerFailuresAreCountedAndLoggedByCause)
{
    int status_port = free_port();
    std::string errorlog = dir + "/error.log";
    ASSERT_TRUE(start_proxy({server.port()}, "server_timeout 1\nerrorlog " + errorlog +
                                                 "\nstatus_listen 127.0.0.1 " +
                                                 std::to_string(status_port) + "\n"));
    // The only configured web server is numbered 1 in both the log and the metrics.
    const std::string at = "web server 1 at 127.0.0.1:" + std::to_string(server.port()) + ": ";
    const struct {
        const char *path;
        const char *cause; // as the status page names it
        std::string logged;
    } rows[] = {
        {"/reset", "reset", at + "reset, Connection reset by peer while reading the reply head"},
        {"/close", "reset", at + "reset while reading the reply head (closed before it)"},
        {"/slow", "timeout", at + "timed out, Connection timed out while reading the reply head"},
        {"/garbled", "bad_reply",
         at + "bad reply while reading the reply head (relayed as it came)"},
    };
    // Counts accumulate per metric name, because /reset and /close share the cause "reset": after
    // /close that counter must read 2.
    std::map<std::string, double> expected;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.path);
        // 8000 ms outlasts /slow's 6000 ms pause, so the proxy's time-out ends that exchange
        // first.
        round_trip(port, request(row.path), 8000);
        std::string name = "tarnvale_backend_errors_total{server=\"1\",address=\"127.0.0.1:" +
                           std::to_string(server.port()) + "\",cause=\"" + row.cause + "\"}";
        expected[name]++;
        received page = round_trip(status_port, "GET /metrics HTTP/1.0\r\n\r\n");
        // Searching with a leading newline and a trailing space matches only a whole metric line.
        // The +2 below skips those two characters to reach the value.
        size_t pos = page.bytes.find("\n" + name + " ");
        ASSERT_NE(pos, std::string::npos) << page.bytes;
        EXPECT_EQ(std::atof(page.bytes.c_str() + pos + name.size() + 2), expected[name]);
        std::string line = row.logged + "; request GET " + row.path;
        // The log line may be written after the reply arrives, so the file is polled for up to
        // 5000 ms.
        EXPECT_TRUE(
            wait_until([&] { return read_file(errorlog).find(line) != std::string::npos; }, 5000))
            << read_file(errorlog);
    }
}
