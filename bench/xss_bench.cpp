// The XSS and probe detectors: a 300-byte form field (benign and hostile) must take
// at most 2 microseconds, and the worst 64 KiB inputs constructed here at most 1 ms.
// The worst cases aim at each look-ahead: tag starts, quotes before ";" and a call,
// references, escape chains that take every decoding round, script schemes with
// blanks between their letters, and long paths of many segments.

#include <string>

#include <benchmark/benchmark.h>

#include "probe.h"
#include "xss.h"

namespace {

const std::string FIELD =
    "Hello, could you tell me when the shop on the high street opens on Sundays and "
    "whether there is parking nearby? We'd come with 3 < 4 kids (ages 2-9) and a dog. "
    "My e-mail: alice.walker@example.org; phone +44 20 7946 0000. Thanks! > Alice "
    "P.S. the page at /shop/index.php?id=12 shows vector<int> in its title.........";
const std::string ATTACK =
    "\"><img src=x onerror=alert(1)>x' onmouseover='alert(1)' javascript:alert(1) "
    "%253Csvg%252Fonload%253Dalert(1)%253E &#106;&#97;&#118;&#97;&#115;&#99;&#114;"
    "&#105;&#112;&#116;&#58;alert(1) ';alert(String.fromCharCode(88,83,83))//\";"
    "alert(document.cookie)//</script><script>alert(1)</script>.....................";

std::string repeat(const std::string &unit, size_t size)
{
    std::string out;
    while (out.size() + unit.size() <= size)
        out += unit;
    out.append(size - out.size(), 'a');
    return out;
}

void run_xss(benchmark::State &state, const std::string &text)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(xss_detect(text.data(), text.size(), nullptr));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

void run_probe(benchmark::State &state, const std::string &path)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(probe_detect(path.data(), path.size(), nullptr));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(path.size()));
}

constexpr size_t BIG = 65536;

void BM_XssField300(benchmark::State &s) { run_xss(s, FIELD.substr(0, 300)); }
void BM_XssAttack300(benchmark::State &s) { run_xss(s, ATTACK.substr(0, 300)); }
void BM_XssWorstTags(benchmark::State &s) { run_xss(s, repeat("<meta x ", BIG)); }
void BM_XssWorstQuotes(benchmark::State &s) { run_xss(s, repeat("';a(", BIG)); }
void BM_XssWorstEscapes(benchmark::State &s) { run_xss(s, repeat("%2525253C", BIG)); }
void BM_XssWorstReferences(benchmark::State &s) { run_xss(s, repeat("&#00000000", BIG)); }
void BM_XssWorstSchemes(benchmark::State &s) { run_xss(s, repeat("j a v a s c r i p t ", BIG)); }
void BM_XssWorstWords(benchmark::State &s) { run_xss(s, repeat(" onx document.x d ", BIG)); }
void BM_ProbePath(benchmark::State &s) { run_probe(s, "/index.php/blog/2024/05/some-post"); }
void BM_ProbeWorstSegments(benchmark::State &s) { run_probe(s, repeat("/a.php", 4096)); }
void BM_ProbeWorstSegments64K(benchmark::State &s) { run_probe(s, repeat("/a", BIG)); }

} // namespace

BENCHMARK(BM_XssField300);
BENCHMARK(BM_XssAttack300);
BENCHMARK(BM_XssWorstTags);
BENCHMARK(BM_XssWorstQuotes);
BENCHMARK(BM_XssWorstEscapes);
BENCHMARK(BM_XssWorstReferences);
BENCHMARK(BM_XssWorstSchemes);
BENCHMARK(BM_XssWorstWords);
BENCHMARK(BM_ProbePath);
BENCHMARK(BM_ProbeWorstSegments);
BENCHMARK(BM_ProbeWorstSegments64K);
