#pragma once

#include <cstdint>
#include <limits>
#include <type_traits>

#include "conf.h"
#include "http.h"

// The check registry: every attack check as one row of Checks, in the order the
// checks run, with the built-in pattern texts, their start-up compilation and the
// pattern runtime every check matches through. inspect runs the rows; conf only
// stores the switches and the patterns that directives give.
//
// When a check cannot judge, the request is refused. A check that has no scratch
// buffer for its bytes, or whose pattern reaches the match limit or fails to match
// for any other reason, gives the same verdict as a hit: the block reply, an attack
// record labelled CHECK_FAILED_LABEL whose data names the check and the reason
// ("getsql: match limit"), and the request booked under that check in the access
// log and on the status page. Passing bytes that were not judged would let an
// attacker choose them: a long input that exhausts the match limit, or a flood that
// empties the decode pool, must not open the door. A check whose bytes need no
// judging (its switch off, an empty field, a URL outside its window) still passes.

// The label of the record of a check that could not judge.
constexpr const char CHECK_FAILED_LABEL[] = "Inspection Failed:";

// Where a check looks, in the order a request meets the places: the head as parsed,
// the decoded URL, each decoded cookie, the decoded User-Agent, Referer and Origin, the body
// as declared (its length and charset, before any of it is read), each decoded body
// field, what the body reader refused (a field too long, a body that does not
// parse), each file of a multipart body, and at last the web server's reply head.
enum check_place : int {
    CHECK_HEAD,
    CHECK_URL,
    CHECK_COOKIE,
    CHECK_HEADER,
    CHECK_BODY,
    CHECK_FORM,
    CHECK_BODY_READ,
    CHECK_UPLOAD,
    CHECK_REPLY,
};

// What finds a hit: the check's pattern slot over the bytes of its place, or one of
// the built-in tests.
enum check_detector : int {
    DETECT_PATTERN,      // the pattern matches
    DETECT_METHOD,       // a method other than GET, POST, HEAD and OPTIONS
    DETECT_URL_LENGTH,   // a URL longer than max_url_length
    DETECT_OVERFLOW,     // the pattern matches a raw URL of 1 to 4095 bytes
    DETECT_NO_HOST,      // host mode, and the request names no host to go to
    DETECT_PROBE,        // the probe detector over the resolved path; a configured pattern
                         //   takes the place of its table, its script-extension tricks stay
    DETECT_XSS,          // the XSS detector, or the pattern when one is configured
    DETECT_STATUS,       // a reply status of 500 or 403
    DETECT_ONE_TYPE,     // more than one Content-Type header
    DETECT_SQLI,         // the SQL-injection detector over each field of the place; a pattern
                         //   given by directive replaces it and runs as DETECT_PATTERN does
    DETECT_UPLOAD,       // the web-shell detector finds a shell in the uploaded bytes
    DETECT_BODY_SIZE,    // a declared Content-Length above max_body_size
    DETECT_CHARSET,      // a form or JSON body in a charset other than UTF-8, US-ASCII and
                         //   ISO-8859-1, which a server could decode otherwise than the checks
    DETECT_FIELD_LENGTH, // the body reader met a field longer than max_field_length
    DETECT_BODY_SHAPE,   // the body reader met a JSON or multipart body that does not parse
};

// One attack check. Checks lists them in the order they run, grouped by place:
// checks_init compiles each pattern slot's built-in text, inspect runs the checks of a
// place in this order and writes their labels, the access log and the status page
// book a block under the check's name, configtest prints which checks are on.
struct check_row {
    const char *name;                       // as the logs, the status page and configtest name it
    check_place place;                      // where it looks
    check_detector detector;                // what finds a hit
    uint8_t config::*flag = nullptr;        // its switch; NULL: always on
    pcre2_code *config::*pattern = nullptr; // its pattern slot, or NULL
    const char *pattern_name = nullptr;     // the slot as messages name it
    const char *builtin = nullptr;          // the slot's pattern unless a directive gives one;
                                            //   NULL for a detector, which the slot replaces
    uint8_t scrambled = 0;                  // builtin is stored scrambled (checks_unscramble)
    const char *label = nullptr;            // the attack record's label; NULL: no record
};
static_assert(std::is_trivially_copyable_v<check_row>);

// Rows of Checks; checks.cpp defines the table with exactly this many.
constexpr int CheckCount = 20;
extern const check_row Checks[CheckCount];

// A request's blocked_by holds 1 + the row of its blocking check: every row must fit.
static_assert(CheckCount < std::numeric_limits<decltype(http_request::blocked_by)>::max());

// Compiles the built-in text of every pattern slot that is still empty once
// config_init has read the file (a directive's pattern stays) and hands it to Config,
// which gives it back at the next config_init. Returns 0, or -1 after an "ERROR: "
// line on standard error naming the slot whose built-in text does not compile.
int checks_init();

// The name a block is booked under: the name of the check whose row is blocked_by - 1,
// or "malformed" when blocked_by names no row (the parser refused the request).
const char *checks_name(int blocked_by);

// The blocked_by value (row + 1) of the first check with this detector, 0 when none:
// for a caller that books a block inspect cannot see, such as a hidden reply.
int checks_blocked_by(check_detector detector);

// What one pattern match found.
enum check_match : int {
    MATCH_MISS = 0,  // the pattern does not match, or there is no pattern (NULL)
    MATCH_HIT = 1,   // the pattern matches
    MATCH_LIMIT = 2, // the match limit was reached: the bytes were not judged
    MATCH_ERROR = 3, // any other failure of the matcher: the bytes were not judged
};

// One match of a compiled pattern over len bytes, without captures and under a match
// limit that keeps any pattern from stalling the event loop. NULL data with len 0 is
// an empty subject. Event thread only: the match data is shared.
check_match checks_match(const pcre2_code *re, const char *data, int len);

// The key the built-in texts are scrambled with.
constexpr int FILTER_KEY = 11;

// A built-in text is unscrambled in a work buffer of this many bytes, terminator
// included, so no scrambled text may be longer than FILTER_BUF_SIZE - 1.
constexpr int FILTER_BUF_SIZE = 2048;

// Rotates the digits and letters of a NUL-terminated text in place, each within its
// band (0-9, A-Z, a-z), by key: FILTER_KEY unscrambles a built-in text, -FILTER_KEY
// scrambles a plain one. Every other byte stays.
void checks_unscramble(char *text, int key);

// Unscrambles a built-in text (at most FILTER_BUF_SIZE - 1 bytes are read) in a work
// buffer and compiles it as config_compile_pattern does; NULL when it does not compile.
pcre2_code *checks_compile_scrambled(const char *text);
