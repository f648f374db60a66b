#pragma once

#include "body.h"
#include "buffer.h"
#include "checks.h"
#include "conf.h"
#include "http.h"
#include "log.h"
#include "upload.h"

// The firewall's judgement over a parsed request and the status of its reply: which
// checks run (those of Checks that are on, in its order), on which bytes, and the
// attack record of a hit. No sockets here. Every block books the request under the
// check that made it (http_request::blocked_by), and a check that cannot judge
// blocks as a hit does (the policy is written in checks.h).

enum inspect_verdict : int {
    INSPECT_PASS = 0,  // nothing found (or the checks do not apply)
    INSPECT_BLOCK = 1, // a hit, or a check that could not judge: the attack record is
                       //   queued; answer with the block reply
};

// What a check needs from its connection.
struct inspect_ctx {
    bufferpool *decode_pool; // scratch copies for decoding
    queued_log *log;         // attack log, or NULL
    const addr_slot *client; // the client's address, for the record
};

// Checks of a head that parsed, in this order: the method, the URL length, the
// overflow pattern over the raw URL, in host mode a host to go to, and a single
// Content-Type. A refused method writes its record when the method token is at most
// 4095 bytes long, an overflow hit always; a long URL, a missing host or a second
// Content-Type writes none.
inspect_verdict inspect_head(http_request *req, const inspect_ctx *ctx);

// URL checks (white list, GET SQL, CGI, XSS), then the cookie check over every
// cookie of every Cookie header, then the header check over User-Agent, Referer,
// Origin and the entries of client-address headers (X-Real-IP, Forwarded, ...) that are no
// address, for a request whose URL is at least 1 byte long. Without a scratch buffer for a
// decoded copy, the first of those checks that is on fails (INSPECT_BLOCK).
inspect_verdict inspect_url(http_request *req, const inspect_ctx *ctx);

// The bytes at the end of a file's pieces that stay with the connection until the
// next piece, and the last ones until the part's end is judged: a shell whose tell
// is up to this long is found before its first byte can go on, and no file reaches
// the server whole before the upload check has judged all of it.
constexpr int UPLOAD_OVERLAP = 1024;
// A record carries at most this many bytes of the field that matched.
constexpr int RECORD_FIELD_MAX = 2048;

// The upload check of the file being read: the detector's state, fed piece by piece.
struct inspect_file {
    upload_scan scan;
};
static_assert(std::is_trivially_copyable_v<inspect_file>);

// The inspection of one request body: its reader, what a hit needs to write its
// record, and the upload check of the file being read. Made by inspect_body_begin,
// given back by inspect_body_free.
struct body_check {
    body_reader reader;            // hands over the body's fields
    body_callbacks cb;             // the reader's callbacks, into this record
    http_request *req;             // the request, for its record; not owned
    inspect_ctx ctx;               // a copy of the connection's context
    const check_row *reader_check; // the first check that reads the body: the one that
                                   //   fails when the reader runs out of room
    struct buffer *field;          // the reader's field; owned (a decode-pool buffer)
    struct buffer *window;         // the reader's text window; owned, NULL for a body of a
                                   //   kind it has no window for
    inspect_file file;             // the file part being read
};
static_assert(std::is_trivially_copyable_v<body_check>);

// Decides how a request body is judged, before any of it is read. A body longer
// than max_body_size, or a body other than multipart that declares a charset
// body_charset_known refuses, gives INSPECT_BLOCK with its record. A body that the
// checks do not read (no body, a white-listed path, its checks off) gives
// INSPECT_PASS with *out NULL: all of it counts as judged. Every Content-Type is
// read: see body.h for how a body of another type, or of none, is.
// Otherwise *out is a new record; when none (or no scratch buffer) can be had, the
// check that would read the body fails (INSPECT_BLOCK, *out NULL).
inspect_verdict inspect_body_begin(http_request *req, const inspect_ctx *ctx, body_check **out);

// A chunked body has no declared length: its decoded size so far is held to
// max_body_size as it grows. INSPECT_BLOCK past it, with the record of the body size
// check (its text is the size).
inspect_verdict inspect_body_length(http_request *req, const inspect_ctx *ctx, uint64_t length);

// The next len bytes of the body. INSPECT_BLOCK: a field matched, a field was too
// long, the body is malformed for its type, a multipart part declares a charset
// that is not known, or a field could not grow and the check that reads it failed;
// the record is written.
inspect_verdict inspect_body_feed(body_check *b, const char *data, int len);

// The body is complete: the field being read is judged.
inspect_verdict inspect_body_end(body_check *b);

// How many of the body's bytes belong to fields already judged and passed: only
// those may reach the server.
uint64_t inspect_body_judged(const body_check *b);

// Gives the record and its field buffer back. NULL is harmless.
void inspect_body_free(body_check *b);

// The upload check over a file part: begin with its name, file name, declared type
// and header block, then every piece in order, then the end. Each returns false on
// a hit, whose record is written. The part's name and its file name are text the
// application stores and often shows back: at the beginning the body's field checks
// (SQL, XSS) judge each of them, before the upload check.
bool inspect_file_begin(body_check *b, const char *name, int name_len, const char *file_name,
                        int file_name_len, const char *type, int type_len, const char *head,
                        int head_len);
bool inspect_file_piece(body_check *b, const char *piece, int len);
bool inspect_file_end(body_check *b);

// The check of a web server's reply head whose status line was read, even one then
// refused for its header lines: INSPECT_BLOCK hides a 500 or 403 behind the block
// reply. Writes no record.
inspect_verdict inspect_reply(const http_reply *rep);
