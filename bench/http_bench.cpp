// Parsing cost of a typical browser request head (about 500 bytes, 12 headers),
// whole in one call as most heads arrive, and of decoding a chunked upload.

#include <arpa/inet.h>
#include <cstring>
#include <string>

#include <benchmark/benchmark.h>

#include "chunked.h"
#include "http.h"

namespace {

const char BROWSER_HEAD[] =
    "GET /shop/products/item.php?id=1234&ref=home HTTP/1.1\r\n"
    "Host: www.example.com\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:109.0) Gecko/20100101 Firefox/115.0\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,*/*;q=0.8\r\n"
    "Accept-Language: en-US,en;q=0.5\r\n"
    "Accept-Encoding: gzip, deflate, br\r\n"
    "Referer: https://www.example.com/shop/index.php\r\n"
    "Connection: keep-alive\r\n"
    "Cookie: sessionid=abc123def456; tarnvale=2; theme=dark\r\n"
    "Upgrade-Insecure-Requests: 1\r\n"
    "Sec-Fetch-Dest: document\r\n"
    "Sec-Fetch-Mode: navigate\r\n"
    "Sec-Fetch-Site: same-origin\r\n"
    "\r\n";

void BM_ParseRequestHead(benchmark::State &state)
{
    char area[1024];
    int len = static_cast<int>(sizeof BROWSER_HEAD - 1);
    memcpy(area, BROWSER_HEAD, static_cast<size_t>(len) + 1);
    buffer buf = {area, len, static_cast<int>(sizeof area), 1, nullptr};
    http_request req;
    http_lines lines;
    for (auto _ : state) {
        http_init_request(&req, &buf, &lines);
        http_parse_result r = http_parse_request(&req, &lines);
        benchmark::DoNotOptimize(r);
        if (r != HTTP_PARSE_OK || req.header_count != 12) {
            state.SkipWithError("the head did not parse");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * len);
    state.counters["head_bytes"] = len;
}

// The head for the web server, with its Host and X-Forwarded-For lines, written
// once per forwarded request.
void BM_WriteRequestHead(benchmark::State &state)
{
    char area[1024];
    int len = static_cast<int>(sizeof BROWSER_HEAD - 1);
    memcpy(area, BROWSER_HEAD, static_cast<size_t>(len) + 1);
    buffer in = {area, len, static_cast<int>(sizeof area), 1, nullptr};
    http_request req;
    http_lines lines;
    http_init_request(&req, &in, &lines);
    if (http_parse_request(&req, &lines) != HTTP_PARSE_OK) {
        state.SkipWithError("the head did not parse");
        return;
    }
    addr_slot client = {};
    client.in4.sin_family = AF_INET;
    client.in4.sin_addr.s_addr = htonl(0xc0a8640b); // 192.168.100.11
    bufferpool pool;
    bufferpool_init(&pool, 1024, 1);
    buffer *out = buffer_alloc(&pool);
    for (auto _ : state) {
        buffer_reset(out);
        benchmark::DoNotOptimize(http_write_request(&req, out, &client, nullptr));
    }
    state.counters["head_bytes"] = out->len;
    buffer_unref(out);
}

// The decoded copy the URL checks work on, made for every request.
void BM_UrlDecodeQuery(benchmark::State &state)
{
    static const char URL[] = "/shop/products/item.php?id=1234&ref=home&q=blue+shoes";
    char area[sizeof URL];
    for (auto _ : state) {
        memcpy(area, URL, sizeof URL);
        benchmark::DoNotOptimize(urldecode(area, static_cast<int>(sizeof URL - 1)));
    }
}

// A 300-byte urlencoded form body, decoded for the body check of a POST.
void BM_UrlDecodeForm(benchmark::State &state)
{
    static const char FORM[] =
        "name=Alice+Walker&email=alice.walker%40example.org&subject=Opening+hours"
        "&message=Hello%2C+could+you+tell+me+when+the+shop+on+the+high+street+opens+on+Sundays"
        "+and+whether+there+is+parking+nearby%3F+Thank+you+very+much+for+your+help.&newsletter=yes"
        "&ref=contact-page&lang=en&pad=xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx";
    char area[sizeof FORM];
    for (auto _ : state) {
        memcpy(area, FORM, sizeof FORM);
        benchmark::DoNotOptimize(urldecode(area, static_cast<int>(sizeof FORM - 1)));
    }
}

// A 64 KiB upload in the 8 KiB chunks curl sends, decoded in place as the body
// phase does; the framing is restored from a copy before each pass.
void BM_DecodeChunkedBody(benchmark::State &state)
{
    std::string framed;
    const std::string chunk(8192, 'u');
    for (int i = 0; i < 8; i++)
        framed += "2000\r\n" + chunk + "\r\n";
    framed += "0\r\n\r\n";
    std::string work = framed;
    for (auto _ : state) {
        memcpy(work.data(), framed.data(), framed.size());
        chunked_body c;
        chunked_body_init(&c);
        int out = 0;
        int used = 0;
        chunked_body_result r =
            chunked_body_decode(&c, work.data(), static_cast<int>(work.size()), &out, &used);
        benchmark::DoNotOptimize(r);
        if (r != CHUNKED_BODY_DONE || out != 8 * 8192) {
            state.SkipWithError("the body did not decode");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(framed.size()));
}

BENCHMARK(BM_ParseRequestHead);
BENCHMARK(BM_DecodeChunkedBody);
BENCHMARK(BM_WriteRequestHead);
BENCHMARK(BM_UrlDecodeQuery);
BENCHMARK(BM_UrlDecodeForm);

} // namespace
