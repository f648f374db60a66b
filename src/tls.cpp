#include "tls.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

// TLS 1.2 suites with forward secrecy and an AEAD cipher; TLS 1.3 keeps its own three.
static constexpr const char TLS12_CIPHERS[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:DHE-RSA-CHACHA20-POLY1305";
static constexpr const char TLS13_SUITES[] =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
// Every context shares one session id context, so that a session resumes whichever
// certificate the server name picked.
static constexpr unsigned char SESSION_CONTEXT[] = "tarnvale";
static constexpr long SESSION_CACHE_SIZE = 20480;

static SSL_CTX *new_context(const tls_cert_files *files, char *err, size_t err_len);
static bool key_private(const char *path, char *err, size_t err_len);
static int no_passphrase(char *buf, int size, int rwflag, void *data);
static int pick_certificate(SSL *ssl, int *alert, void *arg);
static tls_status status_of(SSL *ssl, int rc);
static void failure(const char *what, const char *path, char *err, size_t err_len);

bool tls_server_load(tls_server *srv, const tls_cert_files *files, int count, char *err,
                     size_t err_len)
{
    *srv = {};
    if (count < 1 || count > TLS_MAX_CERTS) {
        snprintf(err, err_len, "between 1 and %d certificates are needed, not %d", TLS_MAX_CERTS,
                 count);
        return false;
    }
    for (int i = 0; i < count; i++) {
        SSL_CTX *ctx = new_context(&files[i], err, err_len);
        if (!ctx) {
            tls_server_free(srv);
            return false;
        }
        srv->ctx[srv->count++] = ctx;
    }
    SSL_CTX_set_tlsext_servername_callback(srv->ctx[0], pick_certificate);
    SSL_CTX_set_tlsext_servername_arg(srv->ctx[0], srv);
    return true;
}

void tls_server_free(tls_server *srv)
{
    for (int i = 0; i < srv->count; i++)
        SSL_CTX_free(srv->ctx[i]);
    *srv = {};
}

SSL *tls_open(const tls_server *srv, int fd)
{
    SSL *ssl = SSL_new(srv->ctx[0]);
    if (!ssl)
        return nullptr;
    if (SSL_set_fd(ssl, fd) != 1) {
        SSL_free(ssl);
        return nullptr;
    }
    SSL_set_accept_state(ssl);
    return ssl;
}

tls_status tls_handshake(SSL *ssl)
{
    ERR_clear_error();
    errno = 0;
    return status_of(ssl, SSL_do_handshake(ssl));
}

tls_status tls_read(SSL *ssl, char *buf, int len, int *n)
{
    ERR_clear_error();
    errno = 0;
    size_t got = 0;
    int rc = SSL_read_ex(ssl, buf, static_cast<size_t>(len), &got);
    if (rc == 1) {
        *n = static_cast<int>(got);
        return TLS_OK;
    }
    return status_of(ssl, rc);
}

tls_status tls_write(SSL *ssl, const char *buf, int len, int *n)
{
    ERR_clear_error();
    errno = 0;
    size_t put = 0;
    int rc = SSL_write_ex(ssl, buf, static_cast<size_t>(len), &put);
    if (rc == 1) {
        *n = static_cast<int>(put);
        return TLS_OK;
    }
    return status_of(ssl, rc);
}

bool tls_pending(const SSL *ssl) { return SSL_has_pending(ssl) == 1; }

void tls_close(SSL *ssl)
{
    if (!ssl)
        return;
    ERR_clear_error();
    // Only after a complete handshake; a peer that is gone makes this fail, harmlessly.
    if (SSL_is_init_finished(ssl))
        SSL_shutdown(ssl);
    ERR_clear_error();
    SSL_free(ssl);
}

const char *tls_failure(char *buf, size_t len)
{
    return tls_failure_text(tls_failure_code(), buf, len);
}

uint32_t tls_failure_code() { return static_cast<uint32_t>(ERR_peek_last_error()); }

const char *tls_failure_text(uint32_t code, char *buf, size_t len)
{
    if (code == 0)
        snprintf(buf, len, "%s", "");
    else
        ERR_error_string_n(code, buf, len);
    return buf;
}

// A context for one certificate, with the protocol versions, suites, options and
// session cache every context shares.
static SSL_CTX *new_context(const tls_cert_files *files, char *err, size_t err_len)
{
    if (!key_private(files->key, err, err_len))
        return nullptr;
    ERR_clear_error();
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) {
        failure("cannot create a TLS context", nullptr, err, err_len);
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
    // No renegotiation (a client could make the server do handshakes for free), and a
    // peer that closes without close_notify has simply closed: HTTP frames its own ends.
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION |
                                 SSL_OP_IGNORE_UNEXPECTED_EOF);
    // A write interrupted by WANT_WRITE may be retried from another address (a buffer
    // that moved); idle sessions give their buffers back.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                              SSL_MODE_RELEASE_BUFFERS);
    // A record is read with as few receives as the kernel allows, not its header and
    // its body apart; what is read ahead shows in tls_pending.
    SSL_CTX_set_read_ahead(ctx, 1);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER);
    SSL_CTX_sess_set_cache_size(ctx, SESSION_CACHE_SIZE);
    // A daemon has no terminal to ask for a passphrase on: an encrypted key fails.
    SSL_CTX_set_default_passwd_cb(ctx, no_passphrase);
    bool ok = SSL_CTX_set_cipher_list(ctx, TLS12_CIPHERS) == 1 &&
              SSL_CTX_set_ciphersuites(ctx, TLS13_SUITES) == 1 &&
              SSL_CTX_set_dh_auto(ctx, 1) == 1 &&
              SSL_CTX_set_session_id_context(ctx, SESSION_CONTEXT, sizeof SESSION_CONTEXT - 1) == 1;
    if (!ok) {
        failure("cannot set the TLS parameters", nullptr, err, err_len);
    } else if (SSL_CTX_use_certificate_chain_file(ctx, files->cert) != 1) {
        failure("cannot load the certificate", files->cert, err, err_len);
        ok = false;
    } else if (SSL_CTX_use_PrivateKey_file(ctx, files->key, SSL_FILETYPE_PEM) != 1) {
        bool mismatch = ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH;
        failure(mismatch ? "the key does not belong to the certificate" : "cannot load the key",
                files->key, err, err_len);
        ok = false;
    } else if (SSL_CTX_check_private_key(ctx) != 1) {
        failure("the key does not belong to the certificate", files->key, err, err_len);
        ok = false;
    }
    if (!ok) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

// A private key that others may read is no longer private. The group may read it:
// Debian gives keys to the ssl-cert group for exactly this.
static bool key_private(const char *path, char *err, size_t err_len)
{
    struct stat st;
    if (stat(path, &st) != 0) {
        snprintf(err, err_len, "cannot read the key %s: %s", path, strerror(errno));
        return false;
    }
    if (st.st_mode & (S_IROTH | S_IWOTH)) {
        snprintf(err, err_len, "the key %s may be read by others (mode %03o); chmod o-rw it", path,
                 static_cast<unsigned>(st.st_mode & 0777));
        return false;
    }
    return true;
}

static int no_passphrase(char *, int, int, void *) { return 0; }

// The certificate whose names cover the server name the client asked for; the
// first one when none does or when the client named none.
static int pick_certificate(SSL *ssl, int *, void *arg)
{
    const tls_server *srv = static_cast<const tls_server *>(arg);
    const char *name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    if (!name)
        return SSL_TLSEXT_ERR_OK;
    size_t len = strlen(name);
    for (int i = 0; i < srv->count; i++) {
        X509 *cert = SSL_CTX_get0_certificate(srv->ctx[i]);
        if (cert && X509_check_host(cert, name, len, 0, nullptr) == 1) {
            if (i > 0)
                SSL_set_SSL_CTX(ssl, srv->ctx[i]);
            break;
        }
    }
    return SSL_TLSEXT_ERR_OK;
}

static tls_status status_of(SSL *ssl, int rc)
{
    if (rc == 1)
        return TLS_OK;
    switch (SSL_get_error(ssl, rc)) {
    case SSL_ERROR_WANT_READ:
        return TLS_WANT_READ;
    case SSL_ERROR_WANT_WRITE:
        return TLS_WANT_WRITE;
    case SSL_ERROR_ZERO_RETURN:
        return TLS_CLOSED;
    case SSL_ERROR_SYSCALL:
        // With no error queued, the socket ended or failed under the session.
        return ERR_peek_error() == 0 && errno == 0 ? TLS_CLOSED : TLS_FAILED;
    default:
        return TLS_FAILED;
    }
}

static void failure(const char *what, const char *path, char *err, size_t err_len)
{
    char reason[256];
    tls_failure(reason, sizeof reason);
    if (path)
        snprintf(err, err_len, "%s %s: %s", what, path, reason);
    else
        snprintf(err, err_len, "%s: %s", what, reason);
    ERR_clear_error();
}
