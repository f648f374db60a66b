// TLS sessions over a socket pair, with a throw-away CA made for the test: the
// certificate the server name picks, resumption, and the inputs that must fail
// cleanly (an old protocol, plain HTTP instead of a ClientHello, a peer that goes
// away), and the key files that loading refuses.
#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "test_ca.h"
#include "tls.h"

namespace {

// Two certificates from one CA: "a.test" (the default) and "*.b.test".
class TlsTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // As in the daemon: a close_notify to a peer that is gone fails, it does not kill.
        signal(SIGPIPE, SIG_IGN);
        char tmpl[] = "/tmp/tarnvale-tls-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        ASSERT_TRUE(
            make_test_ca(dir, {{"a", "a.test", "DNS:a.test"}, {"b", "b.test", "DNS:*.b.test"}}));
        for (int i = 0; i < 2; i++) {
            paths[2 * i] = dir + "/" + "ab"[i] + ".pem";
            paths[2 * i + 1] = dir + "/" + "ab"[i] + ".key";
        }
        tls_cert_files files[2] = {{paths[0].c_str(), paths[1].c_str()},
                                   {paths[2].c_str(), paths[3].c_str()}};
        char err[512];
        ASSERT_TRUE(tls_server_load(&srv, files, 2, err, sizeof err)) << err;
        client_ctx = SSL_CTX_new(TLS_client_method());
        SSL_CTX_load_verify_locations(client_ctx, (dir + "/ca.pem").c_str(), nullptr);
        SSL_CTX_set_verify(client_ctx, SSL_VERIFY_PEER, nullptr);
    }

    void TearDown() override
    {
        tls_server_free(&srv);
        SSL_CTX_free(client_ctx);
        std::string cmd = "rm -rf " + dir;
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    // A connected non-blocking pair: fds[0] for the server session, fds[1] the client's.
    void connect_pair()
    {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
        server = tls_open(&srv, fds[0]);
        ASSERT_NE(server, nullptr);
    }

    SSL *new_client(const char *sni, SSL_SESSION *resume = nullptr)
    {
        SSL *c = SSL_new(client_ctx);
        SSL_set_fd(c, fds[1]);
        if (sni)
            SSL_set_tlsext_host_name(c, sni);
        if (resume)
            SSL_set_session(c, resume);
        SSL_set_connect_state(c);
        return c;
    }

    // Steps both ends until the handshake is complete on both or one fails.
    tls_status handshake(SSL *c)
    {
        tls_status s = TLS_WANT_READ;
        int client_rc = 0;
        for (int round = 0; round < 100; round++) {
            if (client_rc != 1) {
                client_rc = SSL_do_handshake(c);
                int e = SSL_get_error(c, client_rc);
                if (client_rc != 1 && e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE)
                    return TLS_FAILED;
            }
            if (s != TLS_OK)
                s = tls_handshake(server);
            if (s == TLS_FAILED || s == TLS_CLOSED)
                return s;
            if (s == TLS_OK && client_rc == 1)
                return TLS_OK;
        }
        return TLS_WANT_READ;
    }

    // A client that does not send close_notify loses its session: it is shut down first.
    void close_pair(SSL *c)
    {
        if (c) {
            SSL_shutdown(c);
            SSL_free(c);
        }
        tls_close(server);
        server = nullptr;
        close(fds[0]);
        close(fds[1]);
    }

    std::string dir;
    std::string paths[4];
    tls_server srv = {};
    SSL_CTX *client_ctx = nullptr;
    SSL *server = nullptr;
    int fds[2] = {-1, -1};
};

std::string peer_name(SSL *c)
{
    X509 *cert = SSL_get0_peer_certificate(c);
    char cn[64] = "";
    if (cert)
        X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
    return cn;
}

TEST_F(TlsTest, ServerNamePicksTheCertificate)
{
    struct Case {
        const char *sni;
        const char *expected;
    } cases[] = {
        {"a.test", "a.test"},
        {"www.b.test", "b.test"},
        {"B.TEST.example", "a.test"}, // no match: the first certificate answers
        {nullptr, "a.test"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sni ? c.sni : "(no name)");
        connect_pair();
        SSL *client = new_client(c.sni);
        EXPECT_EQ(handshake(client), TLS_OK);
        EXPECT_EQ(peer_name(client), c.expected);
        close_pair(client);
    }
}

TEST_F(TlsTest, BytesCrossBothWaysAndTheCloseIsSeen)
{
    connect_pair();
    SSL *client = new_client("a.test");
    ASSERT_EQ(handshake(client), TLS_OK);
    EXPECT_EQ(SSL_get_verify_result(client), X509_V_OK);
    EXPECT_GE(SSL_version(client), TLS1_2_VERSION);

    const std::string request = "GET / HTTP/1.1\r\nHost: a.test\r\n\r\n";
    ASSERT_EQ(SSL_write(client, request.data(), static_cast<int>(request.size())),
              static_cast<int>(request.size()));
    char buf[256];
    int n = 0;
    ASSERT_EQ(tls_read(server, buf, sizeof buf, &n), TLS_OK);
    EXPECT_EQ(std::string(buf, n), request);
    EXPECT_FALSE(tls_pending(server));
    EXPECT_EQ(tls_read(server, buf, sizeof buf, &n), TLS_WANT_READ);

    ASSERT_EQ(tls_write(server, "HTTP/1.1 200 OK\r\n\r\n", 19, &n), TLS_OK);
    EXPECT_EQ(n, 19);
    EXPECT_EQ(SSL_read(client, buf, sizeof buf), 19);

    // With close_notify, and without: both are an end, not a failure.
    SSL_shutdown(client);
    EXPECT_EQ(tls_read(server, buf, sizeof buf, &n), TLS_CLOSED);
    close_pair(client);

    connect_pair();
    client = new_client("a.test");
    ASSERT_EQ(handshake(client), TLS_OK);
    ASSERT_EQ(tls_write(server, "x", 1, &n), TLS_OK);
    ASSERT_EQ(SSL_read(client, buf, sizeof buf), 1); // and the tickets: nothing left unread
    SSL_free(client);
    close(fds[1]);
    fds[1] = open("/dev/null", O_RDONLY);
    EXPECT_EQ(tls_read(server, buf, sizeof buf, &n), TLS_CLOSED) << tls_failure(buf, sizeof buf);
    close_pair(nullptr);
}

TEST_F(TlsTest, ASessionResumes)
{
    connect_pair();
    SSL *client = new_client("www.b.test");
    ASSERT_EQ(handshake(client), TLS_OK);
    // TLS 1.3 sends its ticket after the handshake: the client reads it with data.
    int n = 0;
    ASSERT_EQ(tls_write(server, "x", 1, &n), TLS_OK);
    char buf[16];
    ASSERT_EQ(SSL_read(client, buf, sizeof buf), 1);
    SSL_SESSION *session = SSL_get1_session(client);
    ASSERT_NE(session, nullptr);
    close_pair(client);

    connect_pair();
    client = new_client("www.b.test", session);
    ASSERT_EQ(handshake(client), TLS_OK);
    EXPECT_EQ(SSL_session_reused(client), 1);
    EXPECT_EQ(peer_name(client), "b.test");
    SSL_SESSION_free(session);
    close_pair(client);
}

TEST_F(TlsTest, BadPeersFailWithoutHarm)
{
    // A client that offers nothing newer than TLS 1.1.
    connect_pair();
    SSL *client = new_client("a.test");
    SSL_set_max_proto_version(client, TLS1_1_VERSION);
    EXPECT_EQ(handshake(client), TLS_FAILED);
    char why[256];
    EXPECT_STRNE(tls_failure(why, sizeof why), "");
    close_pair(client);

    // Plain HTTP where a ClientHello belongs.
    connect_pair();
    const char plain[] = "GET / HTTP/1.1\r\nHost: a.test\r\n\r\n";
    ASSERT_EQ(write(fds[1], plain, sizeof plain - 1), static_cast<ssize_t>(sizeof plain - 1));
    EXPECT_EQ(tls_handshake(server), TLS_FAILED);
    close_pair(nullptr);

    // A client that stops half-way: the server waits, then sees the end.
    connect_pair();
    client = new_client("a.test");
    SSL_do_handshake(client);
    EXPECT_EQ(tls_handshake(server), TLS_WANT_READ);
    SSL_free(client);
    close(fds[1]);
    fds[1] = open("/dev/null", O_RDONLY);
    tls_status s = tls_handshake(server);
    EXPECT_TRUE(s == TLS_CLOSED || s == TLS_FAILED) << s;
    close_pair(nullptr);
}

TEST_F(TlsTest, LoadingRefusesKeysAndFilesThatCannotServe)
{
    const std::string missing = dir + "/missing.pem";
    const std::string open_key = dir + "/open-key.pem";
    ASSERT_EQ(system(("cp " + paths[1] + " " + open_key).c_str()), 0);
    chmod(open_key.c_str(), 0644);
    const std::string group_key = dir + "/group-key.pem";
    ASSERT_EQ(system(("cp " + paths[1] + " " + group_key).c_str()), 0);
    chmod(group_key.c_str(), 0640);
    const std::string garbage = dir + "/garbage.pem";
    FILE *f = fopen(garbage.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    chmod(garbage.c_str(), 0600);

    struct Case {
        const char *name;
        std::string cert, key;
        const char *message; // nullptr: loads
    } cases[] = {
        {"key readable by others", paths[0], open_key, "may be read by others"},
        {"key readable by the group", paths[0], group_key, nullptr},
        {"key of another certificate", paths[0], paths[3], "does not belong"},
        {"no such key", paths[0], missing, "cannot read the key"},
        {"no such certificate", missing, paths[1], "cannot load the certificate"},
        {"empty key file", paths[0], garbage, "cannot load the key"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        tls_cert_files files = {c.cert.c_str(), c.key.c_str()};
        tls_server s;
        char err[512] = "";
        bool ok = tls_server_load(&s, &files, 1, err, sizeof err);
        EXPECT_EQ(ok, c.message == nullptr) << err;
        if (c.message) {
            EXPECT_NE(std::string(err).find(c.message), std::string::npos) << err;
            EXPECT_EQ(s.count, 0);
        }
        tls_server_free(&s);
    }
}

} // namespace
