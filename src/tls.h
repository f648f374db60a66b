#pragma once

#include <cstddef>
#include <cstdint>

// The server side of TLS 1.2 and 1.3 over a non-blocking socket. A tls_server holds
// one context per certificate; the client's server name (SNI) picks the certificate
// whose names match it, and a name that matches none, or no name, gets the first.
// The cipher choice is the common "intermediate" one: forward-secret AEAD suites
// only. Sessions resume by ticket and by the server's cache.
//
// Every call on a session is non-blocking: a TLS_WANT_* status names the readiness
// to wait for before the same call is made again. A read may leave decrypted bytes
// inside the session that no readiness event will announce: tls_pending says so.

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

constexpr int TLS_MAX_CERTS = 16;

// One certificate chain (PEM, the leaf first) and its private key (PEM, no passphrase).
struct tls_cert_files {
    const char *cert;
    const char *key;
};

struct tls_server {
    SSL_CTX *ctx[TLS_MAX_CERTS]; // one per certificate; ctx[0] answers by default
    int count;
};

enum tls_status {
    TLS_OK,         // done: the handshake is complete, or *n bytes moved
    TLS_WANT_READ,  // call again when the socket is readable
    TLS_WANT_WRITE, // call again when the socket is writable
    TLS_CLOSED,     // the peer closed the session (with or without close_notify)
    TLS_FAILED,     // a protocol or socket error: the session is unusable
};

// Loads count certificates with their keys into srv. A key file that others may read
// is refused, as are an unreadable or malformed file and a key that does not belong
// to its certificate. On failure srv holds nothing and err tells which file and why.
bool tls_server_load(tls_server *srv, const tls_cert_files *files, int count, char *err,
                     size_t err_len);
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
