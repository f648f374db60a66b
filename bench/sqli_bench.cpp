// The SQL-injection detector per field: a 300-byte form value of prose and one of
// an attack (at most 2 us each), and the worst 64 KiB inputs we could build (at
// most 1 ms each): runs of quotes, open comments, brackets, percent chains, line
// comments, words cut by comments, logic chains and near misses of every rule.

#include <string>

#include <benchmark/benchmark.h>

#include "sqli.h"

namespace {

constexpr size_t FIELD = 300;
constexpr size_t WORST = 65536;

std::string fill(const std::string &unit, size_t size)
{
    std::string s;
    while (s.size() + unit.size() <= size)
        s += unit;
    return s;
}

void run(benchmark::State &state, const std::string &text)
{
    for (auto _ : state) {
        bool hit = sqli_detect(text.data(), text.size(), nullptr);
        benchmark::DoNotOptimize(hit);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_SqliProse300(benchmark::State &state)
{
    run(state, fill("Hello, could you tell me when the shop on O'Connell street opens "
                    "on Sundays, and whether I can select a union rep or drop by? ",
                    FIELD));
}
BENCHMARK(BM_SqliProse300);

void BM_SqliPlainValue300(benchmark::State &state)
{
    run(state, fill("alice.walker@example.org 12345 blue shoes size 42 ", FIELD));
}
BENCHMARK(BM_SqliPlainValue300);

void BM_SqliAttack300(benchmark::State &state)
{
    // An attack near the end of its field: everything before it is read.
    std::string text = fill("x ", FIELD - 60) + "1' AND 1234=(SELECT 1234 FROM PG_SLEEP(5))-- x";
    run(state, text);
}
BENCHMARK(BM_SqliAttack300);

void BM_SqliWorst64K(benchmark::State &state, const char *unit) { run(state, fill(unit, WORST)); }
BENCHMARK_CAPTURE(BM_SqliWorst64K, quotes, "'");
BENCHMARK_CAPTURE(BM_SqliWorst64K, doubled_quotes, "''x");
BENCHMARK_CAPTURE(BM_SqliWorst64K, open_comments, "/*");
BENCHMARK_CAPTURE(BM_SqliWorst64K, versioned_comments, "/*!1");
BENCHMARK_CAPTURE(BM_SqliWorst64K, closed_comments, "/**/");
BENCHMARK_CAPTURE(BM_SqliWorst64K, words_cut_by_comments, "a/**/");
BENCHMARK_CAPTURE(BM_SqliWorst64K, brackets, "(");
BENCHMARK_CAPTURE(BM_SqliWorst64K, bracket_pairs, "(1)");
BENCHMARK_CAPTURE(BM_SqliWorst64K, percent_chain, "%25");
BENCHMARK_CAPTURE(BM_SqliWorst64K, line_comments, "--x\n");
BENCHMARK_CAPTURE(BM_SqliWorst64K, hash_comments, "#\n");
BENCHMARK_CAPTURE(BM_SqliWorst64K, logic_chain, " and 1");
BENCHMARK_CAPTURE(BM_SqliWorst64K, comparisons, " or a=b");
BENCHMARK_CAPTURE(BM_SqliWorst64K, case_without_then, " case when 1 ");
BENCHMARK_CAPTURE(BM_SqliWorst64K, union_without_select, " union all ");
BENCHMARK_CAPTURE(BM_SqliWorst64K, calls, "sleep(");
BENCHMARK_CAPTURE(BM_SqliWorst64K, dollar_quotes, "$a$");
BENCHMARK_CAPTURE(BM_SqliWorst64K, q_quotes, "q'[");
BENCHMARK_CAPTURE(BM_SqliWorst64K, entities, "&#");
BENCHMARK_CAPTURE(BM_SqliWorst64K, semicolons, "; select a ");
BENCHMARK_CAPTURE(BM_SqliWorst64K, escapes, "\\'");

} // namespace
