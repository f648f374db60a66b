// HTTPS on an ssl listener, with curl and openssl s_client as the clients and a
// throw-away CA made for the test: the certificate each server name gets, keep-alive,
// a blocked attack inside TLS, what the web server is told, clients that stall or
// speak plain HTTP where a handshake belongs, the OCSP response stapled, sessions
// that resume across a reload, and the headers every reply over TLS carries. A key
// that others may read stops the start.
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

    // Writes the configuration and reloads (SIGHUP); true once the new process has
    // taken over and the old one has ended. The new one is then this test's.
    bool reload(const std::string &text)
    {
        write_file(conf_path, text);
        pid_t old = daemon_pid;
        if (kill(old, SIGHUP) != 0)
            return false;
        bool moved = wait_until(
            [&] {
                int pid = std::atoi(read_file(pid_path).c_str());
                return pid > 0 && pid != old;
            },
            15000);
        if (!moved)
            return false;
        daemon_pid = std::atoi(read_file(pid_path).c_str());
        return wait_until(
            [&] {
                waitpid(old, nullptr, WNOHANG);
                return kill(old, 0) != 0;
            },
            15000);
    }

    // openssl s_client to a.test with the test CA, sending one GET that closes the
    // connection; more arguments are added to its command line.
    run_result s_client(const std::string &args) const
    {
        std::string cmd = "printf 'GET / HTTP/1.1\\r\\nHost: a.test\\r\\nConnection: "
                          "close\\r\\n\\r\\n' | openssl s_client -connect 127.0.0.1:" +
                          std::to_string(tls_port) + " -servername a.test -CAfile " + dir +
                          "/ca.pem -verify_return_error -ign_eof " + args;
        return run_program({"/bin/sh", "-c", cmd});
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

// The SNI name picks the certificate; the Host of each request picks its site. One TLS
// connection opened for a.test that asks a.test, b.test and a.test again gets each
// answered by that site's own server (as nginx routes), and a Host that is no host
// is refused inside TLS as in plain HTTP.
TEST_F(TlsTest, EachRequestIsRoutedByItsHostWhateverTheServerName)
{
    ScriptedServer a, b;
    auto named = [](const std::string &name) {
        return [name](const ScriptedRequest &) { return scripted_reply(200, "site-" + name); };
    };
    ASSERT_TRUE(a.start(named("a")));
    ASSERT_TRUE(b.start(named("b")));
    ASSERT_TRUE(start_proxy({}, tls_config("webserver 127.0.0.1 " + std::to_string(a.port()) +
                                           " a.test\nwebserver 127.0.0.1 " +
                                           std::to_string(b.port()) + " b.test\n")));
    auto get = [](const std::string &host, bool last) {
        return "GET / HTTP/1.1\r\nHost: " + host + "\r\n" + (last ? "Connection: close\r\n" : "") +
               "\r\n";
    };
    const std::string requests = get("a.test", false) + get("b.test", false) + get("a.test", true);
    write_file(dir + "/requests.txt", requests);
    auto s_client = [&](const std::string &input) {
        return run_program({"/bin/sh", "-c",
                            "exec openssl s_client -quiet -ign_eof -connect 127.0.0.1:" +
                                std::to_string(tls_port) + " -servername a.test < " + input},
                           {}, 15000);
    };
    run_result r = s_client(dir + "/requests.txt");
    size_t first = r.out.find("site-a");
    size_t second = r.out.find("site-b", first);
    size_t third = r.out.find("site-a", second);
    EXPECT_NE(third, std::string::npos) << r.out << r.err;
    EXPECT_EQ(a.requests().size(), 2u);
    EXPECT_EQ(b.requests().size(), 1u);
    for (const ScriptedRequest &req : b.requests())
        EXPECT_EQ(req.header("Host"), "b.test");

    write_file(dir + "/bad.txt", get("b.test/../a.test", true));
    run_result bad = s_client(dir + "/bad.txt");
    EXPECT_NE(bad.out.find(block_reply(BLOCK_URL)), std::string::npos) << bad.out << bad.err;
    EXPECT_EQ(a.requests().size() + b.requests().size(), 3u);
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
    ASSERT_TRUE(reload(text));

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

// A client that asks for the certificate's status gets the OCSP response of the
// ssl_stapling file; one that offers only finite-field groups gets no handshake.
TEST_F(TlsTest, TheHandshakeStaplesTheResponseAndOffersCurvesOnly)
{
    ASSERT_TRUE(make_test_ocsp(dir, "site-a", dir + "/site-a.ocsp", 3600));
    ScriptedServer site;
    ASSERT_TRUE(site.start(ok_reply));
    // The response belongs to the certificate above it: a.test's, the first.
    std::string conf = tls_config();
    std::string key_line = "site-a.key\n";
    conf.insert(conf.find(key_line) + key_line.size(), "ssl_stapling " + dir + "/site-a.ocsp\n");
    ASSERT_TRUE(start_proxy({site.port()}, conf));

    run_result r = s_client("-status");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("OCSP Response Status: successful"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Cert Status: good"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("hello"), std::string::npos) << r.out;

    for (const char *version : {"-tls1_2", "-tls1_3"}) {
        SCOPED_TRACE(version);
        run_result dh = s_client(std::string(version) + " -groups ffdhe2048:ffdhe3072");
        EXPECT_NE(dh.status, 0) << dh.out;
        EXPECT_EQ(dh.out.find("hello"), std::string::npos) << dh.out;
    }
}

// With a ticket key file, a session saved before a reload resumes with the process
// the reload started, in both protocol versions.
TEST_F(TlsTest, ASessionResumesAfterAReload)
{
    std::string key = dir + "/ticket.key";
    write_file(key, std::string(80, '\x5a').replace(0, 16, "tarnvale-test-01"));
    ASSERT_EQ(chmod(key.c_str(), 0600), 0);
    ScriptedServer site;
    ASSERT_TRUE(site.start(ok_reply));
    std::string extra = "ssl_session_ticket_key " + key + "\n";
    ASSERT_TRUE(start_proxy({site.port()}, tls_config(extra)));

    const char *versions[] = {"-tls1_2", "-tls1_3"};
    for (const char *version : versions) {
        run_result first = s_client(std::string(version) + " -sess_out " + dir + "/sess" + version);
        ASSERT_EQ(first.status, 0) << first.err;
        EXPECT_NE(first.out.find("New, TLS"), std::string::npos) << first.out;
    }
    ASSERT_TRUE(reload(proxy_config({site.port()}, tls_config(extra))));
    for (const char *version : versions) {
        SCOPED_TRACE(version);
        run_result again = s_client(std::string(version) + " -sess_in " + dir + "/sess" + version);
        ASSERT_EQ(again.status, 0) << again.err;
        EXPECT_NE(again.out.find("Reused, TLS"), std::string::npos) << again.out;
        EXPECT_NE(again.out.find("hello"), std::string::npos) << again.out;
    }
}

TEST_F(TlsTest, AWorldReadableTicketKeyStopsTheStart)
{
    std::string key = dir + "/ticket.key";
    write_file(key, std::string(48, 'k'));
    ASSERT_EQ(chmod(key.c_str(), 0604), 0);
    EXPECT_EQ(launch(proxy_config({dead_port}, tls_config("ssl_session_ticket_key " + key + "\n"))),
              1);
    std::string err = read_file(stderr_path);
    EXPECT_NE(err.find("ticket.key may be read by others"), std::string::npos) << err;
    EXPECT_EQ(err.find("kkkk"), std::string::npos) << "the key was shown";
    EXPECT_FALSE(accepts_connections(tls_port));
}

// Every reply over TLS, relayed or the proxy's own, carries the configured
// Strict-Transport-Security instead of the server's; plain HTTP gets none from the
// proxy. With server_tokens off no Server header names the version.
TEST_F(TlsTest, RepliesCarryTheConfiguredHeaders)
{
    ScriptedServer site;
    ASSERT_TRUE(site.start([](const ScriptedRequest &) {
        return scripted_reply(200, "hello",
                              "Server: backend/1.0\r\nStrict-Transport-Security: max-age=1\r\n");
    }));
    ASSERT_TRUE(start_proxy({site.port()},
                            tls_config("hsts 31536000 includeSubDomains\nserver_tokens off\n")));
    auto count = [](const std::string &text, const std::string &what) {
        int n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            n++;
        return n;
    };
    const std::string ours = "Strict-Transport-Security: max-age=31536000; includeSubDomains\r\n";
    struct Case {
        const char *name;
        const char *path;
        bool blocked;
    } cases[] = {
        {"relayed reply", "/", false},
        {"block reply", "/item?id=1%27%20or%20%271%27%3D%271", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        run_result r = https("a.test", c.path, {"-s", "-D", "-", "-o", "/dev/null"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.find(c.blocked ? "302" : "200"), 9u) << r.out;
        EXPECT_EQ(count(r.out, "Strict-Transport-Security"), 1) << r.out;
        EXPECT_EQ(count(r.out, ours), 1) << r.out;
        EXPECT_NE(r.out.find("Server: TarnVale\r\n"), std::string::npos) << r.out;
    }
    received plain = round_trip(port, request("/", "Connection: close\r\n"));
    EXPECT_NE(plain.bytes.find("Server: TarnVale\r\n"), std::string::npos) << plain.bytes;
    EXPECT_NE(plain.bytes.find("Strict-Transport-Security: max-age=1\r\n"), std::string::npos)
        << "the server's own header over plain HTTP is left as it is: " << plain.bytes;
    EXPECT_EQ(plain.bytes.find(ours), std::string::npos) << plain.bytes;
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
