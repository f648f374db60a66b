// Slow clients alongside normal ones: tricklers (one head byte at a time), slow
// head senders (a head in a few pieces, seconds apart) and non-readers (a large
// reply they never read) must not slow normal clients down. Bounded to about ten
// seconds of load; the normal clients' latencies are printed.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "proxy_fixture.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr int TRICKLERS = 60;
constexpr int SLOW_SENDERS = 20;
constexpr int NON_READERS = 20;
constexpr int NORMAL_THREADS = 4;
constexpr auto LOAD_TIME = std::chrono::seconds(8);
constexpr size_t BIG_REPLY = 2 * 1024 * 1024;

class SlowClientTest : public ProxyTest {};

} // namespace

TEST_F(SlowClientTest, NormalClientsStayFastAmongSlowOnes)
{
    ScriptedServer server;
    const std::string big(BIG_REPLY, 'b');
    ASSERT_TRUE(server.start([&big](const ScriptedRequest &r) {
        return scripted_reply(200, r.path() == "/big" ? big : "ok");
    }));
    ASSERT_TRUE(start_proxy({server.port()}));

    const std::string head = request("/slow");
    std::vector<int> slow; // every slow client's socket, closed at the end
    for (int i = 0; i < TRICKLERS + SLOW_SENDERS; i++) {
        int fd = connect_port(port);
        ASSERT_GE(fd, 0);
        slow.push_back(fd);
    }
    for (int i = 0; i < NON_READERS; i++) {
        int fd = connect_port(port);
        ASSERT_GE(fd, 0);
        int small = 4096;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        send_all(fd, request("/big"));
        slow.push_back(fd);
    }

    // The non-readers' replies first fill the socket buffers towards them (megabytes
    // on loopback); the normal clients are measured beside them once that is done.
    std::this_thread::sleep_for(milliseconds(1000));

    std::atomic<bool> stop{false};
    std::thread slow_load([&] {
        size_t trickled = 0;
        size_t piece = 0;
        for (int tick = 0; !stop; tick++) {
            // Tricklers: a byte every 200 ms; slow senders: a quarter of the head every 2 s.
            if (trickled < head.size() - 1) {
                for (int i = 0; i < TRICKLERS; i++)
                    send_all(slow[i], head.substr(trickled, 1));
                trickled++;
            }
            if (tick % 10 == 0 && piece < 3) {
                size_t quarter = head.size() / 4;
                for (int i = TRICKLERS; i < TRICKLERS + SLOW_SENDERS; i++)
                    send_all(slow[i], head.substr(piece * quarter, quarter));
                piece++;
            }
            std::this_thread::sleep_for(milliseconds(200));
        }
    });

    std::mutex mutex;
    std::vector<double> latencies;
    int failures = 0;
    std::vector<std::thread> normal;
    auto until = steady_clock::now() + LOAD_TIME;
    for (int t = 0; t < NORMAL_THREADS; t++)
        normal.emplace_back([&] {
            while (steady_clock::now() < until) {
                auto start = steady_clock::now();
                received r = round_trip(port, request("/n", "Connection: close\r\n"), 3000);
                double ms =
                    std::chrono::duration<double, std::milli>(steady_clock::now() - start).count();
                std::lock_guard<std::mutex> lock(mutex);
                latencies.push_back(ms);
                if (r.bytes.rfind("HTTP/1.1 200", 0) != 0)
                    failures++;
                std::this_thread::sleep_for(milliseconds(20));
            }
        });
    for (std::thread &t : normal)
        t.join();
    stop = true;
    slow_load.join();
    for (int fd : slow)
        close(fd);

    ASSERT_FALSE(latencies.empty());
    std::sort(latencies.begin(), latencies.end());
    double p50 = latencies[latencies.size() / 2];
    double p99 = latencies[latencies.size() * 99 / 100];
    double worst = latencies.back();
    std::cout << "  normal requests " << latencies.size() << " beside " << TRICKLERS
              << " tricklers, " << SLOW_SENDERS << " slow senders, " << NON_READERS
              << " non-readers: p50 " << p50 << " ms, p99 " << p99 << " ms, max " << worst
              << " ms, failed " << failures << "\n";
    EXPECT_EQ(failures, 0);
    // The bound is on the 99th percentile: on a loaded machine a single request may
    // wait on the scheduler, whatever the daemon does.
    EXPECT_LT(p99, 1000.0);
}
