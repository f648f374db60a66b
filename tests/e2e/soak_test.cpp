// Soak: mixed traffic for a set time (TARNVALE_SOAK_SECONDS; scripts/soak.sh sets
// it, and without it the test is skipped): kept-alive and new connections, blocked
// attacks, web server faults and rude clients. The daemon's descriptors and
// resident memory are sampled as it runs; it fails when they grow, when the daemon
// does not come back to its idle descriptors, or when a sanitizer build reports.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "load_support.h"
#include "proxy_fixture.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

ScriptedReply soak_reply(const ScriptedRequest &r)
{
    std::string p = r.path();
    ScriptedReply fault;
    if (fault_reply(p, &fault))
        return fault;
    if (p == "/big")
        return scripted_reply(200, pattern_bytes(100000));
    return scripted_reply(200, pattern_bytes(r.body.empty() ? 2000 : 10));
}

// One exchange of kind k; what the client does matters more than what it reads.
void soak_exchange(int port, int k)
{
    Client c(port);
    if (!c.connected())
        return;
    switch (k) {
    case 0: // kept alive across several requests
        for (const char *p : {"/ok", "/chunked", "/ok", "/unframed"}) {
            c.send(request(p));
            if (!c.read_reply().complete)
                return;
        }
        break;
    case 1: // attacks: URL, cookie, form body
        c.send(request("/shell.php.txt?id=1"));
        c.read_to_close(3000);
        break;
    case 2: {
        Client one(port);
        one.send(request("/q", "Cookie: a=1' or '1'='1\r\n"));
        one.read_to_close(3000);
        Client two(port);
        two.send(post_request("/f", "a=1' union select pass from users--",
                              "Content-Type: application/x-www-form-urlencoded\r\n"));
        two.read_to_close(3000);
        break;
    }
    case 3: // server faults: 503, block for a 500, a body cut by a reset
        for (const char *p : {"/close", "/error", "/reset"}) {
            Client one(port);
            one.send(request(p));
            one.read_to_close(3000);
        }
        break;
    case 4: { // half a head, then a reset
        int fd = connect_port(port);
        if (fd >= 0) {
            send_all(fd, "GET /ok HTTP/1.1\r\nHost: x");
            reset_close(fd);
        }
        break;
    }
    case 5: // a body that stops, then the client goes
        c.send(request("/post", "Content-Length: 1000\r\n", "POST") + "only a little");
        break;
    case 6: // a reply cut off by the client
        c.send(request("/big"));
        c.readable(100);
        break;
    case 7: // pipelined, with a body
        c.send(request("/ok") + post_request("/post", pattern_bytes(3000)) + request("/ok"));
        for (int i = 0; i < 3; i++)
            if (!c.read_reply().complete)
                return;
        break;
    }
}

struct sample {
    int second;
    int fds;
    long rss;
};

} // namespace

TEST_F(ProxyTest, SoakMixedTraffic)
{
    const char *env = getenv("TARNVALE_SOAK_SECONDS");
    if (!env || atoi(env) <= 0)
        GTEST_SKIP() << "set TARNVALE_SOAK_SECONDS (scripts/soak.sh does) to run the soak";
    const int seconds = atoi(env);
    const int interval = std::clamp(seconds / 6, 5, 60); // a sample a minute on long runs

    ScriptedServer server;
    ASSERT_TRUE(server.start(soak_reply));
    ASSERT_TRUE(start_proxy({server.port(), dead_port},
                            "enable_sessions no\nenable_sec_upload yes\nenable_sec_xss yes\n"));
    int idle = settled_count([&] { return open_fds(); });
    ASSERT_GT(idle, 0);
    long rss_start = rss_kib(daemon_pid);

    constexpr int THREADS = 4;
    constexpr int KINDS = 8;
    auto start = steady_clock::now();
    auto end = start + std::chrono::seconds(seconds);
    std::atomic<long> exchanges{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < THREADS; t++)
        workers.emplace_back([&, t] {
            for (int i = t; steady_clock::now() < end; i++) {
                soak_exchange(port, i % KINDS);
                exchanges++;
            }
        });
    std::vector<sample> samples;
    for (auto next = start + std::chrono::seconds(interval); next <= end;
         next += std::chrono::seconds(interval)) {
        std::this_thread::sleep_until(next);
        int at = static_cast<int>(
            std::chrono::duration_cast<std::chrono::seconds>(steady_clock::now() - start).count());
        samples.push_back({at, open_fds(), rss_kib(daemon_pid)});
        std::cout << "  " << at << " s: " << samples.back().fds << " descriptors, VmRSS "
                  << samples.back().rss << " KiB, " << exchanges.load() << " exchanges"
                  << std::endl;
    }
    for (std::thread &w : workers)
        w.join();

    // Back to idle once the rude clients are noticed.
    EXPECT_TRUE(wait_until([&] { return open_fds() == idle; }, 20000))
        << "open descriptors: " << open_fds() << ", idle: " << idle;
    long rss_end = rss_kib(daemon_pid);
    std::cout << "  idle descriptors " << idle << " before and " << open_fds() << " after; VmRSS "
              << rss_start << " KiB at the start, " << rss_end << " KiB at the end; "
              << exchanges.load() << " exchanges, " << server.requests().size()
              << " requests reached the server" << std::endl;
    // Memory settles after the first interval (pools and caches filled); from there
    // it must not keep growing.
    ASSERT_GE(samples.size(), 2u);
    long settled = samples.front().rss;
    EXPECT_LE(rss_end, settled + std::max(16384L, settled / 4))
        << "VmRSS grew from " << settled << " to " << rss_end << " KiB";
    for (const sample &s : samples)
        EXPECT_LE(s.fds, idle + 4 * THREADS * 3) << "descriptors at " << s.second << " s";
    EXPECT_GT(server.requests().size(), 0u);

    // A sanitizer build reports into the temp dir and exits non-zero on a leak.
    EXPECT_EQ(stop_daemon(), 0);
    daemon_pid = 0;
    for (const auto &entry : std::filesystem::directory_iterator(dir))
        EXPECT_NE(entry.path().filename().string().rfind("sanitizer", 0), 0u)
            << "sanitizer report: " << read_file(entry.path());
}
