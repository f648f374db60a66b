// An idle daemon sleeps: neither its event loop nor its helper threads wake up
// while nothing happens, and a wake-up when something does is immediate.
#include "proxy_fixture.h"

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

using std::chrono::milliseconds;
using std::chrono::steady_clock;

class IdleTest : public ProxyTest {};

// Voluntary context switches of every thread of the process: each is one sleep
// that ended, the count of wake-ups.
static long wakeups(pid_t pid)
{
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(tasks.c_str());
    if (!d)
        return -1;
    long total = 0;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream in(tasks + "/" + e->d_name + "/status");
        for (std::string line; std::getline(in, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                total += std::stol(line.substr(line.find(':') + 1));
    }
    closedir(d);
    return total;
}

// At most 20 wake-ups a second while idle, with one web server and with several
// (whose health check runs from the same loop), and with an idle keep-alive
// client connected; a request after the quiet spell is answered at once.
TEST_F(IdleTest, AnIdleDaemonWakesAtMostTwentyTimesASecond)
{
    ASSERT_TRUE(start_backend());
    for (const std::vector<int> &servers :
         {std::vector<int>{web.port}, std::vector<int>{web.port, dead_port}}) {
        SCOPED_TRACE(servers.size());
        ASSERT_TRUE(restart_proxy(servers));
        Client kept(port);
        const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        ASSERT_TRUE(kept.send(request));
        EXPECT_EQ(kept.read_reply().status, 200);

        std::this_thread::sleep_for(milliseconds(300));
        long before = wakeups(daemon_pid);
        ASSERT_GE(before, 0);
        constexpr int QUIET_SECONDS = 3;
        std::this_thread::sleep_for(std::chrono::seconds(QUIET_SECONDS));
        long per_second = (wakeups(daemon_pid) - before) / QUIET_SECONDS;
        EXPECT_LE(per_second, 20);

        auto asked = steady_clock::now();
        ASSERT_TRUE(kept.send(request));
        EXPECT_EQ(kept.read_reply().status, 200);
        EXPECT_LT(steady_clock::now() - asked, milliseconds(500));
    }
}
