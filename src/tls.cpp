#include "tls.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ocsp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "currenttime.h"

// TLS 1.2 suites with forward secrecy by ECDHE and an AEAD cipher; TLS 1.3 keeps its
// own three. No DHE: its group is whatever prime the server was given, and the common
// ones are shared by so many servers that they are worth an attacker's precomputation.
static constexpr const char TLS12_CIPHERS[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
static constexpr const char TLS13_SUITES[] =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
// The key exchange groups of both versions: elliptic curves only, so that TLS 1.3
// does not agree on a finite-field group either.
static constexpr const char GROUPS[] = "X25519:P-256:X448:P-384:P-521";
// The two sizes of a ticket key file.
static constexpr long TICKET_KEY_SHORT = 48;
static constexpr long TICKET_KEY_LONG = 80;
static constexpr int TICKET_NAME_LEN = 16;
// Every context shares one session id context, so that a session resumes whichever
// certificate the server name picked.
static constexpr unsigned char SESSION_CONTEXT[] = "tarnvale";
static constexpr long SESSION_CACHE_SIZE = 20480;

static SSL_CTX *new_context(const tls_cert_files *files, char *err, size_t err_len);
static bool key_private(const char *path, char *err, size_t err_len);
static bool load_staple(SSL_CTX *ctx, const char *path, tls_staple *staple, char *err,
                        size_t err_len);
static const char *check_staple(X509 *cert, const unsigned char *der, long len, int64_t *until);
static long read_small_file(const char *path, unsigned char *buf, long size, char *err,
                            size_t err_len);
static int server_slot();
static int send_staple(SSL *ssl, void *arg);
static int ticket_key_cb(SSL *ssl, unsigned char *name, unsigned char *iv, EVP_CIPHER_CTX *cctx,
                         EVP_MAC_CTX *hctx, int enc);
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
    int slot = server_slot();
    for (int i = 0; i < count; i++) {
        SSL_CTX *ctx = new_context(&files[i], err, err_len);
        if (!ctx) {
            tls_server_free(srv);
            return false;
        }
        srv->ctx[srv->count++] = ctx;
        tls_staple *staple = &srv->staple[i];
        if (files[i].ocsp && !load_staple(ctx, files[i].ocsp, staple, err, err_len)) {
            tls_server_free(srv);
            return false;
        }
        // The ticket key callback finds the keys through the context it is called for.
        if (slot < 0 || SSL_CTX_set_ex_data(ctx, slot, srv) != 1) {
            failure("cannot set the TLS parameters", nullptr, err, err_len);
            tls_server_free(srv);
            return false;
        }
        SSL_CTX_set_tlsext_status_cb(ctx, send_staple);
        SSL_CTX_set_tlsext_status_arg(ctx, staple);
    }
    SSL_CTX_set_tlsext_servername_callback(srv->ctx[0], pick_certificate);
    SSL_CTX_set_tlsext_servername_arg(srv->ctx[0], srv);
    return true;
}

bool tls_server_set_ticket_keys(tls_server *srv, const char *const *paths, int count, char *err,
                                size_t err_len)
{
    if (count < 0 || count > TLS_MAX_TICKET_KEYS) {
        snprintf(err, err_len, "at most %d session ticket keys, not %d", TLS_MAX_TICKET_KEYS,
                 count);
        return false;
    }
    tls_ticket_key keys[TLS_MAX_TICKET_KEYS] = {};
    bool ok = true;
    for (int i = 0; ok && i < count; i++) {
        unsigned char raw[TICKET_KEY_LONG + 1];
        ok = key_private(paths[i], err, err_len);
        long n = ok ? read_small_file(paths[i], raw, sizeof raw, err, err_len) : -1;
        if (ok && n >= 0 && n != TICKET_KEY_SHORT && n != TICKET_KEY_LONG) {
            if (n > TICKET_KEY_LONG)
                snprintf(err, err_len,
                         "the session ticket key %s must hold 48 or 80 bytes, not more", paths[i]);
            else
                snprintf(err, err_len,
                         "the session ticket key %s must hold 48 or 80 bytes, not %ld", paths[i],
                         n);
            ok = false;
        }
        ok = ok && n >= 0;
        if (ok) {
            // Name, HMAC secret, AES key, in this order, each half as long in the short form.
            int size = n == TICKET_KEY_LONG ? 32 : 16;
            memcpy(keys[i].name, raw, TICKET_NAME_LEN);
            memcpy(keys[i].hmac, raw + TICKET_NAME_LEN, static_cast<size_t>(size));
            memcpy(keys[i].aes, raw + TICKET_NAME_LEN + size, static_cast<size_t>(size));
            keys[i].size = size;
        }
        OPENSSL_cleanse(raw, sizeof raw);
    }
    if (ok) {
        OPENSSL_cleanse(srv->keys, sizeof srv->keys);
        memcpy(srv->keys, keys, sizeof keys);
        srv->nkeys = count;
        for (int i = 0; i < srv->count; i++)
            SSL_CTX_set_tlsext_ticket_key_evp_cb(srv->ctx[i], count > 0 ? ticket_key_cb : nullptr);
    }
    OPENSSL_cleanse(keys, sizeof keys);
    return ok;
}

void tls_server_free(tls_server *srv)
{
    for (int i = 0; i < srv->count; i++) {
        SSL_CTX_free(srv->ctx[i]);
        free(srv->staple[i].der);
    }
    OPENSSL_cleanse(srv->keys, sizeof srv->keys);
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
              SSL_CTX_set1_groups_list(ctx, GROUPS) == 1 &&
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

// Reads the DER OCSP response at path for the certificate of ctx. It must report
// success and hold a single response for the certificate's serial number (its signer
// is the client's to check); its nextUpdate bounds how long it is sent.
static bool load_staple(SSL_CTX *ctx, const char *path, tls_staple *staple, char *err,
                        size_t err_len)
{
    unsigned char *der = static_cast<unsigned char *>(malloc(TLS_OCSP_MAX + 1));
    if (!der) {
        snprintf(err, err_len, "no memory for the OCSP response %s", path);
        return false;
    }
    long len = read_small_file(path, der, TLS_OCSP_MAX + 1, err, err_len);
    static_assert(TLS_OCSP_MAX == 65536, "the message below names the limit");
    const char *problem = nullptr;
    int64_t until = INT64_MAX;
    if (len > TLS_OCSP_MAX)
        problem = "is larger than 65536 bytes";
    else if (len >= 0)
        problem = check_staple(SSL_CTX_get0_certificate(ctx), der, len, &until);
    ERR_clear_error();
    if (problem)
        snprintf(err, err_len, "the OCSP response %s %s", path, problem);
    if (len < 0 || problem) {
        free(der);
        return false;
    }
    // Keep only what the response needs of the block it was read into.
    unsigned char *fit = static_cast<unsigned char *>(realloc(der, static_cast<size_t>(len)));
    staple->der = fit ? fit : der;
    staple->len = static_cast<int>(len);
    staple->until = until;
    return true;
}

// Why len bytes of der cannot be stapled for cert, or nullptr when they can; then
// *until is the response's nextUpdate (left as it is when it names none).
static const char *check_staple(X509 *cert, const unsigned char *der, long len, int64_t *until)
{
    const unsigned char *p = der;
    OCSP_RESPONSE *resp = d2i_OCSP_RESPONSE(nullptr, &p, len);
    if (!resp || p != der + len) {
        OCSP_RESPONSE_free(resp);
        return "is not a DER OCSP response";
    }
    OCSP_BASICRESP *basic = nullptr;
    const char *problem = nullptr;
    if (OCSP_response_status(resp) != OCSP_RESPONSE_STATUS_SUCCESSFUL)
        problem = "does not report success";
    else if (!(basic = OCSP_response_get1_basic(resp)))
        problem = "holds no basic response";
    OCSP_SINGLERESP *single = nullptr;
    const ASN1_INTEGER *want = cert ? X509_get0_serialNumber(cert) : nullptr;
    for (int i = 0; basic && want && !single && i < OCSP_resp_count(basic); i++) {
        OCSP_SINGLERESP *one = OCSP_resp_get0(basic, i);
        ASN1_INTEGER *serial = nullptr;
        OCSP_id_get0_info(nullptr, nullptr, nullptr, &serial,
                          const_cast<OCSP_CERTID *>(OCSP_SINGLERESP_get0_id(one)));
        if (serial && ASN1_INTEGER_cmp(serial, want) == 0)
            single = one;
    }
    if (basic && !single)
        problem = "does not answer for the certificate";
    ASN1_GENERALIZEDTIME *next = nullptr;
    struct tm tm;
    if (single && OCSP_single_get0_status(single, nullptr, nullptr, nullptr, &next) >= 0 && next &&
        ASN1_TIME_to_tm(next, &tm) == 1)
        *until = timegm(&tm);
    OCSP_BASICRESP_free(basic);
    OCSP_RESPONSE_free(resp);
    return problem;
}

// Reads at most size bytes of the file into buf: their count, or -1 after a message.
static long read_small_file(const char *path, unsigned char *buf, long size, char *err,
                            size_t err_len)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        snprintf(err, err_len, "cannot read %s: %s", path, strerror(errno));
        return -1;
    }
    long got = 0;
    while (got < size) {
        ssize_t n = read(fd, buf + got, static_cast<size_t>(size - got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            snprintf(err, err_len, "cannot read %s: %s", path, strerror(errno));
            close(fd);
            return -1;
        }
        if (n == 0)
            break;
        got += n;
    }
    close(fd);
    return got;
}

// The ex_data slot in which every context keeps its tls_server; -1 if none could be had.
static int server_slot()
{
    static int slot = -1;
    if (slot < 0)
        slot = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return slot;
}

static int no_passphrase(char *, int, int, void *) { return 0; }

// Called once the certificate is chosen, for a client that asked for its status: the
// context's response while it is current. The library frees the copy it is given.
static int send_staple(SSL *ssl, void *arg)
{
    const tls_staple *staple = static_cast<const tls_staple *>(arg);
    if (!staple->der || get_current_time() > staple->until)
        return SSL_TLSEXT_ERR_NOACK;
    void *copy = OPENSSL_memdup(staple->der, static_cast<size_t>(staple->len));
    if (!copy)
        return SSL_TLSEXT_ERR_NOACK;
    if (SSL_set_tlsext_status_ocsp_resp(ssl, copy, staple->len) != 1) {
        OPENSSL_free(copy);
        return SSL_TLSEXT_ERR_NOACK;
    }
    return SSL_TLSEXT_ERR_OK;
}

// Seals a new ticket with the first key (enc = 1), or finds the key that sealed one:
// 1 when that is the first key, 2 when an older one, so that the client gets a ticket
// sealed with the first; 0 when none did, and the client gets a full handshake.
static int ticket_key_cb(SSL *ssl, unsigned char *name, unsigned char *iv, EVP_CIPHER_CTX *cctx,
                         EVP_MAC_CTX *hctx, int enc)
{
    const tls_server *srv =
        static_cast<const tls_server *>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), server_slot()));
    if (!srv || srv->nkeys == 0)
        return enc ? -1 : 0;
    int index = 0;
    if (!enc) {
        while (index < srv->nkeys && memcmp(name, srv->keys[index].name, TICKET_NAME_LEN) != 0)
            index++;
        if (index == srv->nkeys)
            return 0;
    }
    const tls_ticket_key *key = &srv->keys[index];
    const EVP_CIPHER *cipher = key->size == 32 ? EVP_aes_256_cbc() : EVP_aes_128_cbc();
    static char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_KEY,
                                          const_cast<unsigned char *>(key->hmac),
                                          static_cast<size_t>(key->size)),
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_end(),
    };
    if (enc) {
        memcpy(name, key->name, TICKET_NAME_LEN);
        if (RAND_bytes(iv, EVP_CIPHER_get_iv_length(cipher)) != 1 ||
            EVP_EncryptInit_ex(cctx, cipher, nullptr, key->aes, iv) != 1)
            return -1;
    } else if (EVP_DecryptInit_ex(cctx, cipher, nullptr, key->aes, iv) != 1) {
        return -1;
    }
    if (EVP_MAC_CTX_set_params(hctx, params) != 1)
        return -1;
    return index == 0 ? 1 : 2;
}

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
