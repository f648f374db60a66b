#pragma once

#include "buffer.h"
#include "conf.h"
#include "http.h"
#include "log.h"

// The firewall's judgement over a parsed request and the status of its reply: which
// checks run (those of ConfigChecks that are on, in its order), on which bytes, and
// the attack record of a hit. No sockets here.

enum inspect_verdict : int {
    INSPECT_PASS = 0,      // nothing found (or the checks do not apply)
    INSPECT_BLOCK = 1,     // a hit: the attack record is queued; answer with the block reply
    INSPECT_NO_BUFFER = 2, // no scratch buffer for the URL copy: the request cannot be judged
};

// What a check needs from its connection.
struct inspect_ctx {
    bufferpool *decode_pool; // scratch copies for decoding
    accesslog *log;          // attack log, or NULL
    const addr_slot *client; // the client's address, for the record
};

// Checks of a head that parsed, in this order: the method, the URL length, the
// overflow pattern over the raw URL, and in host mode a host to go to. A refused
// method writes its record when the method token is at most 4095 bytes long, an
// overflow hit always; a long URL or a missing host writes none.
inspect_verdict inspect_head(http_request *req, const inspect_ctx *ctx);

// URL checks (white list, GET SQL, CGI, XSS) and then the cookie check, for a
// request whose URL is 1 to 4095 bytes long.
inspect_verdict inspect_url(http_request *req, const inspect_ctx *ctx);

// Checks of the body bytes that came with the head (up to 4095 bytes inspected).
inspect_verdict inspect_first_body(http_request *req, const char *body, int len,
                                   const inspect_ctx *ctx);

// Checks of a later body piece (1 to 2047 bytes inspected).
inspect_verdict inspect_body_piece(http_request *req, const char *piece, int len,
                                   const inspect_ctx *ctx);

// The check of a web server's reply head whose status line was read, even one then
// refused for its header lines: INSPECT_BLOCK hides a 500 or 403 behind the block
// reply. Writes no record.
inspect_verdict inspect_reply(const http_reply *rep);
