// Server choice and cookie checks run on a table of webserver entries alone; the
// probes run through the real engine against loopback ports.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "conf.h"
#include "currenttime.h"
#include "loadbalancer.h"
#include "log.h"
#include "sockets.h"

namespace {

// Fixed clock value handed to currenttime_override so that last_start values can be compared
// exactly; the probe tests also step it to T0 + 5.
constexpr int32_t T0 = 1700000000;

// Mirrors the three fields of one lb.state entry so that a table row can set up a server's load,
// start time and down flag directly.
struct server_state {
    int active;
    int last_start;
    bool down;
};

// Runs on a table of up to four servers; lb is set up over ws by configure, so each test calls
// configure before anything else.
class LoadBalancerTest : public ::testing::Test {
  protected:
    webserver ws[4]{};
    loadbalancer lb{};

    // Servers in table order, each with its host names (none = serves any host).
    void configure(std::initializer_list<std::vector<const char *>> hosts)
    {
        // n is incremented before the port is computed, so server 1 gets port 8001, server 2 gets
        // 8002, and so on.
        int n = 0;
        for (const std::vector<const char *> &names : hosts) {
            webserver *w = &ws[n++];
            *w = {};
            w->addr.in4.sin_family = AF_INET;
            w->addr.in4.sin_addr.s_addr = htonl(0x7f000001);
            w->addr.in4.sin_port = htons(static_cast<uint16_t>(8000 + n));
            // The table keeps pointers to the literals rather than copies; const_cast is needed
            // only because the hosts field is not const.
            for (const char *name : names)
                w->hosts[w->nhosts++] = const_cast<char *>(name);
        }
        // Passes null for the engine and the error log, so choosing and cookie checks run without
        // sockets; the probe fixture wires both in afterwards.
        loadbalancer_init(&lb, nullptr, nullptr, ws, n);
    }

    // Writes straight into lb.state, bypassing connect_started and connect_done; entry i is server
    // id i + 1, and entries past the vector keep their earlier values.
    void set_state(const std::vector<server_state> &states)
    {
        int i = 0;
        for (const server_state &st : states) {
            lb.state[i].active = st.active;
            lb.state[i].last_start = st.last_start;
            lb.state[i].down = st.down;
            i++;
        }
    }

    // Passes pointer and length, so the host need not be NUL-terminated; the embedded-NUL case
    // further down relies on that. Ids returned are 1-based.
    int choose(std::string_view host) { return loadbalancer_get_id(&lb, host.data(), host.size()); }
    int valid(int id, std::string_view host)
    {
        return loadbalancer_is_valid(&lb, id, host.data(), host.size());
    }
};

// Tracing "equal counts" in the table: all three have active 1, and last_start is 100, 50 and 70,
// so server 2 wins with the earliest start.
TEST_F(LoadBalancerTest, ChoosesUpThenLeastActiveThenLeastRecentlyStarted)
{
    const struct {
        const char *name;
        std::vector<server_state> servers;
        int expected;
    } rows[] = {
        {"fewer connections win", {{1, 0, false}, {0, 0, false}, {2, 0, false}}, 2},
        {"equal counts: earlier start wins", {{1, 100, false}, {1, 50, false}, {1, 70, false}}, 2},
        {"full tie keeps table order", {{0, 0, false}, {0, 0, false}, {0, 0, false}}, 1},
        {"tie among later servers keeps the first of them",
         {{2, 0, false}, {1, 10, false}, {1, 10, false}},
         2},
        {"a later start never beats fewer connections",
         {{0, 100, false}, {1, 1, false}, {1, 1, false}},
         1},
        {"a down server loses even when idle", {{0, 0, true}, {5, 100, false}, {5, 90, false}}, 3},
        {"a down server between up ones", {{3, 10, false}, {0, 0, true}, {3, 5, false}}, 3},
        {"all down: the last one", {{0, 0, true}, {1, 0, true}, {9, 9, true}}, 3},
    };
    // No server has host names, so the host plays no part and only the state decides.
    configure({{}, {}, {}});
    for (const auto &row : rows) {
        // Tags any failure with the row's name, since all rows share one test body.
        SCOPED_TRACE(row.name);
        set_state(row.servers);
        EXPECT_EQ(choose(""), row.expected);
        EXPECT_EQ(choose("any.example"), row.expected) << "no server has host names";
    }
}

// Server 1 serves any host, 2 shop.test, 3 img.test and every name under
// static.test, 4 a name configured in mixed case. A host name matches as a whole,
// whatever its letter case and its port; choosing and the cookie check agree.
TEST_F(LoadBalancerTest, HostNamesSteerTheChoiceAndTheCookieCheck)
{
    // valid holds one character per server id, so "1010" means ids 1 and 3 accept the host.
    const struct {
        const char *host;
        int expected;
        const char *valid; // loadbalancer_is_valid for ids 1 to 4
    } rows[] = {
        {"shop.test", 2, "1100"},
        {"SHOP.TEST", 2, "1100"},
        {"Shop.Test:8080", 2, "1100"}, // the request's port plays no part
        {"shop.test:", 2, "1100"},
        {"sh", 1, "1000"}, // a leading part of a name is another name
        {"shop.tes", 1, "1000"},
        {"shop.test.evil", 1, "1000"},     // and so is a longer one
        {"www.shop.test", 1, "1000"},      // no wildcard configured for shop.test
        {"img.test", 3, "1010"},           // a server's first name
        {"a.static.test", 3, "1010"},      // a wildcard takes one label
        {"a.b.static.test:81", 3, "1010"}, // or several
        {"A.Static.TEST", 3, "1010"},
        {"static.test", 1, "1000"}, // but not the bare domain
        {".static.test", 1, "1000"},
        {"xstatic.test", 1, "1000"},    // nor a name that only ends the same way
        {"mixed.case.test", 4, "1001"}, // configured letter case does not matter either
        {"other.test", 1, "1000"},
        {"", 1, "1111"}, // no host: any server is fine
    };
    configure({{}, {"shop.test"}, {"img.test", "*.static.test"}, {"Mixed.Case.TEST"}});
    for (const auto &row : rows) {
        SCOPED_TRACE(row.host);
        EXPECT_EQ(choose(row.host), row.expected);
        std::string got;
        // Builds the same four-character pattern from the real calls so that a whole row is
        // compared at once.
        for (int id = 1; id <= 4; id++)
            got += valid(id, row.host) ? '1' : '0';
        EXPECT_EQ(got, row.valid);
    }
    // With four servers configured, 0, -1 and 5 fall outside 1..4. Each such id must be rejected,
    // reported as down and give no address.
    for (int id : {0, -1, 5}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(valid(id, ""), 0);
        EXPECT_EQ(valid(id, "shop.test"), 0);
        EXPECT_EQ(loadbalancer_is_server_down(&lb, id), 1);
        EXPECT_EQ(loadbalancer_getaddr(&lb, id), nullptr);
    }
    // The address returned points into the ws table itself: id 3 maps to ws[2].
    EXPECT_EQ(loadbalancer_getaddr(&lb, 3), &ws[2].addr);
}

// Address literals as host names: the port comes off, the address's own colons stay.
TEST_F(LoadBalancerTest, AddressHostsLoseOnlyTheirPort)
{
    const struct {
        const char *host;
        int expected;
    } rows[] = {
        {"10.0.0.7", 2}, {"10.0.0.7:8080", 2}, {"10.0.0.70", 1},
        {"[::1]", 3},    {"[::1]:443", 3},     {"::1", 1},
    };
    // Server 2 has an IPv4 literal and server 3 a bracketed IPv6 literal. Rows show that only a
    // trailing port is stripped.
    configure({{}, {"10.0.0.7"}, {"[::1]"}});
    for (const auto &row : rows) {
        SCOPED_TRACE(row.host);
        EXPECT_EQ(choose(row.host), row.expected);
    }
}

TEST_F(LoadBalancerTest, MatchingServersWinWhateverTheirState)
{
    // Server 2 is the only one with a name, so for "shop.example" it wins over the idle server 1
    // in both states.
    configure({{}, {"shop.example"}});
    set_state({{0, 0, false}, {7, 0, false}});
    EXPECT_EQ(choose("shop.example"), 2) << "an idle server without names does not take over";
    set_state({{0, 0, false}, {0, 0, true}});
    EXPECT_EQ(choose("shop.example"), 2) << "the only matching server, even when down";
}

TEST_F(LoadBalancerTest, NoServerForTheHostFallsBackToTheFirst)
{
    // Every server has a name. Server 1 is down with four connections, yet an unmatched or empty
    // host still returns it.
    configure({{"a.example"}, {"b.example"}, {"c.example"}});
    set_state({{4, 0, true}, {0, 0, false}, {0, 0, false}});
    EXPECT_EQ(choose("d.example"), 1);
    EXPECT_EQ(choose(""), 1);
    EXPECT_EQ(choose("c.example"), 3);
    // A configured name shorter than the host never matches, even when its bytes
    // run out at a NUL inside the host.
    EXPECT_EQ(choose(std::string_view("b.example\0x", 11)), 1);
}

TEST_F(LoadBalancerTest, ChoosingAgainAvoidsTheFailedServerUnlessAllAreDown)
{
    configure({{}, {}, {}});
    // All three servers are idle and up. Excluding server 1 leaves 2 and 3 tied, so table order
    // picks 2.
    EXPECT_EQ(loadbalancer_get_another_id(&lb, 1, "", 0), 2);
    EXPECT_EQ(lb.state[0].down, 0) << "the failed server's flag is put back";

    set_state({{0, 0, false}, {0, 0, true}, {0, 0, false}});
    EXPECT_EQ(loadbalancer_get_another_id(&lb, 1, "", 0), 3);

    // Servers 1 and 2 are down. Excluding 3 leaves no up candidate, so the all-down rule returns
    // the last server, 3, and its flag is cleared again.
    set_state({{0, 0, true}, {0, 0, true}, {0, 0, false}});
    EXPECT_EQ(loadbalancer_get_another_id(&lb, 3, "", 0), 3) << "every candidate down";
    EXPECT_EQ(lb.state[2].down, 0);
    EXPECT_EQ(loadbalancer_get_another_id(&lb, 1, "", 0), 3);
    EXPECT_EQ(lb.state[0].down, 1) << "a server already down stays down";

    // Only server 2 serves shop.example, so retrying after its failure gives server 2 again.
    configure({{}, {"shop.example"}});
    EXPECT_EQ(loadbalancer_get_another_id(&lb, 2, "shop.example", 12), 2);
}

TEST_F(LoadBalancerTest, StartsAndSuccessfulEndsKeepTheCounts)
{
    configure({{}, {}});
    // set_current_time loads the overridden value, which connect_started then stamps into
    // last_start.
    currenttime_override(T0);
    set_current_time();
    loadbalancer_connect_started(&lb, 2);
    loadbalancer_connect_started(&lb, 2);
    EXPECT_EQ(lb.state[1].active, 2);
    EXPECT_EQ(lb.state[1].last_start, T0);
    // Server 2 now has two active connections against server 1's zero, so server 1 is chosen.
    EXPECT_EQ(choose(""), 1);

    lb.state[1].down = 1;
    // A last argument of 0 reports success: active drops from 2 to 1 and the down flag is cleared.
    loadbalancer_connect_done(&lb, 2, 0);
    EXPECT_EQ(lb.state[1].active, 1);
    EXPECT_EQ(lb.state[1].down, 0) << "a completed connection brings a server back";

    // Ids that name no server change nothing.
    for (int id : {0, 3, -1}) {
        loadbalancer_connect_started(&lb, id);
        loadbalancer_connect_done(&lb, id, 1);
    }
    EXPECT_EQ(lb.state[0].active, 0);
    EXPECT_EQ(lb.state[1].active, 1);
    EXPECT_EQ(lb.state[0].down + lb.state[1].down, 0);
    // Resets the override to 0, as TearDown does for the probe fixture.
    currenttime_override(0);
}

// One engine for the process, as in the daemon, where it is never torn down.
sockets Engine;

// The probes: bare connects through the engine, one turn at a time.
class LoadBalancerProbeTest : public LoadBalancerTest {
  protected:
    errorlog log{};
    std::string log_path;
    int listener = -1; // a listening loopback port: an up server
    int closed = -1;   // bound but not listening: a server that refuses

    // Initialises the shared Engine once for the whole suite; if it fails, the suite stops.
    static void SetUpTestSuite()
    {
        sockets_params params = {};
        params.max_fds = 256;
        params.max_clients = 100;
        params.connect_seconds = 10;
        params.server_seconds = 40;
        ASSERT_EQ(sockets_init(&Engine, &params), 0);
    }

    // Order matters here. configure clears ws, so the real socket addresses are copied in after
    // it. lb.sockets and lb.errorlog are set last because loadbalancer_init left them null.
    // log.trace = 1 lets the tests read the probe messages from the file.
    void SetUp() override
    {
        currenttime_override(T0);
        set_current_time();
        char path[] = "/tmp/lbprobe-XXXXXX";
        // mkstemp only reserves a unique name. The descriptor is closed at once and errorlog_init
        // opens the file by path.
        int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        close(fd);
        log_path = path;
        errorlog_init(&log, path);
        log.trace = 1;
        listener = loopback_socket(true);
        closed = loopback_socket(false);
        configure({{}, {}});
        ws[0].addr = address_of(listener);
        ws[1].addr = address_of(closed);
        lb.sockets = &Engine;
        lb.errorlog = &log;
    }

    // Closes both test sockets and the log, and removes the temporary file, so each test starts
    // from the same descriptor count.
    void TearDown() override
    {
        close(listener);
        close(closed);
        errorlog_close(&log);
        unlink(log_path.c_str());
        currenttime_override(0);
    }

    // sin_port stays 0 from value-initialisation, so the kernel assigns a free port; address_of
    // reads it back.
    static int loopback_socket(bool listening)
    {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)), 0);
        if (listening) {
            EXPECT_EQ(listen(fd, 8), 0);
        }
        return fd;
    }

    // getsockname fills in4 with the kernel-assigned port, which gives the balancer a real address
    // to probe.
    static addr_slot address_of(int fd)
    {
        addr_slot a{};
        socklen_t len = sizeof(a.in4);
        getsockname(fd, &a.sa, &len);
        return a;
    }

    // The count includes "." and ".." and the descriptor opendir itself holds. These extras cancel
    // out, because every comparison uses counts taken the same way.
    static int open_descriptors()
    {
        int n = 0;
        DIR *dir = opendir("/proc/self/fd");
        while (readdir(dir))
            n++;
        closedir(dir);
        return n;
    }

    std::string log_text() const
    {
        std::ifstream in(log_path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Each search restarts one byte after the last hit, so overlapping matches are counted too.
    static int occurrences(const std::string &text, const std::string &word)
    {
        int n = 0;
        for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1))
            n++;
        return n;
    }

    // Ids are 1-based, hence ws[id - 1]. The text must match the balancer's log line exactly.
    std::string checking(int id)
    {
        return std::string("Checking if webserver ") + sockets_to_string(&ws[id - 1].addr) +
               " is up";
    }
    std::string still_down(int id)
    {
        return std::string("Webserver ") + sockets_to_string(&ws[id - 1].addr) + " is still down";
    }

    // Runs turns until every probe socket is closed again (bounded).
    void run_probes(int descriptors)
    {
        // Turns stop as soon as the descriptor count falls back to the baseline, or after 3000
        // turns, whichever comes first.
        for (int turn = 0; turn < 3000 && open_descriptors() > descriptors; turn++)
            sockets_checkevents(&Engine, 1);
        EXPECT_EQ(open_descriptors(), descriptors) << "a probe did not end";
    }
};

TEST_F(LoadBalancerProbeTest, FirstFailureMarksDownAndASuccessfulProbeBringsItBack)
{
    // Taken before any failure is reported, so it excludes every probe socket.
    int descriptors = open_descriptors();
    // The start is stamped at T0 and the failure at T0 + 5. Later, last_start still reads T0,
    // which shows the probe stamped nothing.
    loadbalancer_connect_started(&lb, 1);
    currenttime_override(T0 + 5);
    set_current_time();
    // A last argument of 1 reports failure: active returns to 0, the server is marked down and one
    // probe starts.
    loadbalancer_connect_done(&lb, 1, 1);
    EXPECT_EQ(lb.state[0].down, 1);
    EXPECT_EQ(lb.state[0].active, 0);
    EXPECT_EQ(occurrences(log_text(), checking(1)), 1);

    run_probes(descriptors);
    EXPECT_EQ(lb.state[0].down, 0);
    EXPECT_EQ(lb.state[0].active, 0) << "a probe is not a connection of the balancer";
    EXPECT_EQ(lb.state[0].last_start, T0);
    EXPECT_EQ(occurrences(log_text(), "still down"), 0);
}

TEST_F(LoadBalancerProbeTest, RefusedProbeLeavesTheServerDownAndSaysSo)
{
    int descriptors = open_descriptors();
    // The closed socket refuses the connection. The second report arrives while the server is
    // already down, so only one probe runs and one "still down" line appears.
    loadbalancer_connect_done(&lb, 2, 1);
    loadbalancer_connect_done(&lb, 2, 1);
    run_probes(descriptors);
    std::string text = log_text();
    EXPECT_EQ(lb.state[1].down, 1);
    EXPECT_EQ(occurrences(text, checking(2)), 1) << "a second failure while down starts no probe";
    EXPECT_EQ(occurrences(text, still_down(2)), 1);
}

TEST_F(LoadBalancerProbeTest, PeriodicCheckProbesOnlyServersMarkedDown)
{
    int descriptors = open_descriptors();
    lb.state[0].down = 1;
    // Only server 1 is down at this point, so only it is probed.
    loadbalancer_check_webservers(&lb);
    EXPECT_EQ(occurrences(log_text(), "Checking if webserver"), 1);
    run_probes(descriptors);
    EXPECT_EQ(lb.state[0].down, 0);

    lb.state[1].down = 1;
    // Each call probes server 2 again while it stays down, giving two "Checking" lines and two
    // "still down" lines. Server 1, now up, is not probed.
    loadbalancer_check_webservers(&lb);
    loadbalancer_check_webservers(&lb);
    run_probes(descriptors);
    std::string text = log_text();
    EXPECT_EQ(occurrences(text, checking(1)), 1);
    EXPECT_EQ(occurrences(text, checking(2)), 2);
    EXPECT_EQ(occurrences(text, still_down(2)), 2);
}

TEST_F(LoadBalancerProbeTest, ProbesTraceNothingWithoutDebug)
{
    // With trace off, the probes still set the down flags, but no line reaches the log, not even
    // "still down".
    log.trace = 0;
    int descriptors = open_descriptors();
    loadbalancer_connect_done(&lb, 1, 1);
    loadbalancer_connect_done(&lb, 2, 1);
    run_probes(descriptors);
    EXPECT_EQ(lb.state[0].down, 0);
    EXPECT_EQ(lb.state[1].down, 1);
    EXPECT_EQ(log_text(), "");
}

} // namespace
