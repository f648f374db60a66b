// The XSS detector: a text is normalised the way a browser (and the server in front
// of it) would read it, then one pass looks at each place where reflected input
// could change the page: a tag that runs or loads script by itself, an attribute
// that adds an event handler or a document, a URL with a script scheme, a way out
// of a JavaScript string into a call, a call of the functions payloads use, and
// CSS that runs script. Every look-ahead is bounded or stops at a byte class that
// cannot occur inside what it reads, so the pass is linear.
#include "xss.h"

#include <cstdint>
#include <cstring>

#include "text.h"

// Texts longer than a window are judged in windows that overlap by OVERLAP bytes,
// so a payload shorter than that is always seen whole by one window.
constexpr size_t WINDOW = 8192;
constexpr size_t OVERLAP = 1024;
static_assert(OVERLAP < WINDOW);
// Rounds of percent-decoding: enough for double and triple encoding.
constexpr int DECODE_ROUNDS = 3;
// Rounds of character-reference decoding ("&amp;lt;" takes two).
constexpr int ENTITY_ROUNDS = 2;
// Digits of a numeric character reference that are read; browsers take more, but
// the value only matters below 0x10000.
constexpr int REF_DIGITS_MAX = 8;
// What a code point that is no ASCII becomes: no letter, no separator, no quote.
constexpr unsigned char WIDE = 0x80;

static size_t normalise(const char *in, size_t n, unsigned char *out);
static bool percent_round(unsigned char *s, size_t *n);
static bool entity_round(unsigned char *s, size_t *n);
static size_t fold(unsigned char *s, size_t n);
static bool judge(const unsigned char *s, size_t n, xss_finding *why);

bool xss_detect(const char *text, size_t len, xss_finding *why)
{
    unsigned char work[WINDOW];
    size_t start = 0;
    for (;;) {
        size_t n = len - start < WINDOW ? len - start : WINDOW;
        size_t m = normalise(text + start, n, work);
        if (judge(work, m, why))
            return true;
        if (start + n >= len)
            return false;
        start += WINDOW - OVERLAP;
    }
}

// Decodes into out (n bytes of room); every step only shrinks the text.
static size_t normalise(const char *in, size_t n, unsigned char *out)
{
    memcpy(out, in, n);
    // Most text holds neither escapes nor references: a scan for their first byte
    // is cheaper than a round that rewrites nothing.
    if (memchr(out, '%', n))
        for (int r = 0; r < DECODE_ROUNDS && percent_round(out, &n); r++) {
        }
    if (memchr(out, '&', n))
        for (int r = 0; r < ENTITY_ROUNDS && entity_round(out, &n); r++) {
        }
    return fold(out, n);
}

// A code point as one byte: ASCII as it is, the full-width forms as the ASCII they
// stand for (some servers fold them), anything else WIDE.
static unsigned char narrow(uint32_t cp)
{
    if (cp < 0x80)
        return static_cast<unsigned char>(cp);
    if (cp >= 0xff01 && cp <= 0xff5e)
        return static_cast<unsigned char>(cp - 0xfee0);
    if (cp == 0xa0)
        return ' ';
    return WIDE;
}

// One round of %XX and %uXXXX; true when anything was decoded.
static bool percent_round(unsigned char *s, size_t *n)
{
    size_t out = 0;
    bool changed = false;
    for (size_t i = 0; i < *n;) {
        if (s[i] == '%' && i + 2 < *n && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
            s[out++] = static_cast<unsigned char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2]));
            i += 3;
            changed = true;
            continue;
        }
        if (s[i] == '%' && i + 5 < *n && (s[i + 1] | 0x20) == 'u' && hex_digit(s[i + 2]) >= 0 &&
            hex_digit(s[i + 3]) >= 0 && hex_digit(s[i + 4]) >= 0 && hex_digit(s[i + 5]) >= 0) {
            uint32_t cp = 0;
            for (int k = 2; k < 6; k++)
                cp = cp * 16 + static_cast<uint32_t>(hex_digit(s[i + k]));
            s[out++] = narrow(cp);
            i += 6;
            changed = true;
            continue;
        }
        s[out++] = s[i++];
    }
    *n = out;
    return changed;
}

// Named references that matter for markup and script, and the byte each stands for.
struct named_ref {
    const char *name;
    unsigned char byte;
};
static constexpr named_ref NAMED_REFS[] = {
    {"lt", '<'},     {"gt", '>'},     {"quot", '"'},     {"apos", '\''},  {"amp", '&'},
    {"colon", ':'},  {"tab", '\t'},   {"newline", '\n'}, {"lpar", '('},   {"rpar", ')'},
    {"sol", '/'},    {"bsol", '\\'},  {"num", '#'},      {"excl", '!'},   {"period", '.'},
    {"comma", ','},  {"semi", ';'},   {"equals", '='},   {"plus", '+'},   {"lsqb", '['},
    {"rsqb", ']'},   {"lcub", '{'},   {"rcub", '}'},     {"grave", '`'},  {"nbsp", ' '},
    {"lbrack", '['}, {"rbrack", ']'}, {"lowbar", '_'},   {"dollar", '$'}, {"percnt", '%'},
    {"ast", '*'},    {"quest", '?'},  {"commat", '@'},   {"hat", '^'},    {"verbar", '|'},
};

static bool is_alnum(unsigned char c)
{
    unsigned char l = static_cast<unsigned char>(c | 0x20);
    return (c >= '0' && c <= '9') || (l >= 'a' && l <= 'z');
}

// A numeric reference at s[i] ("&#" digits or "&#x" hex digits, ";" optional): its
// byte and length, or 0.
static size_t numeric_ref(const unsigned char *s, size_t n, size_t i, unsigned char *byte)
{
    size_t j = i + 2;
    bool hex = j < n && (s[j] | 0x20) == 'x';
    if (hex)
        j++;
    uint32_t cp = 0;
    int digits = 0;
    while (j < n) {
        int v = hex ? hex_digit(s[j]) : (s[j] >= '0' && s[j] <= '9' ? s[j] - '0' : -1);
        if (v < 0)
            break;
        if (digits < REF_DIGITS_MAX)
            cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(v);
        digits++;
        j++;
    }
    if (digits == 0)
        return 0;
    if (j < n && s[j] == ';')
        j++;
    *byte = digits > REF_DIGITS_MAX ? WIDE : narrow(cp);
    return j - i;
}

// A named reference at s[i]: with ";"; without it, the four a browser reads in text
// whatever follows ("&ltscript"), the others when no letter or digit follows.
static size_t named_ref_at(const unsigned char *s, size_t n, size_t i, unsigned char *byte)
{
    for (const named_ref &r : NAMED_REFS) {
        size_t k = strlen(r.name);
        if (i + 1 + k > n)
            continue;
        size_t m = 0;
        while (m < k && (s[i + 1 + m] | 0x20) == r.name[m])
            m++;
        if (m < k)
            continue;
        size_t end = i + 1 + k;
        if (end < n && s[end] == ';') {
            *byte = r.byte;
            return k + 2;
        }
        bool legacy = r.byte == '<' || r.byte == '>' || r.byte == '"' || r.byte == '&';
        if (legacy || end == n || (!is_alnum(s[end]) && s[end] != '=')) {
            *byte = r.byte;
            return k + 1;
        }
    }
    return 0;
}

// One round of character references; true when anything was decoded.
static bool entity_round(unsigned char *s, size_t *n)
{
    size_t out = 0;
    bool changed = false;
    for (size_t i = 0; i < *n;) {
        if (s[i] == '&' && i + 1 < *n) {
            unsigned char byte = 0;
            size_t used =
                s[i + 1] == '#' ? numeric_ref(s, *n, i, &byte) : named_ref_at(s, *n, i, &byte);
            if (used > 0) {
                s[out++] = byte;
                i += used;
                changed = true;
                continue;
            }
        }
        s[out++] = s[i++];
    }
    *n = out;
    return changed;
}

// Drops NUL and the control bytes a browser skips (all below space but tab, LF, FF
// and CR, and DEL), reads overlong two-byte and full-width UTF-8 forms of ASCII as
// that ASCII, and folds letters to lower case.
static size_t fold(unsigned char *s, size_t n)
{
    size_t out = 0;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = s[i];
        if ((c == 0xc0 || c == 0xc1) && i + 1 < n && (s[i + 1] & 0xc0) == 0x80) {
            c = static_cast<unsigned char>(((c & 1) << 6) | (s[i + 1] & 0x3f));
            i++;
        } else if (c == 0xef && i + 2 < n && (s[i + 1] == 0xbc || s[i + 1] == 0xbd) &&
                   (s[i + 2] & 0xc0) == 0x80) {
            uint32_t cp =
                0xf000u | (static_cast<uint32_t>(s[i + 1] & 0x3f) << 6) | (s[i + 2] & 0x3fu);
            c = narrow(cp);
            i += 2;
        }
        if ((c < ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r') || c == 0x7f)
            continue;
        if (c >= 'A' && c <= 'Z')
            c = static_cast<unsigned char>(c + 32);
        s[out++] = c;
    }
    return out;
}

// ---- judging the normalised text ----

static bool is_space(unsigned char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

static bool is_letter(unsigned char c) { return c >= 'a' && c <= 'z'; }

static bool is_word(unsigned char c)
{
    return is_letter(c) || (c >= '0' && c <= '9') || c == '_' || c == '$';
}

// Bytes that can end one attribute and begin the next inside a tag, or begin an
// attribute right after the tag name. "+" is a space in a query string.
static bool is_attr_separator(unsigned char c)
{
    return is_space(c) || c == '/' || c == '"' || c == '\'' || c == '`' || c == '+';
}

// The word w (lower case) at s[i].
static bool word_at(const unsigned char *s, size_t n, size_t i, const char *w)
{
    size_t k = strlen(w);
    return i + k <= n && memcmp(s + i, w, k) == 0;
}

static size_t skip_space(const unsigned char *s, size_t n, size_t i)
{
    while (i < n && is_space(s[i]))
        i++;
    return i;
}

// Facts about the rest of the text that several checks ask for.
struct text_facts {
    size_t last_code;  // last offset of a byte that script code needs: ( ` = [ \ ; n when none
    size_t close_from; // the last search for ")" or a line end started here...
    size_t close_at;   // ...and found it here (n: none); searches start ever later
};

// How far into a tag an attribute value is looked for.
constexpr size_t TAG_SCAN = 256;

// Tags that run script, load a document or rewrite the page's base by themselves.
static constexpr const char *DANGEROUS_TAGS[] = {
    "script", "iframe", "frame",   "frameset", "object", "embed",
    "applet", "base",   "isindex", "vmlframe", "xml",    "import",
};

// "<" opening (or, for script, closing) a tag whose name ends where a browser ends
// it: at a blank, "/", ">" or the end of the text.
static const char *tag_at(const unsigned char *s, size_t n, size_t i)
{
    size_t j = i + 1;
    bool closing = j < n && s[j] == '/';
    if (closing)
        j++;
    else if (j < n && (s[j] == '?' || s[j] == '!'))
        j++;
    size_t name = j;
    while (j < n && (is_letter(s[j]) ||
                     (j > name && ((s[j] >= '0' && s[j] <= '9') || s[j] == '-' || s[j] == ':'))))
        j++;
    if (j == name || (j < n && !is_space(s[j]) && s[j] != '/' && s[j] != '>'))
        return nullptr;
    size_t len = j - name;
    if (closing)
        return len == 6 && memcmp(s + name, "script", 6) == 0 ? "script end tag" : nullptr;
    for (const char *t : DANGEROUS_TAGS)
        if (strlen(t) == len && memcmp(s + name, t, len) == 0)
            return "dangerous tag";
    // Tags that are common in pasted markup and dangerous only with one attribute
    // value: a refresh or cookie of <meta>, an import of <link>, an import or a
    // binding in <style> (those the CSS checks find on their own).
    static constexpr struct {
        const char *tag;
        const char *needs;
    } CONDITIONAL[] = {{"meta", "refresh"}, {"meta", "set-cookie"}, {"link", "import"}};
    // Within the tag, which ends at ">", at the next "<" or after TAG_SCAN bytes:
    // tags do not overlap, so no byte is read for two of them.
    size_t end = n;
    for (const auto &c : CONDITIONAL) {
        if (strlen(c.tag) != len || memcmp(s + name, c.tag, len) != 0)
            continue;
        if (end == n) {
            end = j;
            while (end < n && end - j < TAG_SCAN && s[end] != '>' && s[end] != '<')
                end++;
        }
        size_t k = strlen(c.needs);
        for (size_t at = j; at + k <= end; at++)
            if (memcmp(s + at, c.needs, k) == 0)
                return "dangerous tag";
    }
    return nullptr;
}

// What follows "on" in the name of an event handler attribute; a name counts when
// it begins with one of these.
static constexpr const char *EVENT_STEMS[] = {
    "abort",
    "activate",
    "afterprint",
    "afterscript",
    "afterupdate",
    "animation",
    "auxclick",
    "before",
    "begin",
    "blur",
    "bounce",
    "cancel",
    "canplay",
    "cellchange",
    "change",
    "click",
    "close",
    "contextmenu",
    "controlselect",
    "copy",
    "cuechange",
    "cut",
    "dataavailable",
    "datasetc",
    "dblclick",
    "deactivate",
    "drag",
    "drop",
    "durationchange",
    "emptied",
    "end",
    "error",
    "filterchange",
    "finish",
    "focus",
    "formdata",
    "fullscreen",
    "gotpointercapture",
    "hashchange",
    "help",
    "input",
    "invalid",
    "key",
    "languagechange",
    "layoutcomplete",
    "load",
    "losecapture",
    "lostpointercapture",
    "media",
    "message",
    "mouse",
    "move",
    "mozfullscreen",
    "offline",
    "online",
    "outofsync",
    "page",
    "paste",
    "pause",
    "play",
    "pointer",
    "popstate",
    "progress",
    "propertychange",
    "ratechange",
    "readystatechange",
    "repeat",
    "reset",
    "resize",
    "resume",
    "reverse",
    "row",
    "scroll",
    "search",
    "seek",
    "select",
    "show",
    "slotchange",
    "stalled",
    "start",
    "stop",
    "storage",
    "submit",
    "suspend",
    "sync",
    "time",
    "toggle",
    "touch",
    "transition",
    "unhandledrejection",
    "unload",
    "urlflip",
    "user",
    "volumechange",
    "waiting",
    "webkit",
    "wheel",
    "zoom",
};

// An attribute name at s[i] (after a separator) followed by "=": an event handler,
// or srcdoc (a whole document in an attribute).
static const char *attribute_at(const unsigned char *s, size_t n, size_t i)
{
    size_t j = i;
    while (j < n && (is_letter(s[j]) || s[j] == '-' || s[j] == '_'))
        j++;
    size_t eq = skip_space(s, n, j);
    if (eq >= n || s[eq] != '=')
        return nullptr;
    size_t len = j - i;
    if (len == 6 && memcmp(s + i, "srcdoc", 6) == 0)
        return "srcdoc attribute";
    if (len < 5 || s[i] != 'o' || s[i + 1] != 'n')
        return nullptr;
    for (const char *stem : EVENT_STEMS) {
        size_t k = strlen(stem);
        if (k <= len - 2 && memcmp(s + i + 2, stem, k) == 0)
            return "event handler";
    }
    return nullptr;
}

// Script schemes; blanks may stand between their letters (a browser drops tab, CR
// and LF there, and a query's decoding may have turned them into spaces).
static constexpr const char *SCRIPT_SCHEMES[] = {"javascript", "vbscript", "livescript", "mocha"};

// A script scheme at s[i] whose URL goes on with code: a call, an assignment, an
// index or an escape somewhere after the colon ("javascript: the good parts" is prose).
static const char *scheme_at(const unsigned char *s, size_t n, size_t i, const text_facts *f)
{
    for (const char *scheme : SCRIPT_SCHEMES) {
        if (s[i] != static_cast<unsigned char>(scheme[0]))
            continue;
        size_t j = i;
        const char *p = scheme;
        while (*p && j < n) {
            if (s[j] == static_cast<unsigned char>(*p)) {
                j++;
                p++;
            } else if (p != scheme && is_space(s[j])) {
                j++;
            } else {
                break;
            }
        }
        if (*p)
            continue;
        j = skip_space(s, n, j);
        if (j < n && s[j] == ':' && f->last_code != n && f->last_code > j)
            return "script URL";
    }
    return nullptr;
}

// Media types of data: URLs that a browser renders as a document or runs as script.
static constexpr const char *DATA_TYPES[] = {
    "text/html",
    "text/xml",
    "text/javascript",
    "text/ecmascript",
    "text/vbscript",
    "image/svg",
    "application/javascript",
    "application/x-javascript",
    "application/ecmascript",
    "application/xhtml",
    "application/xml",
    "application/x-shockwave",
};

static const char *data_url_at(const unsigned char *s, size_t n, size_t i, const text_facts *f)
{
    if (!word_at(s, n, i, "data"))
        return nullptr;
    size_t j = skip_space(s, n, i + 4);
    if (j >= n || s[j] != ':')
        return nullptr;
    j = skip_space(s, n, j + 1);
    for (const char *t : DATA_TYPES)
        if (word_at(s, n, j, t))
            return "data URL";
    // data:,code as the source of a script
    if (j < n && s[j] == ',' && f->last_code != n && f->last_code > j)
        return "data URL";
    return nullptr;
}

// Names of the functions and objects payloads reach for, and what must follow them.
enum sink_follow : int {
    FOLLOW_CALL,       // "(" or "`", blanks allowed between
    FOLLOW_CALL_TIGHT, // "(" or "`" right after the name (the word is common in prose)
    FOLLOW_MEMBER,     // "." or "["
    FOLLOW_ASSIGN,     // "=" (not "=="), blanks allowed
    FOLLOW_INDEX,      // "[" right after the name
};
struct sink {
    const char *name;
    sink_follow follow;
};
static constexpr sink SINKS[] = {
    {"alert", FOLLOW_CALL},          {"eval", FOLLOW_CALL},
    {"settimeout", FOLLOW_CALL},     {"setinterval", FOLLOW_CALL},
    {"execscript", FOLLOW_CALL},     {"msgbox", FOLLOW_CALL},
    {"fromcharcode", FOLLOW_CALL},   {"prompt", FOLLOW_CALL_TIGHT},
    {"confirm", FOLLOW_CALL_TIGHT},  {"atob", FOLLOW_CALL_TIGHT},
    {"unescape", FOLLOW_CALL_TIGHT}, {"constructor", FOLLOW_CALL_TIGHT},
    {"import", FOLLOW_CALL_TIGHT},   {"document", FOLLOW_MEMBER},
    {"innerhtml", FOLLOW_ASSIGN},    {"outerhtml", FOLLOW_ASSIGN},
    {"window", FOLLOW_INDEX},        {"top", FOLLOW_INDEX},
    {"self", FOLLOW_INDEX},          {"parent", FOLLOW_INDEX},
    {"frames", FOLLOW_INDEX},        {"globalthis", FOLLOW_INDEX},
};

// The first letters of the sinks, so that most words are passed over at once.
static constexpr byte_set SINK_FIRST([](int c) {
    for (const sink &k : SINKS)
        if (c == static_cast<unsigned char>(k.name[0]))
            return true;
    return false;
});

// A sink at s[i], a word start; document.* counts only for the members that read
// or write the page.
static const char *sink_at(const unsigned char *s, size_t n, size_t i)
{
    if (!SINK_FIRST(s[i]))
        return nullptr;
    static constexpr const char *DOCUMENT_MEMBERS[] = {
        "cookie",   "domain",      "write",      "location",      "body", "documentelement",
        "forms",    "images",      "getelement", "createelement", "head", "url",
        "referrer", "defaultview", "all",
    };
    for (const sink &k : SINKS) {
        if (s[i] != static_cast<unsigned char>(k.name[0]) || !word_at(s, n, i, k.name))
            continue;
        size_t j = i + strlen(k.name);
        if (j < n && is_word(s[j]))
            continue;
        // A C++ scope ("gmp::eval(") is code quoted, not a page's script.
        if (i > 0 && s[i - 1] == ':')
            continue;
        switch (k.follow) {
        case FOLLOW_CALL:
            j = skip_space(s, n, j);
            [[fallthrough]];
        case FOLLOW_CALL_TIGHT:
            // A closing quote or bracket may stand between: window['alert'](1)
            while (j < n && (s[j] == '\'' || s[j] == '"' || s[j] == ']' || s[j] == ')'))
                j++;
            if (j < n && (s[j] == '(' || s[j] == '`'))
                return "script call";
            break;
        case FOLLOW_MEMBER:
            if (j < n && s[j] == '[')
                return "script call";
            if (j < n && s[j] == '.')
                for (const char *m : DOCUMENT_MEMBERS)
                    if (word_at(s, n, j + 1, m))
                        return "script call";
            break;
        case FOLLOW_ASSIGN:
            j = skip_space(s, n, j);
            if (j < n && s[j] == '=' && (j + 1 == n || s[j + 1] != '='))
                return "script call";
            break;
        case FOLLOW_INDEX:
            if (j < n && s[j] == '[')
                return "script call";
            break;
        }
    }
    return nullptr;
}

// A way out of a JavaScript string: a quote, ";" (brackets may close first), a call,
// and after its arguments a comment or a quote that swallows the rest of the original
// string: ';foo(1)// or ");foo(1);"
// The first ")" or line end at or after `from`. The searches come with ever larger
// `from`, so one that starts inside the stretch the last one crossed takes its answer
// and the whole pass reads each byte here once.
static size_t close_after(const unsigned char *s, size_t n, size_t from, text_facts *f)
{
    if (from >= f->close_from && from <= f->close_at)
        return f->close_at;
    size_t j = from;
    while (j < n && s[j] != ')' && s[j] != '\n')
        j++;
    f->close_from = from;
    f->close_at = j;
    return j;
}

static const char *string_exit_at(const unsigned char *s, size_t n, size_t i, text_facts *f)
{
    size_t j = i + 1;
    while (j < n && (s[j] == ')' || s[j] == ']' || s[j] == '}' || is_space(s[j])))
        j++;
    if (j >= n || s[j] != ';')
        return nullptr;
    j = skip_space(s, n, j + 1);
    size_t ident = j;
    while (j < n && (is_word(s[j]) || s[j] == '.'))
        j++;
    if (j == ident || !(is_letter(s[ident]) || s[ident] == '_' || s[ident] == '$'))
        return nullptr;
    if (j >= n || (s[j] != '(' && s[j] != '`'))
        return nullptr;
    // Arguments up to the first closing bracket, then the tail.
    j = close_after(s, n, j + 1, f);
    if (j >= n || s[j] != ')')
        return nullptr;
    j = skip_space(s, n, j + 1);
    if (j < n && s[j] == ';')
        j = skip_space(s, n, j + 1);
    if (j < n && (s[j] == '\'' || s[j] == '"' || word_at(s, n, j, "//") ||
                  word_at(s, n, j, "<!--") || word_at(s, n, j, "-->")))
        return "string break-out";
    return nullptr;
}

// CSS that runs script: expression() as a property value, -moz-binding, behavior,
// and @import.
static const char *css_at(const unsigned char *s, size_t n, size_t i)
{
    if (word_at(s, n, i, "expression")) {
        size_t j = skip_space(s, n, i + 10);
        if (j >= n || s[j] != '(')
            return nullptr;
        size_t k = i;
        while (k > 0 && (is_space(s[k - 1]) || s[k - 1] == '"' || s[k - 1] == '\''))
            k--;
        if (k > 0 && (s[k - 1] == ':' || s[k - 1] == '='))
            return "CSS expression";
        return nullptr;
    }
    static constexpr const char *BINDINGS[] = {"-moz-binding", "behavior"};
    for (const char *b : BINDINGS) {
        if (!word_at(s, n, i, b))
            continue;
        size_t j = skip_space(s, n, i + strlen(b));
        if (j < n && s[j] == ':') {
            j = skip_space(s, n, j + 1);
            if (word_at(s, n, j, "url"))
                return "CSS binding";
        }
    }
    if (s[i] == '@' && word_at(s, n, i + 1, "import")) {
        size_t j = i + 7;
        if (j < n && (is_space(s[j]) || s[j] == '\'' || s[j] == '"'))
            return "CSS import";
    }
    return nullptr;
}

static bool judge(const unsigned char *s, size_t n, xss_finding *why)
{
    text_facts f = {n, n, n};
    for (size_t i = n; i-- > 0;)
        if (s[i] == '(' || s[i] == '`' || s[i] == '=' || s[i] == '[' || s[i] == '\\') {
            f.last_code = i;
            break;
        }
    for (size_t i = 0; i < n; i++) {
        unsigned char c = s[i];
        const char *reason = nullptr;
        bool word_start = i == 0 || !is_word(s[i - 1]);
        if (c == '<') {
            reason = tag_at(s, n, i);
        } else if (c == '\'' || c == '"' || c == '`') {
            reason = string_exit_at(s, n, i, &f);
        } else if (c == '@' || c == '-') {
            reason = css_at(s, n, i);
        } else if (is_letter(c) && word_start) {
            if (c == 'o' || c == 's') {
                if (i > 0 && is_attr_separator(s[i - 1]))
                    reason = attribute_at(s, n, i);
            }
            if (!reason && (c == 'j' || c == 'v' || c == 'l' || c == 'm'))
                reason = scheme_at(s, n, i, &f);
            if (!reason && c == 'd')
                reason = data_url_at(s, n, i, &f);
            if (!reason && (c == 'e' || c == 'b'))
                reason = css_at(s, n, i);
            if (!reason)
                reason = sink_at(s, n, i);
        }
        if (reason) {
            if (why)
                *why = {reason, i};
            return true;
        }
    }
    return false;
}
