// The web-shell detector over any file part: whatever the split of the content
// into pieces, the verdict and its reason are those of the whole; a verdict once
// given stays; every piece is read inside its bytes; and the work stays linear (a
// time limit per input that a quadratic walk over 64 KiB would break).
//
// Input: one byte for the size of the pieces, one for the name's length, one for
// the type's length, then the name, the type and the content.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_support.h"
#include "upload.h"

namespace {

constexpr size_t INPUT_MAX = 65536;
// Far above the detector's need for 64 KiB (well under a millisecond, byte by byte
// in a sanitizer build a few), far below what a quadratic walk would take.
constexpr double TIME_LIMIT_MS = 2000;

struct verdict {
    bool hit;
    const char *reason;
};

// Feeds the content `step` bytes at a time, each piece in a block of exactly its
// bytes, and checks that a verdict, once given, stays.
verdict feed_in_steps(const uint8_t *name, size_t name_len, const uint8_t *type, size_t type_len,
                      const uint8_t *content, size_t len, size_t step)
{
    upload_scan s;
    upload_scan_begin(&s, reinterpret_cast<const char *>(name), name_len,
                      reinterpret_cast<const char *>(type), type_len);
    exact_buffer piece;
    bool found = false;
    for (size_t at = 0; at < len; at += step) {
        size_t n = len - at < step ? len - at : step;
        piece.set(content + at, n);
        bool hit = upload_scan_feed(&s, piece.buf.data, n);
        FUZZ_CHECK(hit || !found);
        found = hit;
    }
    bool hit = upload_scan_end(&s);
    FUZZ_CHECK(hit || !found);
    return {hit, upload_scan_reason(&s)};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3 || size > INPUT_MAX)
        return 0;
    size_t step = data[0] ? data[0] : 1;
    size_t name_len = data[1] % 64;
    size_t type_len = data[2] % 64;
    data += 3;
    size = size - 3;
    if (name_len + type_len > size)
        return 0;
    const uint8_t *name = data;
    const uint8_t *type = data + name_len;
    const uint8_t *content = type + type_len;
    size_t len = size - name_len - type_len;

    auto start = std::chrono::steady_clock::now();
    verdict whole = feed_in_steps(name, name_len, type, type_len, content, len, len ? len : 1);
    verdict split = feed_in_steps(name, name_len, type, type_len, content, len, step);
    verdict bytes = feed_in_steps(name, name_len, type, type_len, content, len, 1);
    double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    FUZZ_CHECK(whole.hit == split.hit && whole.hit == bytes.hit);
    FUZZ_CHECK(strcmp(whole.reason, split.reason) == 0 && strcmp(whole.reason, bytes.reason) == 0);
    FUZZ_CHECK(ms < TIME_LIMIT_MS);
    return 0;
}
