// TLS sessions over a socket pair, with a throw-away CA made for the test: the
// certificate the server name picks, resumption (across servers that share ticket
// keys), the key exchanges offered, stapled OCSP responses, and the inputs that must
// fail cleanly (an old protocol, plain HTTP instead of a ClientHello, a peer that goes
// away), and the files that loading refuses.
#include <csignal>
#include <fcntl.h>
#include <string>
#include <vector>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "currenttime.h"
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
        tls_cert_files files[2] = {{paths[0].c_str(), paths[1].c_str(), nullptr},
                                   {paths[2].c_str(), paths[3].c_str(), nullptr}};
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

    // A connected non-blocking pair: fds[0] for the server session (of srv, or of
    // another server), fds[1] the client's.
    void connect_pair(const tls_server *to = nullptr)
    {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
        server = tls_open(to ? to : &srv, fds[0]);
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

    const std::string ocsp_b = dir + "/b.ocsp";
    ASSERT_TRUE(make_test_ocsp(dir, "b", ocsp_b, 3600));

    struct Case {
        const char *name;
        std::string cert, key, ocsp;
        const char *message; // nullptr: loads
    } cases[] = {
        {"key readable by others", paths[0], open_key, "", "may be read by others"},
        {"key readable by the group", paths[0], group_key, "", nullptr},
        {"key of another certificate", paths[0], paths[3], "", "does not belong"},
        {"no such key", paths[0], missing, "", "cannot read the key"},
        {"no such certificate", missing, paths[1], "", "cannot load the certificate"},
        {"empty key file", paths[0], garbage, "", "cannot load the key"},
        {"OCSP response of another certificate", paths[0], paths[1], ocsp_b,
         "does not answer for the certificate"},
        {"OCSP response that is not one", paths[0], paths[1], paths[0], "not a DER OCSP response"},
        {"empty OCSP response", paths[0], paths[1], garbage, "not a DER OCSP response"},
        {"no such OCSP response", paths[0], paths[1], missing, "cannot read"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        tls_cert_files files = {c.cert.c_str(), c.key.c_str(),
                                c.ocsp.empty() ? nullptr : c.ocsp.c_str()};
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

// No suite of TLS 1.2 agrees on a key by finite-field Diffie-Hellman, and neither
// version offers a finite-field group: a client that knows nothing else fails.
TEST_F(TlsTest, OnlyEllipticCurveKeyExchangeIsOffered)
{
    for (int i = 0; i < srv.count; i++) {
        STACK_OF(SSL_CIPHER) *suites = SSL_CTX_get_ciphers(srv.ctx[i]);
        ASSERT_NE(suites, nullptr);
        for (int j = 0; j < sk_SSL_CIPHER_num(suites); j++) {
            const SSL_CIPHER *suite = sk_SSL_CIPHER_value(suites, j);
            SCOPED_TRACE(SSL_CIPHER_get_name(suite));
            int kx = SSL_CIPHER_get_kx_nid(suite);
            EXPECT_TRUE(kx == NID_kx_ecdhe || kx == NID_kx_any); // any: TLS 1.3's groups
        }
    }
    connect_pair();
    SSL *client = new_client("a.test");
    ASSERT_EQ(SSL_set1_groups_list(client, "ffdhe2048:ffdhe3072"), 1);
    EXPECT_EQ(handshake(client), TLS_FAILED);
    close_pair(client);
}

// Writes bytes to a file of the test's directory with the given mode; its path.
std::string key_file(const std::string &dir, const char *name, const std::string &bytes,
                     mode_t mode = 0600)
{
    std::string path = dir + "/" + name;
    FILE *f = fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    if (f) {
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
    }
    chmod(path.c_str(), mode);
    return path;
}

std::string random_bytes(size_t n)
{
    std::string bytes(n, '\0');
    for (size_t i = 0; i < n; i++)
        bytes[i] = static_cast<char>(rand() & 0xff);
    return bytes;
}

// A session resumes on another server (the process a reload starts) that reads the
// same ticket key file, in both key sizes and both protocol versions; after the key
// is replaced, the old one still opens its tickets while it is kept second. Without a
// shared key, the other server gives a full handshake.
TEST_F(TlsTest, TicketsFromAKeyFileResumeOnAnotherServer)
{
    const std::string long_key = key_file(dir, "long.key", random_bytes(80));
    const std::string short_key = key_file(dir, "short.key", random_bytes(48));
    const std::string new_key = key_file(dir, "new.key", random_bytes(80));
    struct Case {
        const char *name;
        std::vector<std::string> before, after; // the key files of each server
        int version;
        bool resumes;
    } cases[] = {
        {"80-byte key, TLS 1.3", {long_key}, {long_key}, TLS1_3_VERSION, true},
        {"80-byte key, TLS 1.2", {long_key}, {long_key}, TLS1_2_VERSION, true},
        {"48-byte key, TLS 1.3", {short_key}, {short_key}, TLS1_3_VERSION, true},
        {"48-byte key, TLS 1.2", {short_key}, {short_key}, TLS1_2_VERSION, true},
        {"old key kept second", {long_key}, {new_key, long_key}, TLS1_3_VERSION, true},
        {"old key gone", {long_key}, {new_key}, TLS1_3_VERSION, false},
        {"no key file", {}, {}, TLS1_3_VERSION, false},
    };
    tls_cert_files files[2] = {{paths[0].c_str(), paths[1].c_str(), nullptr},
                               {paths[2].c_str(), paths[3].c_str(), nullptr}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        tls_server servers[2];
        char err[512];
        for (int i = 0; i < 2; i++) {
            const std::vector<std::string> &keys = i == 0 ? c.before : c.after;
            std::vector<const char *> names;
            for (const std::string &k : keys)
                names.push_back(k.c_str());
            ASSERT_TRUE(tls_server_load(&servers[i], files, 2, err, sizeof err)) << err;
            ASSERT_TRUE(tls_server_set_ticket_keys(&servers[i], names.data(),
                                                   static_cast<int>(names.size()), err, sizeof err))
                << err;
        }
        SSL_CTX_set_max_proto_version(client_ctx, c.version);
        connect_pair(&servers[0]);
        SSL *client = new_client("www.b.test");
        ASSERT_EQ(handshake(client), TLS_OK);
        int n = 0;
        ASSERT_EQ(tls_write(server, "x", 1, &n), TLS_OK);
        char buf[16];
        ASSERT_EQ(SSL_read(client, buf, sizeof buf), 1); // with TLS 1.3's tickets
        SSL_SESSION *session = SSL_get1_session(client);
        ASSERT_NE(session, nullptr);
        EXPECT_EQ(SSL_SESSION_has_ticket(session), 1);
        close_pair(client);

        connect_pair(&servers[1]);
        client = new_client("www.b.test", session);
        ASSERT_EQ(handshake(client), TLS_OK);
        EXPECT_EQ(SSL_session_reused(client), c.resumes ? 1 : 0);
        EXPECT_EQ(peer_name(client), "b.test");
        SSL_SESSION_free(session);
        close_pair(client);
        for (tls_server &s : servers)
            tls_server_free(&s);
    }
}

TEST_F(TlsTest, TicketKeyFilesThatCannotServeAreRefused)
{
    const std::string good = key_file(dir, "good.key", random_bytes(80));
    struct Case {
        const char *name;
        std::string path;
        const char *message;
    } cases[] = {
        {"readable by others", key_file(dir, "open.key", random_bytes(80), 0644),
         "may be read by others"},
        {"too short", key_file(dir, "short.key", random_bytes(47)), "48 or 80 bytes, not 47"},
        {"between the sizes", key_file(dir, "mid.key", random_bytes(64)), "48 or 80 bytes, not 64"},
        {"too long", key_file(dir, "long.key", random_bytes(81)), "48 or 80 bytes, not more"},
        {"missing", dir + "/missing.key", "cannot read"},
    };
    const char *first = good.c_str();
    char err[512];
    ASSERT_TRUE(tls_server_set_ticket_keys(&srv, &first, 1, err, sizeof err)) << err;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const char *keys[2] = {good.c_str(), c.path.c_str()};
        err[0] = '\0';
        EXPECT_FALSE(tls_server_set_ticket_keys(&srv, keys, 2, err, sizeof err));
        EXPECT_NE(std::string(err).find(c.message), std::string::npos) << err;
        EXPECT_EQ(srv.nkeys, 1) << "a refused file changed the keys";
    }
}

// The OCSP response of the certificate the server name picked goes to a client that
// asks for it, byte for byte, while it is current; a stale one, a certificate without
// one, or a client that does not ask, get none.
TEST_F(TlsTest, AnOcspResponseIsStapledWhileCurrent)
{
    set_current_time();
    const std::string fresh = dir + "/fresh.ocsp", stale = dir + "/stale.ocsp";
    ASSERT_TRUE(make_test_ocsp(dir, "a", fresh, 3600));
    ASSERT_TRUE(make_test_ocsp(dir, "a", stale, -60));
    std::string fresh_der;
    {
        FILE *f = fopen(fresh.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        char buf[4096];
        size_t n = fread(buf, 1, sizeof buf, f);
        fclose(f);
        fresh_der.assign(buf, n);
    }
    struct Case {
        const char *name;
        const std::string *ocsp; // the file given for a.test's certificate
        const char *sni;
        bool asks;
        bool stapled;
    } cases[] = {
        {"current response", &fresh, "a.test", true, true},
        {"client that does not ask", &fresh, "a.test", false, false},
        {"certificate without one", &fresh, "www.b.test", true, false},
        {"stale response", &stale, "a.test", true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        tls_server stapling;
        tls_cert_files files[2] = {{paths[0].c_str(), paths[1].c_str(), c.ocsp->c_str()},
                                   {paths[2].c_str(), paths[3].c_str(), nullptr}};
        char err[512];
        ASSERT_TRUE(tls_server_load(&stapling, files, 2, err, sizeof err)) << err;
        connect_pair(&stapling);
        SSL *client = new_client(c.sni);
        if (c.asks)
            SSL_set_tlsext_status_type(client, TLSEXT_STATUSTYPE_ocsp);
        ASSERT_EQ(handshake(client), TLS_OK);
        const unsigned char *der = nullptr;
        long len = SSL_get_tlsext_status_ocsp_resp(client, &der);
        if (c.stapled) {
            ASSERT_GT(len, 0);
            EXPECT_TRUE(std::string(reinterpret_cast<const char *>(der), len) == fresh_der);
        } else {
            EXPECT_TRUE(len <= 0 || der == nullptr) << len;
        }
        close_pair(client);
        tls_server_free(&stapling);
    }
}

} // namespace
