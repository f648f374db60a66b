// Reload: SIGHUP hands the listeners to a new process that reads the file afresh.
// Under load nothing is refused or cut, a download in flight finishes on the old
// process, the new settings hold afterwards, listeners follow the file, and a file
// that fails leaves the old process serving as it did. Started as root, a daemon that
// serves as another user still reloads a key only root may read and binds a new port
// below 1024.
#include "harness.h"

#include <arpa/inet.h>
#include <csignal>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "test_ca.h"

namespace {

constexpr int RELOAD_WAIT_MS = 15000;
constexpr size_t BIG_SIZE = 3 * 1024 * 1024; // at 1 MiB/s: three seconds of download

class ReloadTest : public TarnvaleTest {
  protected:
    // Rewrites the configuration, sends SIGHUP and waits until the pid file names the
    // new process; daemon_pid follows it. Returns the old pid, 0 on failure.
    pid_t reload(const std::string &config_text)
    {
        write_file(conf_path, config_text);
        pid_t old = daemon_pid;
        if (kill(old, SIGHUP) != 0)
            return 0;
        pid_t fresh = 0;
        bool moved = wait_until(
            [&] {
                std::string text = read_file(pid_path);
                fresh = text.empty() || text.back() != '\n' ? 0 : std::atoi(text.c_str());
                return fresh > 0 && fresh != old;
            },
            RELOAD_WAIT_MS);
        if (!moved) {
            ADD_FAILURE() << "no new process took over: " << attack_log();
            return 0;
        }
        daemon_pid = fresh;
        return old;
    }

    // Rewrites the configuration and sends SIGHUP for a reload that must fail; returns
    // what the log gained up to the line that says the old process serves on, or ""
    // (after a failure) when no such line came.
    std::string failed_reload(const std::string &config_text)
    {
        size_t before = attack_log().size();
        write_file(conf_path, config_text);
        EXPECT_EQ(kill(daemon_pid, SIGHUP), 0);
        bool stays = wait_until(
            [&] {
                return attack_log().find("the running configuration stays", before) !=
                       std::string::npos;
            },
            RELOAD_WAIT_MS);
        EXPECT_TRUE(stays) << attack_log();
        return stays ? attack_log().substr(before) : "";
    }
};

// An old process is the child of the one before it until that one ends, and may be
// reaped by it: wait for it to be gone, whoever collects it.
bool ends(pid_t pid)
{
    return wait_until(
        [&] {
            waitpid(pid, nullptr, WNOHANG);
            return kill(pid, 0) != 0;
        },
        30000);
}

// What one request of the load ended with.
enum outcome { OK, FAILED, RETRY };

// Reads one reply with a Content-Length body; "close" when it says the connection ends.
outcome read_reply(int fd, bool *close, bool reused)
{
    std::string in;
    char buf[8192];
    size_t head_end = std::string::npos;
    size_t want = 0;
    for (;;) {
        if (head_end != std::string::npos && in.size() >= head_end + 4 + want)
            break;
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0)
            return FAILED;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            // A kept connection that ends before any byte of the reply may be retried
            // by any client; anything else is a failure.
            return reused && in.empty() ? RETRY : FAILED;
        in.append(buf, static_cast<size_t>(n));
        if (head_end == std::string::npos &&
            (head_end = in.find("\r\n\r\n")) != std::string::npos) {
            size_t cl = in.find("Content-Length: ");
            if (cl == std::string::npos || cl > head_end)
                return FAILED;
            want = std::strtoul(in.c_str() + cl + 16, nullptr, 10);
        }
    }
    *close = in.find("Connection: Close") < head_end || in.find("Connection: close") < head_end;
    return in.rfind("HTTP/1.1 200 ", 0) == 0 ? OK : FAILED;
}

// Load until stop: keep-alive clients send request after request on one connection,
// the others open a connection per request. Counts outcomes.
struct load {
    std::atomic<bool> stop{false};
    std::atomic<int> ok{0}, failed{0}, retried{0};
    std::vector<std::thread> threads;

    void start(int port, int keepalive, int oneshot)
    {
        for (int i = 0; i < keepalive + oneshot; i++)
            threads.emplace_back([this, port, keep = i < keepalive] { run(port, keep); });
    }
    void finish()
    {
        stop = true;
        for (auto &t : threads)
            t.join();
    }
    void run(int port, bool keep)
    {
        const std::string request = keep ? "GET / HTTP/1.1\r\nHost: shop.test\r\n\r\n"
                                         : "GET / HTTP/1.0\r\nHost: shop.test\r\n\r\n";
        int fd = -1;
        bool reused = false;
        while (!stop) {
            if (fd < 0) {
                fd = connect_port(port);
                reused = false;
                if (fd < 0) {
                    failed++;
                    continue;
                }
            }
            bool close_after = !keep;
            outcome o = send_all(fd, request) ? read_reply(fd, &close_after, reused)
                                              : (reused ? RETRY : FAILED);
            (o == OK ? ok : o == RETRY ? retried : failed)++;
            reused = true;
            if (o != OK || close_after || !keep) {
                ::close(fd);
                fd = -1;
            }
        }
        if (fd >= 0)
            ::close(fd);
    }
};

// Downloads the big file through the proxy; the bytes of body received.
size_t download(int port)
{
    int fd = connect_port(port);
    if (fd < 0)
        return 0;
    send_all(fd, "GET /big.bin HTTP/1.0\r\nHost: shop.test\r\n\r\n");
    received r = recv_until_close(fd, 30000);
    ::close(fd);
    size_t head = r.bytes.find("\r\n\r\n");
    return head == std::string::npos ? 0 : r.bytes.size() - head - 4;
}

TEST_F(ReloadTest, LoadAndADownloadGoThroughAReloadWithoutAFailure)
{
    ASSERT_TRUE(start_backend("location /big.bin { limit_rate 1m; }"));
    write_file(web.root + "/big.bin", std::string(BIG_SIZE, 'b'));
    ASSERT_TRUE(start_daemon(config()));

    std::atomic<size_t> got{0};
    std::thread downloader([&] { got = download(port); });
    load traffic;
    traffic.start(port, 4, 4);
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    pid_t old = reload(config());
    ASSERT_GT(old, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    int before_second = traffic.ok;
    pid_t older = reload(config()); // a reload while the first old process still drains
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    traffic.finish();
    downloader.join();

    RecordProperty("requests", traffic.ok.load());
    EXPECT_EQ(traffic.failed, 0) << "of " << traffic.ok << " requests";
    EXPECT_EQ(traffic.retried, 0) << "a kept connection was closed without notice";
    EXPECT_GT(before_second, 100) << "too little load to show anything";
    EXPECT_GT(traffic.ok, before_second);
    EXPECT_EQ(got, BIG_SIZE) << "the download started before the reload must finish";
    EXPECT_TRUE(ends(old)) << "the old process ends once drained";
    EXPECT_TRUE(ends(older));
    EXPECT_TRUE(wait_for_log("reload: process " + std::to_string(daemon_pid) + " serves now"));
    EXPECT_EQ(read_file(pid_path), std::to_string(daemon_pid) + "\n");
}

// The file is read afresh: a changed pattern holds, an added listener opens and a
// removed one closes.
TEST_F(ReloadTest, ChangedSettingsAndListenersHoldAfterTheReload)
{
    ASSERT_TRUE(start_backend());
    ASSERT_TRUE(start_daemon(config()));
    const std::string probe = "GET /page.zzz HTTP/1.0\r\n\r\n";
    EXPECT_EQ(round_trip(port, probe).bytes.rfind("HTTP/1.1 404", 0), 0u) << "passes at first";

    int second = free_port();
    ASSERT_GT(
        reload(config("cgi_filter \\.zzz\nlisten 127.0.0.1 " + std::to_string(second) + "\n")), 0);
    EXPECT_EQ(round_trip(port, probe).bytes, block_reply(BLOCK_URL)) << "the new pattern holds";
    EXPECT_TRUE(accepts_connections(second));
    EXPECT_EQ(round_trip(second, probe).bytes, block_reply(BLOCK_URL));

    pid_t old = reload(config());
    ASSERT_GT(old, 0);
    EXPECT_TRUE(ends(old));
    EXPECT_FALSE(accepts_connections(second)) << "a listener the file dropped is closed";
    EXPECT_EQ(round_trip(port, probe).bytes.rfind("HTTP/1.1 404", 0), 0u);
}

// A file with errors, or a listener that cannot be bound, is refused: the running
// process keeps its pid file, its settings and its port, and the log says why.
TEST_F(ReloadTest, AFailedReloadLeavesTheOldProcessServing)
{
    ASSERT_TRUE(start_backend());
    ASSERT_TRUE(start_daemon(config()));
    int busy = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int busy_port = free_port();
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(busy_port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(busy, 1), 0);

    const struct {
        const char *name;
        std::string extra;
        std::string logged;
    } rows[] = {
        {"a directive error", "cgi_filter \\.zzz\nbogus_directive 1\n",
         "invalid directive bogus_directive"},
        {"a port in use", "cgi_filter \\.zzz\nlisten 127.0.0.1 " + std::to_string(busy_port) + "\n",
         "ERROR: Cannot bind to 127.0.0.1:" + std::to_string(busy_port) +
             ", Address already in use"},
    };
    const pid_t pid = daemon_pid;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        std::string tail = failed_reload(config(r.extra));
        ASSERT_FALSE(tail.empty());
        EXPECT_NE(tail.find("reload failed: "), std::string::npos) << tail;
        EXPECT_NE(tail.find(r.logged), std::string::npos) << tail;
        EXPECT_EQ(read_file(pid_path), std::to_string(pid) + "\n");
        EXPECT_EQ(round_trip(port, "GET /page.zzz HTTP/1.0\r\n\r\n").bytes.rfind("HTTP/1.1 404", 0),
                  0u)
            << "the old settings still serve";
    }
    close(busy);
    // Once the file is fixed, the next reload goes through.
    pid_t old = reload(config("cgi_filter \\.zzz\n"));
    ASSERT_GT(old, 0);
    EXPECT_EQ(round_trip(port, "GET /page.zzz HTTP/1.0\r\n\r\n").bytes, block_reply(BLOCK_URL));
    EXPECT_TRUE(ends(old));
}

// The live keepers (by their process name) whose parent is the given process.
std::vector<pid_t> keepers_of(pid_t parent)
{
    std::vector<pid_t> found;
    for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
        std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::string stat = read_file(entry.path().string() + "/stat");
        size_t close = stat.rfind(')');
        if (stat.find("(tarnvale-keeper)") == std::string::npos || close == std::string::npos)
            continue;
        char state = 0;
        int ppid = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent &&
            state != 'Z')
            found.push_back(std::atoi(name.c_str()));
    }
    return found;
}

// Each serving process has one keeper, which ends with it. A process whose keeper is
// gone still reloads, starting the new process itself.
TEST_F(ReloadTest, EachProcessHasOneKeeperAndReloadsWithoutIt)
{
    ASSERT_TRUE(start_daemon(config()));
    EXPECT_EQ(keepers_of(daemon_pid).size(), 1u);
    pid_t old = reload(config());
    ASSERT_GT(old, 0);
    ASSERT_TRUE(ends(old));
    EXPECT_EQ(keepers_of(getpid()).size(), 0u) << "the old process left its keeper behind";
    std::vector<pid_t> keeper = keepers_of(daemon_pid);
    ASSERT_EQ(keeper.size(), 1u);

    ASSERT_EQ(kill(keeper[0], SIGKILL), 0);
    ASSERT_TRUE(wait_until([&] { return keepers_of(daemon_pid).empty(); }, 5000));
    old = reload(config("cgi_filter \\.zzz\n"));
    ASSERT_GT(old, 0);
    EXPECT_TRUE(wait_for_log("reload: no keeper; process " + std::to_string(old)));
    EXPECT_EQ(round_trip(port, "GET /page.zzz HTTP/1.0\r\n\r\n").bytes, block_reply(BLOCK_URL));
    EXPECT_TRUE(ends(old));
    EXPECT_EQ(keepers_of(daemon_pid).size(), 1u) << "the new process has a keeper of its own";
}

// Root starts the daemon, which serves as nobody: only the keeper it forked before it
// switched can give a reload's process root's rights.
class PrivilegedReloadTest : public ReloadTest {
  protected:
    void SetUp() override
    {
        ReloadTest::SetUp();
        const passwd *pw = getpwnam("nobody");
        if (geteuid() != 0 || !pw)
            GTEST_SKIP() << "needs root and a user named nobody";
        nobody = pw->pw_uid;
        chmod(dir.c_str(), 0777); // the unprivileged daemon rewrites and removes its pid file
        write_file(log_path, "");
        ASSERT_EQ(chown(log_path.c_str(), pw->pw_uid, pw->pw_gid), 0);
    }

    // The real user id the process runs as; -1 when it is gone.
    static int uid_of(pid_t pid)
    {
        std::ifstream in("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(in, line);)
            if (line.rfind("Uid:", 0) == 0)
                return std::atoi(line.c_str() + 4);
        return -1;
    }

    // A port below 1024 on 127.0.0.1 that was free a moment ago; 0 when none is.
    static int free_low_port()
    {
        for (int p = 1023; p >= 600; p--) {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a = {};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(p));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bool ok = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
            ::close(fd);
            if (ok)
                return p;
        }
        return 0;
    }

    uid_t nobody = 0;
};

// The key is root's, group root, mode 0640, as a key in /etc/ssl/private is to a user
// outside ssl-cert: nobody cannot read it, yet a reload serves the renewed certificate.
TEST_F(PrivilegedReloadTest, AReloadServesARenewedCertificateWhoseKeyOnlyRootReads)
{
    const std::string cert = dir + "/site.pem", key = dir + "/site.key";
    const int tls_port = free_port();
    auto install = [&](const std::string &from) {
        ASSERT_TRUE(make_test_ca(from, {{"site", "a.test", "DNS:a.test"}}));
        ASSERT_EQ(rename((from + "/site.pem").c_str(), cert.c_str()), 0);
        ASSERT_EQ(rename((from + "/site.key").c_str(), key.c_str()), 0);
        ASSERT_EQ(chown(key.c_str(), 0, 0), 0);
        ASSERT_EQ(chmod(key.c_str(), 0640), 0);
    };
    // True when the certificate served on the TLS port is the one this CA signed.
    auto served_by = [&](const std::string &ca_dir) {
        std::string host_port = "a.test:" + std::to_string(tls_port);
        run_result r = curl({"--cacert", ca_dir + "/ca.pem", "--resolve", host_port + ":127.0.0.1",
                             "-o", "/dev/null", "https://" + host_port + "/"});
        return r.status == 0;
    };
    const std::string first = dir + "/first", renewed = dir + "/renewed";
    ASSERT_EQ(mkdir(first.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(renewed.c_str(), 0700), 0);
    install(first);
    const std::string text =
        config("user nobody\nlisten 127.0.0.1 " + std::to_string(tls_port) +
               " ssl\nssl_certificate " + cert + "\nssl_certificate_key " + key + "\n");
    ASSERT_TRUE(start_daemon(text));
    ASSERT_TRUE(wait_until([&] { return accepts_connections(tls_port); }, 5000));
    EXPECT_TRUE(served_by(first));

    install(renewed);
    pid_t old = reload(text);
    ASSERT_GT(old, 0) << attack_log();
    EXPECT_TRUE(served_by(renewed)) << attack_log();
    EXPECT_FALSE(served_by(first)) << "the old certificate is still served";
    EXPECT_EQ(uid_of(daemon_pid), static_cast<int>(nobody)) << "the new process serves as nobody";
    EXPECT_TRUE(ends(old));
}

// A reload binds a new port below 1024 that the serving process could not; the user a
// reload keeps is the old one: a file that names another is refused.
TEST_F(PrivilegedReloadTest, AReloadBindsALowPortButKeepsTheUser)
{
    const int low = free_low_port();
    ASSERT_GT(low, 0);
    ASSERT_TRUE(start_daemon(config("user nobody\n")));
    ASSERT_FALSE(accepts_connections(low));

    pid_t old = reload(config("user nobody\nlisten 127.0.0.1 " + std::to_string(low) + "\n"));
    ASSERT_GT(old, 0) << attack_log();
    EXPECT_TRUE(accepts_connections(low));
    EXPECT_EQ(round_trip(low, "GET /x.asp/1.jpg HTTP/1.0\r\n\r\n").bytes, block_reply(BLOCK_URL));
    EXPECT_EQ(uid_of(daemon_pid), static_cast<int>(nobody));
    EXPECT_TRUE(ends(old));

    std::string tail = failed_reload(config("user root\n"));
    ASSERT_FALSE(tail.empty());
    EXPECT_NE(tail.find("reload failed: ERROR: Cannot set user id 0"), std::string::npos) << tail;
    EXPECT_EQ(read_file(pid_path), std::to_string(daemon_pid) + "\n");
    EXPECT_TRUE(accepts_connections(low));
}

// The value of one sample of the status page; -1 when the page or the sample is missing.
double sample(int status_port, const std::string &name)
{
    received r = round_trip(status_port, "GET /metrics HTTP/1.0\r\n\r\n");
    size_t at = r.bytes.find("\n" + name + " ");
    return at == std::string::npos ? -1 : std::atof(r.bytes.c_str() + at + name.size() + 2);
}

// The counters and the uptime go on in the new process, and the reload's messages go
// to the error log, not among the attack records.
TEST_F(ReloadTest, CountersAndUptimeGoOnAcrossAReload)
{
    ASSERT_TRUE(start_backend());
    int status_port = free_port();
    std::string errorlog = dir + "/error.log";
    std::string settings = "status_listen 127.0.0.1 " + std::to_string(status_port) +
                           "\nerrorlog " + errorlog + "\nenable_sec_method yes\n";
    ASSERT_TRUE(start_daemon(config(settings)));
    for (int i = 0; i < 3; i++)
        round_trip(port, "GET / HTTP/1.0\r\nHost: shop.test\r\n\r\n");
    round_trip(port, "BOGUS / HTTP/1.0\r\nHost: shop.test\r\n\r\n");
    const std::string passed = "tarnvale_requests_total{verdict=\"passed\"}";
    ASSERT_EQ(sample(status_port, passed), 3);
    // Long enough that an uptime started again would show.
    ASSERT_TRUE(
        wait_until([&] { return sample(status_port, "tarnvale_uptime_seconds") >= 3; }, 10000));

    pid_t old = reload(config(settings));
    ASSERT_GT(old, 0);
    ASSERT_TRUE(ends(old));
    round_trip(port, "GET / HTTP/1.0\r\nHost: shop.test\r\n\r\n");
    EXPECT_EQ(sample(status_port, passed), 4);
    EXPECT_EQ(sample(status_port, "tarnvale_requests_total{verdict=\"blocked\"}"), 1);
    EXPECT_GE(sample(status_port, "tarnvale_uptime_seconds"), 3);

    std::string serves = "reload: process " + std::to_string(daemon_pid) + " serves now";
    EXPECT_TRUE(
        wait_until([&] { return read_file(errorlog).find(serves) != std::string::npos; }, 5000))
        << read_file(errorlog);
    std::string records = log_after_marker();
    EXPECT_EQ(records.find("reload"), std::string::npos) << records;
}

} // namespace
