#include "conf.h"

#include <cstring>

config Config;

// Matches stop after this many backtracking steps, so that no pattern can stall
// the event loop; a match that reaches the limit counts as no match.
constexpr uint32_t MATCH_LIMIT = 200000;
constexpr size_t JIT_STACK_MIN = 32 * 1024;
constexpr size_t JIT_STACK_MAX = 1024 * 1024;

// Shared by every match; only the event thread matches after start-up.
static pcre2_match_data *match_data;
static pcre2_match_context *match_context;
static pcre2_jit_stack *jit_stack;

pcre2_code *Getpcompile(const char *pattern)
{
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code *re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                                   PCRE2_CASELESS | PCRE2_DOTALL, &error, &offset, nullptr);
    if (re)
        pcre2_jit_compile(re, PCRE2_JIT_COMPLETE); // without JIT the interpreter serves
    return re;
}

int filter_match(const pcre2_code *re, const char *data, int len)
{
    if (!re || !data || len < 0)
        return -1;
    if (!match_data) {
        match_data = pcre2_match_data_create(1, nullptr);
        match_context = pcre2_match_context_create(nullptr);
        if (!match_data || !match_context)
            return -1;
        pcre2_set_match_limit(match_context, MATCH_LIMIT);
        jit_stack = pcre2_jit_stack_create(JIT_STACK_MIN, JIT_STACK_MAX, nullptr);
        if (jit_stack)
            pcre2_jit_stack_assign(match_context, nullptr, jit_stack);
    }
    return pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(data), static_cast<PCRE2_SIZE>(len), 0, 0,
                       match_data, match_context);
}

// The bands of printable ASCII that scrambling rotates within.
struct band {
    char lo, hi;
};
static constexpr band BANDS[] = {{'0', '9'}, {'A', 'Z'}, {'a', 'z'}};

void JVM(char *text, int key)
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
