// The web-shell detector. Names and types are judged once at the start of a part;
// the content goes byte by byte through three small automata whose state lives in
// upload_scan: the raw bytes for script openings, an escape decoder, and the folded
// code (lower case, without white space, quotes and concatenation) that a table of
// tokens is matched against. Each token sets a capability; a shell is a combination
// of capabilities, judged as soon as a new one appears.
#include "upload.h"

#include <array>
#include <cstring>
#include <string_view>

#include "text.h"

// Capabilities, one bit each in upload_scan::features.
enum upload_feature : uint32_t {
    F_SOURCE = 1u << 0,       // input from the request: $_POST, getParameter, Request.Form
    F_EXEC_CMD = 1u << 1,     // runs a command: system, popen, Runtime.exec, Process.Start
    F_EXEC_CODE = 1u << 2,    // runs code: eval, assert, create_function, include of input
    F_DECODE = 1u << 3,       // undoes an encoding: base64, gzinflate, str_rot13
    F_JUNK = 1u << 4,         // str_replace of junk by nothing
    F_DYNCALL = 1u << 5,      // a call through a variable or an expression: $f(...)
    F_CLASSLOAD = 1u << 6,    // reflection or class and assembly loading
    F_CONFIG = 1u << 7,       // server configuration that makes files run as scripts
    F_FILE_WRITE = 1u << 8,   // writes or moves files
    F_OPEN_STRONG = 1u << 9,  // <?php, <?=$, <%@, <jsp:, runat=server
    F_OPEN_WEAK = 1u << 10,   // <% and <? followed by white space
    F_SOURCE_BARE = 1u << 11, // Request(...) or Request[...]: input only inside <% %>
    F_RUNS_ANY = 1u << 12,    // eval of a variable, a shell object: a shell inside a script block
};

struct fold_token {
    std::string_view text; // folded form: lower case, no white space, quotes, "." or "+"
    uint32_t features;
};

// Tokens are matched where they end in the folded code, so that concatenated or
// escaped pieces ("sys"."tem", "\x73ystem", chr(115)) meet as one word.
static constexpr fold_token TOKENS[] = {
    // Input from the request.
    {"$_get", F_SOURCE},
    {"$_post", F_SOURCE},
    {"$_request", F_SOURCE},
    {"$_cookie", F_SOURCE},
    {"$_server", F_SOURCE},
    {"$_files", F_SOURCE},
    {"getallheaders", F_SOURCE},
    {"apache_request_headers", F_SOURCE},
    {"php://input", F_SOURCE},
    {"$http_raw_post_data", F_SOURCE},
    {"getparameter", F_SOURCE},
    {"requestgetheader(", F_SOURCE},
    {"getinputstream", F_SOURCE},
    {"getquerystring", F_SOURCE},
    {"requestform", F_SOURCE},
    {"requestitem", F_SOURCE},
    {"requestquerystring", F_SOURCE},
    {"requestparams", F_SOURCE},
    {"requestheaders", F_SOURCE},
    {"requestinputstream", F_SOURCE},
    {"requestbinaryread", F_SOURCE},
    {"requestargs", F_SOURCE},
    {"requestvalues", F_SOURCE},
    {"requestget_json", F_SOURCE},
    {"request[", F_SOURCE_BARE},
    {"request(", F_SOURCE_BARE},
    {"cgifieldstorage", F_SOURCE},
    {"environ[query_string", F_SOURCE},
    {"environget(query_string", F_SOURCE},
    {"getenv(query_string", F_SOURCE},
    {"$env{query_string", F_SOURCE},
    {"->param(", F_SOURCE},
    {"$query_string", F_SOURCE},
    {"${query_string", F_SOURCE},
    {"{_get}", F_SOURCE},
    {"{_post}", F_SOURCE},
    {"{_request}", F_SOURCE},
    {"{_cookie}", F_SOURCE},
    {"{_server}", F_SOURCE},
    {"[_get]", F_SOURCE},
    {"[_post]", F_SOURCE},
    {"[_request]", F_SOURCE},
    {"[_cookie]", F_SOURCE},
    {"[_server]", F_SOURCE},
    // Running commands.
    {"system(", F_EXEC_CMD},
    {"exec(", F_EXEC_CMD},
    {"passthru(", F_EXEC_CMD},
    {"popen(", F_EXEC_CMD},
    {"proc_open(", F_EXEC_CMD},
    {"subprocess", F_EXEC_CMD},
    {"processbuilder", F_EXEC_CMD},
    {"processstart", F_EXEC_CMD},
    {"newprocess(", F_EXEC_CMD},
    {"startinfo", F_EXEC_CMD},
    {"wscriptshell", F_EXEC_CMD | F_RUNS_ANY},
    {"shellapplication", F_EXEC_CMD | F_RUNS_ANY},
    {"qx{", F_EXEC_CMD},
    {"qx/", F_EXEC_CMD},
    {"qx(", F_EXEC_CMD},
    {"`$_", F_EXEC_CMD | F_SOURCE},
    // Running code.
    {"eval(", F_EXEC_CODE},
    {"eval($", F_EXEC_CODE | F_RUNS_ANY},
    {"assert($", F_EXEC_CODE},
    {"assert(base64_decode", F_EXEC_CODE | F_DECODE},
    {"assert(gzinflate", F_EXEC_CODE | F_DECODE},
    {"assert(str_rot13", F_EXEC_CODE | F_DECODE},
    {"eval$", F_EXEC_CODE},
    {"evalrequest", F_EXEC_CODE | F_SOURCE},
    {"executerequest", F_EXEC_CODE | F_SOURCE},
    {"execute(request", F_EXEC_CODE | F_SOURCE},
    {"create_function", F_EXEC_CODE},
    {"call_user_func", F_EXEC_CODE},
    {"executeglobal", F_EXEC_CODE},
    {"getenginebyname", F_EXEC_CODE},
    {"/e,", F_EXEC_CODE},
    {"include$_", F_EXEC_CODE | F_SOURCE},
    {"include($_", F_EXEC_CODE | F_SOURCE},
    {"include_once($_", F_EXEC_CODE | F_SOURCE},
    {"require$_", F_EXEC_CODE | F_SOURCE},
    {"require($_", F_EXEC_CODE | F_SOURCE},
    {"require_once($_", F_EXEC_CODE | F_SOURCE},
    // Undoing encodings.
    {"base64_decode", F_DECODE},
    {"gzinflate", F_DECODE},
    {"gzuncompress", F_DECODE},
    {"gzdecode", F_DECODE},
    {"str_rot13", F_DECODE},
    {"convert_uudecode", F_DECODE},
    {"hex2bin", F_DECODE},
    {"pack(h*", F_DECODE},
    {"frombase64string", F_DECODE},
    {"getdecoder()", F_DECODE},
    {"base64decoder", F_DECODE},
    {"b64decode", F_DECODE},
    {"decodebuffer", F_DECODE},
    // Calls through expressions; "$name(" is found by its own automaton.
    {"](", F_DYNCALL},
    {")(", F_DYNCALL},
    {"array_map(", F_DYNCALL},
    {"array_filter(", F_DYNCALL},
    {"array_walk(", F_DYNCALL},
    {"usort(", F_DYNCALL},
    {"register_shutdown_function(", F_DYNCALL},
    // Reflection and loading.
    {"classloader", F_CLASSLOAD},
    {"defineclass", F_CLASSLOAD},
    {"loadclass(", F_CLASSLOAD},
    {"forname(", F_CLASSLOAD},
    {"getmethod(", F_CLASSLOAD},
    {"getdeclaredmethod(", F_CLASSLOAD},
    {"invoke(", F_CLASSLOAD},
    {"assemblyload", F_CLASSLOAD},
    {"createinstance(", F_CLASSLOAD},
    // Server configuration.
    {"x-httpd-php", F_CONFIG},
    {"auto_prepend_file", F_CONFIG},
    {"auto_append_file", F_CONFIG},
    {"handlercgi-script", F_CONFIG},
    // Writing files.
    {"file_put_contents(", F_FILE_WRITE},
    {"fwrite(", F_FILE_WRITE},
    {"fputs(", F_FILE_WRITE},
    {"move_uploaded_file(", F_FILE_WRITE},
    {"createtextfile(", F_FILE_WRITE},
    {"filesystemobject", F_FILE_WRITE},
    // An ASP.NET script block.
    {"runat=server", F_OPEN_STRONG},
    {"<scriptlanguage=php>", F_OPEN_STRONG},
};
constexpr int TOKEN_COUNT = static_cast<int>(std::size(TOKENS));

// The tokens grouped by a hash of their last two bytes: order[bucket[h]..bucket[h + 1])
// are the indexes of the tokens whose pair hashes to h, so a folded byte is compared
// only with the one or two tokens it may complete.
constexpr uint32_t PAIR_BUCKETS = 1024;

constexpr uint32_t pair_hash(uint8_t prev, uint8_t last)
{
    return (last * 31u + prev) & (PAIR_BUCKETS - 1);
}

struct token_index {
    std::array<uint16_t, PAIR_BUCKETS + 1> bucket;
    std::array<uint8_t, TOKEN_COUNT> order;
};

static constexpr token_index build_index()
{
    token_index ix = {};
    int n = 0;
    for (uint32_t h = 0; h < PAIR_BUCKETS; h++) {
        ix.bucket[h] = static_cast<uint16_t>(n);
        for (int t = 0; t < TOKEN_COUNT; t++) {
            std::string_view text = TOKENS[t].text;
            uint8_t last = static_cast<uint8_t>(text[text.size() - 1]);
            uint8_t prev = static_cast<uint8_t>(text[text.size() - 2]);
            if (pair_hash(prev, last) == h)
                ix.order[n++] = static_cast<uint8_t>(t);
        }
    }
    ix.bucket[PAIR_BUCKETS] = static_cast<uint16_t>(n);
    return ix;
}
// Built when the program starts: the index is too large a computation for every
// compiler's constant evaluation.
static const token_index TOKEN_INDEX = build_index();

static constexpr bool tokens_fit()
{
    for (const fold_token &t : TOKENS) {
        if (t.text.size() < 2 || t.text.size() >= UPLOAD_FOLD_KEEP)
            return false;
        for (char c : t.text)
            if (c != ascii_lower(c) || ascii_isspace(c) || c == '\'' || c == '"' || c == '.' ||
                c == '+' || c == '@')
                return false;
    }
    return TOKEN_COUNT < 256;
}
static_assert(tokens_fit(), "tokens are written in folded form and fit the ring");

static_assert((UPLOAD_FOLD_KEEP & (UPLOAD_FOLD_KEEP - 1)) == 0, "the ring index is a mask");
constexpr uint32_t FOLD_MASK = UPLOAD_FOLD_KEEP - 1;

// Extensions that some server runs as a script, in any position of a name.
static constexpr std::string_view SCRIPT_EXTENSIONS[] = {
    "php",   "php2", "php3", "php4", "php5",   "php6",   "php7", "php8", "phtml",    "phtm", "pht",
    "phar",  "phps", "pgif", "asp",  "aspx",   "ashx",   "asmx", "asa",  "asax",     "ascx", "axd",
    "cer",   "cdx",  "soap", "rem",  "cshtml", "vbhtml", "jsp",  "jspx", "jspf",     "jsw",  "jsv",
    "jhtml", "cfm",  "cfml", "cfc",  "pl",     "pm",     "cgi",  "fcgi", "py",       "pyc",  "rb",
    "sh",    "bash", "ksh",  "csh",  "zsh",    "shtml",  "shtm", "stm",  "htaccess",
};

// Names that configure the server for the directory they land in.
static constexpr std::string_view CONFIG_NAMES[] = {
    ".htaccess", ".htpasswd", ".htgroup", ".user.ini", "php.ini", "web.config",
};

// Extensions and types of files that are not text: a script opening inside them
// can only be there to be run through an include.
static constexpr std::string_view BINARY_EXTENSIONS[] = {
    "jpg", "jpeg", "png", "gif", "bmp", "webp", "ico", "tif", "tiff", "pdf", "zip",
};
static constexpr std::string_view BINARY_TYPES[] = {"image/", "application/pdf", "application/zip"};
// Declared types of scripts.
static constexpr std::string_view SCRIPT_TYPES[] = {
    "php", "x-httpd", "x-sh", "x-csh", "x-perl", "x-python", "jsp", "x-asp", "x-cgi",
};

// The first bytes of images, PDFs and archives.
struct magic {
    uint8_t len;
    uint8_t bytes[4];
};
static constexpr magic MAGICS[] = {
    {4, {'G', 'I', 'F', '8'}}, {4, {0x89, 'P', 'N', 'G'}}, {3, {0xff, 0xd8, 0xff, 0}},
    {4, {'%', 'P', 'D', 'F'}}, {4, {'P', 'K', 3, 4}},      {4, {'I', 'I', '*', 0}},
    {4, {'M', 'M', 0, '*'}},   {4, {'R', 'I', 'F', 'F'}},  {4, {0, 0, 1, 0}},
    {2, {'B', 'M', 0, 0}},     {2, {0x1f, 0x8b, 0, 0}},
};
constexpr int MAGIC_LEN = 4;

static const char *const REASON_TEXT[] = {
    "none",
    "server configuration file name",
    "script extension in the name",
    "name that servers cut or that leaves the directory",
    "declared script type",
    "server configuration that runs files as scripts",
    "script code inside an image, PDF or archive",
    "file starts with a script opening",
    "execution fed from the request",
    "execution of decoded code",
    "call through a name built at run time",
    "reflection or class loading",
    "execution inside a script block",
    "writes files named by the request",
};

static_assert(std::size(REASON_TEXT) == UPLOAD_FILE_WRITE + 1, "a text for every reason");

enum escape_state : uint8_t {
    ESC_NONE,  // plain bytes
    ESC_START, // after a backslash
    ESC_HEX,   // \xHH: two digits
    ESC_UNI,   // \uHHHH: four digits
    ESC_OCT,   // \NNN: up to three octal digits
};

constexpr uint8_t CHR_OUTSIDE = 0xff;
// The longest opening, "<?php" and the byte that confirms it.
constexpr uint8_t OPENING_MAX = 6;
constexpr int CHR_DIGITS_MAX = 3;
// str_replace's junk argument is short: the empty replacement must follow soon.
constexpr uint8_t JUNK_WINDOW = 16;
constexpr uint8_t UTF8_BOM[] = {0xef, 0xbb, 0xbf};

static upload_reason name_reason(std::string_view name, uint8_t *binary);
static upload_reason type_reason(std::string_view type, uint8_t *binary);
static void scan_byte(upload_scan *s, uint8_t c);
static void check_magic(upload_scan *s);
static void check_opening(upload_scan *s, uint8_t c);
static void escape_byte(upload_scan *s, uint8_t c);
static void fold_byte(upload_scan *s, uint8_t c);
static void fold_put(upload_scan *s, uint8_t c);
static bool fold_ends_with(const upload_scan *s, std::string_view text);
static void add_features(upload_scan *s, uint32_t f);
static upload_reason judge(const upload_scan *s);
static bool contains_blind(std::string_view hay, std::string_view needle);
static bool equals_blind(std::string_view a, std::string_view b);

void upload_scan_begin(upload_scan *s, const char *name, size_t name_len, const char *type,
                       size_t type_len)
{
    memset(s, 0, sizeof *s);
    s->chr_digits = CHR_OUTSIDE;
    std::string_view n = name ? std::string_view(name, name_len) : std::string_view();
    std::string_view t = type ? std::string_view(type, type_len) : std::string_view();
    s->reason = name_reason(n, &s->binary);
    if (s->reason == UPLOAD_NONE)
        s->reason = type_reason(t, &s->binary);
}

bool upload_scan_feed(upload_scan *s, const char *data, size_t len)
{
    const uint8_t *p = reinterpret_cast<const uint8_t *>(data);
    for (size_t i = 0; i < len && s->reason == UPLOAD_NONE; i++)
        scan_byte(s, p[i]);
    return s->reason != UPLOAD_NONE;
}

bool upload_scan_end(upload_scan *s)
{
    // A part shorter than the longest magic is judged by what it has.
    if (s->pos < MAGIC_LEN)
        check_magic(s);
    return s->reason != UPLOAD_NONE;
}

const char *upload_scan_reason(const upload_scan *s)
{
    return s->reason < std::size(REASON_TEXT) ? REASON_TEXT[s->reason] : "none";
}

// The name's last path component is what the server stores; the tricks are looked
// for in the whole name.
static upload_reason name_reason(std::string_view name, uint8_t *binary)
{
    if (name.empty())
        return UPLOAD_NONE;
    if (name.find('\0') != name.npos || name.find(';') != name.npos ||
        name.find(':') != name.npos || name.find("%00") != name.npos ||
        name.find("../") != name.npos || name.find("..\\") != name.npos || name.back() == '.' ||
        name.back() == ' ')
        return UPLOAD_NAME_TRICK;
    size_t slash = name.find_last_of("/\\");
    std::string_view base = slash == name.npos ? name : name.substr(slash + 1);
    for (std::string_view c : CONFIG_NAMES)
        if (equals_blind(base, c))
            return UPLOAD_NAME_CONFIG;
    // Every dot-separated piece after the stem is an extension that some server
    // may act on: Apache runs x.php.jpg, IIS and misconfigured handlers x.jpg.php.
    size_t dot = base.find('.');
    std::string_view last;
    while (dot != base.npos) {
        size_t next = base.find('.', dot + 1);
        std::string_view ext = base.substr(dot + 1, next == base.npos ? base.npos : next - dot - 1);
        for (std::string_view e : SCRIPT_EXTENSIONS)
            if (equals_blind(ext, e))
                return UPLOAD_NAME_SCRIPT;
        last = ext;
        dot = next;
    }
    for (std::string_view e : BINARY_EXTENSIONS)
        if (equals_blind(last, e))
            *binary = 1;
    return UPLOAD_NONE;
}

static upload_reason type_reason(std::string_view type, uint8_t *binary)
{
    for (std::string_view t : SCRIPT_TYPES)
        if (contains_blind(type, t))
            return UPLOAD_TYPE_SCRIPT;
    for (std::string_view t : BINARY_TYPES)
        if (type.size() >= t.size() && equals_blind(type.substr(0, t.size()), t))
            *binary = 1;
    return UPLOAD_NONE;
}

static void scan_byte(upload_scan *s, uint8_t c)
{
    if (s->pos < MAGIC_LEN)
        s->head[s->pos] = c;
    s->pos++;
    if (s->pos == MAGIC_LEN)
        check_magic(s);
    memmove(s->raw, s->raw + 1, sizeof s->raw - 1);
    s->raw[sizeof s->raw - 1] = static_cast<uint8_t>(ascii_lower(static_cast<char>(c)));
    // Every opening has its "<" among the five bytes before the one that confirms it.
    s->lt_age =
        c == '<' ? 0 : static_cast<uint8_t>(s->lt_age < OPENING_MAX ? s->lt_age + 1 : OPENING_MAX);
    if (s->lt_age > 0 && s->lt_age <= OPENING_MAX - 1)
        check_opening(s, s->raw[sizeof s->raw - 1]);
    escape_byte(s, c);
}

static void check_magic(upload_scan *s)
{
    for (const magic &m : MAGICS)
        if (s->pos >= m.len && memcmp(s->head, m.bytes, m.len) == 0)
            s->binary = 1;
}

// Script openings, found in the raw bytes where the byte after them confirms them.
// A strong opening is too long to turn up by chance in the random bytes of a
// compressed image; a weak one is not, and counts only at the start of the file.
static void check_opening(upload_scan *s, uint8_t c)
{
    const uint8_t *r = s->raw + sizeof s->raw - 1; // r[0] is c, r[-1] the byte before
    auto ends = [&](std::string_view text) {
        size_t n = text.size();
        if (s->pos < n + 1)
            return false;
        return memcmp(r - n, text.data(), n) == 0;
    };
    bool space = ascii_isspace(static_cast<char>(c));
    bool word = (c >= 'a' && c <= 'z') || c == '$' || c == '(';
    uint64_t len = 0;
    uint32_t f = 0;
    if (space && ends("<?php"))
        len = 5, f = F_OPEN_STRONG;
    else if ((space || word) && ends("<?="))
        len = 3, f = F_OPEN_STRONG;
    else if ((space || word) && ends("<%@"))
        len = 3, f = F_OPEN_STRONG;
    else if ((space || word || c == '=' || c == '-' || c == '!') && ends("<%"))
        len = 2, f = F_OPEN_WEAK;
    else if (space && ends("<?"))
        len = 2, f = F_OPEN_WEAK;
    else if (c == ':' && s->pos >= 5 && memcmp(r - 4, "<jsp", 4) == 0)
        len = 4, f = F_OPEN_STRONG;
    if (!f)
        return;
    uint64_t start = s->pos - 1 - len;
    bool bom = start == sizeof UTF8_BOM && memcmp(s->head, UTF8_BOM, sizeof UTF8_BOM) == 0;
    if (start == 0 || bom) {
        s->reason = UPLOAD_SCRIPT_FILE;
        return;
    }
    add_features(s, f);
}

// Undoes \xHH, \uHHHH and \NNN escapes; other bytes go on as they are. An escape
// that breaks off is dropped with the bytes read so far.
static void escape_byte(upload_scan *s, uint8_t c)
{
    switch (s->esc) {
    case ESC_NONE:
        if (c == '\\')
            s->esc = ESC_START;
        else
            fold_byte(s, c);
        return;
    case ESC_START:
        s->esc_digits = 0;
        s->esc_value = 0;
        if (c == 'x') {
            s->esc = ESC_HEX;
        } else if (c == 'u') {
            s->esc = ESC_UNI;
        } else if (c >= '0' && c <= '7') {
            s->esc = ESC_OCT;
            s->esc_digits = 1;
            s->esc_value = static_cast<uint16_t>(c - '0');
        } else {
            s->esc = c == '\\' ? ESC_START : ESC_NONE;
            fold_byte(s, c);
        }
        return;
    case ESC_HEX:
    case ESC_UNI: {
        int d = digit_value(static_cast<char>(c), 16);
        if (d < 0) {
            s->esc = ESC_NONE;
            escape_byte(s, c);
            return;
        }
        s->esc_value = static_cast<uint16_t>(s->esc_value * 16 + d);
        int need = s->esc == ESC_HEX ? 2 : 4;
        if (++s->esc_digits == need) {
            s->esc = ESC_NONE;
            if (s->esc_value < 0x80)
                fold_byte(s, static_cast<uint8_t>(s->esc_value));
        }
        return;
    }
    case ESC_OCT:
        if (c >= '0' && c <= '7') {
            s->esc_value = static_cast<uint16_t>(s->esc_value * 8 + (c - '0'));
            if (++s->esc_digits == 3) {
                s->esc = ESC_NONE;
                fold_byte(s, static_cast<uint8_t>(s->esc_value & 0xff));
            }
            return;
        }
        s->esc = ESC_NONE;
        fold_byte(s, static_cast<uint8_t>(s->esc_value & 0xff));
        escape_byte(s, c);
        return;
    }
}

// Undoes chr(N): the call and its digits leave the folded code and the character
// takes their place.
static void fold_byte(upload_scan *s, uint8_t c)
{
    if (s->chr_digits != CHR_OUTSIDE) {
        if (c >= '0' && c <= '9' && s->chr_digits < CHR_DIGITS_MAX) {
            s->chr_digits++;
            s->chr_value = static_cast<uint16_t>(s->chr_value * 10 + (c - '0'));
            fold_put(s, c);
            return;
        }
        if (c == ')' && s->chr_digits > 0) {
            s->folded -= 4u + s->chr_digits; // "chr(" and the digits, still in the ring
            s->chr_digits = CHR_OUTSIDE;
            fold_put(s, static_cast<uint8_t>(s->chr_value & 0xff));
            return;
        }
        if (!ascii_isspace(static_cast<char>(c)))
            s->chr_digits = CHR_OUTSIDE;
    }
    fold_put(s, c);
}

// Appends one byte to the folded code, unless folding drops it, and sets the
// capabilities of the tokens it completes.
static void fold_put(upload_scan *s, uint8_t c)
{
    c = static_cast<uint8_t>(ascii_lower(static_cast<char>(c)));
    if (ascii_isspace(static_cast<char>(c)) || c == '\'' || c == '"' || c == '.' || c == '+' ||
        c == '@')
        return;
    char prev = s->folded ? s->fold[(s->folded - 1) & FOLD_MASK] : 0;
    s->fold[s->folded & FOLD_MASK] = static_cast<char>(c);
    s->folded++;
    uint32_t f = 0;
    uint32_t h = pair_hash(static_cast<uint8_t>(prev), c);
    for (int i = TOKEN_INDEX.bucket[h]; i < TOKEN_INDEX.bucket[h + 1]; i++) {
        const fold_token &t = TOKENS[TOKEN_INDEX.order[i]];
        if (fold_ends_with(s, t.text))
            f |= t.features;
    }
    // "$name(": a call through a variable, looked for back from the bracket.
    if (c == '(' && prev != 0) {
        uint32_t k = s->folded - 1;
        uint32_t stop = k > UPLOAD_FOLD_KEEP - 1 ? k - (UPLOAD_FOLD_KEEP - 1) : 0;
        while (k > stop) {
            char b = s->fold[(k - 1) & FOLD_MASK];
            if (!((b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '_'))
                break;
            k--;
        }
        if (k < s->folded - 1 && k > stop && s->fold[(k - 1) & FOLD_MASK] == '$')
            f |= F_DYNCALL;
    }
    // str_replace('junk', '', ...): the empty replacement shows as ",,".
    if (s->junk_watch) {
        s->junk_watch--;
        if (c == ',' && prev == ',')
            f |= F_JUNK;
    }
    if (c == '(' && fold_ends_with(s, "str_replace("))
        s->junk_watch = JUNK_WINDOW;
    if (c == '(' && fold_ends_with(s, "chr(")) {
        s->chr_digits = 0;
        s->chr_value = 0;
    }
    if (f)
        add_features(s, f);
}

static bool fold_ends_with(const upload_scan *s, std::string_view text)
{
    if (s->folded < text.size())
        return false;
    uint32_t end = s->folded;
    for (size_t i = 0; i < text.size(); i++)
        if (s->fold[(end - 1 - i) & FOLD_MASK] != text[text.size() - 1 - i])
            return false;
    return true;
}

static void add_features(upload_scan *s, uint32_t f)
{
    if ((s->features | f) == s->features)
        return;
    s->features |= f;
    s->reason = judge(s);
}

// The combinations of capabilities that make a shell.
static upload_reason judge(const upload_scan *s)
{
    uint32_t f = s->features;
    if ((f & F_SOURCE_BARE) && (f & (F_OPEN_WEAK | F_OPEN_STRONG)))
        f |= F_SOURCE;
    bool exec = f & (F_EXEC_CMD | F_EXEC_CODE);
    if (f & F_CONFIG)
        return UPLOAD_SERVER_CONFIG;
    if (s->binary && (f & F_OPEN_STRONG))
        return UPLOAD_CODE_IN_BINARY;
    if (exec && (f & F_SOURCE))
        return UPLOAD_EXEC_REQUEST;
    if ((f & F_EXEC_CODE) && (f & (F_DECODE | F_JUNK)))
        return UPLOAD_EXEC_DECODED;
    if ((f & F_DYNCALL) && (f & (F_SOURCE | F_JUNK | F_DECODE)))
        return UPLOAD_DYNAMIC_CALL;
    if ((f & F_CLASSLOAD) && (f & (F_SOURCE | F_DECODE)))
        return UPLOAD_CLASS_LOADING;
    if ((f & F_RUNS_ANY) && (f & (F_OPEN_STRONG | F_OPEN_WEAK)))
        return UPLOAD_EXEC_OPEN;
    if ((f & F_FILE_WRITE) && (f & F_SOURCE) && (f & (F_OPEN_STRONG | F_OPEN_WEAK)))
        return UPLOAD_FILE_WRITE;
    return UPLOAD_NONE;
}

static bool contains_blind(std::string_view hay, std::string_view needle)
{
    for (size_t i = 0; i + needle.size() <= hay.size(); i++)
        if (equals_blind(hay.substr(i, needle.size()), needle))
            return true;
    return false;
}

static bool equals_blind(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && ascii_caseeq(a.data(), b.data(), static_cast<int>(a.size()));
}
