// HTTPS on an ssl listener, with curl as the client and a throw-away CA made for the
// test: the certificate each server name gets, keep-alive, a blocked attack inside
// TLS, what the web server is told, and clients that stall or speak plain HTTP
// where a handshake belongs. A key that others may read stops the start.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <sys/stat.h>
#include <sys/wait.h>

#include "proxy_fixture.h"
#include "test_ca.h"

namespace {

class TlsTest : public ProxyTest {
  protected:
    void SetUp() override
    {
        ProxyTest::SetUp();
        ASSERT_TRUE(make_test_ca(dir, {{"site-a", "a.test", "DNS:a.test"},
                                       {"site-b", "b.test", "DNS:*.b.test,DNS:b.test"}}));
        tls_port = free_port();
    }

    // The ssl listener and both certificates; a.test answers names it does not cover.
    std::string tls_config(const std::string &extra = "") const
    {
        return "listen 127.0.0.1 " + std::to_string(tls_port) + " ssl\n" + "ssl_certificate " +
               dir + "/site-a.pem\n" + "ssl_certificate_key " + dir + "/site-a.key\n" +
               "ssl_certificate " + dir + "/site-b.pem\n" + "ssl_certificate_key " + dir +
               "/site-b.key\n" + extra;
    }

    // curl to https://NAME:PORT/PATH, the name resolved to 127.0.0.1 by curl itself and
    // the certificate checked against the test CA; more arguments go before the URL.
    run_result https(const std::string &name, const std::string &path,
                     std::vector<std::string> args = {}) const
    {
        std::string host_port = name + ":" + std::to_string(tls_port);
        std::vector<std::string> all = {"--cacert",     dir + "/ca.pem",
                                        "--resolve",    host_port + ":127.0.0.1",
                                        "--max-redirs", "0"};
        all.insert(all.end(), args.begin(), args.end());
        all.push_back("https://" + host_port + path);
        return curl(all);
    }

    int tls_port = 0;
};

ScriptedReply ok_reply(const ScriptedRequest &)
{
    return ScriptedReply{}.send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
}

TEST_F(TlsTest, TheServerNamePicksTheCertificate)
{
    ScriptedServer site;
    ASSERT_TRUE(site.start(ok_reply));
    ASSERT_TRUE(start_proxy({site.port()}, tls_config()));
    struct Case {
        const char *name;
        bool verifies; // the certificate served covers the name
    } cases[] = {
        {"a.test", true},
        {"www.b.test", true},
        {"b.test", true},
        {"c.test", false}, // a.test's certificate answers, and does not cover it
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        run_result r = https(c.name, "/");
        EXPECT_EQ(r.status == 0, c.verifies) << r.err;
        if (c.verifies) {
            EXPECT_EQ(r.out, "hello");
        }
    }
}

TEST_F(TlsTest, RequestsKeepTheConnectionAndTheServerIsToldHttps)
{
    ScriptedServer site;
    ASSERT_TRUE(site.start(ok_reply));
    ASSERT_TRUE(start_proxy({site.port()}, tls_config()));
    // Two requests on one connection; the client's own X-Forwarded-Proto is dropped.
    std::string host_port = "a.test:" + std::to_string(tls_port);
    run_result r = curl({"--cacert", dir + "/ca.pem", "--resolve", host_port + ":127.0.0.1", "-H",
                         "X-Forwarded-Proto: gopher", "-w", "|%{num_connects}",
                         "https://" + host_port + "/first", "-w", "|%{num_connects}",
                         "https://" + host_port + "/second"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "hello|1hello|0") << "the second request opened a new connection";
    ASSERT_TRUE(site.wait_requests(2, 5000));
    for (const ScriptedRequest &req : site.requests()) {
        EXPECT_EQ(req.header("X-Forwarded-Proto"), "https") << req.head;
        EXPECT_EQ(req.head.find("gopher"), std::string::npos) << req.head;
    }
    // Plain HTTP beside it: no X-Forwarded-Proto at all, whatever the client says.
    received plain = round_trip(port, request("/plain", "X-Forwarded-Proto: https\r\n"
                                                        "Connection: close\r\n"));
    EXPECT_NE(plain.bytes.find("hello"), std::string::npos) << plain.bytes;
    ASSERT_TRUE(site.wait_requests(3, 5000));
    EXPECT_EQ(site.requests()[2].header("X-Forwarded-Proto"), "") << site.requests()[2].head;
}

TEST_F(TlsTest, AnAttackInsideTlsIsBlockedAndRecorded)
{
    ScriptedServer site;
    ASSERT_TRUE(site.start(ok_reply));
    ASSERT_TRUE(start_proxy({site.port()}, tls_config()));
    run_result r = https("a.test", "/item?id=1%27%20or%20%271%27%3D%271",
                         {"-o", "/dev/null", "-w", "%{http_code} %{redirect_url}"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::string("302 ") + BLOCK_URL);
    EXPECT_TRUE(wait_for_log("SQL")) << attack_log();
    EXPECT_EQ(site.requests().size(), 0u);
}

// Bodies larger than any buffer cross intact both ways: the reply while curl reads
// it, the request body as it is judged.
TEST_F(TlsTest, LargeBodiesCrossIntact)
{
    const std::string big = pattern_bytes(3 * 1024 * 1024);
    ScriptedServer site;
    ASSERT_TRUE(site.start([&](const ScriptedRequest &req) {
        if (req.path() == "/upload")
            return ScriptedReply{}.send("HTTP/1.1 200 OK\r\nContent-Length: " +
                                        std::to_string(req.body.size()) + "\r\n\r\n" + req.body);
        return ScriptedReply{}.send(
            "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big);
    }));
    ASSERT_TRUE(start_proxy({site.port()}, tls_config()));
    run_result down = https("a.test", "/big", {"-o", dir + "/down.bin"});
    ASSERT_EQ(down.status, 0) << down.err;
    EXPECT_TRUE(read_file(dir + "/down.bin") == big) << "the reply changed on its way";

    std::string form = "a=1";
    while (form.size() < 200 * 1024)
        form += "&field" + std::to_string(form.size()) + "=" + std::string(1000, 'x');
    write_file(dir + "/form.txt", form);
    run_result up = https("a.test", "/upload",
                          {"--data-binary", "@" + dir + "/form.txt", "-o", dir + "/echo.bin"});
    ASSERT_EQ(up.status, 0) << up.err;
    EXPECT_TRUE(read_file(dir + "/echo.bin") == form) << "the request body changed on its way";
}

// A client that never finishes its handshake is closed after ssl_handshake_timeout;
// plain HTTP where a ClientHello belongs is closed at once. Neither harms the next
// client.
TEST_F(TlsTest, StalledAndPlainClientsAreClosed)
{
    ScriptedServer site;
    ASSERT_TRUE(site.start(ok_reply));
    ASSERT_TRUE(start_proxy({site.port()}, tls_config("ssl_handshake_timeout 1\n")));

    int stalled = connect_port(tls_port);
    ASSERT_GE(stalled, 0);
    ASSERT_TRUE(send_all(stalled, std::string("\x16\x03\x01\x00\xff\x01", 6))); // a record begun
    auto start = std::chrono::steady_clock::now();
    received r = recv_until_close(stalled, 8000);
    close(stalled);
    auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
            .count();
    EXPECT_TRUE(r.closed) << "the stalled handshake was never given up";
    EXPECT_LT(seconds, 6);

    received plain = round_trip(tls_port, request("/", "Connection: close\r\n"), 5000);
    EXPECT_TRUE(plain.closed);
    EXPECT_EQ(plain.bytes.find("hello"), std::string::npos);

    run_result ok = https("a.test", "/");
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(ok.out, "hello");
    EXPECT_EQ(site.requests().size(), 1u);
}

// A renewed certificate is served after a reload; the connections of the old process
// are not needed for that, only the new file.
TEST_F(TlsTest, AReloadReadsTheCertificatesAgain)
{
    ScriptedServer site;
    ASSERT_TRUE(site.start(ok_reply));
    ASSERT_TRUE(start_proxy({site.port()}, tls_config()));
    ASSERT_EQ(https("a.test", "/").status, 0);

    std::string renewed = dir + "/renewed";
    ASSERT_EQ(mkdir(renewed.c_str(), 0700), 0);
    ASSERT_TRUE(make_test_ca(renewed, {{"site-a", "a.test", "DNS:a.test"}}));
    std::string text = proxy_config({site.port()}, tls_config());
    for (const char *file : {"/site-a.pem", "/site-a.key"}) {
        size_t at = text.find(dir + file);
        ASSERT_NE(at, std::string::npos);
        text.replace(at, dir.size(), renewed);
    }
    write_file(conf_path, text);
    pid_t old = daemon_pid;
    ASSERT_EQ(kill(old, SIGHUP), 0);
    ASSERT_TRUE(wait_until(
        [&] {
            int pid = std::atoi(read_file(pid_path).c_str());
            return pid > 0 && pid != old;
        },
        15000));
    daemon_pid = std::atoi(read_file(pid_path).c_str());
    // The old process ends once it has handed over; the new one is then this test's.
    EXPECT_TRUE(wait_until(
        [&] {
            waitpid(old, nullptr, WNOHANG);
            return kill(old, 0) != 0;
        },
        15000));

    // Only the renewed CA vouches for what a.test is served now.
    std::string host_port = "a.test:" + std::to_string(tls_port);
    run_result r = curl({"--cacert", renewed + "/ca.pem", "--resolve", host_port + ":127.0.0.1",
                         "https://" + host_port + "/"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "hello");
}

TEST_F(TlsTest, AKeyOthersMayReadStopsTheStart)
{
    ASSERT_EQ(chmod((dir + "/site-b.key").c_str(), 0644), 0);
    EXPECT_EQ(launch(proxy_config({dead_port}, tls_config())), 1);
    std::string err = read_file(stderr_path);
    EXPECT_NE(err.find("site-b.key may be read by others"), std::string::npos) << err;
    EXPECT_FALSE(accepts_connections(tls_port));
}

// Handshakes are counted on the status page, and each failure is written to the
// error log at info with the client and the reason.
TEST_F(TlsTest, HandshakesAndTheirFailuresAreCountedAndLogged)
{
    ScriptedServer site;
    ASSERT_TRUE(site.start(ok_reply));
    int status_port = free_port();
    std::string errorlog = dir + "/error.log";
    ASSERT_TRUE(start_proxy({site.port()},
                            tls_config("status_listen 127.0.0.1 " + std::to_string(status_port) +
                                       "\nerrorlog " + errorlog + " info\n")));
    round_trip(tls_port, request("/", "Connection: close\r\n"), 5000); // plain HTTP
    EXPECT_EQ(https("a.test", "/").status, 0);
    EXPECT_EQ(https("b.test", "/").status, 0);

    received page = round_trip(status_port, "GET /metrics HTTP/1.0\r\n\r\n");
    EXPECT_NE(page.bytes.find("\ntarnvale_tls_handshakes_total 2\n"), std::string::npos)
        << page.bytes;
    EXPECT_NE(page.bytes.find("\ntarnvale_tls_handshake_failures_total 1\n"), std::string::npos)
        << page.bytes;
    EXPECT_TRUE(wait_until(
        [&] {
            return read_file(errorlog).find("{AttackIP}:127.0.0.1\nTLS handshake failed: ") !=
                   std::string::npos;
        },
        5000))
        << read_file(errorlog);
}

} // namespace
