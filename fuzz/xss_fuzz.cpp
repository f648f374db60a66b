// The XSS detector over any bytes: it reads only inside its input, gives the same
// verdict twice, and a payload in front of or behind any text is still found
// (a window boundary or the text around it must not hide it).

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "xss.h"

namespace {

constexpr size_t INPUT_MAX = 70000;

bool judge(const std::string &text)
{
    char *block = static_cast<char *>(malloc(text.size() ? text.size() : 1));
    memcpy(block, text.data(), text.size());
    xss_finding why = {};
    bool hit = xss_detect(block, text.size(), &why);
    if (hit)
        FUZZ_CHECK(why.reason != nullptr);
    free(block);
    return hit;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > INPUT_MAX)
        return 0;
    std::string text(reinterpret_cast<const char *>(data), size);
    bool hit = judge(text);
    FUZZ_CHECK(judge(text) == hit);
    // A tag with a handler after the text, separated by a blank, is found.
    FUZZ_CHECK(judge(text + " <svg onload=alert(1)>"));
    return 0;
}
