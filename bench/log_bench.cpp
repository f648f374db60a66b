// What the event thread pays for an access-log line: formatting it into the fixed
// buffer and queueing it, in both forms. The writer thread writes to /dev/null, so
// the figure is the event thread's share, not the disk's: the mutex, a pool block,
// the copy and the queue.

#include <cstring>

#include <benchmark/benchmark.h>

#include "currenttime.h"
#include "http.h"
#include "log.h"

namespace {

const char URL[] = "/1k.html?id=12345&page=2&sort=name&q=blue+shoes";
const char AGENT[] = "Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0";
const char REFERER[] = "http://shop.test/catalogue/shoes?colour=blue";

void access_line(benchmark::State &state)
{
    set_current_time();
    static queued_log log;
    static bool opened = queued_log_open(&log, "/dev/null") == 0;
    if (!opened) {
        state.SkipWithError("cannot open /dev/null");
        return;
    }
    http_request req = {};
    req.method = "GET";
    req.method_len = 3;
    req.url = URL;
    req.url_len = static_cast<int>(strlen(URL));
    req.host = "shop.test";
    req.host_len = 9;
    req.version = 1;
    req.headers[0] = {HEADER_USER_AGENT, "User-Agent", 10, AGENT, static_cast<int>(strlen(AGENT))};
    req.headers[1] = {HEADER_REFERER, "Referer", 7, REFERER, static_cast<int>(strlen(REFERER))};
    req.header_count = 2;
    addr_slot client = {};
    client.in4.sin_family = AF_INET;
    client.in4.sin_addr.s_addr = htonl(0xc0000207);
    access_entry e = {&req, &client, 200, 1024, "passed", nullptr, 200, 3, false};
    bool json = state.range(0) != 0;
    // Every 256 lines the clock stops until the writer has caught up, so that the
    // lines measured are queued, not dropped.
    int batch = 0;
    for (auto _ : state) {
        accesslog_request(&log, &e, json);
        if (++batch < 256)
            continue;
        batch = 0;
        state.PauseTiming();
        while (queued_log_pending(&log) > 0) {
        }
        state.ResumeTiming();
    }
    state.counters["dropped"] = static_cast<double>(log.dropped);
}
BENCHMARK(access_line)->Arg(0)->Arg(1)->ArgName("json");

} // namespace
