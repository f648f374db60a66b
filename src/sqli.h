#pragma once

#include <cstddef>
#include <cstdint>

// The SQL-injection detector: bytes in, verdict out. It undoes the encodings and
// the comment and blank tricks that hide SQL, reads the text with a lexer for the
// SQL of MySQL, PostgreSQL, MSSQL, Oracle and SQLite, and then asks, for each place
// the text could sit in a query (bare, inside a single-quoted or a double-quoted
// string, each possibly inside brackets), whether its tokens break out and form
// SQL that changes the query. Words of SQL in ordinary text are not enough.
//
// Pure code: no Config, no allocation (work space lives on the stack), time linear
// in the length of the text.

// Why a text was judged an attack.
enum sqli_reason : int {
    SQLI_NONE,      // not an attack
    SQLI_UNION,     // UNION [ALL|DISTINCT] SELECT
    SQLI_STACKED,   // a second statement after a semicolon
    SQLI_FUNCTION,  // a time, error, file or command function of a database
    SQLI_TAUTOLOGY, // a logic operator and a comparison after a break-out
    SQLI_CLAUSE,    // a clause (ORDER BY, HAVING, INTO OUTFILE, ...) after a break-out
    SQLI_COMMENT,   // a comment that cuts the rest of the query off after a break-out
    SQLI_CASE,      // CASE WHEN ... THEN, the core of blind extraction
    SQLI_SUBQUERY,  // a sub-select as a value or joined onto a broken-out string
};

// The place in a query the text was read from when it broke out.
enum sqli_context : int {
    SQLI_CONTEXT_NONE,   // bare, as a number or a name would sit
    SQLI_CONTEXT_SINGLE, // inside '...'
    SQLI_CONTEXT_DOUBLE, // inside "..."
};

// What the detector found; written only on a hit.
struct sqli_finding {
    sqli_reason reason;   // which rule matched
    sqli_context context; // where the text broke out from
    int offset;           // of the deciding token, in the normalised text
};

// The most bytes judged in one piece. A longer text is judged in windows of this
// size that overlap by SQLI_OVERLAP bytes, so an attack up to that long is seen
// whole wherever it sits.
constexpr size_t SQLI_WINDOW = 16384;
constexpr size_t SQLI_OVERLAP = 1024;

// True when the len bytes at text hold SQL injection; *why (if not NULL) then
// names the rule. The text is a field as the firewall decoded it once (percent
// escapes and '+' undone); further percent layers are undone here. NUL bytes are
// blanks. Reads only text[0, len).
bool sqli_detect(const char *text, size_t len, sqli_finding *why);

// The normalisation the lexer reads: percent escapes (and %uXXXX) undone while
// they change, at most SQLI_DECODE_ROUNDS times; overlong UTF-8 forms of ASCII
// and full-width ASCII made plain; a no-break space made a blank. Writes at most
// size bytes to out and returns the count; out may equal in (never grows).
// Comments, blanks and letter case are the lexer's business.
constexpr int SQLI_DECODE_ROUNDS = 4;
size_t sqli_normalise(const char *in, size_t len, char *out, size_t size);

// The rule's name, for traces and test output.
const char *sqli_reason_name(sqli_reason reason);
