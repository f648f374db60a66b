#pragma once

#include "buffer.h"
#include "conf.h"
#include "http.h"
#include "log.h"

// The firewall's judgement over a parsed request: which checks run, on which bytes,
// and the attack record of a hit. No sockets here.

enum inspect_verdict : int {
    INSPECT_PASS = 0,  // nothing found (or the checks do not apply)
    INSPECT_BLOCK = 1, // a hit: the attack record is queued; answer with the block reply
    INSPECT_NO_BUFFER = 2, // no scratch buffer for the URL copy: the request cannot be judged
};

// What a check needs from its connection.
struct inspect_ctx {
    bufferpool *decode_pool;  // scratch copies for decoding
    accesslog *log;           // attack log, or NULL
    const addr_slot *client;  // the client's address, for the record
};

// Writes the attack record that a parser verdict calls for (illegal method with a
// method token of at most 4095 bytes, overflow always); nothing for other results.
void inspect_parse_result(http_request *req, http_parse_result result, const inspect_ctx *ctx);

// URL checks (white list, GET SQL, CGI, XSS) and then the cookie check, for a
// request whose URL is 1 to 4095 bytes long.
inspect_verdict inspect_url(http_request *req, const inspect_ctx *ctx);

// Checks of the body bytes that came with the head (up to 4095 bytes inspected).
inspect_verdict inspect_first_body(http_request *req, const char *body, int len,
                                   const inspect_ctx *ctx);

// Checks of a later body piece (1 to 2047 bytes inspected).
inspect_verdict inspect_body_piece(http_request *req, const char *piece, int len,
                                   const inspect_ctx *ctx);
