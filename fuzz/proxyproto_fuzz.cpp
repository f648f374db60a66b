// PROXY header reader: whatever the bytes, it reads only inside them, a whole header
// lies within them and within its version's bound, and every prefix of a whole
// header is still being read, never judged otherwise.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_support.h"
#include "proxyproto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 2 * PROXYPROTO_V2_MAX)
        return 0;
    // A block of exactly the input, so that a read past it stops under ASan.
    char *block = static_cast<char *>(malloc(size > 0 ? size : 1));
    if (size > 0)
        memcpy(block, data, size);
    int len = static_cast<int>(size);
    proxyproto_header h = {};
    proxyproto_result r = proxyproto_parse(block, len, &h);
    if (r == PROXYPROTO_DONE) {
        FUZZ_CHECK(h.len > 0 && h.len <= len);
        FUZZ_CHECK(h.len <= (h.version == 1 ? PROXYPROTO_V1_MAX : PROXYPROTO_V2_MAX));
        FUZZ_CHECK(!h.has_source || h.source.sa.sa_family == AF_INET ||
                   h.source.sa.sa_family == AF_INET6);
        for (int cut = 0; cut < h.len; cut++) {
            proxyproto_header p = {};
            FUZZ_CHECK(proxyproto_parse(block, cut, &p) == PROXYPROTO_PARTIAL);
        }
    }
    free(block);
    return 0;
}
