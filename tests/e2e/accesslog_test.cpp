// The access log: one line per request, parsed back as the tools that read the
// combined format parse it, with the verdict, the web server's status and time.
#include "harness.h"

#include <algorithm>
#include <cctype>
#include <unistd.h>

// Fixture whose daemon writes its access log into the test directory.
class AccessLogTest : public TarnvaleTest {
  protected:
    std::string access_path() const { return dir + "/access.log"; }

    // The log's lines once it holds at least n of them; fewer after five seconds.
    std::vector<std::string> lines(size_t n) const
    {
        // The file is re-read on each poll and only lines ended by a newline are counted, so a
        // line still being written is not taken.
        std::vector<std::string> out;
        wait_until(
            [&] {
                out.clear();
                std::string text = read_file(access_path());
                for (size_t pos = 0, lf; (lf = text.find('\n', pos)) != std::string::npos;
                     pos = lf + 1)
                    out.push_back(text.substr(pos, lf - pos));
                return out.size() >= n;
            },
            5000);
        return out;
    }
};

// Fields in the order they appear on a line.
struct access_line {
    std::string client, time, request, status, bytes, referer, agent, verdict, upstream_status,
        upstream_time;
};

// Cuts the next field off `rest`: up to `end`, after the expected `lead`.
static bool take(std::string &rest, const std::string &lead, char end, std::string *field)
{
    if (rest.compare(0, lead.size(), lead) != 0)
        return false;
    size_t stop = rest.find(end, lead.size());
    if (stop == std::string::npos)
        return false;
    *field = rest.substr(lead.size(), stop - lead.size());
    rest = rest.substr(stop);
    return true;
}

// Combined format, then the verdict, the upstream status and the upstream time.
static bool parse_line(const std::string &line, access_line *out)
{
    // The added newline ends the last field, and rest == "\n" at the end proves nothing trails it.
    std::string rest = line + "\n";
    return take(rest, "", ' ', &out->client) && take(rest, " - - [", ']', &out->time) &&
           take(rest, "] \"", '"', &out->request) && take(rest, "\" ", ' ', &out->status) &&
           take(rest, " ", ' ', &out->bytes) && take(rest, " \"", '"', &out->referer) &&
           take(rest, "\" \"", '"', &out->agent) && take(rest, "\" ", ' ', &out->verdict) &&
           take(rest, " ", ' ', &out->upstream_status) &&
           take(rest, " ", '\n', &out->upstream_time) && rest == "\n";
}

// Digits as d and letters as a, to compare a field with its form.
static std::string shape(const std::string &s)
{
    // Example: "0.004" becomes "d.ddd"; other characters are kept as they are.
    std::string out;
    for (char c : s)
        out += isdigit(static_cast<unsigned char>(c))   ? 'd'
               : isalpha(static_cast<unsigned char>(c)) ? 'a'
                                                        : c;
    return out;
}

TEST_F(AccessLogTest, EveryRequestEndsInOneLineWithItsVerdict)
{
    ASSERT_TRUE(start_backend());
    write_file(web.root + "/page.html", "hello");
    // The filter pattern is what the third row's query matches once its %20 is decoded.
    ASSERT_TRUE(start_daemon(
        config("accesslog " + access_path() + "\n" + "get_sqlfilter union\\s+select\n")));
    const std::string host = "Host: shop.test\r\n";
    struct row {
        const char *name;
        std::string request;
        std::string request_field; // as the line shows it
        std::string status;
        std::string verdict;
        std::string upstream_status; // "-" when the request never reached the server
    };
    // Rows go out one after another and each waits for its reply, so the log lines come in the
    // same order.
    const row rows[] = {
        {"passed",
         "GET /page.html HTTP/1.1\r\n" + host + "User-Agent: a \"b\"\r\n" +
             "Referer: http://r.test/\r\nConnection: close\r\n\r\n",
         "GET /page.html HTTP/1.1", "200", "passed", "200"},
        {"passed with the server's 404", "GET /none HTTP/1.0\r\n" + host + "\r\n",
         "GET /none HTTP/1.0", "404", "passed", "404"},
        {"blocked by a check", "GET /?q=union%20select%201 HTTP/1.0\r\n" + host + "\r\n",
         "GET /?q=union%20select%201 HTTP/1.0", "302", "blocked:getsql", "-"},
        {"blocked by the method check", "PUT /x HTTP/1.0\r\n" + host + "\r\n", "PUT /x HTTP/1.0",
         "302", "blocked:method", "-"},
        {"blocked by the parser", "NOT HTTP AT ALL\r\n\r\n", "NOT HTTP AT ALL", "302",
         "blocked:malformed", "-"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        round_trip(port, r.request);
    }
    // With the web server gone, a request ends in the firewall's own 503.
    web.stop();
    round_trip(port, "GET /page.html HTTP/1.0\r\n" + host + "\r\n");

    // Waits for the five row lines plus the 503 line.
    std::vector<std::string> got = lines(std::size(rows) + 1);
    ASSERT_EQ(got.size(), std::size(rows) + 1);
    for (size_t i = 0; i < std::size(rows); i++) {
        SCOPED_TRACE(rows[i].name);
        access_line a;
        ASSERT_TRUE(parse_line(got[i], &a)) << got[i];
        EXPECT_EQ(a.client, "127.0.0.1");
        EXPECT_EQ(a.request, rows[i].request_field);
        EXPECT_EQ(a.status, rows[i].status);
        EXPECT_EQ(a.verdict, rows[i].verdict);
        EXPECT_EQ(a.upstream_status, rows[i].upstream_status);
        // The upstream time is "-" exactly when the upstream status is, that is, only for requests
        // the server never saw.
        EXPECT_EQ(a.upstream_time == "-", rows[i].upstream_status == "-") << got[i];
    }
    access_line first;
    ASSERT_TRUE(parse_line(got[0], &first));
    // Five bytes: the length of "hello" in page.html.
    EXPECT_EQ(first.bytes, "5");
    EXPECT_EQ(first.referer, "http://r.test/");
    // The quotes inside the User-Agent are written as \x22, so the quote-delimited field still
    // parses.
    EXPECT_EQ(first.agent, "a \\x22b\\x22") << "a quote would end the field early";
    std::string when = shape(first.time);
    // The time zone offset may be either sign, depending on where the test runs.
    EXPECT_TRUE(when == "dd/aaa/dddd:dd:dd:dd +dddd" || when == "dd/aaa/dddd:dd:dd:dd -dddd")
        << first.time;
    EXPECT_EQ(shape(first.upstream_time), "d.ddd") << first.upstream_time;

    access_line error;
    ASSERT_TRUE(parse_line(got.back(), &error)) << got.back();
    EXPECT_EQ(error.status, "503");
    EXPECT_EQ(error.verdict, "error");
    EXPECT_EQ(error.upstream_status, "-");
}

// Requests on a kept connection get a line each; the idle connection's close none.
TEST_F(AccessLogTest, KeptConnectionsLogEachRequestOnce)
{
    ASSERT_TRUE(start_backend());
    write_file(web.root + "/k.html", "kept");
    ASSERT_TRUE(start_daemon(config("accesslog " + access_path() + " combined\n")));
    const std::string get = "GET /k.html HTTP/1.1\r\nHost: shop.test\r\n\r\n";
    int fd = connect_port(port);
    ASSERT_GE(fd, 0);
    // Three pipelined requests on one connection; only the last asks to close, so the whole
    // exchange ends when the daemon closes.
    ASSERT_TRUE(send_all(fd, get + get +
                                 "GET /k.html HTTP/1.1\r\nHost: shop.test\r\n"
                                 "Connection: close\r\n\r\n"));
    recv_until_close(fd);
    close(fd);
    std::vector<std::string> got = lines(3);
    ASSERT_EQ(got.size(), 3u);
    for (const std::string &line : got) {
        access_line a;
        ASSERT_TRUE(parse_line(line, &a)) << line;
        EXPECT_EQ(a.verdict, "passed");
        EXPECT_EQ(a.status, "200");
    }
    // An idle connection that closes makes no line.
    int idle = connect_port(port);
    close(idle);
    round_trip(port, "GET /k.html HTTP/1.0\r\n\r\n");
    EXPECT_EQ(lines(4).size(), 4u);
    // The pause gives any stray line for the idle close time to appear before the newlines are
    // counted.
    usleep(200 * 1000);
    std::string text = read_file(access_path());
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4) << text;
}

TEST_F(AccessLogTest, JsonLinesCarryTheSameFields)
{
    ASSERT_TRUE(start_backend());
    ASSERT_TRUE(start_daemon(config("accesslog " + access_path() + " json\n")));
    round_trip(port, "PUT /j HTTP/1.0\r\nHost: shop.test\r\nUser-Agent: x\x01y\r\n\r\n");
    std::vector<std::string> got = lines(1);
    ASSERT_EQ(got.size(), 1u);
    const std::string &j = got[0];
    EXPECT_EQ(j.front(), '{');
    EXPECT_EQ(j.back(), '}');
    // In JSON the verdict and the check are separate fields, the status is a number and an
    // upstream status that never came is null.
    for (const char *field :
         {"\"client\":\"127.0.0.1\"", "\"method\":\"PUT\"", "\"uri\":\"/j\"",
          "\"host\":\"shop.test\"", "\"status\":302", "\"verdict\":\"blocked\"",
          "\"check\":\"method\"", "\"upstream_status\":null", "\"user_agent\":\"x\\u0001y\""})
        EXPECT_NE(j.find(field), std::string::npos) << field << " in " << j;
}
