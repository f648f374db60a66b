// The checks every forwarded request goes through, with the built-in patterns and
// the default flags: the head checks (with the overflow check on as well), the URL
// checks of a query URL, and the SQL pattern alone over
// that URL and over a 300-byte form body (the inputs of the loopback load in
// run.sh). The patterns' own matching is most of the proxy's work per request.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "checks.h"
#include "conf.h"
#include "http.h"
#include "inspect.h"

namespace {

const char QUERY_URL[] = "/1k.html?id=12345&page=2&sort=name&q=blue+shoes";
const char FORM[] =
    "name=Alice+Walker&email=alice.walker%40example.org&subject=Opening+hours"
    "&message=Hello%2C+could+you+tell+me+when+the+shop+on+the+high+street+opens+on+Sundays"
    "+and+whether+there+is+parking+nearby%3F+Thank+you+very+much+for+your+help.&newsletter=yes"
    "&ref=contact-page&lang=en&pad=xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx";

// The defaults of an empty configuration file: built-in patterns, default flags.
bool load_defaults()
{
    static int loaded = -1;
    if (loaded < 0) {
        char path[] = "/tmp/tarnvale-inspect-bench.XXXXXX";
        int fd = mkstemp(path);
        if (fd < 0)
            return false;
        close(fd);
        loaded = config_init(path) == 0 && checks_init() == 0;
        unlink(path);
    }
    return loaded == 1;
}

// The decoded copy the checks see, as urldecode leaves it.
std::string decoded(const char *text)
{
    std::string copy(text);
    copy.push_back('\0');
    copy.resize(static_cast<size_t>(urldecode(copy.data(), static_cast<int>(strlen(text)))));
    return copy;
}

// One check function over the parsed head of a GET of the query URL.
void over_query_head(benchmark::State &state,
                     inspect_verdict (*check)(http_request *, const inspect_ctx *))
{
    if (!load_defaults()) {
        state.SkipWithError("the defaults did not load");
        return;
    }
    std::string head = std::string("GET ") + QUERY_URL + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    char area[1024];
    memcpy(area, head.c_str(), head.size() + 1);
    buffer in = {area, static_cast<int>(head.size()), static_cast<int>(sizeof area), 1, nullptr};
    http_request req;
    http_lines lines;
    http_init_request(&req, &in, &lines);
    if (http_parse_request(&req, &lines) != HTTP_PARSE_OK) {
        state.SkipWithError("the head did not parse");
        return;
    }
    bufferpool pool;
    bufferpool_init(&pool, 1024, 4);
    addr_slot client = {};
    client.in4.sin_family = AF_INET;
    inspect_ctx ctx = {&pool, nullptr, &client};
    for (auto _ : state) {
        if (check(&req, &ctx) != INSPECT_PASS) {
            state.SkipWithError("the request was refused");
            break;
        }
    }
}

void BM_InspectHeadWithOverflowCheck(benchmark::State &state)
{
    uint8_t saved = Config.enable_sec_overflow;
    Config.enable_sec_overflow = 1;
    over_query_head(state, inspect_head);
    Config.enable_sec_overflow = saved;
}

void BM_InspectQueryUrl(benchmark::State &state) { over_query_head(state, inspect_url); }

void pattern_over(benchmark::State &state, pcre2_code *const *slot, const char *text)
{
    if (!load_defaults()) {
        state.SkipWithError("the defaults did not load");
        return;
    }
    std::string subject = decoded(text);
    for (auto _ : state) {
        if (checks_match(*slot, subject.data(), static_cast<int>(subject.size())) != MATCH_MISS) {
            state.SkipWithError("the pattern matched");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(subject.size()));
}

void BM_SqlPatternOverQueryUrl(benchmark::State &state)
{
    pattern_over(state, &Config.get_sqlfilter, QUERY_URL);
}

void BM_SqlPatternOverFormBody(benchmark::State &state)
{
    pattern_over(state, &Config.post_sqlfilter, FORM);
}

BENCHMARK(BM_InspectHeadWithOverflowCheck);
BENCHMARK(BM_InspectQueryUrl);
BENCHMARK(BM_SqlPatternOverQueryUrl);
BENCHMARK(BM_SqlPatternOverFormBody);

} // namespace
