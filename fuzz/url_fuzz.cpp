// URL helpers: urldecode never grows its text, always terminates it and leaves no
// blank run or control byte a pattern could be slipped around; http_in_list and findstring
// read only inside their list, text and range, and agree with a plain scan.
//
// Input: two bytes that place http_in_list's length and findstring's range (counted from
// the end of the text), then a list / word up to the first zero byte, then the text.
// The whole input is also decoded.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "http.h"

namespace {

constexpr size_t INPUT_MAX = 16384;

// A heap block of exactly the bytes given plus `extra` zero bytes, so that ASan stops
// any read past them.
struct exact_block {
    char *p;
    explicit exact_block(std::string_view s, size_t extra)
    {
        size_t n = s.size() + extra;
        p = static_cast<char *>(malloc(n > 0 ? n : 1));
        if (!s.empty())
            memcpy(p, s.data(), s.size());
        memset(p + s.size(), 0, extra);
    }
    ~exact_block() { free(p); }
    exact_block(const exact_block &) = delete;
    exact_block &operator=(const exact_block &) = delete;
};

unsigned char lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

bool same_ignoring_case(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++)
        if (lower(a[i]) != lower(b[i]))
            return false;
    return true;
}

void check_urldecode(std::string_view in)
{
    int len = static_cast<int>(in.size());
    exact_block area(in, 1); // room for the terminator, as the callers give
    int n = urldecode(area.p, len);
    FUZZ_CHECK(n >= 0 && n <= len);
    FUZZ_CHECK(area.p[n] == 0);
    // Blanks fold: one space per run, no other control byte but LF survives.
    for (int i = 0; i < n; i++) {
        unsigned char c = static_cast<unsigned char>(area.p[i]);
        FUZZ_CHECK(c == 0 || c == '\n' || c >= ' ');
        if (i > 0)
            FUZZ_CHECK(!(c == ' ' && area.p[i - 1] == ' '));
    }
    // Nothing to decode, nothing changes.
    if (in.find_first_of("%+") == std::string_view::npos) {
        bool plain = true;
        for (unsigned char c : in)
            plain = plain && (c == 0 || c == '\n' || c > ' ');
        if (plain)
            FUZZ_CHECK(n == len && memcmp(area.p, in.data(), in.size()) == 0);
    }
}

void check_in_list(std::string_view list, std::string_view text, int len)
{
    exact_block l(list, 1);
    // The text is exactly len bytes (one zero byte when empty): the helper may look at
    // its first byte and at no byte past len.
    exact_block t(text.substr(0, static_cast<size_t>(len)), len == 0 ? 1 : 0);
    int got = http_in_list(l.p, t.p, len);

    int want = 0;
    if (!list.empty() && t.p[0] != 0) {
        std::string_view probe(t.p, static_cast<size_t>(len));
        size_t bar = list.find('|');
        while (bar != std::string_view::npos && !want) {
            size_t next = list.find('|', bar + 1);
            std::string_view entry = list.substr(
                bar + 1, next == std::string_view::npos ? std::string_view::npos : next - bar - 1);
            want = same_ignoring_case(entry, probe);
            bar = next;
        }
    }
    FUZZ_CHECK(got == want);
}

void check_findstring(std::string_view word, std::string_view data, int from, int to)
{
    exact_block w(word, 1);
    exact_block d(data, 0);
    int got = findstring(d.p, from, to, w.p);

    int m = static_cast<int>(word.size());
    int want = -1;
    for (int i = from; want < 0 && i + m <= to; i++)
        if (same_ignoring_case(data.substr(static_cast<size_t>(i), static_cast<size_t>(m)), word))
            want = i;
    FUZZ_CHECK(got == want);
    if (got >= 0)
        FUZZ_CHECK(got >= from && got + m <= to);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > INPUT_MAX)
        return 0;
    std::string_view all(reinterpret_cast<const char *>(data), size);
    check_urldecode(all);
    if (size < 2)
        return 0;

    std::string_view rest = all.substr(2);
    size_t nul = rest.find('\0');
    std::string_view head = rest.substr(0, nul);
    std::string_view text =
        nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
    int tlen = static_cast<int>(text.size());

    int len = tlen - data[0] % (tlen + 1);
    check_in_list(head, text, len);

    int from = data[0] % (tlen + 1);
    int to = tlen - data[1] % (tlen - from + 1);
    check_findstring(head, text, from, to);
    return 0;
}
