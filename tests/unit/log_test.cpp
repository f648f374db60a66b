// The error log, the date prefix and the attack log with its writer thread.
// The clock is fixed through its seam and the zone through TZ.
#include <arpa/inet.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "currenttime.h"
#include "conf.h"
#include "http.h"
#include "log.h"

namespace {

// 2024-03-05 09:07:03 UTC, a Tuesday.
constexpr int32_t TUESDAY = 1709629623;
const std::string TUESDAY_PREFIX = "Tue Mar 05 09:07:03 2024 - ";

// Attack logs live as long as their writers: they are never freed, and
// the list that keeps them reachable is never destroyed.
auto &attack_logs = *new std::vector<queued_log *>;

void set_zone(const char *tz)
{
    setenv("TZ", tz, 1);
    tzset();
}

void set_clock(int32_t t)
{
    currenttime_override(t);
    set_current_time();
}

std::string read_file(const std::string &path)
{
    std::string out;
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return out;
    char chunk[65536];
    ssize_t n;
    while ((n = read(fd, chunk, sizeof chunk)) > 0)
        out.append(chunk, n);
    close(fd);
    return out;
}

addr_slot ipv4(const char *ip)
{
    addr_slot a = {};
    a.in4.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &a.in4.sin_addr);
    return a;
}

addr_slot ipv6(const char *ip)
{
    addr_slot a = {};
    a.in6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, ip, &a.in6.sin6_addr);
    return a;
}

// A blocked request as the inspection leaves it; the bytes must outlive it.
http_request blocked(std::string_view host, std::string_view url, std::string_view attack)
{
    http_request req = {};
    req.host = host.empty() ? nullptr : host.data();
    req.host_len = static_cast<int>(host.size());
    req.url = url.data();
    req.url_len = static_cast<int>(url.size());
    req.attack = attack.data();
    req.attack_len = static_cast<int>(attack.size());
    return req;
}

int pending_of(queued_log *log)
{
    pthread_mutex_lock(&log->mutex);
    int n = log->pending;
    pthread_mutex_unlock(&log->mutex);
    return n;
}

// Waits until the writer has given back every record; false after 30 seconds.
bool wait_written(queued_log *log)
{
    for (int i = 0; i < 30000; i++) {
        if (pending_of(log) == 0)
            return true;
        usleep(1000);
    }
    return false;
}

// Ends the process when a test that may block has not finished in time, so a
// writer that never wakes its caller shows as a failure instead of a hang.
class Watchdog {
  public:
    explicit Watchdog(int seconds)
        : thread_([this, seconds] {
              std::unique_lock<std::mutex> lock(mutex_);
              if (!done_cv_.wait_for(lock, std::chrono::seconds(seconds),
                                     [this] { return done_; })) {
                  fprintf(stderr, "test blocked for %d seconds\n", seconds);
                  std::_Exit(1);
              }
          })
    {
    }
    ~Watchdog()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        done_cv_.notify_one();
        thread_.join();
    }

  private:
    std::mutex mutex_;
    std::condition_variable done_cv_;
    bool done_ = false;
    std::thread thread_;
};

class LogTest : public ::testing::Test {
  protected:
    std::string dir;

    void SetUp() override
    {
        set_zone("UTC0");
        set_clock(TUESDAY);
        char tmpl[] = "/tmp/tarnvale-log-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }

    void TearDown() override
    {
        std::string cmd = "rm -rf '" + dir + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
        currenttime_override(0);
    }

    std::string path(const char *name) const { return dir + "/" + name; }

    queued_log *open_attack_log(const std::string &file)
    {
        auto *log = static_cast<queued_log *>(calloc(1, sizeof(queued_log)));
        attack_logs.push_back(log);
        char *keep = strdup(file.c_str());
        queued_log_init(log, keep);
        return log;
    }

    // A log writing into a FIFO of one page that nobody reads yet, so the writer
    // blocks after a few records. Returns the reading end.
    int open_blocked_log(queued_log **log)
    {
        std::string fifo = path("fifo");
        EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        EXPECT_GE(reader, 0);
        EXPECT_GT(fcntl(reader, F_SETPIPE_SZ, 4096), 0);
        *log = open_attack_log(fifo);
        return reader;
    }
};

// Reads the FIFO until `done` holds or the writer closes it; at most 10 seconds.
std::string drain(int reader, const std::function<bool(const std::string &)> &done)
{
    std::string out;
    char chunk[65536];
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end && !done(out)) {
        pollfd p = {reader, POLLIN, 0};
        if (poll(&p, 1, 10) <= 0)
            continue;
        ssize_t n = read(reader, chunk, sizeof chunk);
        if (n == 0)
            break; // the writer closed its end
        if (n > 0)
            out.append(chunk, n);
    }
    return out;
}

// Checks what an attack log wrote against the records it was given, in order: each
// record written whole, and one missing only where the next record written ends in
// "{Dropped}:N records" naming exactly those missing before it. Returns how many are
// missing after the last record written (dropped and not yet noted).
int check_with_drops(const std::string &written, const std::vector<std::string> &texts)
{
    size_t next = 0; // the first record not yet seen written or noted
    for (size_t pos = 0; pos < written.size() && !testing::Test::HasFailure();) {
        size_t end = written.find(TUESDAY_PREFIX, pos + 1);
        std::string record = written.substr(pos, end == std::string::npos ? end : end - pos);
        pos = end == std::string::npos ? written.size() : end;
        long noted = 0;
        size_t note = record.rfind("{Dropped}:");
        if (note != std::string::npos && (note == 0 || record[note - 1] == '\n')) {
            std::string line = record.substr(note);
            noted = strtol(line.c_str() + 10, nullptr, 10);
            EXPECT_EQ(line, "{Dropped}:" + std::to_string(noted) + " records\n");
            record.resize(note);
        }
        size_t j = next;
        while (j < texts.size() && texts[j] != record)
            j++;
        if (j == texts.size()) {
            ADD_FAILURE() << "a record written is not one given, or out of order: " << record;
            break;
        }
        EXPECT_EQ(static_cast<size_t>(noted), j - next) << "before record " << j;
        next = j + 1;
    }
    return static_cast<int>(texts.size() - next);
}

TEST_F(LogTest, DatePrefixReusesTheHourOnlyWhereItIsRight)
{
    struct Case {
        const char *name;
        const char *tz;
        int32_t clock;
        const char *expected;
    };
    // In order: each row finds the hour cache the row before it left.
    const Case cases[] = {
        {"first call", "UTC0", TUESDAY, "Tue Mar 05 09:07:03 2024 - "},
        {"same hour", "UTC0", TUESDAY + 3176, "Tue Mar 05 09:59:59 2024 - "},
        {"on the hour", "UTC0", TUESDAY + 3177, "Tue Mar 05 10:00:00 2024 - "},
        {"just past the hour", "UTC0", TUESDAY + 3178, "Tue Mar 05 10:00:01 2024 - "},
        {"an earlier hour", "UTC0", TUESDAY - 1023, "Tue Mar 05 08:50:00 2024 - "},
        {"whole-hour zone", "EST5", 1704085199, "Sun Dec 31 23:59:59 2023 - "},
        {"whole-hour zone, next day", "EST5", 1704085200, "Mon Jan 01 00:00:00 2024 - "},
        {"half-hour zone", "XST-5:30", TUESDAY - 5 * 3600 - 30 * 60, "Tue Mar 05 09:07:03 2024 - "},
        {"half-hour zone, same hour", "XST-5:30", TUESDAY - 5 * 3600 - 30 * 60 + 1376,
         "Tue Mar 05 09:29:59 2024 - "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        set_zone(c.tz);
        set_clock(c.clock);
        char buf[64];
        memset(buf, 'x', sizeof buf);
        EXPECT_EQ(log_date_prefix(buf), 27);
        EXPECT_STREQ(buf, c.expected);
    }
}

TEST_F(LogTest, ErrorLogEntries)
{
    std::string long_message(300, 'm');
    struct Case {
        const char *name;
        const addr_slot *client;
        std::string message;
        std::string expected;
    };
    addr_slot v4 = ipv4("192.0.2.7");
    addr_slot mapped = ipv6("::ffff:192.0.2.1");
    addr_slot v6 = ipv6("2001:db8::17");
    const Case cases[] = {
        {"without client", nullptr, "Accepted", TUESDAY_PREFIX + "Accepted\n"},
        {"IPv4 client", &v4, "Accepted", TUESDAY_PREFIX + "{AttackIP}:192.0.2.7\nAccepted\n"},
        {"IPv4-mapped client", &mapped, "x", TUESDAY_PREFIX + "{AttackIP}:::ffff:192.0.2.1\nx\n"},
        {"IPv6 client", &v6, "x", TUESDAY_PREFIX + "{AttackIP}:2001:db8::17\nx\n"},
        {"cut to 255 characters", nullptr, long_message,
         TUESDAY_PREFIX + long_message.substr(0, 255) + "\n"},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string file = path("error") + std::to_string(n++);
        errorlog log;
        errorlog_init(&log, file.c_str());
        errorlog_printf(&log, c.client, "%s", c.message.c_str());
        errorlog_close(&log);
        EXPECT_EQ(read_file(file), c.expected);
    }

    // A message given as bytes keeps its line ends; an entry is appended.
    std::string file = path("error0");
    errorlog log;
    errorlog_init(&log, file.c_str());
    std::string head = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
    std::string bytes = head + "not part of it";
    errorlog_print(&log, nullptr, bytes.data(), static_cast<int>(head.size()));
    errorlog_close(&log);
    EXPECT_EQ(read_file(file), cases[0].expected + TUESDAY_PREFIX + head + "\n");

    // Logs that are absent or marked to be ignored take calls without effect.
    errorlog ignored = {-1, nullptr, 1, ERRORLOG_DEBUG, 1, nullptr};
    errorlog_printf(nullptr, &v4, "%d", 1);
    errorlog_printf(&ignored, &v4, "%d", 1);
    errorlog_print(&ignored, nullptr, "x", 1);
}

// A log of its own writes the messages of its level and graver through its writer,
// whole entries in order, traced heads longer than a message included; the attack
// log's file standing in for it gets none of the leveled messages.
TEST_F(LogTest, ErrorLogWritesItsLevelAndGraver)
{
    addr_slot v4 = ipv4("192.0.2.7");
    std::string file = path("own-error");
    errorlog log;
    ASSERT_EQ(errorlog_open(&log, file.c_str(), ERRORLOG_WARN), 0);
    EXPECT_FALSE(errorlog_tracing(&log));
    errorlog_message(&log, ERRORLOG_ERROR, &v4, "web server %d: %s", 1, "refused");
    errorlog_message(&log, ERRORLOG_WARN, nullptr, "table full");
    errorlog_message(&log, ERRORLOG_NOTICE, nullptr, "not written");
    errorlog_message(&log, ERRORLOG_INFO, &v4, "not written either");
    std::string head(3000, 'h');
    errorlog_print(&log, nullptr, head.data(), static_cast<int>(head.size()));
    errorlog_printf(&log, nullptr, "reload: always");
    errorlog_close(&log);
    EXPECT_EQ(read_file(file), TUESDAY_PREFIX + "{AttackIP}:192.0.2.7\nweb server 1: refused\n" +
                                   TUESDAY_PREFIX + "table full\n" + TUESDAY_PREFIX + head + "\n" +
                                   TUESDAY_PREFIX + "reload: always\n");

    std::string debug_file = path("debug-error");
    errorlog debug;
    ASSERT_EQ(errorlog_open(&debug, debug_file.c_str(), ERRORLOG_DEBUG), 0);
    EXPECT_TRUE(errorlog_tracing(&debug));
    errorlog_close(&debug);

    std::string shared_file = path("shared-error");
    errorlog shared;
    errorlog_init(&shared, shared_file.c_str());
    EXPECT_FALSE(errorlog_wants(&shared, ERRORLOG_EMERG));
    errorlog_message(&shared, ERRORLOG_EMERG, nullptr, "only in a log of its own");
    errorlog_printf(&shared, nullptr, "reload: here as ever");
    errorlog_close(&shared);
    EXPECT_EQ(read_file(shared_file), TUESDAY_PREFIX + "reload: here as ever\n");

    errorlog missing;
    EXPECT_EQ(errorlog_open(&missing, "/nonexistent-dir/error.log", ERRORLOG_ERROR), -1);
}

TEST_F(LogTest, WriteBufferWritesEverything)
{
    std::string file = path("raw");
    int fd = open(file.c_str(), O_WRONLY | O_CREAT, 0600);
    std::string data(1 << 20, 'd');
    EXPECT_EQ(write_buffer(fd, data.data(), static_cast<int>(data.size())), 1 << 20);
    EXPECT_EQ(write_buffer(fd, data.data(), 0), 0);
    EXPECT_EQ(write_buffer(fd, data.data(), -3), -3);
    close(fd);
    EXPECT_EQ(read_file(file).size(), data.size());
    EXPECT_EQ(write_buffer(fd, "x", 1), 0) << "a failing write ends the loop";
}

TEST_F(LogTest, StartUpFailuresEndTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    static const char missing[] = "/nonexistent-dir/tarnvale.log";
    static std::string file;
    file = path("attack");
    struct Case {
        const char *name;
        std::function<void()> run;
        const char *message;
    };
    const Case cases[] = {
        {"error log cannot be opened",
         [] {
             errorlog log;
             errorlog_init(&log, missing);
         },
         "^tarnvale ERROR: Cannot open errorlog file /nonexistent-dir/tarnvale.log, No such "
         "file or directory\n$"},
        {"attack log cannot be opened",
         [] {
             queued_log log;
             queued_log_init(&log, missing);
         },
         "^TarnVale ERROR: Cannot open attacklog file /nonexistent-dir/tarnvale.log, No such "
         "file or directory\n$"},
        {"writer thread cannot be started",
         [] {
             // No thread can get a stack bigger than the address space.
             pthread_attr_t attr;
             pthread_attr_init(&attr);
             pthread_attr_setstacksize(&attr, size_t{1} << 62);
             pthread_setattr_default_np(&attr);
             queued_log log;
             queued_log_init(&log, file.c_str());
         },
         "^TarnVale ERROR: Cannot start attacklog writer thread, "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(c.run(), ::testing::ExitedWithCode(1), c.message);
    }
}

TEST_F(LogTest, AttackRecordsByteForByte)
{
    struct Case {
        const char *name;
        const addr_slot *client;
        const char *label;
        std::string host, url, attack;
        std::string expected;
    };
    addr_slot v4 = ipv4("192.0.2.7");
    addr_slot v6 = ipv6("2001:db8::17");
    // Control bytes, DEL and the backslash of the three client-made fields are
    // written as \xHH; other bytes, high ones included, stay as they are.
    const Case cases[] = {
        {"with client", &v4, "CGI Attack:", "www.example.com", "/cgi-bin/x.cgi?a=1",
         "/cgi-bin/x.cgi",
         TUESDAY_PREFIX + "CGI Attack:http://www.example.com/cgi-bin/x.cgi?a=1\n"
                          "{AttackIP}:192.0.2.7\n{DenyData}:/cgi-bin/x.cgi\n"},
        {"without client", nullptr, "XSS Attack:", "h", "/q?<script>", "<script>",
         TUESDAY_PREFIX + "XSS Attack:http://h/q?<script><script>\n"},
        {"no host", &v6, "GET SQL Attack:", "", "/?id=1 or 1=1", "or 1=1",
         TUESDAY_PREFIX + "GET SQL Attack:http:///?id=1 or 1=1\n"
                          "{AttackIP}:2001:db8::17\n{DenyData}:or 1=1\n"},
        {"unsafe bytes escaped", &v4, "Overflow Attack:",
         std::string("ex\x01"
                     "ample",
                     8),
         "/a\r\nb\\c", std::string("x\ty\x7fz\0!", 7),
         TUESDAY_PREFIX + "Overflow Attack:http://ex\\x01ample/a\\x0d\\x0ab\\x5cc\n"
                          "{AttackIP}:192.0.2.7\n{DenyData}:x\\x09y\\x7fz\\x00!\n"},
        {"high bytes kept", nullptr, "L:", "h\xc3\xa9", "/\xff", "\x80",
         TUESDAY_PREFIX + "L:http://h\xc3\xa9/\xff\x80\n"},
    };
    queued_log *log = open_attack_log(path("attack"));
    std::string expected;
    for (const auto &c : cases) {
        http_request req = blocked(c.host, c.url, c.attack);
        attacklog_printf(log, &req, c.client, c.label);
        expected += c.expected;
    }
    // Absent pieces make no record.
    http_request req = blocked("h", "/", "");
    attacklog_printf(nullptr, &req, nullptr, "L:");
    attacklog_printf(log, nullptr, nullptr, "L:");
    attacklog_printf(log, &req, nullptr, nullptr);

    ASSERT_TRUE(wait_written(log));
    EXPECT_EQ(read_file(path("attack")), expected);
}

// Host and URL together, and the data, are each written up to attacklog_max_data
// bytes as escaped; the rest is left out and counted in the mark, so a record stays
// three lines of bounded length however long the request.
TEST_F(LogTest, ClientDataIsCutToTheCap)
{
    struct Case {
        const char *name;
        std::string host, url, attack;
        std::string line1, data; // after the date prefix and label / after {DenyData}:
    };
    const std::string a16(16, 'a');
    const Case cases[] = {
        {"all within the cap", "h", "/" + std::string(14, 'u'), a16,
         "http://h/" + std::string(14, 'u'), a16},
        {"data one past the cap", "h", "/", a16 + "b", "http://h/", a16 + "...[cut 1 bytes]"},
        {"URL past the cap, host counted with it", "hh", "/" + std::string(20, 'u'), "x",
         "http://hh/" + std::string(13, 'u') + "...[cut 7 bytes]", "x"},
        {"host alone past the cap", std::string(20, 'h'), "/u", "x",
         "http://" + std::string(16, 'h') + "...[cut 6 bytes]", "x"},
        // An escape is four bytes written: one that does not fit whole is left out.
        {"escape at the cut", "h", "/", std::string(14, 'a') + "\n", "http://h/",
         std::string(14, 'a') + "...[cut 1 bytes]"},
        {"escapes within the cap", "h", "/", "\n\n\n\n", "http://h/", "\\x0a\\x0a\\x0a\\x0a"},
    };
    Config.attacklog_max_data = 16;
    addr_slot v4 = ipv4("192.0.2.7");
    queued_log *log = open_attack_log(path("attack"));
    std::string expected;
    int cut = 0;
    for (const auto &c : cases) {
        http_request req = blocked(c.host, c.url, c.attack);
        attacklog_printf(log, &req, &v4, "L:");
        expected +=
            TUESDAY_PREFIX + "L:" + c.line1 + "\n{AttackIP}:192.0.2.7\n{DenyData}:" + c.data + "\n";
        cut +=
            c.line1.find("[cut") != std::string::npos || c.data.find("[cut") != std::string::npos;
    }
    ASSERT_TRUE(wait_written(log));
    Config = config{};
    EXPECT_EQ(read_file(path("attack")), expected);
    EXPECT_EQ(attacklog_get_counts(log).cut, static_cast<uint64_t>(cut));
}

// Beyond the burst, the records of one label from one address in a second are
// counted; one summary follows when the second is over (on the next record of the
// pair or the next tick). Other addresses and other labels are counted apart.
TEST_F(LogTest, RepeatsBeyondTheBurstAreCountedOncePerSecond)
{
    Config.attacklog_burst = 3;
    addr_slot a = ipv4("192.0.2.1");
    addr_slot a_other_port = a;
    a_other_port.in4.sin_port = htons(4000);
    addr_slot b = ipv6("2001:db8::2");
    queued_log *log = open_attack_log(path("attack"));
    auto line = [](const char *label, const std::string &url, const char *ip,
                   const std::string &data) {
        return TUESDAY_PREFIX + label + "http://h" + url + "\n{AttackIP}:" + ip +
               "\n{DenyData}:" + data + "\n";
    };
    std::string expected;
    for (int i = 0; i < 10; i++) {
        // Built in two steps: g++ 12 at -O3 warns wrongly of an overlapping copy
        // for "/" + std::to_string(i).
        std::string url = "/";
        url += std::to_string(i);
        http_request req = blocked("h", url, url);
        attacklog_printf(log, &req, i % 2 ? &a_other_port : &a, "X:");
        if (i < 3)
            expected += line("X:", url, "192.0.2.1", url);
        if (i == 4) {
            attacklog_printf(log, &req, &b, "X:"); // another address
            attacklog_printf(log, &req, &a, "Y:"); // another label
            expected += line("X:", url, "2001:db8::2", url) + line("Y:", url, "192.0.2.1", url);
        }
    }
    attacklog_tick(log); // the same second: nothing yet
    ASSERT_TRUE(wait_written(log));
    EXPECT_EQ(read_file(path("attack")), expected);

    set_clock(TUESDAY + 1);
    attacklog_tick(log);
    ASSERT_TRUE(wait_written(log));
    expected += line("X:", "/9", "192.0.2.1", "[7 more in 1 s]");
    std::string written = read_file(path("attack"));
    // The summary's date is the second it is written in.
    size_t at = written.find("X:http://h/9");
    ASSERT_NE(at, std::string::npos) << written;
    written.replace(at - TUESDAY_PREFIX.size(), TUESDAY_PREFIX.size(), TUESDAY_PREFIX);
    EXPECT_EQ(written, expected);

    // A new second starts a new burst.
    http_request req = blocked("h", "/n", "/n");
    attacklog_printf(log, &req, &a, "X:");
    ASSERT_TRUE(wait_written(log));
    EXPECT_NE(read_file(path("attack")).find("X:http://h/n\n"), std::string::npos);
    attacklog_counts counts = attacklog_get_counts(log);
    EXPECT_EQ(counts.repeats, 7u);
    EXPECT_EQ(counts.summaries, 1u);
    Config = config{};
}

// Counts not yet written when the log closes are written before it closes.
TEST_F(LogTest, CloseWritesPendingSummaries)
{
    Config.attacklog_burst = 1;
    addr_slot a = ipv4("192.0.2.1");
    queued_log *log = open_attack_log(path("attack"));
    for (int i = 0; i < 4; i++) {
        http_request req = blocked("h", "/x", "/x");
        attacklog_printf(log, &req, &a, "X:");
    }
    queued_log_close(log);
    Config = config{};
    std::string written = read_file(path("attack"));
    EXPECT_NE(written.find("{DenyData}:[3 more in 1 s]\n"), std::string::npos) << written;
}

// The event thread outruns the writer many times over the bound of 512: the records
// written are whole and in order, and every one dropped is counted and noted.
TEST_F(LogTest, BurstIsWrittenInOrderWithEveryDropNoted)
{
    Watchdog watchdog(60);
    constexpr int RECORDS = 10000;
    queued_log *log = open_attack_log(path("attack"));
    addr_slot v4 = ipv4("198.51.100.9");
    std::vector<std::string> expected;
    for (int i = 0; i < RECORDS; i++) {
        std::string url = "/r" + std::to_string(i);
        http_request req = blocked("burst.example", url, url);
        attacklog_printf(log, &req, i % 2 ? &v4 : nullptr, "CGI Attack:");
        expected.push_back(
            TUESDAY_PREFIX + "CGI Attack:http://burst.example" + url +
            (i % 2 ? "\n{AttackIP}:198.51.100.9\n{DenyData}:" + url + "\n" : url + "\n"));
    }
    ASSERT_TRUE(wait_written(log));
    int missing = check_with_drops(read_file(path("attack")), expected);
    EXPECT_EQ(static_cast<uint64_t>(missing), log->unreported);
    EXPECT_LE(log->unreported, log->dropped);
    EXPECT_LT(log->dropped, static_cast<uint64_t>(RECORDS));
}

// Numbered records of about 1000 bytes, made before any is queued.
struct BigRecords {
    std::vector<std::string> urls;
    std::string attack = std::string(1000, 'a');
    std::vector<http_request> reqs;
    std::vector<std::string> texts; // as they must reach the file

    explicit BigRecords(int n) : urls(n)
    {
        for (int i = 0; i < n; i++)
            urls[i] = "/n" + std::to_string(i);
        for (int i = 0; i < n; i++) {
            reqs.push_back(blocked("h", urls[i], attack));
            texts.push_back(TUESDAY_PREFIX + "L:http://h" + urls[i] + attack + "\n");
        }
    }
};

// A writer stuck on a FIFO nobody reads must not hold the event thread up (a flood of
// blocked requests against a slow disk would stall every client): beyond 512 pending,
// records are dropped and counted, and the first record queued after them says how
// many went.
TEST_F(LogTest, AtTheBoundRecordsAreDroppedAndTheNextOneSaysHowMany)
{
    Watchdog watchdog(60);
    constexpr int RECORDS = 600;
    BigRecords records(RECORDS + 1);
    queued_log *log;
    int reader = open_blocked_log(&log);
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < RECORDS; i++)
        attacklog_printf(log, &records.reqs[i], nullptr, "L:");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2))
        << "the caller waited for the writer";
    EXPECT_LE(pending_of(log), ATTACKLOG_MAX_PENDING);
    uint64_t dropped = log->dropped;
    EXPECT_GE(dropped, static_cast<uint64_t>(RECORDS - ATTACKLOG_MAX_PENDING - 8));
    EXPECT_EQ(log->unreported, dropped);

    // Once the FIFO is read the writer catches up; one more record carries the note.
    std::string got = drain(reader, [&](const std::string &) { return pending_of(log) == 0; });
    attacklog_printf(log, &records.reqs[RECORDS], nullptr, "L:");
    std::string note = "{Dropped}:" + std::to_string(dropped) + " records\n";
    got += drain(reader,
                 [&](const std::string &more) { return more.find(note) != std::string::npos; });
    close(reader);
    EXPECT_EQ(got.size() - got.rfind(TUESDAY_PREFIX), records.texts[RECORDS].size() + note.size());
    EXPECT_EQ(check_with_drops(got, records.texts), 0);
    EXPECT_EQ(log->dropped, dropped);
    EXPECT_EQ(log->unreported, 0u);
}

// Shutdown closes the log right after the last turn, when records of that turn may
// still wait for the writer: they must all reach the file, and close must not hold
// the exit up for longer than writing them takes.
TEST_F(LogTest, CloseWritesEveryQueuedRecordAndReturnsAtOnce)
{
    Watchdog watchdog(60);
    constexpr int RECORDS = 200;
    BigRecords records(RECORDS);
    std::string expected;
    for (const auto &t : records.texts)
        expected += t;
    queued_log *log = open_attack_log(path("attack"));
    for (int i = 0; i < RECORDS; i++)
        attacklog_printf(log, &records.reqs[i], nullptr, "L:");
    auto start = std::chrono::steady_clock::now();
    queued_log_close(log);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::milliseconds(500));
    std::string written = read_file(path("attack"));
    EXPECT_EQ(written.size(), expected.size());
    EXPECT_TRUE(written == expected) << "records lost, reordered or cut";
    EXPECT_EQ(pending_of(log), 0);
}

// A request as the parser leaves it, with the two headers the access log shows;
// the bytes must outlive it.
struct parsed_request {
    http_request req = {};
    parsed_request(std::string_view method, std::string_view url, std::string_view referer,
                   std::string_view agent)
    {
        req.method = method.data();
        req.method_len = static_cast<int>(method.size());
        req.url = url.data();
        req.url_len = static_cast<int>(url.size());
        req.host = "shop.test";
        req.host_len = 9;
        req.version = 1;
        add(HEADER_REFERER, referer);
        add(HEADER_USER_AGENT, agent);
    }
    void add(int id, std::string_view value)
    {
        if (value.empty())
            return;
        http_header &h = req.headers[req.header_count++];
        h.id = id;
        h.value = value.data();
        h.value_len = static_cast<int>(value.size());
    }
};

// One line per request, parsed back field by field by the tools that read nginx's
// combined format; client bytes can neither end a field early nor break the line.
TEST_F(LogTest, AccessLinesByteForByte)
{
    addr_slot v4 = ipv4("192.0.2.7");
    addr_slot v6 = ipv6("2001:db8::17");
    parsed_request page("GET", "/index.html?a=1", "http://ref.test/", "curl/8.0");
    parsed_request attack("GET", "/?id=1 union select 1", "", "x \"quoted\" \\ \x01\xc3\xa9");
    std::string long_url = "/" + std::string(3000, 'u');
    parsed_request huge("POST", long_url, "", "");
    http_request unparsed = {};
    buffer raw = {};
    char first[] = "BREW /pot HTCPCP/1.0\r\nHost: x\r\n\r\n";
    raw.data = first;
    raw.len = static_cast<int>(sizeof first - 1);
    raw.size = raw.len + 1;
    unparsed.buffer = &raw;
    // What the parser had taken before it gave up must not stand for the request.
    unparsed.method = first;
    unparsed.method_len = 4;
    unparsed.url = "/";
    unparsed.url_len = 1;

    struct Case {
        const char *name;
        access_entry entry;
        bool json;
        std::string expected;
    };
    const std::string when = "[05/Mar/2024:09:07:03 +0000]";
    const Case cases[] = {
        {"passed",
         {&page.req, &v4, 200, 612, "passed", nullptr, 200, 1234, false},
         false,
         "192.0.2.7 - - " + when +
             " \"GET /index.html?a=1 HTTP/1.1\" 200 612 \"http://ref.test/\" \"curl/8.0\" "
             "passed 200 1.234\n"},
        {"blocked, never forwarded",
         {&attack.req, &v6, 302, 0, "blocked", "getsql", 0, -1, false},
         false,
         "2001:db8::17 - - " + when +
             " \"GET /?id=1 union select 1 HTTP/1.1\" 302 0 \"-\" "
             "\"x \\x22quoted\\x22 \\x5c \\x01\\xc3\\xa9\" blocked:getsql - -\n"},
        {"error after the server failed",
         {&page.req, &v4, 503, 0, "error", nullptr, 0, 7, false},
         false,
         "192.0.2.7 - - " + when +
             " \"GET /index.html?a=1 HTTP/1.1\" 503 0 \"http://ref.test/\" \"curl/8.0\" error - "
             "0.007\n"},
        {"a request that did not parse shows its first line",
         {&unparsed, &v4, 302, 0, "blocked", "malformed", 0, -1, true},
         false,
         "192.0.2.7 - - " + when +
             " \"BREW /pot HTCPCP/1.0\" 302 0 \"-\" \"-\" blocked:malformed - -\n"},
        {"a long URL is cut",
         {&huge.req, &v4, 0, 0, "error", nullptr, 0, -1, false},
         false,
         "192.0.2.7 - - " + when + " \"POST " + long_url.substr(0, 2048) +
             " HTTP/1.1\" 0 0 \"-\" \"-\" error - -\n"},
        {"json",
         {&attack.req, &v6, 302, 0, "blocked", "getsql", 500, 42, false},
         true,
         "{\"time\":\"2024-03-05T09:07:03+00:00\",\"client\":\"2001:db8::17\","
         "\"request\":\"GET /?id=1 union select 1 HTTP/1.1\",\"method\":\"GET\","
         "\"host\":\"shop.test\",\"uri\":\"/?id=1 union select 1\",\"status\":302,\"bytes\":0,"
         "\"referer\":null,\"user_agent\":\"x \\u0022quoted\\u0022 \\u005c \\u0001\\u00c3\\u00a9\","
         "\"verdict\":\"blocked\",\"check\":\"getsql\",\"upstream_status\":500,"
         "\"upstream_time\":0.042}\n"},
        {"json without an upstream",
         {&page.req, &v4, 200, 5, "passed", nullptr, 0, -1, false},
         true,
         "{\"time\":\"2024-03-05T09:07:03+00:00\",\"client\":\"192.0.2.7\","
         "\"request\":\"GET /index.html?a=1 HTTP/1.1\",\"method\":\"GET\",\"host\":\"shop.test\","
         "\"uri\":\"/index.html?a=1\",\"status\":200,\"bytes\":5,\"referer\":\"http://ref.test/\","
         "\"user_agent\":\"curl/8.0\",\"verdict\":\"passed\",\"check\":null,"
         "\"upstream_status\":null,\"upstream_time\":null}\n"},
    };
    queued_log *log = open_attack_log(path("access"));
    std::string expected;
    for (const auto &c : cases) {
        accesslog_request(log, &c.entry, c.json);
        expected += c.expected;
    }
    ASSERT_TRUE(wait_written(log));
    std::string written = read_file(path("access"));
    EXPECT_EQ(written, expected);
    EXPECT_EQ(log->dropped, 0u);
}

// The event thread never waits for the access log: beyond 512 lines on their way,
// lines are dropped and counted, the writer catches up with the rest, and the next
// line queued after a drop says how many went, in a last field of its format.
TEST_F(LogTest, AccessLogDropsInsteadOfWaiting)
{
    Watchdog watchdog(60);
    queued_log *log = nullptr;
    int reader = open_blocked_log(&log);
    addr_slot v4 = ipv4("192.0.2.7");
    std::string url = "/" + std::string(1000, 'p');
    parsed_request req("GET", url, "", "");
    access_entry e = {&req.req, &v4, 200, 0, "passed", nullptr, 200, 1, false};
    constexpr int LINES = 2000;
    struct Round {
        bool json;
        const char *plain; // how a line without the note ends
        const char *mark;  // the note's start, after those bytes; the count follows
        const char *after; // what follows the count
    } rounds[] = {{false, " 200 0.001\n", " dropped:", "\n"},
                  {true, "0.001}\n", ",\"dropped\":", "}\n"}};
    uint64_t total = 0;
    for (const Round &r : rounds) {
        SCOPED_TRACE(r.json ? "json" : "combined");
        for (int i = 0; i < LINES; i++)
            accesslog_request(log, &e, r.json);
        EXPECT_LE(queued_log_pending(log), ATTACKLOG_MAX_PENDING);
        uint64_t dropped = log->dropped - total;
        total = log->dropped;
        EXPECT_GE(dropped, static_cast<uint64_t>(LINES - ATTACKLOG_MAX_PENDING - 8));
        uint64_t written = LINES - dropped;
        auto lines_in = [](const std::string &s) {
            return static_cast<uint64_t>(std::count(s.begin(), s.end(), '\n'));
        };
        std::string got =
            drain(reader, [&](const std::string &s) { return lines_in(s) >= written; });
        // One more line once the writer has caught up carries what is left to note.
        ASSERT_TRUE(wait_written(log));
        accesslog_request(log, &e, r.json);
        written++;
        got += drain(reader, [&](const std::string &s) { return lines_in(got + s) >= written; });
        EXPECT_EQ(lines_in(got), written);
        uint64_t noted = 0;
        for (size_t pos = 0, end; (end = got.find('\n', pos)) != std::string::npos; pos = end + 1) {
            std::string line = got.substr(pos, end + 1 - pos);
            size_t mark = line.rfind(r.mark);
            if (mark == std::string::npos || mark < line.size() - 40) {
                EXPECT_TRUE(line.ends_with(r.plain)) << line;
                continue;
            }
            uint64_t n = strtoull(line.c_str() + mark + strlen(r.mark), nullptr, 10);
            EXPECT_EQ(line.substr(mark), r.mark + std::to_string(n) + r.after);
            EXPECT_GT(n, 0u);
            noted += n;
        }
        EXPECT_EQ(noted, dropped) << "every dropped line is noted once";
        EXPECT_EQ(log->unreported, 0u);
    }
    close(reader);
}

} // namespace
