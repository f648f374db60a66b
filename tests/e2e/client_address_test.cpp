// The client's address behind a trusted proxy: taken from a PROXY header (version 1
// or 2) or from the proxy's X-Forwarded-For, and named in the attack log, the access
// log and the X-Forwarded-For the web server gets. From any other peer a PROXY header
// is a malformed request and a client's own X-Forwarded-For is replaced.
#include <arpa/inet.h>

#include "proxy_fixture.h"

class ClientAddressTest : public ProxyTest {
  protected:
    void SetUp() override
    {
        ProxyTest::SetUp();
        ASSERT_TRUE(web.start([](const ScriptedRequest &) { return scripted_reply(200, "ok"); }));
    }

    // Trusting the given networks, with an access log; the method check records PUTs.
    bool start_trusting(const std::string &networks)
    {
        std::string extra = "accesslog " + access_path() + "\n";
        if (!networks.empty())
            extra += "trusted_proxy " + networks + "\n";
        return start_proxy({web.port()}, extra);
    }

    std::string access_path() const { return dir + "/access.log"; }

    // The X-Forwarded-For the web server got with its last request.
    std::string forwarded_for(size_t n)
    {
        if (!web.wait_requests(n, 3000))
            return "(no request)";
        return web.requests().back().header("X-Forwarded-For");
    }

    // Waits for an access-log line that begins with the address.
    bool access_logged(const std::string &client)
    {
        return wait_until(
            [&] {
                return read_file(access_path()).find("\n" + client + " - - [") !=
                           std::string::npos ||
                       read_file(access_path()).rfind(client + " - - [", 0) == 0;
            },
            5000);
    }

    ScriptedServer web;
};

// A version 2 header for a TCP over IPv4 client.
static std::string v2_header(const char *client, int port)
{
    unsigned char b[28] = {0x0d, 0x0a, 0x0d, 0x0a, 0x00, 0x0d, 0x0a, 0x51,
                           0x55, 0x49, 0x54, 0x0a, 0x21, 0x11, 0x00, 0x0c};
    inet_pton(AF_INET, client, b + 16);
    inet_pton(AF_INET, "127.0.0.1", b + 20);
    b[24] = static_cast<unsigned char>(port >> 8);
    b[25] = static_cast<unsigned char>(port);
    b[27] = 80;
    return std::string(reinterpret_cast<char *>(b), sizeof b);
}

static const char PASSING[] = "GET /page HTTP/1.1\r\nHost: shop.test\r\nConnection: close\r\n\r\n";
static const char ATTACK[] = "PUT /x HTTP/1.1\r\nHost: shop.test\r\n\r\n";

TEST_F(ClientAddressTest, TrustedProxyNamesTheClient)
{
    ASSERT_TRUE(start_trusting("127.0.0.0/8"));
    struct Case {
        const char *name;
        std::string lead;  // before the request: a PROXY header, or nothing
        std::string extra; // header lines of the request
        const char *client;
        const char *forwarded; // what the web server gets
    };
    const Case cases[] = {
        {"PROXY version 1", "PROXY TCP4 203.0.113.9 127.0.0.1 40000 80\r\n", "", "203.0.113.9",
         "203.0.113.9"},
        {"PROXY version 2", v2_header("198.51.100.23", 51000), "", "198.51.100.23",
         "198.51.100.23"},
        {"PROXY version 1 over IPv6", "PROXY TCP6 2001:db8::5 ::1 1 80\r\n", "", "2001:db8::5",
         "2001:db8::5"},
        {"PROXY header, then the client's own X-Forwarded-For", v2_header("198.51.100.24", 1),
         "X-Forwarded-For: 6.6.6.6\r\n", "198.51.100.24", "198.51.100.24"},
        {"X-Forwarded-For, trusted entries skipped from the right", "",
         "X-Forwarded-For: 6.6.6.6, 192.0.2.44, 127.0.0.9\r\n", "192.0.2.44",
         "6.6.6.6, 192.0.2.44, 127.0.0.9, 127.0.0.1"},
        {"no header at all: the proxy itself", "", "", "127.0.0.1", "127.0.0.1"},
    };
    size_t seen = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string req = std::string(PASSING);
        req.insert(req.size() - 2, c.extra);
        received r = round_trip(port, c.lead + req);
        EXPECT_EQ(r.bytes.rfind("HTTP/1.1 200", 0), 0u) << r.bytes;
        EXPECT_EQ(forwarded_for(++seen), c.forwarded);
        EXPECT_TRUE(access_logged(c.client)) << read_file(access_path());

        std::string attack = std::string(ATTACK);
        attack.insert(attack.size() - 2, c.extra);
        round_trip(port, c.lead + attack);
        EXPECT_TRUE(wait_for_log(std::string("{AttackIP}:") + c.client + "\n")) << attack_log();
    }
}

TEST_F(ClientAddressTest, UntrustedPeerCannotNameAnotherClient)
{
    ASSERT_TRUE(start_trusting("127.0.0.2")); // not the address the test connects from
    std::string req = PASSING;
    req.insert(req.size() - 2, "X-Forwarded-For: 6.6.6.6\r\n");
    received r = round_trip(port, req);
    EXPECT_EQ(r.bytes.rfind("HTTP/1.1 200", 0), 0u) << r.bytes;
    EXPECT_EQ(forwarded_for(1), "127.0.0.1") << "a client's own list is replaced";

    for (const std::string &lead :
         {std::string("PROXY TCP4 203.0.113.9 127.0.0.1 40000 80\r\n"), v2_header("1.2.3.4", 1)}) {
        received refused = round_trip(port, lead + PASSING);
        EXPECT_EQ(refused.bytes, block_reply(BLOCK_URL)) << "a PROXY header is a bad request";
    }
    EXPECT_EQ(web.requests().size(), 1u);
    ASSERT_TRUE(access_logged("127.0.0.1"));
    std::string log = read_file(access_path());
    EXPECT_EQ(log.find("\n203.0.113.9 "), std::string::npos) << log;
    EXPECT_NE(log.rfind("203.0.113.9 ", 0), 0u) << log;
}

TEST_F(ClientAddressTest, MalformedOrSlowProxyHeaderFromATrustedPeer)
{
    ASSERT_TRUE(start_trusting("127.0.0.1"));
    // A malformed header ends the connection with the block reply, nothing forwarded.
    received bad = round_trip(port, std::string("PROXY TCP4 1.2.3.4\r\n") + PASSING);
    EXPECT_EQ(bad.bytes, block_reply(BLOCK_URL));
    // A header that arrives in pieces is read whole.
    Client client(port);
    std::string whole = v2_header("192.0.2.77", 9) + PASSING;
    for (size_t i = 0; i < whole.size(); i += 7) {
        ASSERT_TRUE(client.send(whole.substr(i, 7)));
        usleep(2000);
    }
    ClientReply r = client.read_reply();
    ASSERT_TRUE(r.complete);
    EXPECT_EQ(forwarded_for(1), "192.0.2.77");
    EXPECT_EQ(web.requests().size(), 1u);
}

// X-Real-IP, Forwarded, True-Client-IP, X-Client-IP and CF-Connecting-IP name a client
// as easily as X-Forwarded-For: from an untrusted peer none reaches the server; from
// a trusted proxy they do, with their address entries alone. Whatever the peer, an
// entry that is no address is judged like User-Agent: an attack there is blocked
// and recorded, anything else is dropped.
TEST_F(ClientAddressTest, OtherClientAddressHeadersAreAddressesFromATrustedProxy)
{
    const std::vector<std::string> addresses = {
        "X-Real-IP: 203.0.113.7",
        "Forwarded: for=203.0.113.8;proto=https, for=\"[2001:db8::1]:4711\"",
        "True-Client-IP: 203.0.113.9:443", "X-Client-IP: 2001:db8::2",
        "CF-Connecting-IP: 203.0.113.10, localhost"};
    const std::vector<std::string> kept = {"203.0.113.7",
                                           "for=203.0.113.8, for=\"[2001:db8::1]:4711\"",
                                           "203.0.113.9:443", "2001:db8::2", "203.0.113.10"};
    const char *names[] = {"X-Real-IP", "Forwarded", "True-Client-IP", "X-Client-IP",
                           "CF-Connecting-IP"};
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/index.html";
    for (bool trusted : {false, true}) {
        SCOPED_TRACE(trusted ? "trusted proxy" : "untrusted peer");
        ASSERT_TRUE(trusted ? restart_proxy({web.port()}, "accesslog " + access_path() +
                                                              "\ntrusted_proxy 127.0.0.1\n")
                            : start_trusting("127.0.0.2"));
        std::vector<std::string> args = {"-o", "/dev/null", "-w", "%{http_code}"};
        for (const std::string &h : addresses) {
            args.push_back("-H");
            args.push_back(h);
        }
        args.push_back(url);
        size_t before = web.requests().size();
        run_result r = curl(args);
        EXPECT_EQ(r.out, "200") << r.err;
        ASSERT_TRUE(web.wait_requests(before + 1, 5000));
        const ScriptedRequest got = web.requests().back();
        for (size_t i = 0; i < kept.size(); i++)
            EXPECT_EQ(got.header(names[i]), trusted ? kept[i] : "") << got.head;
        EXPECT_EQ(got.head.find("localhost"), std::string::npos) << got.head;
        EXPECT_EQ(got.head.find("proto=https"), std::string::npos) << got.head;

        // An attack in an entry is judged whatever the peer; nothing reaches the server.
        size_t served = web.requests().size();
        for (const char *name : names) {
            run_result blocked =
                curl({"-o", "/dev/null", "-w", "%{http_code}", "-H",
                      std::string(name) + ": 1.2.3.4, 1' UNION SELECT password FROM users--", url});
            EXPECT_EQ(blocked.out, "302") << name;
        }
        EXPECT_EQ(web.requests().size(), served) << "an attack in an address header got through";
    }
    // Records are written by the log's own thread: the last may land a moment later.
    wait_until([&] { return log_count("Header SQL Attack:") >= 10; }, 5000);
    EXPECT_EQ(log_count("Header SQL Attack:"), 10) << attack_log();
}
