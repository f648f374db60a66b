// Capacity and back-pressure: a daemon started with room for 1024 descriptors meets more clients
// than it may accept, and more requests in flight than it has descriptors for.
// It keeps serving those it holds, closes clients that hold a slot without a
// request to make room for new ones, lets the rest wait in the backlog, never
// runs out of descriptors in a way that ends it, and recovers when the clients leave.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "load_support.h"
#include "proxy_fixture.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr rlim_t DAEMON_NOFILE = 1024;
constexpr int CLIENTS = 700; // past what 1024 descriptors allow (two per client)

// Clock ticks the process has run on a processor, user and system time together.
long cpu_ticks(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    size_t paren = line.rfind(')');
    if (paren == std::string::npos)
        return -1;
    std::istringstream fields(line.substr(paren + 2));
    std::string skip;
    for (int i = 0; i < 11; i++) // state ... cmajflt
        fields >> skip;
    long utime = 0, stime = 0;
    fields >> utime >> stime;
    return utime + stime;
}

class CapacityTest : public ProxyTest {
  protected:
    void TearDown() override
    {
        for (int fd : held)
            close(fd);
        ProxyTest::TearDown();
    }

    // Starts the daemon with a descriptor limit of 1024 (or another): its probe then
    // sizes every table for that many.
    bool start_limited(int server_port, rlim_t nofile = DAEMON_NOFILE)
    {
        rlimit saved;
        getrlimit(RLIMIT_NOFILE, &saved);
        rlimit lowered = saved;
        lowered.rlim_cur = nofile;
        setrlimit(RLIMIT_NOFILE, &lowered);
        bool ok = start_proxy({server_port});
        setrlimit(RLIMIT_NOFILE, &saved);
        if (!ok)
            return false;
        idle = settled_count([&] { return open_fds(); });
        return idle > 0;
    }

    void expect_serving()
    {
        Client c(port);
        ASSERT_TRUE(c.send(request("/after")));
        ClientReply r = c.read_reply();
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "ok");
    }

    // Closes every held client; the daemon goes back to its idle descriptors and serves.
    void let_go_and_expect_idle()
    {
        for (int fd : held)
            close(fd);
        held.clear();
        EXPECT_TRUE(wait_until([&] { return open_fds() == idle; }, 20000))
            << "open descriptors: " << open_fds() << ", idle: " << idle;
        expect_serving();
    }

    std::vector<int> held;
    int idle = -1;
};

} // namespace

// Connections that never send a byte hold their slots only until newer clients need
// them: each client past the limit takes the slot of the oldest unfinished head.
TEST_F(CapacityTest, ClientsPastTheLimitTakeTheSlotsOfTheOldestHeads)
{
    ScriptedServer server;
    ASSERT_TRUE(server.start([](const ScriptedRequest &) { return scripted_reply(200, "ok"); }));
    ASSERT_TRUE(start_limited(server.port()));

    for (int i = 0; i < CLIENTS; i++) {
        int fd = connect_port(port); // completed by the kernel, accepted or not
        ASSERT_GE(fd, 0) << "connection " << i;
        held.push_back(fd);
    }
    int full = settled_count([&] { return open_fds(); }, 10000);
    int accepted = full - idle;
    std::cout << "  idle descriptors " << idle << ", with " << CLIENTS << " clients " << full
              << "\n";
    EXPECT_LE(full, static_cast<int>(DAEMON_NOFILE));
    EXPECT_GT(accepted, CLIENTS / 2) << "clients accepted";
    EXPECT_LT(accepted, CLIENTS) << "the daemon holds no more than its limit";

    // At the limit, with every client taken in, the daemon waits; it does not spin.
    long before = cpu_ticks(daemon_pid);
    std::this_thread::sleep_for(milliseconds(2000));
    long spent = cpu_ticks(daemon_pid) - before;
    long per_second = sysconf(_SC_CLK_TCK);
    std::cout << "  processor time at the limit: " << spent * 100 / (2 * per_second) << "%\n";
    EXPECT_LT(spent, per_second) << "more than half a processor while idle at the limit";

    // The oldest made room for the newest: they were closed without a byte, and
    // the newest are served.
    for (int i = 0; i < 20; i++) {
        SCOPED_TRACE(i);
        received r = recv_until_close(held[i], 2000);
        EXPECT_TRUE(r.closed) << "the oldest silent client kept its slot";
        EXPECT_EQ(r.bytes, "");
    }
    for (size_t i = held.size() - 20; i < held.size(); i++) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(send_all(held[i], request("/held")));
        received r = recv_until_close(held[i], 10000);
        EXPECT_EQ(r.bytes.rfind("HTTP/1.1 200", 0), 0u);
    }
    let_go_and_expect_idle();
}

// 160 clients trickle heads into a daemon with room for fewer (300 descriptors):
// a normal client still gets in at once and is served within a second.
TEST_F(CapacityTest, TricklersDoNotLockOutANormalClient)
{
    constexpr rlim_t SMALL_NOFILE = 300;
    constexpr int TRICKLERS = 160;
    ScriptedServer server;
    ASSERT_TRUE(server.start([](const ScriptedRequest &) { return scripted_reply(200, "ok"); }));
    ASSERT_TRUE(start_limited(server.port(), SMALL_NOFILE));

    const std::string head = request("/trickle");
    for (int i = 0; i < TRICKLERS; i++) {
        int fd = connect_port(port);
        ASSERT_GE(fd, 0);
        send_all(fd, head.substr(0, 1));
        held.push_back(fd);
    }
    // They go on trickling, one byte per client every half second, while normal
    // clients come one after the other.
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
        for (size_t at = 1; !stop && at < head.size() - 1; at++) {
            for (int fd : held)
                send_all(fd, head.substr(at, 1));
            for (int i = 0; i < 10 && !stop; i++)
                std::this_thread::sleep_for(milliseconds(50));
        }
    });
    double worst = 0;
    for (int i = 0; i < 5; i++) {
        auto start = steady_clock::now();
        received r = round_trip(port, request("/normal", "Connection: close\r\n"), 3000);
        double took = std::chrono::duration<double>(steady_clock::now() - start).count();
        worst = std::max(worst, took);
        EXPECT_EQ(r.bytes.rfind("HTTP/1.1 200", 0), 0u) << "client " << i << ": " << r.bytes;
        std::this_thread::sleep_for(milliseconds(300));
    }
    stop = true;
    trickle.join();
    std::cout << "  slowest of 5 normal clients among " << TRICKLERS
              << " tricklers: " << static_cast<int>(worst * 1000) << " ms\n";
    EXPECT_LT(worst, 1.0);
}

TEST_F(CapacityTest, MoreRequestsInFlightThanDescriptors)
{
    // Every request holds a server connection for a while: 700 clients would need
    // 1400 descriptors. Each ends with the server's reply or a 503, none hangs.
    ScriptedServer server;
    ASSERT_TRUE(server.start([](const ScriptedRequest &) {
        return ScriptedReply{}.pause(1000).send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    }));
    ASSERT_TRUE(start_limited(server.port()));

    for (int i = 0; i < CLIENTS; i++) {
        int fd = connect_port(port);
        ASSERT_GE(fd, 0);
        send_all(fd, request("/slow", "Connection: close\r\n"));
        held.push_back(fd);
    }
    std::vector<std::string> got(held.size());
    std::vector<bool> done(held.size(), false);
    size_t left = held.size();
    int peak = 0;
    auto deadline = steady_clock::now() + std::chrono::seconds(90);
    while (left > 0 && steady_clock::now() < deadline) {
        std::vector<pollfd> fds;
        std::vector<size_t> which;
        for (size_t i = 0; i < held.size(); i++)
            if (!done[i]) {
                fds.push_back({held[i], POLLIN, 0});
                which.push_back(i);
            }
        if (poll(fds.data(), fds.size(), 200) < 0)
            break;
        for (size_t k = 0; k < fds.size(); k++) {
            if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buf[4096];
            ssize_t n = recv(fds[k].fd, buf, sizeof buf, 0);
            if (n > 0) {
                got[which[k]].append(buf, static_cast<size_t>(n));
            } else {
                done[which[k]] = true;
                left--;
            }
        }
        peak = std::max(peak, open_fds());
    }
    int ok = 0, unavailable = 0, other = 0;
    for (const std::string &g : got) {
        if (g.rfind("HTTP/1.1 200", 0) == 0)
            ok++;
        else if (g.rfind("HTTP/1.1 503", 0) == 0)
            unavailable++;
        else
            other++;
    }
    std::cout << "  served " << ok << ", 503 " << unavailable << ", other " << other
              << ", unfinished " << left << ", peak descriptors " << peak << "\n";
    EXPECT_EQ(left, 0u) << "clients still waiting";
    EXPECT_EQ(other, 0);
    EXPECT_GT(ok, 0);
    EXPECT_LE(peak, static_cast<int>(DAEMON_NOFILE));
    let_go_and_expect_idle();
}

// 5000 blocked attacks while the attack log is a pipe that its reader drains slowly
// and, for a while, not at all. The daemon never waits for the writer: with 512
// records on their way further records are dropped, and the next record written
// says how many. Every client gets its block reply, and every record either arrives
// (once, oversize data cut) or is counted in a note.
TEST_F(CapacityTest, AttackBurstIntoASlowLog)
{
    ScriptedServer server;
    ASSERT_TRUE(server.start([](const ScriptedRequest &) { return scripted_reply(200, "ok"); }));
    ASSERT_EQ(mkfifo(log_path.c_str(), 0600), 0);
    // Opened for reading first, so that the daemon's open for writing does not wait.
    int reader = open(log_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    std::atomic<bool> stop{false};
    std::atomic<bool> paused{false};
    std::string records;
    std::thread drain([&] {
        char buf[4096];
        for (;;) {
            if (paused) {
                std::this_thread::sleep_for(milliseconds(20));
                continue;
            }
            pollfd p = {reader, POLLIN, 0};
            poll(&p, 1, 100);
            ssize_t n = read(reader, buf, sizeof buf);
            if (n > 0)
                records.append(buf, static_cast<size_t>(n));
            else if (stop)
                return;
            std::this_thread::sleep_for(milliseconds(5)); // about 800 KB a second at most
        }
    });
    ASSERT_TRUE(start_proxy({server.port()}, "attacklog_burst 0\n"));

    constexpr int ATTACKS = 5000;
    constexpr int OVERSIZE = 10; // records whose URL is cut to attacklog_max_data
    constexpr int THREADS = 8;
    const std::string block = block_reply(BLOCK_URL);
    std::atomic<int> next{0};
    std::atomic<int> blocked{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < THREADS; t++)
        clients.emplace_back([&] {
            for (int i = next++; i < ATTACKS + OVERSIZE; i = next++) {
                std::string url = i < ATTACKS ? "/x.asp;.jpg?n=" + std::to_string(i)
                                              : "/x.asp;.jpg?big=" + std::string(3000, 'b');
                received r = round_trip(port, request(url), 60000);
                if (r.bytes == block)
                    blocked++;
            }
        });
    // The reader stops for a while in mid-burst: the daemon goes on serving.
    std::this_thread::sleep_for(milliseconds(500));
    paused = true;
    std::this_thread::sleep_for(milliseconds(2000));
    paused = false;
    for (std::thread &c : clients)
        c.join();
    EXPECT_EQ(blocked.load(), ATTACKS + OVERSIZE);
    // A last record marks the end of the burst in the pipe, and carries the count of
    // what was dropped before it. It may itself be dropped while the writer catches
    // up, so it is sent until one arrives.
    int markers = 0;
    auto deadline = steady_clock::now() + std::chrono::seconds(30);
    while (steady_clock::now() < deadline && records.find("end-marker") == std::string::npos) {
        round_trip(port, request("/end-marker.asp;"), 10000);
        markers++;
        for (int i = 0; i < 10 && records.find("end-marker") == std::string::npos; i++)
            std::this_thread::sleep_for(milliseconds(50));
    }
    stop = true;
    drain.join();
    close(reader);
    unlink(log_path.c_str()); // what is left of the log for the harness is a plain file

    std::vector<bool> seen(ATTACKS, false);
    int count = 0, oversize = 0, ends = 0;
    long noted = 0;
    std::istringstream lines(records);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("{Dropped}:", 0) == 0) {
            long n = std::stol(line.substr(10));
            EXPECT_EQ(line, "{Dropped}:" + std::to_string(n) + " records");
            noted += n;
            continue;
        }
        if (line.find("Attack:http://test.example/end-marker") != std::string::npos)
            ends++;
        size_t at = line.find("CGI Attack:http://test.example/x.asp;.jpg?");
        if (at == std::string::npos)
            continue;
        std::string query = line.substr(at + 42);
        if (query.rfind("n=", 0) == 0) {
            int n = std::stoi(query.substr(2));
            ASSERT_TRUE(n >= 0 && n < ATTACKS);
            EXPECT_FALSE(seen[n]) << "record " << n << " twice";
            seen[n] = true;
            count++;
        } else {
            oversize++;
            EXPECT_NE(line.find("...[cut "), std::string::npos) << line;
            EXPECT_LT(line.size(), 1200u);
        }
    }
    std::cout << "  records read from the pipe: " << count << " of " << ATTACKS << ", " << oversize
              << " of " << OVERSIZE << " oversize, " << noted << " noted as dropped\n";
    EXPECT_GE(ends, 1);
    EXPECT_EQ(count + oversize + ends + noted, ATTACKS + OVERSIZE + markers)
        << "a record neither written nor counted";
    expect_serving();
}
