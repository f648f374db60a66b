// The SQL-injection detector. Three steps, each linear in the text:
//   normalise  undo further percent layers, HTML character references, overlong
//              and full-width forms of ASCII (sqli_normalise);
//   lex        read SQL tokens; closed comments are blanks (a word cut by one, as in
//              SEL/**/ECT, is joined when the joined word is a keyword), versioned
//              comments are opened, letter case is ignored;
//   judge      for each context the text could sit in (bare, or inside '...' or
//              "..."), look for token sequences that change a query.
// Tokens are judged in chunks of TOKENS_MAX with an overlap, so that the work
// space stays a fixed size on the stack however long the text is.
#include "sqli.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "text.h"

namespace {

constexpr int TOKENS_MAX = 1024;
// Tokens carried from one chunk to the next: more than the longest rule reads.
constexpr int TOKENS_OVERLAP = 48;
// Bracket nesting followed for matching; deeper brackets count as unmatched.
constexpr int DEPTH_MAX = 64;
// Steps of one operand or rule scan; SQL that needs more is not what injection sends.
constexpr int SCAN_MAX = 48;
// A comment inside a word is joined over only when this short (randomised comment
// insertion uses empty ones), and the joined word only when a keyword could be this long.
constexpr size_t JOIN_COMMENT_MAX = 8;
constexpr size_t WORD_MAX = 24;

enum token_type : uint8_t {
    TK_NUM,     // 12, 0x7e, 1e0, .5
    TK_STR,     // '...', "...", q'[...]', $$...$$
    TK_WORD,    // a name or keyword; kw says which keyword
    TK_VAR,     // @x, @@version
    TK_OP,      // arithmetic, bitwise, concatenation, casts
    TK_CMP,     // = < > <= >= <> != <=> ~ and LIKE, IN, IS, BETWEEN, ...
    TK_LOGIC,   // AND OR XOR && ||
    TK_LPAREN,  // (
    TK_RPAREN,  // )
    TK_COMMA,   // ,
    TK_SEMI,    // ;
    TK_DOT,     // .
    TK_COMMENT, // --, # or an unclosed /*: the rest of the text is cut off
    TK_OTHER,   // anything SQL has no use for: ? : { } [ ] \ and the like
};

// Token flags.
constexpr uint8_t F_CLOSED = 1;   // a string with its closing quote
constexpr uint8_t F_TRUTHY = 2;   // a number or string whose value starts with 1-9
constexpr uint8_t F_TERSE = 4;    // a comment with nothing worded after it
constexpr uint8_t F_EMPTY = 4;    // a string with nothing inside (strings are never terse)
constexpr uint8_t F_CONCAT = 8;   // || or +: joins strings in some dialect
constexpr uint8_t F_UNARY = 16;   // - + ~ ! : may stand before an operand
constexpr uint8_t F_STAR = 32;    // *
constexpr uint8_t F_CONTEXT = 64; // the string the context opened
constexpr uint8_t F_TIGHT = 128;  // a "(" right after the token before (comments aside)

struct token {
    uint8_t type;  // token_type
    uint8_t flags; // F_*
    uint8_t kw;    // keyword id, KW_NONE for none
    uint8_t cls;   // the keyword's classes (C_*)
    uint32_t pos;  // offset in the normalised text
};
static_assert(sizeof(token) == 8);

// Keyword classes.
constexpr uint8_t C_LOGIC = 1;   // read as a logic operator
constexpr uint8_t C_CMP = 2;     // read as a comparison
constexpr uint8_t C_VALUE = 4;   // a literal value (NULL, TRUE, ...)
constexpr uint8_t C_CLAUSE = 8;  // may follow a complete condition
constexpr uint8_t C_DANGER = 16; // a function that waits, fails on purpose, or reaches files
constexpr uint8_t C_SYSTEM = 32; // a package or procedure that no text has a use for
constexpr uint8_t C_ARITH = 64;  // DIV, MOD
constexpr uint8_t C_NAME = 128;  // may also name a column or a function (USER, TIME)

enum keyword_id : uint8_t {
    KW_NONE,
    KW_AND,
    KW_OR,
    KW_XOR,
    KW_NOT,
    KW_LIKE,
    KW_RLIKE,
    KW_REGEXP,
    KW_IS,
    KW_IN,
    KW_BETWEEN,
    KW_GLOB,
    KW_SOUNDS,
    KW_SIMILAR,
    KW_TO,
    KW_ESCAPE,
    KW_ANY,
    KW_SOME,
    KW_DIV,
    KW_MOD,
    KW_BINARY,
    KW_COLLATE,
    KW_UNION,
    KW_SELECT,
    KW_ALL,
    KW_DISTINCT,
    KW_TOP,
    KW_FROM,
    KW_WHERE,
    KW_ORDER,
    KW_GROUP,
    KW_BY,
    KW_HAVING,
    KW_LIMIT,
    KW_OFFSET,
    KW_PROCEDURE,
    KW_INTO,
    KW_OUTFILE,
    KW_DUMPFILE,
    KW_CASE,
    KW_WHEN,
    KW_THEN,
    KW_ELSE,
    KW_END,
    KW_NULL,
    KW_TRUE,
    KW_FALSE,
    KW_EXISTS,
    KW_WAITFOR,
    KW_DELAY,
    KW_TIME,
    KW_AS,
    KW_FOR,
    KW_ANALYSE,
    KW_INSERT,
    KW_UPDATE,
    KW_DELETE,
    KW_DROP,
    KW_CREATE,
    KW_ALTER,
    KW_TRUNCATE,
    KW_EXEC,
    KW_EXECUTE,
    KW_DECLARE,
    KW_SHUTDOWN,
    KW_SET,
    KW_CALL,
    KW_COPY,
    KW_IMMEDIATE,
    KW_WITH,
    KW_TABLE,
    KW_DATABASE,
    KW_SCHEMA,
    KW_USER,
    KW_VIEW,
    KW_FUNCTION,
    KW_INDEX,
    KW_TRIGGER,
    KW_LOGIN,
    KW_PROGRAM,
    KW_IF,
    KW_DANGER, // every C_DANGER and C_SYSTEM word shares this id; the class tells them apart
};

struct keyword {
    const char *name;
    uint8_t id;
    uint8_t cls;
};

// clang-format off
constexpr keyword KEYWORDS[] = {
    {"and", KW_AND, C_LOGIC}, {"or", KW_OR, C_LOGIC}, {"xor", KW_XOR, C_LOGIC},
    {"not", KW_NOT, 0},
    {"like", KW_LIKE, C_CMP}, {"rlike", KW_RLIKE, C_CMP}, {"regexp", KW_REGEXP, C_CMP},
    {"is", KW_IS, C_CMP}, {"in", KW_IN, C_CMP}, {"between", KW_BETWEEN, C_CMP},
    {"glob", KW_GLOB, C_CMP}, {"sounds", KW_SOUNDS, C_CMP}, {"similar", KW_SIMILAR, C_CMP},
    {"to", KW_TO, 0}, {"escape", KW_ESCAPE, 0}, {"any", KW_ANY, 0}, {"some", KW_SOME, 0},
    {"div", KW_DIV, C_ARITH}, {"mod", KW_MOD, C_ARITH}, {"binary", KW_BINARY, 0},
    {"collate", KW_COLLATE, 0},
    {"union", KW_UNION, C_CLAUSE}, {"select", KW_SELECT, 0}, {"all", KW_ALL, 0},
    {"distinct", KW_DISTINCT, 0}, {"top", KW_TOP, 0}, {"from", KW_FROM, C_CLAUSE},
    {"where", KW_WHERE, C_CLAUSE}, {"order", KW_ORDER, C_CLAUSE}, {"group", KW_GROUP, C_CLAUSE},
    {"by", KW_BY, 0}, {"having", KW_HAVING, C_CLAUSE}, {"limit", KW_LIMIT, C_CLAUSE},
    {"offset", KW_OFFSET, C_CLAUSE}, {"procedure", KW_PROCEDURE, C_CLAUSE},
    {"into", KW_INTO, C_CLAUSE}, {"outfile", KW_OUTFILE, 0}, {"dumpfile", KW_DUMPFILE, 0},
    {"case", KW_CASE, 0}, {"when", KW_WHEN, 0}, {"then", KW_THEN, 0}, {"else", KW_ELSE, 0},
    {"end", KW_END, 0}, {"null", KW_NULL, C_VALUE}, {"true", KW_TRUE, C_VALUE},
    {"false", KW_FALSE, C_VALUE}, {"exists", KW_EXISTS, 0}, {"waitfor", KW_WAITFOR, 0},
    {"delay", KW_DELAY, C_NAME}, {"time", KW_TIME, C_NAME}, {"as", KW_AS, 0}, {"for", KW_FOR, 0},
    {"analyse", KW_ANALYSE, 0},
    {"insert", KW_INSERT, 0}, {"update", KW_UPDATE, 0}, {"delete", KW_DELETE, 0},
    {"drop", KW_DROP, 0}, {"create", KW_CREATE, 0}, {"alter", KW_ALTER, 0},
    {"truncate", KW_TRUNCATE, 0}, {"exec", KW_EXEC, 0}, {"execute", KW_EXECUTE, 0},
    {"declare", KW_DECLARE, 0}, {"shutdown", KW_SHUTDOWN, 0}, {"set", KW_SET, 0},
    {"call", KW_CALL, 0}, {"copy", KW_COPY, 0}, {"immediate", KW_IMMEDIATE, 0},
    {"with", KW_WITH, 0}, {"table", KW_TABLE, 0}, {"database", KW_DATABASE, C_NAME},
    {"schema", KW_SCHEMA, C_NAME}, {"user", KW_USER, C_NAME}, {"view", KW_VIEW, 0},
    {"function", KW_FUNCTION, 0}, {"index", KW_INDEX, 0}, {"trigger", KW_TRIGGER, 0},
        {"login", KW_LOGIN, C_NAME}, {"program", KW_PROGRAM, C_NAME}, {"if", KW_IF, 0},
    // Functions that sleep, burn time, raise errors that carry data, or touch files.
    {"sleep", KW_DANGER, C_DANGER}, {"benchmark", KW_DANGER, C_DANGER},
    {"pg_sleep", KW_DANGER, C_DANGER}, {"pg_sleep_for", KW_DANGER, C_DANGER},
    {"get_lock", KW_DANGER, C_DANGER}, {"randomblob", KW_DANGER, C_DANGER},
    {"extractvalue", KW_DANGER, C_DANGER}, {"updatexml", KW_DANGER, C_DANGER},
    {"load_file", KW_DANGER, C_DANGER}, {"name_const", KW_DANGER, C_DANGER},
    {"geometrycollection", KW_DANGER, C_DANGER}, {"multipoint", KW_DANGER, C_DANGER},
    {"multipolygon", KW_DANGER, C_DANGER}, {"multilinestring", KW_DANGER, C_DANGER},
    {"linestring", KW_DANGER, C_DANGER}, {"polygon", KW_DANGER, C_DANGER},
    {"gtid_subset", KW_DANGER, C_DANGER}, {"gtid_subtract", KW_DANGER, C_DANGER},
    {"json_keys", KW_DANGER, C_DANGER}, {"st_latfromgeohash", KW_DANGER, C_DANGER},
    {"st_longfromgeohash", KW_DANGER, C_DANGER}, {"st_pointfromgeohash", KW_DANGER, C_DANGER},
    {"xmltype", KW_DANGER, C_DANGER}, {"pg_read_file", KW_DANGER, C_DANGER},
    {"pg_read_binary_file", KW_DANGER, C_DANGER}, {"pg_ls_dir", KW_DANGER, C_DANGER},
    {"lo_import", KW_DANGER, C_DANGER}, {"lo_export", KW_DANGER, C_DANGER},
    {"dblink", KW_DANGER, C_DANGER}, {"dblink_connect", KW_DANGER, C_DANGER},
    {"query_to_xml", KW_DANGER, C_DANGER}, {"sys_eval", KW_DANGER, C_DANGER},
    {"sys_exec", KW_DANGER, C_DANGER}, {"openrowset", KW_DANGER, C_DANGER},
    {"opendatasource", KW_DANGER, C_DANGER}, {"receive_message", KW_DANGER, C_DANGER},
    {"load_extension", KW_DANGER, C_DANGER},
    // Packages and procedures that are attacks wherever they appear.
    {"xp_cmdshell", KW_DANGER, C_SYSTEM}, {"xp_dirtree", KW_DANGER, C_SYSTEM},
    {"xp_regread", KW_DANGER, C_SYSTEM}, {"xp_fileexist", KW_DANGER, C_SYSTEM},
    {"xp_servicecontrol", KW_DANGER, C_SYSTEM}, {"xp_availablemedia", KW_DANGER, C_SYSTEM},
    {"sp_oacreate", KW_DANGER, C_SYSTEM}, {"sp_oamethod", KW_DANGER, C_SYSTEM},
    {"sp_makewebtask", KW_DANGER, C_SYSTEM}, {"sp_addlogin", KW_DANGER, C_SYSTEM},
    {"sp_addsrvrolemember", KW_DANGER, C_SYSTEM}, {"sp_configure", KW_DANGER, C_SYSTEM},
    {"sp_executesql", KW_DANGER, C_SYSTEM}, {"dbms_pipe", KW_DANGER, C_SYSTEM},
    {"dbms_lock", KW_DANGER, C_SYSTEM}, {"dbms_utility", KW_DANGER, C_SYSTEM},
    {"dbms_xmlgen", KW_DANGER, C_SYSTEM}, {"dbms_java", KW_DANGER, C_SYSTEM},
    {"dbms_xdb_version", KW_DANGER, C_SYSTEM}, {"dbms_session", KW_DANGER, C_SYSTEM},
    {"utl_inaddr", KW_DANGER, C_SYSTEM}, {"utl_http", KW_DANGER, C_SYSTEM},
    {"utl_file", KW_DANGER, C_SYSTEM}, {"ctxsys", KW_DANGER, C_SYSTEM},
    {"ordsys", KW_DANGER, C_SYSTEM}, {"user_lock", KW_DANGER, C_SYSTEM},
};
// clang-format on

constexpr size_t KEYWORD_SLOTS = 512;

constexpr uint32_t word_hash(const char *s, size_t n)
{
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < n; i++)
        h = (h ^ static_cast<uint8_t>(ascii_lower(s[i]))) * 16777619u;
    return h;
}

constexpr size_t const_strlen(const char *s)
{
    size_t n = 0;
    while (s[n])
        n++;
    return n;
}

// Open addressing over the keyword rows: slot holds row index + 1, 0 when empty.
struct keyword_table {
    uint16_t slot[KEYWORD_SLOTS];
    uint8_t len[std::size(KEYWORDS)]; // of each row's name
    constexpr keyword_table() : slot(), len()
    {
        for (size_t k = 0; k < std::size(KEYWORDS); k++) {
            len[k] = static_cast<uint8_t>(const_strlen(KEYWORDS[k].name));
            size_t h = word_hash(KEYWORDS[k].name, len[k]) % KEYWORD_SLOTS;
            while (slot[h])
                h = (h + 1) % KEYWORD_SLOTS;
            slot[h] = static_cast<uint16_t>(k + 1);
        }
    }
};
constexpr keyword_table KeywordTable;
static_assert(std::size(KEYWORDS) < KEYWORD_SLOTS / 2);

// Every beginning of every keyword, by hash: a word cut by comments is joined only
// while the pieces so far could still become a keyword, so that "a/**/a/**/..."
// costs a look at one piece, not a long join. A hash collision only costs time.
constexpr size_t PREFIX_SLOTS = 4096;
struct prefix_table {
    uint32_t slot[PREFIX_SLOTS]; // hash | 1 of a prefix; 0 when empty
    constexpr prefix_table() : slot()
    {
        for (const keyword &kw : KEYWORDS) {
            size_t n = const_strlen(kw.name);
            for (size_t len = 1; len <= n; len++) {
                uint32_t h = word_hash(kw.name, len) | 1;
                size_t at = h % PREFIX_SLOTS;
                while (slot[at] && slot[at] != h)
                    at = (at + 1) % PREFIX_SLOTS;
                slot[at] = h;
            }
        }
    }
};
constexpr prefix_table PrefixTable;

bool keyword_prefix(const char *s, size_t n)
{
    uint32_t h = word_hash(s, n) | 1;
    for (size_t at = h % PREFIX_SLOTS; PrefixTable.slot[at]; at = (at + 1) % PREFIX_SLOTS)
        if (PrefixTable.slot[at] == h)
            return true;
    return false;
}

// The keyword row of the n bytes at s (any letter case), or nullptr.
const keyword *keyword_find(const char *s, size_t n)
{
    if (n < 2 || n > WORD_MAX)
        return nullptr;
    size_t h = word_hash(s, n) % KEYWORD_SLOTS;
    while (KeywordTable.slot[h]) {
        size_t row = KeywordTable.slot[h] - 1u;
        const keyword *kw = &KEYWORDS[row];
        // Length first: a shorter name must not be read past its end.
        if (KeywordTable.len[row] == n && ascii_caseeq(kw->name, s, static_cast<int>(n)))
            return kw;
        h = (h + 1) % KEYWORD_SLOTS;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// Lexer

bool is_blank(unsigned char c) { return c <= 0x20 || c == 0x7f || c == 0xa0; }

// Letters, digits, "_", "$" and every byte of a multi-byte character but 0xa0.
constexpr byte_set WordBytes([](int c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '$' || (c >= 0x80 && c != 0xa0);
});

inline bool is_word(unsigned char c) { return WordBytes(c); }

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

struct lexer {
    const char *s; // normalised text
    size_t n;      // its length
    size_t i;      // next byte to read
    int versioned; // /*! comments opened and not yet closed
    char quote;    // the context's quote, until the first token has used it
    bool first;    // no token read yet
};

// "--" opens a comment, unless a digit follows: 1--1 is two minus signs. (MySQL
// wants a blank after "--", the others do not.)
bool line_comment(const char *s, size_t n, size_t i)
{
    return i + 1 < n && s[i] == '-' && s[i + 1] == '-' &&
           !(i + 2 < n && is_digit(static_cast<unsigned char>(s[i + 2])));
}

// Steps over blanks and closed comments; opens versioned comments and closes them.
void skip_blanks(lexer *lx)
{
    const char *s = lx->s;
    while (lx->i < lx->n) {
        unsigned char c = static_cast<unsigned char>(s[lx->i]);
        if (is_blank(c)) {
            lx->i++;
            continue;
        }
        if (c == '/' && lx->i + 1 < lx->n && s[lx->i + 1] == '*') {
            if (lx->i + 2 < lx->n && s[lx->i + 2] == '!') {
                // The content of a versioned comment is SQL to the server: keep it,
                // after its version number.
                lx->i += 3;
                while (lx->i < lx->n && is_digit(static_cast<unsigned char>(s[lx->i])))
                    lx->i++;
                lx->versioned++;
                continue;
            }
            const void *end = memmem(s + lx->i + 2, lx->n - lx->i - 2, "*/", 2);
            if (!end)
                return; // an unclosed comment is a token: it cuts the rest off
            lx->i = static_cast<size_t>(static_cast<const char *>(end) - s) + 2;
            continue;
        }
        // A line comment that ends at a line end is a blank: the next line is SQL
        // again (hiding blanks as "#x\n" or "--x\n").
        if ((c == '#' || line_comment(s, lx->n, lx->i)) && lx->i < lx->n) {
            const void *nl = memchr(s + lx->i, '\n', lx->n - lx->i);
            if (!nl)
                return;
            lx->i = static_cast<size_t>(static_cast<const char *>(nl) - s) + 1;
            continue;
        }
        // ODBC's escape {fn CONCAT(...)} wraps a call.
        if (c == '{' && lx->i + 3 < lx->n && (s[lx->i + 1] | 0x20) == 'f' &&
            (s[lx->i + 2] | 0x20) == 'n' && is_blank(static_cast<unsigned char>(s[lx->i + 3]))) {
            lx->i += 3;
            continue;
        }
        // MySQL reads "1.e" before a bracket, comma or operator as nothing at all.
        if (is_digit(c)) {
            size_t k = lx->i;
            while (k < lx->n && is_digit(static_cast<unsigned char>(s[k])))
                k++;
            if (k + 2 < lx->n && s[k] == '.' && (s[k + 1] | 0x20) == 'e' && s[k + 2] != 0 &&
                strchr("(),/*.", s[k + 2])) {
                lx->i = k + 2;
                continue;
            }
            return;
        }
        if (c == '*' && lx->versioned > 0 && lx->i + 1 < lx->n && s[lx->i + 1] == '/') {
            lx->versioned--;
            lx->i += 2;
            continue;
        }
        return;
    }
}

// The end of the word run starting at i.
size_t word_end(const char *s, size_t n, size_t i)
{
    while (i < n && is_word(static_cast<unsigned char>(s[i])))
        i++;
    return i;
}

// A word cut by short closed comments (SEL/**/ECT) reads as one when the pieces
// joined make a keyword. Returns the end of the joined word, or 0 when they do not.
size_t joined_keyword(const lexer *lx, size_t start, size_t end, const keyword **found)
{
    char word[WORD_MAX + 1];
    size_t len = end - start;
    if (len > WORD_MAX || !keyword_prefix(lx->s + start, len))
        return 0;
    memcpy(word, lx->s + start, len);
    size_t i = end;
    while (i + 4 <= lx->n && lx->s[i] == '/' && lx->s[i + 1] == '*' && lx->s[i + 2] != '!') {
        const char *close = static_cast<const char *>(
            memmem(lx->s + i + 2, std::min(lx->n - i - 2, JOIN_COMMENT_MAX + 2), "*/", 2));
        if (!close)
            return 0;
        size_t next = static_cast<size_t>(close - lx->s) + 2;
        size_t piece_end = word_end(lx->s, std::min(lx->n, next + WORD_MAX + 1), next);
        if (piece_end == next || len + (piece_end - next) > WORD_MAX)
            return 0;
        memcpy(word + len, lx->s + next, piece_end - next);
        len += piece_end - next;
        i = piece_end;
        const keyword *kw = keyword_find(word, len);
        if (kw) {
            *found = kw;
            return i;
        }
        if (!keyword_prefix(word, len))
            return 0;
    }
    return 0;
}

// A quoted string from i (the opening quote) to its closing quote; a doubled quote
// stays inside. With escapes, a backslash takes the next byte with it. Returns the
// end; sets *closed.
size_t string_end(const char *s, size_t n, size_t i, char quote, bool escapes, bool *closed)
{
    i++;
    while (i < n) {
        const void *q = memchr(s + i, quote, n - i);
        if (!q)
            break;
        size_t at = static_cast<size_t>(static_cast<const char *>(q) - s);
        if (escapes) {
            size_t k = at;
            while (k > i && s[k - 1] == '\\')
                k--;
            if ((at - k) % 2 == 1) {
                i = at + 1;
                continue;
            }
        }
        if (at + 1 < n && s[at + 1] == quote) {
            i = at + 2;
            continue;
        }
        *closed = true;
        return at + 1;
    }
    *closed = false;
    return n;
}

// Oracle's q'[...]': the delimiter after the quote closes with its partner.
size_t qquote_end(const char *s, size_t n, size_t i, bool *closed)
{
    char open = s[i + 2];
    char close = open == '['   ? ']'
                 : open == '{' ? '}'
                 : open == '(' ? ')'
                 : open == '<' ? '>'
                               : open;
    for (size_t k = i + 3; k + 1 < n; k++) {
        if (s[k] == close && s[k + 1] == '\'') {
            *closed = true;
            return k + 2;
        }
    }
    *closed = false;
    return n;
}

// PostgreSQL's $$...$$ and $tag$...$tag$; 0 when no dollar quote starts at i.
size_t dollar_end(const char *s, size_t n, size_t i, bool *closed)
{
    size_t k = i + 1;
    while (k < n && k - i <= WORD_MAX &&
           ((s[k] >= 'a' && s[k] <= 'z') || (s[k] >= 'A' && s[k] <= 'Z') || s[k] == '_'))
        k++;
    if (k >= n || s[k] != '$')
        return 0;
    size_t tag = k + 1 - i;
    for (size_t at = k + 1; at + tag <= n; at++) {
        const void *d = memchr(s + at, '$', n - at);
        if (!d)
            break;
        at = static_cast<size_t>(static_cast<const char *>(d) - s);
        if (at + tag <= n && memcmp(s + at, s + i, tag) == 0) {
            *closed = true;
            return at + tag;
        }
    }
    *closed = false;
    return n;
}

bool truthy_at(const char *s, size_t n, size_t i) { return i < n && s[i] >= '1' && s[i] <= '9'; }

// A number from i: hexadecimal, binary, or decimal with fraction and exponent, and
// the d/f suffixes of Oracle's floating literals.
size_t number_end(const char *s, size_t n, size_t i)
{
    if (i + 2 < n && s[i] == '0' &&
        (s[i + 1] == 'x' || s[i + 1] == 'X' || s[i + 1] == 'b' || s[i + 1] == 'B')) {
        size_t k = i + 2;
        int base = s[i + 1] == 'x' || s[i + 1] == 'X' ? 16 : 2;
        while (k < n && digit_value(s[k], 16) >= 0 && (base == 16 || s[k] <= '1'))
            k++;
        if (k > i + 2)
            return k;
    }
    size_t k = i;
    while (k < n && is_digit(static_cast<unsigned char>(s[k])))
        k++;
    if (k < n && s[k] == '.') {
        k++;
        while (k < n && is_digit(static_cast<unsigned char>(s[k])))
            k++;
    }
    if (k < n && (s[k] == 'e' || s[k] == 'E')) {
        size_t e = k + 1;
        if (e < n && (s[e] == '+' || s[e] == '-'))
            e++;
        if (e < n && is_digit(static_cast<unsigned char>(s[e]))) {
            while (e < n && is_digit(static_cast<unsigned char>(s[e])))
                e++;
            k = e;
        } else if (k > i && s[k - 1] == '.') {
            k++; // 1.e, as MySQL reads it
        }
    }
    if (k < n && (s[k] == 'd' || s[k] == 'D' || s[k] == 'f' || s[k] == 'F') && k + 1 < n &&
        is_word(static_cast<unsigned char>(s[k + 1])) &&
        !is_digit(static_cast<unsigned char>(s[k + 1])))
        k++;
    return k;
}

// A comment's text says whether it cuts off a query or explains something: "--" and
// "#" followed by at most one word ("-- -", "#", "--+", "#mysql") are how injection
// ends a query; a remark has more to say.
uint8_t comment_flags(const char *s, size_t n, size_t body)
{
    int runs = 0;
    bool in_word = false;
    for (size_t i = body; i < n && s[i] != '\n' && runs < 2; i++) {
        bool w = is_word(static_cast<unsigned char>(s[i]));
        if (w && !in_word)
            runs++;
        in_word = w;
    }
    return runs < 2 ? F_TERSE : 0;
}

// Reads one token into *t; false at the end of the text.
bool lex_next(lexer *lx, token *t)
{
    const char *s = lx->s;
    size_t n = lx->n;
    *t = {};
    if (lx->first && lx->quote) {
        // The context: the text continues a string the query opened.
        lx->first = false;
        t->type = TK_STR;
        t->flags = F_CONTEXT;
        size_t i = 0;
        bool closed = false;
        while (i < n) {
            const void *q = memchr(s + i, lx->quote, n - i);
            if (!q)
                break;
            size_t at = static_cast<size_t>(static_cast<const char *>(q) - s);
            if (at + 1 < n && s[at + 1] == lx->quote) {
                i = at + 2;
                continue;
            }
            closed = true;
            i = at + 1;
            break;
        }
        lx->i = closed ? i : n;
        if (closed)
            t->flags |= F_CLOSED;
        return true;
    }
    lx->first = false;
    size_t start = lx->i;
    skip_blanks(lx);
    if (lx->i >= n)
        return false;
    size_t i = lx->i;
    unsigned char c = static_cast<unsigned char>(s[i]);
    unsigned char d = i + 1 < n ? static_cast<unsigned char>(s[i + 1]) : 0;
    t->pos = static_cast<uint32_t>(i);
    bool closed = false;

    // Strings, with the prefixes of the dialects: N'', E'' (escapes), B'', X'', q''.
    if (c == '\'' || c == '"' || c == '`') {
        size_t end = string_end(s, n, i, static_cast<char>(c), false, &closed);
        t->type = c == '`' ? TK_WORD : TK_STR;
        t->flags = (closed ? F_CLOSED : 0) | (truthy_at(s, n, i + 1) ? F_TRUTHY : 0) |
                   (end - i == (closed ? 2u : 1u) ? F_EMPTY : 0);
        lx->i = end;
        return true;
    }
    if ((c == 'q' || c == 'Q') && d == '\'' && i + 2 < n) {
        lx->i = qquote_end(s, n, i, &closed);
        t->type = TK_STR;
        t->flags = closed ? F_CLOSED : 0;
        return true;
    }
    if ((c == 'n' || c == 'N' || c == 'e' || c == 'E' || c == 'b' || c == 'B' || c == 'x' ||
         c == 'X') &&
        d == '\'' && (i == 0 || !is_word(static_cast<unsigned char>(s[i - 1])))) {
        bool escapes = c == 'e' || c == 'E';
        lx->i = string_end(s, n, i + 1, '\'', escapes, &closed);
        t->type = TK_STR;
        t->flags = (closed ? F_CLOSED : 0) | (truthy_at(s, n, i + 2) ? F_TRUTHY : 0);
        return true;
    }
    if (c == '$' && (d == '$' || (d >= 'a' && d <= 'z') || (d >= 'A' && d <= 'Z') || d == '_')) {
        size_t end = dollar_end(s, n, i, &closed);
        if (end) {
            lx->i = end;
            t->type = TK_STR;
            t->flags = closed ? F_CLOSED : 0;
            return true;
        }
    }
    if (is_digit(c) || (c == '.' && is_digit(d))) {
        lx->i = number_end(s, n, i);
        t->type = TK_NUM;
        t->flags = truthy_at(s, n, i) ? F_TRUTHY : 0;
        return true;
    }
    if (is_word(c)) {
        size_t end = word_end(s, n, i);
        const keyword *kw = keyword_find(s + i, end - i);
        if (!kw && end + 1 < n && s[end] == '/' && s[end + 1] == '*') {
            size_t joined = joined_keyword(lx, i, end, &kw);
            if (joined)
                end = joined;
        }
        lx->i = end;
        t->type = TK_WORD;
        if (kw) {
            t->kw = kw->id;
            t->cls = kw->cls;
            if (kw->cls & C_LOGIC)
                t->type = TK_LOGIC;
            else if (kw->cls & C_CMP)
                t->type = TK_CMP;
            else if (kw->cls & C_ARITH)
                t->type = TK_OP;
        }
        return true;
    }
    if (c == '@') {
        size_t k = i + 1;
        if (k < n && s[k] == '@')
            k++;
        if (k < n && (s[k] == '\'' || s[k] == '"' || s[k] == '`'))
            k = string_end(s, n, k, s[k], false, &closed);
        else
            k = word_end(s, n, k);
        lx->i = k;
        t->type = TK_VAR;
        return true;
    }
    lx->i = i + 1;
    switch (c) {
    case '(':
        t->type = TK_LPAREN;
        if (i == start || s[i - 1] == '/')
            t->flags = F_TIGHT;
        return true;
    case ')':
        t->type = TK_RPAREN;
        return true;
    case ',':
        t->type = TK_COMMA;
        return true;
    case ';':
        t->type = TK_SEMI;
        return true;
    case '.':
        t->type = TK_DOT;
        return true;
    case '#': // without a line end, or skip_blanks would have taken it
        t->type = TK_COMMENT;
        t->flags = comment_flags(s, n, i + 1);
        lx->i = n;
        return true;
    case '/':
        if (d == '*') { // unclosed, or skip_blanks would have taken it
            t->type = TK_COMMENT;
            t->flags = comment_flags(s, n, i + 2);
            lx->i = n;
            return true;
        }
        t->type = TK_OP;
        return true;
    case '-':
        // MySQL wants a blank after "--"; other servers do not. A digit after it
        // reads as two minus signs, as in 1--1.
        if (line_comment(s, n, i)) { // one without a line end: skip_blanks takes the others
            t->type = TK_COMMENT;
            t->flags = comment_flags(s, n, i + 2);
            lx->i = n;
            return true;
        }
        t->type = TK_OP;
        t->flags = F_UNARY;
        return true;
    case '+':
        t->type = TK_OP;
        t->flags = F_UNARY | F_CONCAT;
        return true;
    case '*':
        t->type = TK_OP;
        t->flags = F_STAR;
        return true;
    case '%':
    case '^':
        t->type = TK_OP;
        return true;
    case '&':
        if (d == '&') {
            lx->i = i + 2;
            t->type = TK_LOGIC;
            t->kw = KW_AND;
            return true;
        }
        t->type = TK_OP;
        return true;
    case '|':
        if (d == '|') {
            lx->i = i + 2;
            t->type = TK_LOGIC;
            t->kw = KW_OR;
            t->flags = F_CONCAT;
            return true;
        }
        t->type = TK_OP;
        return true;
    case ':':
        if (d == ':') { // PostgreSQL's cast
            lx->i = i + 2;
            t->type = TK_OP;
            return true;
        }
        t->type = TK_OTHER;
        return true;
    case '=':
        if (d == '=')
            lx->i = i + 2;
        t->type = TK_CMP;
        return true;
    case '<':
    case '>':
        t->type = TK_CMP;
        if (c == '<' && d == '=' && i + 2 < n && s[i + 2] == '>') {
            lx->i = i + 3; // <=>
        } else if (d == c) {
            lx->i = i + 2; // << >>
            t->type = TK_OP;
        } else if (d == '=' || (c == '<' && d == '>')) {
            lx->i = i + 2;
        }
        return true;
    case '!':
        if (d == '=' || d == '~') {
            lx->i = i + 2;
            t->type = TK_CMP;
            return true;
        }
        t->type = TK_OP;
        t->flags = F_UNARY;
        return true;
    case '~':
        // Binary: PostgreSQL's regular expression match; unary: bitwise not.
        t->type = TK_OP;
        t->flags = F_UNARY;
        return true;
    default:
        t->type = TK_OTHER;
        return true;
    }
}

// ---------------------------------------------------------------------------
// Judgement over one chunk of tokens

struct judge {
    const token *t;      // tokens of the chunk
    int n;               // their count
    const int16_t *mate; // index of the matching bracket, or -1
    sqli_context ctx;    // where the text sits
    const char *s;       // the normalised text the tokens point into
    size_t len;          // its length
    bool at_start;       // the chunk begins at the start of the text
    bool at_end;         // the chunk ends at the end of the text
};

bool is_kw(const judge *j, int i, uint8_t kw) { return i >= 0 && i < j->n && j->t[i].kw == kw; }

bool is_type(const judge *j, int i, uint8_t type)
{
    return i >= 0 && i < j->n && j->t[i].type == type;
}

// The keyword classes of token i; none outside the chunk.
uint8_t class_of(const judge *j, int i) { return i >= 0 && i < j->n ? j->t[i].cls : 0; }

// Past a bracket group opened at i (to the end of the chunk when unmatched).
int past_group(const judge *j, int i)
{
    int m = j->mate[i];
    return m < 0 ? j->n : m + 1;
}

// A call: a name followed by a bracket group. A name of no keyword needs the bracket
// right after it: "one (any)" is prose.
bool is_call(const judge *j, int i)
{
    return i >= 0 && i + 1 < j->n && j->t[i].type == TK_WORD && j->t[i + 1].type == TK_LPAREN &&
           (j->t[i].kw != KW_NONE || (j->t[i + 1].flags & F_TIGHT));
}

// The kinds of operand, for the rules that want literals on both sides.
enum operand_kind : int { OPERAND_NONE, OPERAND_NAME, OPERAND_LITERAL, OPERAND_EXPR };

// One operand from i: unary signs, then a literal, variable, name, call or bracket
// group, then any arithmetic with further operands. Returns the index past it, or
// -1; *kind says what its first part was.
int operand(const judge *j, int i, operand_kind *kind)
{
    *kind = OPERAND_NONE;
    for (int steps = 0; steps < SCAN_MAX; steps++) {
        // An unmatched "(" is one the query closes: it only opens the operand.
        while (i < j->n && ((j->t[i].type == TK_OP && (j->t[i].flags & F_UNARY)) ||
                            j->t[i].kw == KW_NOT || j->t[i].kw == KW_BINARY ||
                            (j->t[i].type == TK_LPAREN && j->mate[i] < 0 && j->at_end)))
            i++;
        if (i >= j->n)
            return -1;
        const token &t = j->t[i];
        operand_kind k = OPERAND_NONE;
        switch (t.type) {
        case TK_NUM:
        case TK_STR:
        case TK_VAR:
            k = OPERAND_LITERAL;
            i++;
            break;
        case TK_LPAREN:
            k = OPERAND_EXPR;
            i = past_group(j, i);
            break;
        case TK_WORD:
            if (class_of(j, i) & C_VALUE) {
                k = OPERAND_LITERAL;
                i++;
                break;
            }
            if (t.kw == KW_CASE) {
                k = OPERAND_EXPR;
                int e = i + 1;
                while (e < j->n && e - i < SCAN_MAX && !is_kw(j, e, KW_END))
                    e++;
                i = e + 1;
                break;
            }
            if (t.kw != KW_NONE && !(class_of(j, i) & (C_DANGER | C_NAME)) && !is_call(j, i))
                return -1;
            k = OPERAND_NAME;
            i++;
            while (i + 1 < j->n && j->t[i].type == TK_DOT && j->t[i + 1].type == TK_WORD)
                i += 2;
            if (i < j->n && j->t[i].type == TK_LPAREN) {
                k = OPERAND_EXPR;
                i = past_group(j, i);
            }
            break;
        default:
            return -1;
        }
        if (*kind == OPERAND_NONE)
            *kind = k;
        // Arithmetic, casts and string joins continue the operand.
        if (i < j->n && j->t[i].type == TK_OP) {
            i++;
            continue;
        }
        if (i < j->n && j->t[i].kw == KW_COLLATE) {
            i += 2;
            return i <= j->n ? i : -1;
        }
        return i;
    }
    return -1;
}

// Two one-word operands (with or without "()") that are the same name: USER=USER
// and user()=user() hold whatever the row.
bool same_operand(const judge *j, int a, int b)
{
    if (!is_type(j, a, TK_WORD) || !is_type(j, b, TK_WORD))
        return false;
    size_t pa = j->t[a].pos, pb = j->t[b].pos;
    size_t na = 0, nb = 0;
    while (na < WORD_MAX && pa + na < j->len && is_word(static_cast<unsigned char>(j->s[pa + na])))
        na++;
    while (nb < WORD_MAX && pb + nb < j->len && is_word(static_cast<unsigned char>(j->s[pb + nb])))
        nb++;
    return na == nb && ascii_caseeq(j->s + pa, j->s + pb, static_cast<int>(na));
}

// operand, comparison, operand. Returns the index past it, or -1; *literal says
// whether both sides are literals or calls rather than names.
int comparison(const judge *j, int i, bool *literal)
{
    operand_kind left, right;
    int k = operand(j, i, &left);
    if (k < 0 || k >= j->n)
        return -1;
    if (j->t[k].kw == KW_NOT)
        k++;
    if (!is_type(j, k, TK_CMP))
        return -1;
    uint8_t op = j->t[k].kw;
    k++;
    if (op == KW_SOUNDS && is_kw(j, k, KW_LIKE))
        k++;
    if (op == KW_SIMILAR && is_kw(j, k, KW_TO))
        k++;
    if (op == KW_IS && is_kw(j, k, KW_NOT))
        k++;
    if (is_kw(j, k, KW_ANY) || is_kw(j, k, KW_SOME) || is_kw(j, k, KW_ALL))
        k++;
    int right_at = k;
    k = operand(j, k, &right);
    if (k < 0)
        return -1;
    if (op == KW_BETWEEN) {
        operand_kind upper;
        if (!is_kw(j, k, KW_AND))
            return -1;
        k = operand(j, k + 1, &upper);
        if (k < 0)
            return -1;
    }
    if (is_kw(j, k, KW_ESCAPE)) {
        operand_kind esc;
        k = operand(j, k + 1, &esc);
        if (k < 0)
            return -1;
    }
    *literal = (left != OPERAND_NAME && right != OPERAND_NAME) || same_operand(j, i, right_at);
    return k;
}

// The condition ends where SQL could end it: the text's end, a comment, another
// logic operator, a closing bracket, a statement end or a further clause; in a
// string context also the string the query closes.
bool clean_end(const judge *j, int k)
{
    if (k >= j->n)
        return j->at_end;
    const token &t = j->t[k];
    switch (t.type) {
    case TK_COMMENT:
    case TK_LOGIC:
    case TK_RPAREN:
    case TK_SEMI:
        return true;
    case TK_WORD:
        return (class_of(j, k) & C_CLAUSE) != 0;
    default:
        return false;
    }
}

// What follows SELECT looks like a select list: a literal, variable, star, call,
// bracket, CASE or NULL, or a name followed by a comma or FROM name. With loose,
// a name alone at the end will do (after UNION, where the intent is clear).
bool select_list(const judge *j, int k, bool loose)
{
    while (k < j->n &&
           (j->t[k].kw == KW_DISTINCT || j->t[k].kw == KW_ALL || j->t[k].kw == KW_BINARY))
        k++;
    if (is_kw(j, k, KW_TOP) && is_type(j, k + 1, TK_NUM))
        return true; // MSSQL's TOP n: no text says that
    if (k >= j->n)
        return loose && j->at_end;
    const token &t = j->t[k];
    if (t.type == TK_NUM || t.type == TK_STR || t.type == TK_VAR || t.type == TK_LPAREN ||
        (t.type == TK_OP && (t.flags & (F_STAR | F_UNARY))) || is_call(j, k) || t.kw == KW_NULL ||
        t.kw == KW_CASE || (t.type != TK_WORD && t.kw != KW_NONE && is_type(j, k + 1, TK_LPAREN)))
        return true;
    if (t.type != TK_WORD || (t.kw != KW_NONE && !(class_of(j, k) & C_DANGER)))
        return false;
    k++;
    while (k + 1 < j->n && j->t[k].type == TK_DOT && j->t[k + 1].type == TK_WORD)
        k += 2;
    if (is_type(j, k, TK_COMMA))
        return true;
    if (is_kw(j, k, KW_FROM) && is_type(j, k + 1, TK_WORD)) {
        k += 2;
        while (k + 1 < j->n && j->t[k].type == TK_DOT && j->t[k + 1].type == TK_WORD)
            k += 2;
        return clean_end(j, k) || is_type(j, k, TK_COMMA);
    }
    if (!loose)
        return false;
    return k >= j->n ? j->at_end
                     : j->t[k].type == TK_COMMENT || j->t[k].type == TK_RPAREN ||
                           j->t[k].type == TK_LPAREN;
}

bool group_is_sql(const judge *j, int i);

// A statement after a semicolon at i: the keyword and what it needs to be one.
bool stacked_statement(const judge *j, int i)
{
    int k = i + 1;
    if (k >= j->n)
        return false;
    const token &t = j->t[k];
    switch (t.kw) {
    case KW_SELECT:
        return select_list(j, k + 1, false);
    case KW_INSERT:
        return is_kw(j, k + 1, KW_INTO) && is_type(j, k + 2, TK_WORD);
    case KW_UPDATE:
        return is_type(j, k + 1, TK_WORD) && is_kw(j, k + 2, KW_SET) &&
               is_type(j, k + 3, TK_WORD) && is_type(j, k + 4, TK_CMP);
    case KW_DELETE:
        return is_kw(j, k + 1, KW_FROM) && is_type(j, k + 2, TK_WORD) &&
               (k + 3 >= j->n || j->t[k + 3].type == TK_COMMENT || is_kw(j, k + 3, KW_WHERE) ||
                j->t[k + 3].type == TK_SEMI);
    case KW_DROP:
    case KW_CREATE:
    case KW_ALTER:
    case KW_TRUNCATE: {
        uint8_t what = k + 1 < j->n ? j->t[k + 1].kw : uint8_t{KW_NONE};
        bool object = what == KW_TABLE || what == KW_DATABASE || what == KW_SCHEMA ||
                      what == KW_USER || what == KW_VIEW || what == KW_FUNCTION ||
                      what == KW_PROCEDURE || what == KW_INDEX || what == KW_TRIGGER ||
                      what == KW_LOGIN;
        return object && is_type(j, k + 2, TK_WORD);
    }
    case KW_EXEC:
    case KW_EXECUTE:
        return is_type(j, k + 1, TK_WORD) || is_type(j, k + 1, TK_LPAREN) ||
               is_type(j, k + 1, TK_VAR);
    case KW_DECLARE:
        return is_type(j, k + 1, TK_VAR);
    case KW_SET:
        return is_type(j, k + 1, TK_VAR) && is_type(j, k + 2, TK_CMP);
    case KW_WAITFOR:
        return is_kw(j, k + 1, KW_DELAY) || is_kw(j, k + 1, KW_TIME);
    case KW_SHUTDOWN:
        return k + 1 >= j->n || j->t[k + 1].type == TK_COMMENT || j->t[k + 1].type == TK_SEMI ||
               is_kw(j, k + 1, KW_WITH);
    case KW_CALL:
        return is_call(j, k + 1);
    case KW_IF:
        return is_type(j, k + 1, TK_LPAREN) && group_is_sql(j, k + 1);
    case KW_COPY:
        return is_type(j, k + 1, TK_WORD) && (is_kw(j, k + 2, KW_FROM) || is_kw(j, k + 2, KW_TO)) &&
               (is_type(j, k + 3, TK_STR) || is_kw(j, k + 3, KW_PROGRAM));
    default:
        return false;
    }
}

// The arguments of a call at i read as SQL: not empty, and no two words or numbers
// side by side (that is prose in brackets).
bool sql_arguments(const judge *j, int i)
{
    int open = i + 1;
    int end = j->mate[open] < 0 ? j->n : j->mate[open];
    if (end == open + 1)
        return false;
    for (int k = open + 1; k + 1 < end && k - open < SCAN_MAX; k++) {
        uint8_t a = j->t[k].type, b = j->t[k + 1].type;
        bool wa = (a == TK_WORD && j->t[k].kw == KW_NONE) || a == TK_NUM;
        bool wb = (b == TK_WORD && j->t[k + 1].kw == KW_NONE) || b == TK_NUM;
        if (wa && wb)
            return false;
    }
    return true;
}

// The bracket group opened at i holds a comparison of literals (1=1, 'a' LIKE 'a')
// or a SELECT: the argument of ELT(1=1,2) or (1=2)*3.
bool group_is_sql(const judge *j, int i)
{
    int end = j->mate[i] < 0 ? j->n : j->mate[i];
    for (int k = i + 1; k < end && k - i < SCAN_MAX; k++) {
        const token &t = j->t[k];
        if ((t.kw == KW_SELECT && select_list(j, k + 1, false)) || t.kw == KW_CASE ||
            t.kw == KW_EXISTS)
            return true;
        if (t.type != TK_CMP || k + 1 >= end)
            continue;
        uint8_t a = j->t[k - 1].type, b = j->t[k + 1].type;
        if ((a == TK_NUM || a == TK_STR || a == TK_VAR || a == TK_RPAREN) &&
            (b == TK_NUM || b == TK_STR || b == TK_VAR || b == TK_LPAREN))
            return true;
    }
    return false;
}

// A dangerous function called at i. A dotted call counts only when what stands
// before the dot is a database package (time.sleep( is Python).
bool dangerous_call(const judge *j, int i)
{
    if (!(class_of(j, i) & C_DANGER) || !is_call(j, i))
        return false;
    if (is_type(j, i - 1, TK_DOT) && !(class_of(j, i - 2) & C_SYSTEM))
        return false;
    return sql_arguments(j, i);
}

// CASE WHEN <condition> THEN <value> within a few tokens.
bool case_when(const judge *j, int i)
{
    int k = i + 1;
    if (!is_kw(j, k, KW_WHEN)) {
        operand_kind kind;
        k = operand(j, k, &kind);
        if (k < 0 || !is_kw(j, k, KW_WHEN))
            return false;
    }
    bool sql = false;
    for (k = k + 1; k < j->n && k - i < SCAN_MAX; k++) {
        const token &t = j->t[k];
        if (t.kw == KW_THEN) {
            operand_kind kind;
            return sql && operand(j, k + 1, &kind) >= 0;
        }
        if (t.type == TK_CMP || t.type == TK_LPAREN || t.type == TK_NUM || t.type == TK_VAR)
            sql = true;
        if (t.type == TK_LPAREN)
            k = past_group(j, k) - 1;
    }
    return false;
}

// A bracketed SELECT at i used as a value: at the start of the text or after an
// operator, a comparison, a logic operator or IN/EXISTS.
bool subquery(const judge *j, int i)
{
    if (!is_kw(j, i + 1, KW_SELECT) || !select_list(j, i + 2, false))
        return false;
    int p = i - 1;
    while (p >= 0 && p > i - SCAN_MAX && j->t[p].type == TK_LPAREN)
        p--;
    if (p < 0)
        return j->at_start;
    const token &t = j->t[p];
    return t.type == TK_CMP || t.type == TK_LOGIC || t.type == TK_OP || t.kw == KW_EXISTS ||
           t.kw == KW_NOT || t.kw == KW_IN || t.kw == KW_AND || t.kw == KW_SELECT ||
           t.type == TK_COMMA || (t.type == TK_STR && (t.flags & F_CONTEXT));
}

// After a logic operator at k: a comparison (or a truth on its own) that ends
// where SQL could end it. With literal_only, both sides of the comparison must be
// literals or calls.
bool logic_tail(const judge *j, int k, bool literal_only, bool breakout)
{
    bool literal = false;
    int e = comparison(j, k, &literal);
    if (e >= 0 && clean_end(j, e) && (literal || !literal_only))
        return true;
    if (!breakout)
        return false;
    // OR SELECT ..., OR (SELECT ...)
    int sel = is_type(j, k, TK_LPAREN) ? k + 1 : k;
    if (is_kw(j, sel, KW_SELECT) && select_list(j, sel + 1, true))
        return true;
    // A truth without comparison: OR 1--, OR TRUE#, AND MAKE_SET(1=1,2), OR '1
    operand_kind kind;
    e = operand(j, k, &kind);
    if (e < 0)
        return false;
    const token &t = j->t[k];
    if (kind == OPERAND_EXPR) {
        int open = t.type == TK_LPAREN ? k : k + 1;
        if (is_type(j, open, TK_LPAREN) && group_is_sql(j, open))
            return clean_end(j, e);
        return is_call(j, k) && clean_end(j, e);
    }
    bool truth = (t.type == TK_NUM && (t.flags & F_TRUTHY)) || t.kw == KW_TRUE ||
                 (t.type == TK_STR && (t.flags & F_TRUTHY));
    if (!truth)
        return false;
    if (e >= j->n)
        return j->at_end && t.type == TK_STR && !(t.flags & F_CLOSED) &&
               j->ctx != SQLI_CONTEXT_NONE;
    return j->t[e].type == TK_COMMENT || (class_of(j, e) & C_CLAUSE);
}

// The break-out at the start of the text: the context's string closed (or, bare,
// an optional value), then closing brackets. Returns the index of what follows, or
// -1; *value_kind says what the bare value was.
int breakout(const judge *j, int *brackets, operand_kind *value_kind)
{
    int k = 0;
    *value_kind = OPERAND_NONE;
    if (j->ctx != SQLI_CONTEXT_NONE) {
        if (j->n == 0 || !(j->t[0].flags & F_CLOSED))
            return -1;
        k = 1;
        *value_kind = OPERAND_LITERAL;
    } else if (j->n > 0) {
        if (j->t[0].type == TK_OP && (j->t[0].flags & F_UNARY))
            k++;
        if (is_type(j, k, TK_NUM)) {
            *value_kind = OPERAND_LITERAL;
            k++;
        } else if (is_type(j, k, TK_WORD) && j->t[k].kw == KW_NONE) {
            *value_kind = OPERAND_NAME;
            k++;
        }
    }
    *brackets = 0;
    while (is_type(j, k, TK_RPAREN)) {
        k++;
        (*brackets)++;
    }
    return k;
}

// A name after ORDER BY or GROUP BY that ends where a list item ends.
bool by_item(const judge *j, int k)
{
    if (!is_type(j, k, TK_WORD) || (j->t[k].kw != KW_NONE && !(j->t[k].cls & C_NAME)))
        return false;
    k++;
    while (k + 1 < j->n && j->t[k].type == TK_DOT && j->t[k + 1].type == TK_WORD)
        k += 2;
    if (k < j->n && j->t[k].type == TK_WORD && j->t[k].kw == KW_NONE) // ASC, DESC
        k++;
    return clean_end(j, k) || is_type(j, k, TK_COMMA);
}

// The rules that need the text's start: what follows a break-out.
sqli_reason judge_breakout(const judge *j, int *at)
{
    int brackets = 0;
    operand_kind value;
    int k = breakout(j, &brackets, &value);
    if (k < 0 || k >= j->n)
        return SQLI_NONE;
    *at = k;
    bool quoted = j->ctx != SQLI_CONTEXT_NONE;
    const token &t = j->t[k];
    // A bare word before the operator may be prose ("cats or dogs = pets"): then
    // only a comparison of literals counts.
    bool literal_only = !quoted && value != OPERAND_LITERAL && brackets == 0;
    if (t.type == TK_LOGIC && logic_tail(j, k + 1, literal_only, !literal_only))
        return SQLI_TAUTOLOGY;
    // '=' and ' LIKE ': the query's own closing quote completes the comparison.
    if (quoted && t.type == TK_CMP && k + 2 == j->n && j->at_end && j->t[k + 1].type == TK_STR &&
        (j->t[k + 1].flags & F_EMPTY) && !(j->t[k + 1].flags & F_CLOSED))
        return SQLI_TAUTOLOGY;
    // A call or bracket that carries a comparison, straight after the break-out or
    // as a further item of a list (ORDER BY 1,(CASE ...)): ELT(1=1,2)#, ,IIF(1=2,1,1/0)
    int item = t.type == TK_COMMA ? k + 1 : k;
    if (item < j->n && (is_call(j, item) || j->t[item].type == TK_LPAREN)) {
        int open = j->t[item].type == TK_LPAREN ? item : item + 1;
        operand_kind kind;
        int e = operand(j, item, &kind);
        if (group_is_sql(j, open) && e >= 0 && clean_end(j, e))
            return is_kw(j, open + 1, KW_SELECT) ? SQLI_SUBQUERY : SQLI_CLAUSE;
    }
    if ((quoted || brackets > 0) && t.type == TK_COMMENT && (t.flags & F_TERSE))
        return SQLI_COMMENT;
    if (quoted && t.type == TK_SEMI && (k + 1 >= j->n ? j->at_end : j->t[k + 1].type == TK_COMMENT))
        return SQLI_COMMENT;
    if (quoted && (t.flags & F_CONCAT) && k + 1 < j->n &&
        (is_call(j, k + 1) || (j->t[k + 1].type == TK_LPAREN && is_kw(j, k + 2, KW_SELECT))))
        return SQLI_SUBQUERY;
    // Clauses a query can take after its condition.
    bool strong = quoted || value == OPERAND_LITERAL || brackets > 0;
    switch (t.kw) {
    case KW_ORDER:
    case KW_GROUP:
        if (is_kw(j, k + 1, KW_BY) && is_type(j, k + 2, TK_NUM) && is_type(j, k + 3, TK_COMMENT))
            return SQLI_CLAUSE;
        if (is_kw(j, k + 1, KW_BY) &&
            (is_type(j, k + 2, TK_NUM) || is_call(j, k + 2) || (quoted && by_item(j, k + 2))))
            return strong ? SQLI_CLAUSE : SQLI_NONE;
        break;
    case KW_HAVING: {
        bool literal = false;
        if (strong && comparison(j, k + 1, &literal) >= 0)
            return SQLI_CLAUSE;
        break;
    }
    case KW_LIMIT:
    case KW_OFFSET:
        if (quoted && is_type(j, k + 1, TK_NUM))
            return SQLI_CLAUSE;
        break;
    case KW_PROCEDURE:
        if (strong && is_kw(j, k + 1, KW_ANALYSE))
            return SQLI_CLAUSE;
        break;
    default:
        break;
    }
    return SQLI_NONE;
}

// The rules that hold wherever the tokens sit.
sqli_reason judge_anywhere(const judge *j, int *at)
{
    for (int i = 0; i < j->n; i++) {
        const token &t = j->t[i];
        *at = i;
        switch (t.type) {
        case TK_WORD:
            switch (t.kw) {
            case KW_UNION: {
                int k = i + 1;
                bool all = is_kw(j, k, KW_ALL);
                if (all || is_kw(j, k, KW_DISTINCT))
                    k++;
                while (is_type(j, k, TK_LPAREN))
                    k++;
                // UNION ALL SELECT is SQL whatever follows; after UNION SELECT
                // alone, a select list must follow.
                // A lone name may end the select list only where a value ends
                // before UNION ("1' union select password"), not a word of prose.
                uint8_t before = i > 0 ? j->t[i - 1].type : uint8_t{TK_NUM};
                bool loose =
                    before == TK_NUM || before == TK_STR || before == TK_RPAREN || before == TK_VAR;
                if (is_kw(j, k, KW_SELECT) &&
                    ((all && k + 1 < j->n) || select_list(j, k + 1, loose)))
                    return SQLI_UNION;
                break;
            }
            case KW_CASE:
                if (case_when(j, i))
                    return SQLI_CASE;
                break;
            case KW_INTO:
                if (is_kw(j, i + 1, KW_OUTFILE) || is_kw(j, i + 1, KW_DUMPFILE))
                    return SQLI_FUNCTION;
                break;
            case KW_WAITFOR:
                // WAITFOR DELAY '0:0:5' (or @x), an escape before the quote aside.
                if ((is_kw(j, i + 1, KW_DELAY) || is_kw(j, i + 1, KW_TIME)) &&
                    (is_type(j, i + 2, TK_STR) || is_type(j, i + 2, TK_VAR) ||
                     (is_type(j, i + 2, TK_OTHER) && is_type(j, i + 3, TK_STR))))
                    return SQLI_FUNCTION;
                break;
            case KW_DANGER:
                if ((class_of(j, i) & C_SYSTEM) || dangerous_call(j, i))
                    return SQLI_FUNCTION;
                break;
            default:
                break;
            }
            break;
        case TK_SEMI:
            if (stacked_statement(j, i))
                return SQLI_STACKED;
            break;
        case TK_LPAREN:
            if (subquery(j, i))
                return SQLI_SUBQUERY;
            break;
        case TK_LOGIC:
            if (i > 0 && logic_tail(j, i + 1, true, false))
                return SQLI_TAUTOLOGY;
            break;
        default:
            break;
        }
    }
    return SQLI_NONE;
}

// Matching brackets of the chunk, by a stack of bounded depth.
void match_brackets(const token *t, int n, int16_t *mate)
{
    int16_t stack[DEPTH_MAX];
    int depth = 0;
    for (int i = 0; i < n; i++) {
        mate[i] = -1;
        if (t[i].type == TK_LPAREN) {
            if (depth < DEPTH_MAX)
                stack[depth] = static_cast<int16_t>(i);
            depth++;
        } else if (t[i].type == TK_RPAREN && depth > 0) {
            depth--;
            if (depth < DEPTH_MAX) {
                mate[stack[depth]] = static_cast<int16_t>(i);
                mate[i] = stack[depth];
            }
        }
    }
}

// Lexes the text in one context and judges it chunk by chunk.
bool judge_context(const char *s, size_t n, sqli_context ctx, bool at_start, sqli_finding *why)
{
    token tokens[TOKENS_MAX];
    int16_t mate[TOKENS_MAX];
    lexer lx = {.s = s,
                .n = n,
                .i = 0,
                .versioned = 0,
                .quote = ctx == SQLI_CONTEXT_SINGLE   ? '\''
                         : ctx == SQLI_CONTEXT_DOUBLE ? '"'
                                                      : '\0',
                .first = true};
    int count = 0;
    bool first_chunk = at_start;
    bool more = true;
    while (more) {
        while (count < TOKENS_MAX && (more = lex_next(&lx, &tokens[count])))
            count++;
        match_brackets(tokens, count, mate);
        judge j = {.t = tokens,
                   .n = count,
                   .mate = mate,
                   .ctx = ctx,
                   .s = s,
                   .len = n,
                   .at_start = first_chunk,
                   .at_end = !more};
        int at = 0;
        sqli_reason r = first_chunk ? judge_breakout(&j, &at) : SQLI_NONE;
        if (r == SQLI_NONE)
            r = judge_anywhere(&j, &at);
        if (r != SQLI_NONE) {
            if (why)
                *why = {.reason = r,
                        .context = ctx,
                        .offset = at < count ? static_cast<int>(tokens[at].pos) : 0};
            return true;
        }
        if (!more)
            break;
        memmove(tokens, tokens + count - TOKENS_OVERLAP, TOKENS_OVERLAP * sizeof(token));
        count = TOKENS_OVERLAP;
        first_chunk = false;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Normalisation

// One round of percent escapes (%XX, %uXXXX) and HTML character references
// (&#NN; &#xHH; and the named quotes). A broken percent escape loses its percent
// sign, as the firewall's own decoding does. Returns the new length.
size_t decode_round(char *s, size_t n, bool *changed)
{
    size_t out = 0;
    for (size_t i = 0; i < n;) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '%' && i + 2 < n && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
            s[out++] = static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2]));
            i += 3;
            *changed = true;
            continue;
        }
        if (c == '%' && i + 5 < n && (s[i + 1] == 'u' || s[i + 1] == 'U') &&
            hex_digit(s[i + 2]) >= 0 && hex_digit(s[i + 3]) >= 0 && hex_digit(s[i + 4]) >= 0 &&
            hex_digit(s[i + 5]) >= 0) {
            unsigned v = (hex_digit(s[i + 2]) << 12) | (hex_digit(s[i + 3]) << 8) |
                         (hex_digit(s[i + 4]) << 4) | hex_digit(s[i + 5]);
            if (v >= 0xff01 && v <= 0xff5e)
                v -= 0xfee0; // full-width ASCII
            s[out++] = v < 0x100 ? static_cast<char>(v) : '\x80';
            i += 6;
            *changed = true;
            continue;
        }
        if (c == '%' && i + 1 < n) {
            i++; // a broken escape loses its percent sign
            *changed = true;
            continue;
        }
        if (c == '&' && i + 3 < n && s[i + 1] == '#') {
            size_t k = i + 2;
            int base = 10;
            if (s[k] == 'x' || s[k] == 'X') {
                base = 16;
                k++;
            }
            unsigned v = 0;
            size_t digits = 0;
            while (k < n && digits < 7 && digit_value(s[k], base) >= 0) {
                v = v * base + digit_value(s[k], base);
                k++;
                digits++;
            }
            if (digits > 0 && v > 0 && v < 0x80) {
                if (k < n && s[k] == ';')
                    k++;
                s[out++] = static_cast<char>(v);
                i = k;
                *changed = true;
                continue;
            }
        }
        if (c == '&' && i + 5 < n && memcmp(s + i, "&quot;", 6) == 0) {
            s[out++] = '"';
            i += 6;
            *changed = true;
            continue;
        }
        if (c == '&' && i + 5 < n && memcmp(s + i, "&apos;", 6) == 0) {
            s[out++] = '\'';
            i += 6;
            *changed = true;
            continue;
        }
        s[out++] = s[i++];
    }
    return out;
}

// Overlong two-byte forms of ASCII (C0 A7 for a quote) and full-width ASCII
// (EF BC 87) become the ASCII byte; a UTF-8 no-break space becomes a blank.
size_t fold_unicode(char *s, size_t n)
{
    // Nothing to fold before the first byte from 0x80 up: skip that part, eight bytes
    // at a time.
    size_t i = 0;
    while (i + 8 <= n) {
        uint64_t w;
        memcpy(&w, s + i, sizeof w);
        if (w & 0x8080808080808080u)
            break;
        i += 8;
    }
    while (i < n && static_cast<unsigned char>(s[i]) < 0x80)
        i++;
    size_t out = i;
    while (i < n) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        unsigned char d = i + 1 < n ? static_cast<unsigned char>(s[i + 1]) : 0;
        if ((c == 0xc0 || c == 0xc1) && (d & 0xc0) == 0x80) {
            s[out++] = static_cast<char>(((c & 0x1f) << 6) | (d & 0x3f));
            i += 2;
            continue;
        }
        if (c == 0xc2 && d == 0xa0) {
            s[out++] = ' ';
            i += 2;
            continue;
        }
        if (c == 0xef && i + 2 < n && (d == 0xbc || d == 0xbd)) {
            unsigned char e = static_cast<unsigned char>(s[i + 2]);
            unsigned v = 0xff00 | ((d & 0x03) << 6) | (e & 0x3f);
            if ((e & 0xc0) == 0x80 && v >= 0xff01 && v <= 0xff5e) {
                s[out++] = static_cast<char>(v - 0xfee0);
                i += 3;
                continue;
            }
        }
        s[out++] = s[i++];
    }
    return out;
}

} // namespace

size_t sqli_normalise(const char *in, size_t len, char *out, size_t size)
{
    size_t n = len < size ? len : size;
    if (out != in)
        memmove(out, in, n);
    for (int round = 0; round < SQLI_DECODE_ROUNDS; round++) {
        n = fold_unicode(out, n);
        if (!memchr(out, '%', n) && !memchr(out, '&', n))
            break;
        bool changed = false;
        n = decode_round(out, n, &changed);
        if (!changed)
            break;
    }
    return fold_unicode(out, n);
}

bool sqli_detect(const char *text, size_t len, sqli_finding *why)
{
    char work[SQLI_WINDOW];
    size_t at = 0;
    do {
        size_t take = len - at < SQLI_WINDOW ? len - at : SQLI_WINDOW;
        size_t n = sqli_normalise(text + at, take, work, sizeof work);
        bool start = at == 0;
        if (judge_context(work, n, SQLI_CONTEXT_NONE, start, why))
            return true;
        // A quote context matters only when the text can close its string.
        if (memchr(work, '\'', n) && judge_context(work, n, SQLI_CONTEXT_SINGLE, start, why))
            return true;
        if (memchr(work, '"', n) && judge_context(work, n, SQLI_CONTEXT_DOUBLE, start, why))
            return true;
        if (at + take >= len)
            break;
        at += take - SQLI_OVERLAP;
    } while (true);
    return false;
}

const char *sqli_reason_name(sqli_reason reason)
{
    switch (reason) {
    case SQLI_NONE:
        return "none";
    case SQLI_UNION:
        return "union select";
    case SQLI_STACKED:
        return "stacked statement";
    case SQLI_FUNCTION:
        return "time, error or file function";
    case SQLI_TAUTOLOGY:
        return "comparison after a break-out";
    case SQLI_CLAUSE:
        return "clause after a break-out";
    case SQLI_COMMENT:
        return "comment after a break-out";
    case SQLI_CASE:
        return "case when";
    case SQLI_SUBQUERY:
        return "sub-select as a value";
    }
    return "unknown";
}
