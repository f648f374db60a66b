// The check registry: the table of checks, its rules proved at compile time, the
// built-in pattern texts and their start-up compilation, and the pattern runtime.
#include "checks.h"

#include <cstdio>
#include <cstring>
#include <iterator>
#include <string_view>

#include "filters.inc"

static_assert(sizeof(FILTER_TEXT_A) <= FILTER_BUF_SIZE);
static_assert(sizeof(FILTER_TEXT_B) <= FILTER_BUF_SIZE);

// The plain built-in pattern of the overflow check.
constexpr const char OVERFLOW_FILTER_TEXT[] = "%00|%u0000|%0a";

// Matches stop after this many backtracking steps, so that no pattern can stall
// the event loop; a match that reaches the limit has not judged its bytes.
constexpr uint32_t MATCH_STEPS = 200000;
constexpr size_t JIT_STACK_MIN = 32 * 1024;
constexpr size_t JIT_STACK_MAX = 1024 * 1024;

// The checks in the order they run. A hit ends the request, so the order decides
// which label a request with several attacks is recorded under. The names are
// those the access log and the status page show: operators' queries depend on them.
constexpr check_row Checks[] = {
    {.name = "method",
     .place = CHECK_HEAD,
     .detector = DETECT_METHOD,
     .flag = &config::enable_sec_method,
     .label = "HTTP Method Attack:"},
    {.name = "url_length", .place = CHECK_HEAD, .detector = DETECT_URL_LENGTH},
    {.name = "overflow",
     .place = CHECK_HEAD,
     .detector = DETECT_OVERFLOW,
     .flag = &config::enable_sec_overflow,
     .pattern = &config::overflow_filter,
     .pattern_name = "overflow_filter",
     .builtin = OVERFLOW_FILTER_TEXT,
     .label = "Overflow Or Special Attack:"},
    {.name = "host", .place = CHECK_HEAD, .detector = DETECT_NO_HOST},
    {.name = "content_type", .place = CHECK_HEAD, .detector = DETECT_ONE_TYPE},
    {.name = "getsql",
     .place = CHECK_URL,
     .detector = DETECT_SQLI,
     .flag = &config::enable_sec_getsql,
     .pattern = &config::get_sqlfilter,
     .pattern_name = "get_sqlfilter",
     .label = "GET SQL Attack:"},
    {.name = "cgi",
     .place = CHECK_URL,
     .detector = DETECT_PROBE,
     .flag = &config::enable_sec_cgi,
     .pattern = &config::cgi_filter,
     .pattern_name = "cgi_filter",
     .label = "CGI Attack:"},
    {.name = "xss",
     .place = CHECK_URL,
     .detector = DETECT_XSS,
     .flag = &config::enable_sec_xss,
     .pattern = &config::xss_filter,
     .pattern_name = "xss_filter",
     .label = "XSS Attack:"},
    {.name = "cookiesql",
     .place = CHECK_COOKIE,
     .detector = DETECT_SQLI,
     .flag = &config::enable_sec_cookiesql,
     .pattern = &config::cookie_sqlfilter,
     .pattern_name = "cookie_sqlfilter",
     .label = "Cookie SQL Attack:"},
    {.name = "cookiexss",
     .place = CHECK_COOKIE,
     .detector = DETECT_XSS,
     .flag = &config::enable_sec_xss,
     .pattern = &config::xss_filter,
     .pattern_name = "xss_filter",
     .label = "XSS Attack:"},
    {.name = "headersql",
     .place = CHECK_HEADER,
     .detector = DETECT_SQLI,
     .flag = &config::enable_sec_headersql,
     .pattern = &config::header_sqlfilter,
     .pattern_name = "header_sqlfilter",
     .label = "Header SQL Attack:"},
    {.name = "headerxss",
     .place = CHECK_HEADER,
     .detector = DETECT_XSS,
     .flag = &config::enable_sec_xss,
     .pattern = &config::xss_filter,
     .pattern_name = "xss_filter",
     .label = "XSS Attack:"},
    {.name = "body_size",
     .place = CHECK_BODY,
     .detector = DETECT_BODY_SIZE,
     .label = "Body Too Large Attack:"},
    {.name = "charset",
     .place = CHECK_BODY,
     .detector = DETECT_CHARSET,
     .label = "Body Charset Attack:"},
    {.name = "postsql",
     .place = CHECK_FORM,
     .detector = DETECT_SQLI,
     .flag = &config::enable_sec_postsql,
     .pattern = &config::post_sqlfilter,
     .pattern_name = "post_sqlfilter",
     .label = "Post SQL Attack:"},
    {.name = "postxss",
     .place = CHECK_FORM,
     .detector = DETECT_XSS,
     .flag = &config::enable_sec_xss,
     .pattern = &config::xss_filter,
     .pattern_name = "xss_filter",
     .label = "XSS Attack:"},
    {.name = "field_length",
     .place = CHECK_BODY_READ,
     .detector = DETECT_FIELD_LENGTH,
     .label = "Field Too Long Attack:"},
    {.name = "body_shape",
     .place = CHECK_BODY_READ,
     .detector = DETECT_BODY_SHAPE,
     .label = "Malformed Body Attack:"},
    {.name = "upload",
     .place = CHECK_UPLOAD,
     .detector = DETECT_UPLOAD,
     .flag = &config::enable_sec_upload,
     .label = "Upload Webshell Attack:"},
    {.name = "error",
     .place = CHECK_REPLY,
     .detector = DETECT_STATUS,
     .flag = &config::enable_sec_error},
};
static_assert(std::size(Checks) == CheckCount);

// The rules the inspection, the slot handling and the booking of blocks rely on,
// proved before anything runs.
constexpr bool checks_are_sound()
{
    for (size_t i = 0; i < std::size(Checks); i++) {
        const check_row &c = Checks[i];
        // The places are visited in their order, so the rows must be grouped by place.
        if (i > 0 && c.place < Checks[i - 1].place)
            return false;
        // A block is booked by name: "malformed" is the parser's, and no two checks
        // may share one.
        if (std::string_view(c.name) == "malformed")
            return false;
        for (size_t j = 0; j < i; j++)
            if (std::string_view(c.name) == Checks[j].name)
                return false;
        // A check that matches a pattern has a slot that config_init gives back, and
        // a slot has a name; a built-in text only where no detector stands in for it.
        bool has_detector =
            c.detector == DETECT_PROBE || c.detector == DETECT_XSS || c.detector == DETECT_SQLI;
        bool uses_pattern =
            c.detector == DETECT_PATTERN || c.detector == DETECT_OVERFLOW || has_detector;
        if (uses_pattern != (c.pattern != nullptr))
            return false;
        if (c.pattern && (!c.pattern_name || !config_is_pattern_slot(c.pattern) ||
                          has_detector == (c.builtin != nullptr)))
            return false;
        // A slot with a built-in text is compiled once: it belongs to one check. The
        // slot of a detector may serve the detector's checks in several places.
        for (size_t j = 0; j < i; j++)
            if (c.pattern && Checks[j].pattern == c.pattern &&
                (c.builtin || Checks[j].builtin || c.detector != Checks[j].detector))
                return false;
    }
    return true;
}
static_assert(checks_are_sound());

// Shared by every match; only the event thread matches after start-up.
static pcre2_match_data *match_data;
static pcre2_match_context *match_context;
static pcre2_jit_stack *jit_stack;

static bool match_setup();

int checks_init()
{
    for (const check_row &chk : Checks) {
        if (!chk.pattern || !chk.builtin || Config.*chk.pattern)
            continue;
        pcre2_code *re = chk.scrambled ? checks_compile_scrambled(chk.builtin)
                                       : config_compile_pattern(chk.builtin);
        if (!re) {
            fprintf(stderr, "ERROR: the built-in %s of the %s check does not compile\n",
                    chk.pattern_name, chk.name);
            return -1;
        }
        config_adopt_pattern(chk.pattern, re);
    }
    return 0;
}

const char *checks_name(int blocked_by)
{
    if (blocked_by < 1 || blocked_by > CheckCount)
        return "malformed";
    return Checks[blocked_by - 1].name;
}

int checks_blocked_by(check_detector detector)
{
    for (int i = 0; i < CheckCount; i++)
        if (Checks[i].detector == detector)
            return i + 1;
    return 0;
}

check_match checks_match(const pcre2_code *re, const char *data, int len)
{
    if (!re)
        return MATCH_MISS;
    if (len < 0 || (!data && len > 0) || !match_setup())
        return MATCH_ERROR;
    int rc = pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(data ? data : ""),
                         static_cast<PCRE2_SIZE>(len), 0, 0, match_data, match_context);
    if (rc >= 0)
        return MATCH_HIT;
    switch (rc) {
    case PCRE2_ERROR_NOMATCH:
        return MATCH_MISS;
    case PCRE2_ERROR_MATCHLIMIT:
    case PCRE2_ERROR_DEPTHLIMIT:
    case PCRE2_ERROR_HEAPLIMIT:
    case PCRE2_ERROR_JIT_STACKLIMIT:
        return MATCH_LIMIT;
    default:
        return MATCH_ERROR;
    }
}

// The bands of printable ASCII that scrambling rotates within.
struct band {
    char lo, hi;
};
static constexpr band BANDS[] = {{'0', '9'}, {'A', 'Z'}, {'a', 'z'}};

void checks_unscramble(char *text, int key)
{
    for (char *p = text; *p; p++) {
        for (const band &b : BANDS) {
            if (*p < b.lo || *p > b.hi)
                continue;
            int n = b.hi - b.lo + 1;
            int k = ((key % n) + n) % n;
            *p = static_cast<char>(b.lo + (*p - b.lo + k) % n);
            break;
        }
    }
}

pcre2_code *checks_compile_scrambled(const char *text)
{
    char work[FILTER_BUF_SIZE];
    size_t n = strnlen(text, sizeof work - 1);
    memcpy(work, text, n);
    work[n] = 0;
    checks_unscramble(work, FILTER_KEY);
    return config_compile_pattern(work);
}

// The match data and the limits, made by the first match. False when they cannot be
// had; a later match tries again. A JIT stack is optional: without one the JIT runs
// on its small default stack, and a match that needs more reports the limit.
static bool match_setup()
{
    if (match_data && match_context)
        return true;
    if (!match_data)
        match_data = pcre2_match_data_create(1, nullptr);
    if (!match_context) {
        match_context = pcre2_match_context_create(nullptr);
        if (match_context) {
            pcre2_set_match_limit(match_context, MATCH_STEPS);
            jit_stack = pcre2_jit_stack_create(JIT_STACK_MIN, JIT_STACK_MAX, nullptr);
            if (jit_stack)
                pcre2_jit_stack_assign(match_context, nullptr, jit_stack);
        }
    }
    return match_data && match_context;
}
