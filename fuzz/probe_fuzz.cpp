// The path resolution and the probe detector over any bytes: resolving never grows
// the path, is idempotent and leaves no "." or ".." segment and no repeated slash;
// the detector reads only inside its input and a known file after any path is found.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "probe.h"
#include "text.h"

namespace {

constexpr size_t INPUT_MAX = 70000;

std::string resolved(const std::string &path)
{
    char *block = static_cast<char *>(malloc(path.size() ? path.size() : 1));
    memcpy(block, path.data(), path.size());
    int n = path_resolve(block, static_cast<int>(path.size()));
    FUZZ_CHECK(n >= 0 && static_cast<size_t>(n) <= path.size());
    std::string out(block, static_cast<size_t>(n));
    free(block);
    return out;
}

bool judge(const std::string &path)
{
    char *block = static_cast<char *>(malloc(path.size() ? path.size() : 1));
    memcpy(block, path.data(), path.size());
    probe_finding why = {};
    bool hit = probe_detect(block, path.size(), &why);
    if (hit)
        FUZZ_CHECK(why.reason != nullptr && why.what != nullptr);
    free(block);
    return hit;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > INPUT_MAX)
        return 0;
    std::string path(reinterpret_cast<const char *>(data), size);
    std::string once = resolved(path);
    FUZZ_CHECK(resolved(once) == once);
    size_t scheme = once.find("://");
    std::string tail = scheme == std::string::npos ? once : once.substr(scheme + 3);
    FUZZ_CHECK(tail.find("/./") == std::string::npos);
    FUZZ_CHECK(tail.find("/../") == std::string::npos);
    FUZZ_CHECK(scheme != std::string::npos || once.find("//") == std::string::npos);
    FUZZ_CHECK(once.find('\\') == std::string::npos || scheme != std::string::npos);
    bool hit = judge(once);
    FUZZ_CHECK(judge(once) == hit);
    FUZZ_CHECK(judge(once + "/.htpasswd"));
    return 0;
}
