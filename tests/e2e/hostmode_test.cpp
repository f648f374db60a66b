// Host mode: with no web server configured the proxy sends each request to the host
// it names, resolved on the resolver threads and kept in the name cache.
//
// The daemon runs in a private mount namespace of its own, where /etc/hosts,
// /etc/resolv.conf and /etc/nsswitch.conf are files of the test: the hosts file
// lists the test's names and the name server is a responder the test runs on
// loopback, so no lookup ever reaches the machine's resolver.
#include <unistd.h>

#include <chrono>
#include <thread>

#include "conf.h"
#include "dns_responder.h"
#include "proxy_fixture.h"

static const char UNSHARE[] = "/usr/bin/unshare";

class HostModeTest : public ProxyTest {
  protected:
    void SetUp() override
    {
        ProxyTest::SetUp();
        // The test's hosts live on loopback beside the proxy's own host.
        allow_loopback_targets();
        if (run_program({UNSHARE, "-m", "--propagation", "private", "/bin/true"}).status != 0)
            GTEST_SKIP() << "no private mount namespace can be made here (" << UNSHARE
                         << " -m), so the daemon's name service cannot be isolated";
        ASSERT_TRUE(dns.start()) << "no DNS responder on 127.53.x.y:53";
        write_hosts("");
        write_file(dir + "/resolv.conf",
                   "nameserver " + dns.address() + "\noptions timeout:5 attempts:1\n");
        write_file(dir + "/nsswitch.conf",
                   "passwd: files\ngroup: files\nshadow: files\nhosts: files dns\n");
        std::string mounts;
        for (const char *file : {"hosts", "resolv.conf", "nsswitch.conf"})
            mounts +=
                std::string("/bin/mount --bind ") + dir + "/" + file + " /etc/" + file + " && ";
        launch_prefix = {UNSHARE,
                         "-m",
                         "--propagation",
                         "private",
                         "/bin/sh",
                         "-c",
                         mounts + "exec \"$0\" \"$@\""};
    }

    // The daemon's hosts file: localhost and these lines. Rewritten in place, so the
    // running daemon sees the change.
    void write_hosts(const std::string &lines)
    {
        write_file(dir + "/hosts", "127.0.0.1 localhost\n" + lines);
    }

    // A request for / naming the host (with its port) in the Host header.
    static std::string to(const std::string &host, int port)
    {
        return "GET / HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) + "\r\n\r\n";
    }

    // Sends the request on a new connection and reads one reply.
    ClientReply ask(const std::string &req, int timeout_ms = 5000)
    {
        Client client(port);
        EXPECT_TRUE(client.send(req));
        return client.read_reply(false, timeout_ms);
    }

    DnsResponder dns;
};

// A web server on 127.0.0.2 (never the proxy's own host) at a free port.
static bool start_named_server(ScriptedServer &server, const std::string &body = "named host")
{
    return server.start([body](const ScriptedRequest &) { return scripted_reply(200, body); },
                        "127.0.0.2");
}

TEST_F(HostModeTest, NamesThatDoNotResolveGetNotFound)
{
    write_hosts("0.0.0.9 zero.test\n");
    dns.set("zeronet.test", "0.12.0.1");
    struct Case {
        const char *name;
        const char *host;
    };
    const Case cases[] = {
        {"unknown to the hosts file and the name server", "missing.test"},
        {"the same name again: a failure is not cached", "missing.test"},
        {"hosts file maps it into 0.0.0.0/8", "zero.test"},
        {"name server answers with an address in 0.0.0.0/8", "zeronet.test"},
    };
    const std::string pages[] = {"", "<html>no such site</html>\n"};
    for (const std::string &page : pages) {
        std::string extra;
        if (!page.empty()) {
            write_file(dir + "/error.html", page);
            extra = "errorpage " + dir + "/error.html\n";
        }
        ASSERT_TRUE(restart_proxy({}, extra));
        int before = dns.queries("missing.test");
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (page.empty() ? "" : ", with error page"));
            received r = round_trip(port, to(c.host, 8080));
            EXPECT_TRUE(r.closed);
            EXPECT_EQ(r.bytes, error_reply("404 Not Found", page));
        }
        EXPECT_EQ(dns.queries("missing.test") - before, 2) << "each request asks again";
    }
    EXPECT_EQ(dns.queries("zero.test"), 0) << "the hosts file answers before the name server";
}

TEST_F(HostModeTest, NamedHostIsReachedAtItsPort)
{
    ScriptedServer web;
    ASSERT_TRUE(start_named_server(web));
    write_hosts("127.0.0.2 hosts.test\n");
    dns.set("dns.test", "127.0.0.2");
    ASSERT_TRUE(start_proxy({}));
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    size_t seen = 0;
    for (const char *name : {"hosts.test", "dns.test"}) {
        SCOPED_TRACE(name);
        std::string authority = std::string(name).append(":").append(std::to_string(web.port()));
        ClientReply r = ask("GET /page HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
        ASSERT_TRUE(r.complete);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "named host");
        EXPECT_EQ(r.header("Via"), std::string("1.1 ") + host + " (tarnvale/4.5.5)");
        ASSERT_TRUE(web.wait_requests(++seen, 2000));
        ScriptedRequest got = web.requests().back();
        EXPECT_EQ(got.path(), "/page");
        EXPECT_EQ(got.header("Host"), authority) << "a port other than 80 stays in the Host line";
    }
}

// Host mode judges the address it would connect to. Each target below reaches a
// listener on this machine when connected to (0.0.0.0 and :: reach the local host);
// none of them may see a connection. The addresses that cannot be bound here
// (link-local, multicast, broadcast) are refused the same way and answer 503.
TEST_F(HostModeTest, RefusedTargetsNeverSeeAConnection)
{
    launch_env.erase(HOSTMODE_LOOPBACK_ENV); // as an operator runs it
    ScriptedServer v6, v4, two;
    auto fine = [](const ScriptedRequest &) { return scripted_reply(200, "reached"); };
    ASSERT_TRUE(v6.start(fine, "::1"));
    ASSERT_TRUE(v4.start(fine, "127.0.0.1"));
    ASSERT_TRUE(two.start(fine, "127.0.0.2"));
    write_hosts("127.0.0.1 self.test\n127.0.0.2 two.test\n169.254.169.254 meta.test\n"
                "224.0.0.1 group.test\n");
    dns.set("rebound.test", "127.0.0.2");
    ASSERT_TRUE(start_proxy({}));
    struct Case {
        const char *name;
        std::string request;
    };
    const Case cases[] = {
        {"IPv6 loopback literal", to("[::1]", v6.port())},
        {"IPv6 unspecified literal", to("[::]", v6.port())},
        {"IPv4-mapped loopback", to("[::ffff:127.0.0.1]", v4.port())},
        {"IPv4-mapped other loopback", to("[::ffff:127.0.0.2]", two.port())},
        {"the proxy's own host", to("127.0.0.1", v4.port())},
        {"the rest of the loopback range", to("127.0.0.2", two.port())},
        {"unspecified IPv4", to("0.0.0.0", v4.port())},
        {"a name that resolves to 127.0.0.1", to("self.test", v4.port())},
        {"a name in the hosts file on 127.0.0.2", to("two.test", two.port())},
        {"a name the name server puts on 127.0.0.2", to("rebound.test", two.port())},
        {"link-local metadata address", to("169.254.169.254", 80)},
        {"a name on the metadata address", to("meta.test", 80)},
        {"IPv6 link-local", to("[fe80::1]", 80)},
        {"IPv4 multicast", to("224.0.0.1", 80)},
        {"a name on a multicast group", to("group.test", 80)},
        {"IPv6 multicast", to("[ff02::1]", 80)},
        {"broadcast", to("255.255.255.255", 80)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        received r = round_trip(port, c.request);
        EXPECT_TRUE(r.closed);
        EXPECT_EQ(r.bytes, error_reply("503 Service Unavailable"));
    }
    // A short form of an address is no host at all: refused as a malformed head.
    received short_form = round_trip(port, to("127.1", v4.port()));
    EXPECT_EQ(short_form.bytes, block_reply(BLOCK_URL));
    EXPECT_EQ(v6.connections(), 0);
    EXPECT_EQ(v4.connections(), 0);
    EXPECT_EQ(two.connections(), 0);
}

// hostmode_allow names the hosts host mode may reach; ".shop.test" covers the bare
// name and every name under it. Any other host is answered 503 without a connect.
TEST_F(HostModeTest, HostModeAllowLimitsTheHosts)
{
    ScriptedServer web;
    ASSERT_TRUE(start_named_server(web));
    write_hosts("127.0.0.2 two.test shop.test a.b.shop.test other.test xshop.test\n");
    ASSERT_TRUE(start_proxy({}, "hostmode_allow two.test\nhostmode_allow .shop.test\n"));
    EXPECT_EQ(read_file(stderr_path).find("WARNING"), std::string::npos) << read_file(stderr_path);
    struct Case {
        const char *name;
        const char *host;
        bool allowed;
    };
    const Case cases[] = {
        {"listed name", "two.test", true},
        {"listed name in other letter case", "TWO.Test", true},
        {"the bare name of a suffix", "shop.test", true},
        {"a name under a suffix", "a.b.shop.test", true},
        {"a name not listed", "other.test", false},
        {"a name that only ends in the suffix's letters", "xshop.test", false},
        {"the listed names' address as a literal", "127.0.0.2", false},
    };
    size_t seen = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.allowed) {
            ClientReply r = ask(to(c.host, web.port()));
            EXPECT_EQ(r.body, "named host");
            ASSERT_TRUE(web.wait_requests(++seen, 2000));
        } else {
            EXPECT_EQ(round_trip(port, to(c.host, web.port())).bytes,
                      error_reply("503 Service Unavailable"));
        }
    }
    EXPECT_EQ(web.requests().size(), seen);
}

// Host mode without hostmode_allow is valid but open to any host: both start-up and
// the configuration test say so.
TEST_F(HostModeTest, HostModeWithoutAllowListWarns)
{
    const std::string warning = "WARNING: host mode forwards to any host";
    ASSERT_TRUE(start_proxy({}));
    EXPECT_NE(read_file(stderr_path).find(warning), std::string::npos) << read_file(stderr_path);
    run_result t = run_program({TARNVALE_BINARY, "-t", conf_path});
    EXPECT_EQ(t.status, 0);
    EXPECT_NE(t.err.find(warning), std::string::npos) << t.err;
}

TEST_F(HostModeTest, ResolvedNameIsCachedOnlyWithCaching)
{
    ScriptedServer web;
    ASSERT_TRUE(start_named_server(web));
    dns.set("cached.test", "127.0.0.2");
    struct Case {
        const char *name;
        const char *extra;
        int lookups; // name server queries for two requests
    };
    const Case cases[] = {
        {"caching on (the default)", "", 1},
        {"caching off", "enable_dns_caching no\n", 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(restart_proxy({}, c.extra));
        int before = dns.queries("cached.test");
        for (int i = 0; i < 2; i++) {
            ClientReply r = ask(to("cached.test", web.port()));
            ASSERT_TRUE(r.complete);
            EXPECT_EQ(r.body, "named host");
        }
        EXPECT_EQ(dns.queries("cached.test") - before, c.lookups);
    }
}

TEST_F(HostModeTest, FailedConnectDropsTheCachedName)
{
    // The name first points at 127.0.0.3, where nothing listens at the server's
    // port; once the connect has failed the next request must ask again and find
    // the name's new address rather than the cached one.
    ScriptedServer web;
    ASSERT_TRUE(start_named_server(web));
    dns.set("moved.test", "127.0.0.3");
    ASSERT_TRUE(start_proxy({}));
    received failed = round_trip(port, to("moved.test", web.port()));
    EXPECT_EQ(failed.bytes, error_reply("503 Service Unavailable"));
    EXPECT_EQ(dns.queries("moved.test"), 1);

    dns.set("moved.test", "127.0.0.2");
    ClientReply r = ask(to("moved.test", web.port()));
    ASSERT_TRUE(r.complete);
    EXPECT_EQ(r.body, "named host");
    EXPECT_EQ(dns.queries("moved.test"), 2);
}

TEST_F(HostModeTest, SlowLookupsHoldUpNoOtherClient)
{
    constexpr int SLOW_MS = 2000;
    ScriptedServer web;
    ASSERT_TRUE(start_named_server(web));
    dns.set("warm.test", "127.0.0.2");
    dns.set("slow.test", "127.0.0.2", SLOW_MS);
    ASSERT_TRUE(start_proxy({}));
    ASSERT_TRUE(ask(to("warm.test", web.port())).complete);

    // Three lookups of the slow name keep every resolver thread waiting.
    std::vector<std::unique_ptr<Client>> slow;
    for (int i = 0; i < 3; i++) {
        slow.push_back(std::make_unique<Client>(port));
        ASSERT_TRUE(slow.back()->send(to("slow.test", web.port())));
    }
    ASSERT_TRUE(dns.wait_queries("slow.test", 3, SLOW_MS / 2))
        << "the three lookups must be asked at once, each on its own thread";

    struct Case {
        const char *name;
        std::string request;
    };
    const Case cases[] = {
        {"a cached name", to("warm.test", web.port())},
        {"a literal address", to("127.0.0.2", web.port())},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto start = std::chrono::steady_clock::now();
        ClientReply r = ask(c.request, SLOW_MS / 2);
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
        ASSERT_TRUE(r.complete) << "no reply while lookups were pending";
        EXPECT_EQ(r.body, "named host");
        EXPECT_LT(ms, SLOW_MS / 2);
    }
    for (auto &client : slow)
        EXPECT_FALSE(client->readable(0)) << "the slow name was answered early";
    for (auto &client : slow) {
        ClientReply r = client->read_reply(false, 3 * SLOW_MS);
        ASSERT_TRUE(r.complete);
        EXPECT_EQ(r.body, "named host");
    }
    EXPECT_EQ(dns.queries("warm.test"), 1);
}

// A lookup has a deadline of its own, the connect time-out: a name server that does not
// answer in time gets the client the same 404 as a name that does not resolve, not a
// wait for as long as the resolver cares to try.
TEST_F(HostModeTest, ALookupPastItsDeadlineGetsNotFound)
{
    constexpr int STUCK_MS = 4000;
    ScriptedServer web;
    ASSERT_TRUE(start_named_server(web));
    dns.set("stuck.test", "127.0.0.2", STUCK_MS);
    ASSERT_TRUE(start_proxy({}, "server_connect_timeout 1\n"));
    auto start = std::chrono::steady_clock::now();
    ClientReply r = ask(to("stuck.test", web.port()), STUCK_MS - 1000);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count();
    EXPECT_EQ(r.status, 404);
    EXPECT_LT(ms, STUCK_MS - 1000) << "the reply waited for the name server";
    // The late answer is dropped with its request; the daemon serves on.
    ASSERT_TRUE(dns.wait_queries("stuck.test", 1, 1000));
    std::this_thread::sleep_for(std::chrono::milliseconds(STUCK_MS));
    EXPECT_EQ(ask(to("127.0.0.2", web.port())).body, "named host");
}
