// The web-shell detector over 64 KiB uploads: ordinary files (the random bytes of a
// compressed image, source code, prose) for its speed in MB/s, and runs of the
// bytes that drive its automata hardest (near misses of its tokens, escapes,
// chr( calls, calls through variables) for the worst time a part can cost. The
// worst must stay under a millisecond.

#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>

#include "upload.h"

namespace {

constexpr size_t PART_SIZE = 64 * 1024;
constexpr size_t READ_SIZE = 16 * 1024; // a body read's worth per feed

std::string repeated(const std::string &unit)
{
    std::string s;
    while (s.size() + unit.size() <= PART_SIZE)
        s += unit;
    return s;
}

std::string compressed_image()
{
    std::string s = "\x89PNG\r\n\x1a\n";
    uint32_t x = 2463534242u;
    while (s.size() < PART_SIZE) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s.push_back(static_cast<char>(x));
    }
    return s;
}

const std::string SOURCE_CODE =
    repeated("static int parse_line(struct parser *p, const char *line, size_t len)\n{\n"
             "    if (len == 0 || line[0] == '#')\n        return 0; /* comments and blanks */\n"
             "    char *eq = memchr(line, '=', len);\n    if (!eq)\n        return -1;\n"
             "    return p->store(p->data, line, (size_t)(eq - line), eq + 1);\n}\n");
const std::string PROSE = repeated(
    "The committee met on Tuesday to review the figures for the second quarter. Sales in the "
    "northern region rose by four percent, while the request for a new warehouse was deferred "
    "until the system upgrade is complete. Please send your comments before Friday.\n");

// Near misses: every one drives a state without completing a shell.
const char *const WORST_UNITS[] = {
    "(",
    "a(",
    "$abcdefghijklmnopqrstuvwxyz_0123456789abcdefghijklmnopqrstu(",
    "system(",
    "request(",
    "\\x7",
    "\\u007",
    "\\17",
    "chr(11)",
    "chr(1",
    "str_replace(,",
    "<?ph",
    "<%",
    "$_ge",
    "getruntime()exe",
};

void judge(benchmark::State &state, const std::string &part)
{
    for (auto _ : state) {
        upload_scan s;
        upload_scan_begin(&s, "upload.bin", 10, "application/octet-stream", 24);
        bool hit = false;
        for (size_t at = 0; at < part.size() && !hit; at += READ_SIZE) {
            size_t n = part.size() - at < READ_SIZE ? part.size() - at : READ_SIZE;
            hit = upload_scan_feed(&s, part.data() + at, n);
        }
        hit = upload_scan_end(&s);
        if (hit) {
            state.SkipWithError(upload_scan_reason(&s));
            return;
        }
        benchmark::DoNotOptimize(hit);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(part.size()));
}

void BM_UploadCompressedImage(benchmark::State &state) { judge(state, compressed_image()); }
void BM_UploadSourceCode(benchmark::State &state) { judge(state, SOURCE_CODE); }
void BM_UploadProse(benchmark::State &state) { judge(state, PROSE); }

void BM_UploadWorst(benchmark::State &state)
{
    const char *unit = WORST_UNITS[state.range(0)];
    state.SetLabel(unit);
    judge(state, repeated(unit));
}

} // namespace

BENCHMARK(BM_UploadCompressedImage)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UploadSourceCode)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UploadProse)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UploadWorst)
    ->DenseRange(0, static_cast<int>(std::size(WORST_UNITS)) - 1)
    ->Unit(benchmark::kMicrosecond);
