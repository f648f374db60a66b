#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

// The server side of TLS 1.2 and 1.3 over a non-blocking socket. A tls_server holds
// one context per certificate; the client's server name (SNI) picks the certificate
// whose names match it, and a name that matches none, or no name, gets the first.
// The cipher choice is the common "intermediate" one, with ECDHE as the only key
// exchange: forward-secret AEAD suites, no finite-field Diffie-Hellman group at all.
// Sessions resume by ticket and by the server's cache; tickets outlive the process
// when their keys come from files (tls_server_set_ticket_keys). A certificate may
// have an OCSP response, read from a file, that is stapled to handshakes that ask.
//
// Every call on a session is non-blocking: a TLS_WANT_* status names the readiness
// to wait for before the same call is made again. A read may leave decrypted bytes
// inside the session that no readiness event will announce: tls_pending says so.

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

constexpr int TLS_MAX_CERTS = 16;
constexpr int TLS_MAX_TICKET_KEYS = 4;
// An OCSP response is a few KiB; a file much larger is not one.
constexpr long TLS_OCSP_MAX = 65536;

// One certificate chain (PEM, the leaf first), its private key (PEM, no passphrase),
// and the file of a DER OCSP response for it (NULL: nothing is stapled).
struct tls_cert_files {
    const char *cert;
    const char *key;
    const char *ocsp;
};

// The OCSP response stapled for one certificate.
struct tls_staple {
    unsigned char *der; // the response as read (owned, malloc), or NULL for none
    int len;            // bytes of der
    int64_t until;      // its nextUpdate (seconds since the epoch): after it, it is not
                        //   sent; INT64_MAX when it names none
};
static_assert(std::is_trivially_copyable_v<tls_staple>);

// A session ticket key as its file holds it: 48 bytes (a 16-byte name, a 16-byte
// HMAC-SHA256 secret, an AES-128 key) or 80 (the name, a 32-byte secret, an AES-256 key).
struct tls_ticket_key {
    unsigned char name[16]; // sent in the clear with each ticket: picks the key
    unsigned char hmac[32]; // the secret that authenticates the ticket
    unsigned char aes[32];  // the key that encrypts it (AES-CBC)
    int size;               // 16 or 32: the bytes of hmac and of aes in use
};
static_assert(std::is_trivially_copyable_v<tls_ticket_key>);

struct tls_server {
    SSL_CTX *ctx[TLS_MAX_CERTS];              // one per certificate; ctx[0] answers by default
    int count;                                // used entries of ctx and staple
    tls_staple staple[TLS_MAX_CERTS];         // the OCSP response of each certificate
    tls_ticket_key keys[TLS_MAX_TICKET_KEYS]; // keys[0] seals new tickets, every one opens them
    int nkeys; // used entries of keys; 0: the library's own keys, which die with the process
};
static_assert(std::is_trivially_copyable_v<tls_server>);

enum tls_status {
    TLS_OK,         // done: the handshake is complete, or *n bytes moved
    TLS_WANT_READ,  // call again when the socket is readable
    TLS_WANT_WRITE, // call again when the socket is writable
    TLS_CLOSED,     // the peer closed the session (with or without close_notify)
    TLS_FAILED,     // a protocol or socket error: the session is unusable
};

// Loads count certificates with their keys, and their OCSP responses, into srv. srv
// must stay where it is while sessions use it: the contexts point back at it. A key
// file that others may read is refused, as are an unreadable or malformed file, a key
// that does not belong to its certificate, and an OCSP response that does not answer
// for its certificate or reports no success. A response past its nextUpdate is kept
// but never sent. On failure srv holds nothing and err tells which file and why.
bool tls_server_load(tls_server *srv, const tls_cert_files *files, int count, char *err,
                     size_t err_len);
// Reads count session ticket key files (48 or 80 bytes each) into a loaded srv: the
// first seals the tickets issued from now on, each opens the tickets it sealed, so
// that a session outlives the process and a key can be replaced without losing the
// sessions of the one before. A file that others may read, or of another size, is
// refused, and srv keeps its keys. The keys are never written anywhere.
bool tls_server_set_ticket_keys(tls_server *srv, const char *const *paths, int count, char *err,
                                size_t err_len);
// Frees the contexts and the responses, and wipes the ticket keys.
void tls_server_free(tls_server *srv);

// A new session over the connected socket fd, answering as a server; nullptr when
// no memory could be had. The handshake starts with the first tls_handshake call.
SSL *tls_open(const tls_server *srv, int fd);
tls_status tls_handshake(SSL *ssl);
// Up to len decrypted bytes into buf; *n is set when TLS_OK (always above 0).
tls_status tls_read(SSL *ssl, char *buf, int len, int *n);
// Up to len bytes from buf, encrypted; *n is set when TLS_OK (always above 0). After
// a TLS_WANT_* status the next call must offer the same bytes again, from any address.
tls_status tls_write(SSL *ssl, const char *buf, int len, int *n);
// True when a read would return bytes the socket has already delivered.
bool tls_pending(const SSL *ssl);
// Sends close_notify if the socket takes it at once, and frees the session. The
// socket stays open: it belongs to the caller.
void tls_close(SSL *ssl);

// Why the last call on this thread failed, for a trace line ("" when not known).
const char *tls_failure(char *buf, size_t len);
// The same as a code to keep until the line is written (0 when not known), and its text.
uint32_t tls_failure_code();
const char *tls_failure_text(uint32_t code, char *buf, size_t len);
