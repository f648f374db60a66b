// The status page: counters in the Prometheus text format on a listener of its own,
// never on the site's.
#include "harness.h"
#include "version.h"

#include <chrono>
#include <cstdlib>
#include <thread>
#include <sys/socket.h>
#include <unistd.h>

class StatusPageTest : public TarnvaleTest {
  protected:
    int status_port = 0;

    std::string status_config(const std::string &extra = "")
    {
        status_port = free_port();
        return config("status_listen 127.0.0.1 " + std::to_string(status_port) + "\n" + extra);
    }

    // Every sample of the page by its name and labels, as a scraper reads it.
    std::map<std::string, double> scrape(std::string *head = nullptr)
    {
        // A page ends with the uptime; a slow start under the sanitizers can cut the
        // first wait short, so a page without it is asked for again.
        received r;
        for (int attempt = 0; attempt < 3; attempt++) {
            r = round_trip(status_port, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
            if (r.bytes.find("tarnvale_uptime_seconds ") != std::string::npos)
                break;
        }
        size_t body = r.bytes.find("\r\n\r\n");
        std::map<std::string, double> samples;
        if (body == std::string::npos)
            return samples;
        if (head)
            *head = r.bytes.substr(0, body);
        std::string text = r.bytes.substr(body + 4);
        for (size_t pos = 0, lf; (lf = text.find('\n', pos)) != std::string::npos; pos = lf + 1) {
            std::string line = text.substr(pos, lf - pos);
            if (line.empty() || line[0] == '#')
                continue;
            size_t space = line.rfind(' ');
            samples[line.substr(0, space)] = std::atof(line.c_str() + space + 1);
        }
        return samples;
    }
};

TEST_F(StatusPageTest, CountsMoveAsRequestsPassAndAreBlocked)
{
    ASSERT_TRUE(start_backend());
    write_file(web.root + "/p.html", "page");
    ASSERT_TRUE(start_daemon(status_config("get_sqlfilter union\\s+select\n")));
    std::string head;
    std::map<std::string, double> before = scrape(&head);
    ASSERT_FALSE(before.empty()) << "no page";
    EXPECT_NE(head.find("HTTP/1.1 200 OK"), std::string::npos) << head;
    EXPECT_NE(head.find("Content-Type: text/plain; version=0.0.4"), std::string::npos) << head;

    const std::string host = "Host: shop.test\r\n";
    round_trip(port, "GET /p.html HTTP/1.0\r\n" + host + "\r\n");
    round_trip(port, "GET /p.html HTTP/1.0\r\n" + host + "\r\n");
    round_trip(port, "GET /?a=union%20select%201 HTTP/1.0\r\n" + host + "\r\n");
    round_trip(port, "GET /absent HTTP/1.0\r\n" + host + "\r\n");

    std::map<std::string, double> after = scrape();
    auto moved = [&](const std::string &key) { return after[key] - before[key]; };
    EXPECT_EQ(moved("tarnvale_requests_total{verdict=\"passed\"}"), 3);
    EXPECT_EQ(moved("tarnvale_requests_total{verdict=\"blocked\"}"), 1);
    EXPECT_EQ(moved("tarnvale_requests_total{verdict=\"error\"}"), 0);
    EXPECT_EQ(moved("tarnvale_blocks_total{check=\"getsql\"}"), 1);
    EXPECT_EQ(moved("tarnvale_blocks_total{check=\"method\"}"), 0);
    EXPECT_EQ(moved("tarnvale_replies_total{class=\"2xx\"}"), 2);
    EXPECT_EQ(moved("tarnvale_replies_total{class=\"3xx\"}"), 1);
    EXPECT_EQ(moved("tarnvale_replies_total{class=\"4xx\"}"), 1);
    EXPECT_EQ(moved("tarnvale_request_duration_seconds_count{verdict=\"passed\"}"), 3);
    EXPECT_EQ(moved("tarnvale_request_duration_seconds_bucket{verdict=\"passed\",le=\"+Inf\"}"), 3);
    EXPECT_EQ(moved("tarnvale_request_duration_seconds_count{verdict=\"blocked\"}"), 1);
    // The scrapes themselves come to the status listener, not the site's.
    EXPECT_EQ(moved("tarnvale_connections_accepted_total"), 4);
    EXPECT_EQ(moved("tarnvale_connections_handled_total"), 4);
    EXPECT_GT(moved("tarnvale_bytes_received_total{peer=\"client\"}"), 4 * 30);
    EXPECT_GT(moved("tarnvale_bytes_sent_total{peer=\"client\"}"), 2 * 4);
    EXPECT_GT(moved("tarnvale_bytes_sent_total{peer=\"server\"}"), 3 * 30);
    EXPECT_GT(moved("tarnvale_bytes_received_total{peer=\"server\"}"), 3 * 4);
    EXPECT_EQ(after.count(std::string("tarnvale_build_info{version=\"") + TARNVALE_VERSION + "\"}"),
              1u);
    EXPECT_EQ(after.count("tarnvale_uptime_seconds"), 1u);
    EXPECT_EQ(after.count("tarnvale_attacklog_queued"), 1u);
    EXPECT_EQ(after["tarnvale_attacklog_dropped_total"], 0);

    // An open client and its server connection show while a request is in flight.
    int fd = connect_port(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, "GET /p.html HTTP/1.1\r\n" + host + "\r\n"));
    char buf[512];
    ASSERT_GT(recv(fd, buf, sizeof buf, 0), 0);
    std::map<std::string, double> open = scrape();
    EXPECT_EQ(open["tarnvale_client_connections"], 1);
    EXPECT_EQ(open["tarnvale_server_connections"], 1);
    close(fd);
}

// A web server that refuses connections is marked down; its state shows per server.
TEST_F(StatusPageTest, ShowsEachWebServersState)
{
    ASSERT_TRUE(start_backend());
    ASSERT_TRUE(
        start_daemon(status_config("webserver 127.0.0.1 " + std::to_string(dead_port) + "\n")));
    std::string up =
        "tarnvale_backend_up{server=\"1\",address=\"127.0.0.1:" + std::to_string(web.port) + "\"}";
    std::string dead =
        "tarnvale_backend_up{server=\"2\",address=\"127.0.0.1:" + std::to_string(dead_port) + "\"}";
    std::map<std::string, double> first = scrape();
    ASSERT_EQ(first.count(dead), 1u);
    EXPECT_EQ(first[dead], 1);
    // Requests are spread over both; the first one that goes to the dead server
    // marks it down (and is served by the other).
    for (int i = 0; i < 20 && scrape()[dead] != 0; i++)
        round_trip(port, "GET / HTTP/1.0\r\nHost: shop.test\r\n\r\n");
    std::map<std::string, double> later = scrape();
    EXPECT_EQ(later[dead], 0);
    EXPECT_EQ(later[up], 1);
}

// The page lives on its own listener only: the site's port passes /metrics to the
// site like any other path, and the status port serves nothing but the page.
TEST_F(StatusPageTest, NeverReachableOnTheSitesListener)
{
    ASSERT_TRUE(start_backend());
    write_file(web.root + "/metrics", "the site's own metrics page");
    ASSERT_TRUE(start_daemon(status_config()));
    received site = round_trip(port, "GET /metrics HTTP/1.0\r\nHost: shop.test\r\n\r\n");
    EXPECT_NE(site.bytes.find("the site's own metrics page"), std::string::npos) << site.bytes;
    EXPECT_EQ(site.bytes.find("tarnvale_"), std::string::npos) << site.bytes;

    struct row {
        const char *request;
        const char *status_line;
    };
    const row rows[] = {
        {"GET / HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
        {"GET /metrics?x=1 HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
        {"GET /page.html HTTP/1.0\r\n\r\n", "HTTP/1.1 404 Not Found\r\n"},
        {"POST /metrics HTTP/1.0\r\nContent-Length: 0\r\n\r\n",
         "HTTP/1.1 405 Method Not Allowed\r\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.request);
        received got = round_trip(status_port, r.request);
        EXPECT_EQ(got.bytes.rfind(r.status_line, 0), 0u) << got.bytes;
        EXPECT_TRUE(got.closed);
    }
}

// The only web server refuses: the client gets 503, the page shows the server down
// and the failure under its cause, and the error log says which server failed and
// why, while the attack log stays free of it.
TEST_F(StatusPageTest, ASingleServerThatRefusesIsDownWithItsCause)
{
    std::string errorlog = dir + "/error.log";
    ASSERT_TRUE(start_daemon(status_config("errorlog " + errorlog + "\n")));
    std::string server = "server=\"1\",address=\"127.0.0.1:" + std::to_string(dead_port) + "\"";
    EXPECT_EQ(scrape()["tarnvale_backend_up{" + server + "}"], 1);

    received r = round_trip(port, "GET /p.html HTTP/1.0\r\nHost: shop.test\r\n\r\n");
    EXPECT_EQ(r.bytes.rfind("HTTP/1.1 503 ", 0), 0u) << r.bytes;
    std::map<std::string, double> after = scrape();
    EXPECT_EQ(after["tarnvale_backend_up{" + server + "}"], 0);
    EXPECT_EQ(after["tarnvale_backend_errors_total{" + server + ",cause=\"refused\"}"], 1);
    EXPECT_EQ(after["tarnvale_backend_errors_total{" + server + ",cause=\"timeout\"}"], 0);
    EXPECT_EQ(after["tarnvale_requests_total{verdict=\"error\"}"], 1);

    std::string cause = "web server 1 at 127.0.0.1:" + std::to_string(dead_port) +
                        ": refused, Connection refused while connecting; request GET /p.html";
    EXPECT_TRUE(
        wait_until([&] { return read_file(errorlog).find(cause) != std::string::npos; }, 5000))
        << read_file(errorlog);
    EXPECT_NE(read_file(errorlog).find(" serves: process "), std::string::npos);
    EXPECT_EQ(attack_log().find("web server"), std::string::npos) << attack_log();
}

// Prometheus's own checker takes the page, with every kind of sample filled in.
TEST_F(StatusPageTest, PromtoolAcceptsThePage)
{
    run_result version = run_program({"/bin/sh", "-c", "exec promtool --version"});
    ASSERT_EQ(version.status, 0) << "promtool is missing: scripts/install-deps.sh installs it";
    ASSERT_TRUE(start_backend());
    write_file(web.root + "/p.html", "page");
    ASSERT_TRUE(start_daemon(status_config("get_sqlfilter union\\s+select\n"
                                           "webserver 127.0.0.1 " +
                                           std::to_string(dead_port) + "\n")));
    for (int i = 0; i < 4; i++)
        round_trip(port, "GET /p.html HTTP/1.0\r\nHost: shop.test\r\n\r\n");
    round_trip(port, "GET /?a=union%20select%201 HTTP/1.0\r\nHost: shop.test\r\n\r\n");
    received page = round_trip(status_port, "GET /metrics HTTP/1.0\r\n\r\n");
    size_t body = page.bytes.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos) << page.bytes;
    std::string file = dir + "/metrics.txt";
    write_file(file, page.bytes.substr(body + 4));
    run_result check = run_program({"/bin/sh", "-c", "exec promtool check metrics < \"$0\"", file});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    EXPECT_EQ(check.out + check.err, "") << "promtool has remarks";
}

// A client that stops sending is closed for time; one that trickles its head past the
// head's deadline is closed as slow.
TEST_F(StatusPageTest, ClientsClosedForTimeAndForSlownessAreCountedApart)
{
    ASSERT_TRUE(start_backend());
    ASSERT_TRUE(start_daemon(status_config("client_timeout 1\nclient_header_timeout 6\n")));
    int quiet = connect_port(port);
    int trickle = connect_port(port);
    ASSERT_GE(quiet, 0);
    ASSERT_GE(trickle, 0);
    ASSERT_TRUE(send_all(quiet, "GET / HTTP/1.1\r\n"));
    const std::string head = "GET / HTTP/1.1\r\nHost: shop.test\r\nX-Pad: aaaaaaaaaaaaaaaa";
    bool closed = false;
    for (size_t i = 0; i < head.size() && !closed; i++) {
        closed = !send_all(trickle, head.substr(i, 1));
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        char byte;
        closed = closed || recv(trickle, &byte, 1, MSG_DONTWAIT) == 0;
    }
    EXPECT_TRUE(closed) << "the trickling head was never given up";
    close(quiet);
    close(trickle);
    std::map<std::string, double> page = scrape();
    EXPECT_EQ(page["tarnvale_client_closes_total{reason=\"timeout\"}"], 1);
    EXPECT_EQ(page["tarnvale_client_closes_total{reason=\"slow\"}"], 1);
}
