// The SQL-injection detector over hostile bytes: every input gets a verdict without
// a crash or a read outside its bytes, in time proportional to its length; the
// normalisation never grows its text; the same bytes always get the same verdict.
//
// Input: the field as the firewall hands it over (decoded once), up to 64 KiB.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_support.h"
#include "sqli.h"

namespace {

constexpr size_t INPUT_MAX = 65536;
// Far above what linear work takes on 64 KiB even under the sanitizers; a quadratic
// path on a crafted input goes past it.
constexpr double CALL_LIMIT_MS = 250;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > INPUT_MAX)
        size = INPUT_MAX;
    // Exactly the input's bytes, so that ASan stops a read past them.
    char *text = static_cast<char *>(malloc(size ? size : 1));
    if (size)
        memcpy(text, data, size);

    auto start = std::chrono::steady_clock::now();
    sqli_finding why = {};
    bool hit = sqli_detect(text, size, &why);
    double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    FUZZ_CHECK(ms < CALL_LIMIT_MS);
    if (hit) {
        FUZZ_CHECK(why.reason != SQLI_NONE);
        FUZZ_CHECK(why.offset >= 0 && static_cast<size_t>(why.offset) <= SQLI_WINDOW);
        FUZZ_CHECK(sqli_reason_name(why.reason)[0] != 0);
    }
    FUZZ_CHECK(sqli_detect(text, size, nullptr) == hit);

    char *out = static_cast<char *>(malloc(size ? size : 1));
    size_t n = sqli_normalise(text, size, out, size);
    FUZZ_CHECK(n <= size);
    // In place gives the same bytes as into a second block.
    size_t m = sqli_normalise(text, size, text, size);
    FUZZ_CHECK(m == n && memcmp(text, out, n) == 0);
    free(out);
    free(text);
    return 0;
}
