// Verdicts on request heads: every block label with its attack record, the exact
// block reply, the white list, and every check switched off.
#include "harness.h"

#include <chrono>
#include <thread>

class BlockTest : public TarnvaleTest {};

// Fixed SQL patterns keep these cases independent of the built-in texts.
static const char SQL_FILTERS[] = "get_sqlfilter union\\s+select\n"
                                  "cookie_sqlfilter union\\s+select\n";

struct block_case {
    const char *name;
    std::string request;
    std::string label;
    std::string url;  // as sent
    std::string data; // the offending data in the record
};

// rfind from position 0 acts as a prefix test, so this is true only for a reply starting with the
// 302 status line; a 403 or 503 answer does not count as a block here.
static bool is_block(const received &r) { return r.bytes.rfind("HTTP/1.1 302 ", 0) == 0; }

TEST_F(BlockTest, EveryCheckBlocksWithItsLabelAndRecord)
{
    // The overflow and XSS checks are switched on by name because cases below rely on them; the
    // SQL cases rely on SQL_FILTERS.
    ASSERT_TRUE(start_daemon(
        config(std::string(SQL_FILTERS) + "enable_sec_overflow yes\nenable_sec_xss yes\n")));
    const std::string host = "Host: shop.test\r\n";
    // The data column differs by check: the method case records a fixed phrase, the overflow case
    // keeps "/a%0Ab" escaped, and the CGI, SQL and XSS cases record decoded text, e.g. "%3f"
    // becomes "?" in "/x?/../.htaccess".
    const block_case cases[] = {
        {"method", "PUT /m.txt HTTP/1.1\r\n" + host + "\r\n", "HTTP Method Attack:", "/m.txt",
         "HTTP Illegal Method"},
        {"overflow", "GET /a%0Ab HTTP/1.1\r\n" + host + "\r\n",
         "Overflow Or Special Attack:", "/a%0Ab", "/a%0Ab"},
        {"GET SQL", "GET /item?id=1%20UNION%20SELECT%20pw HTTP/1.1\r\n" + host + "\r\n",
         "GET SQL Attack:", "/item?id=1%20UNION%20SELECT%20pw", "/item?id=1 UNION SELECT pw"},
        {"CGI", "GET /shell.asp/1.jpg HTTP/1.1\r\n" + host + "\r\n",
         "CGI Attack:", "/shell.asp/1.jpg", "/shell.asp/1.jpg"},
        {"CGI on the path the server will use",
         "GET /x%3f/../.htaccess HTTP/1.1\r\n" + host + "\r\n", "CGI Attack:", "/x%3f/../.htaccess",
         "/x?/../.htaccess"},
        {"XSS", "GET /s?q=%3Csvg/onload%3Dalert(1)%3E HTTP/1.1\r\n" + host + "\r\n",
         "XSS Attack:", "/s?q=%3Csvg/onload%3Dalert(1)%3E", "/s?q=<svg/onload=alert(1)>"},
        {"XSS in a cookie",
         "GET /cart HTTP/1.1\r\n" + host + "Cookie: n=%22+onmouseover%3D%22x\r\n\r\n",
         "XSS Attack:", "/cart", "n=\" onmouseover=\"x"},
        {"cookie SQL",
         "GET /cart HTTP/1.1\r\n" + host + "Cookie: id=1%20union%20select%202\r\n\r\n",
         "Cookie SQL Attack:", "/cart", "id=1 union select 2"},
    };
    for (const block_case &c : cases) {
        SCOPED_TRACE(c.name);
        received r = round_trip(port, c.request);
        // Equality with the whole block reply, not a prefix test, is what proves that no byte
        // follows it.
        EXPECT_EQ(r.bytes, block_reply(BLOCK_URL)) << "nothing may follow the blank line";
        EXPECT_TRUE(r.closed) << "a blocked client is disconnected";
        // The host part comes from the "Host: shop.test" header every case carries.
        std::string record = c.label + "http://shop.test" + c.url +
                             "\n{AttackIP}:127.0.0.1\n{DenyData}:" + c.data + "\n";
        EXPECT_TRUE(wait_for_log(record)) << "missing record:\n" << record;
    }
}

// block_status picks the answer to a blocked request: the redirect, or a 403 that
// carries the error page (a built-in one without errorpage) framed by its length.
TEST_F(BlockTest, BlockStatusChoosesRedirectOrForbidden)
{
    const std::string page = "<html>blocked by the site's own words</html>\n";
    write_file(dir + "/error.html", page);
    const std::string builtin = "<html><head><title>403 Forbidden</title></head><body>"
                                "<h1>403 Forbidden</h1><p>The request was blocked.</p>"
                                "</body></html>\n";
    struct Case {
        const char *name;
        std::string extra;
        std::string reply;
    };
    const Case cases[] = {
        {"default", "", block_reply(BLOCK_URL)},
        {"302", "block_status 302\nerrorpage " + dir + "/error.html\n", block_reply(BLOCK_URL)},
        {"403 without errorpage", "block_status 403\n", forbidden_reply(builtin)},
        {"403 with errorpage", "block_status 403\nerrorpage " + dir + "/error.html\n",
         forbidden_reply(page)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // daemon_pid is nonzero once a case has started a daemon; it is stopped, expecting exit
        // status 0, so the next case starts with its own configuration.
        if (daemon_pid) {
            ASSERT_EQ(stop_daemon(), 0);
        }
        ASSERT_TRUE(start_daemon(config(std::string(SQL_FILTERS) + c.extra)));
        // A keep-alive request and a pipelined one behind it: the block ends the
        // connection, and nothing of the second request is answered.
        received r = round_trip(port, "GET /i?id=1%20union%20select%202 HTTP/1.1\r\nHost: a\r\n\r\n"
                                      "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
        EXPECT_EQ(r.bytes, c.reply);
        EXPECT_TRUE(r.closed);
        // Whatever the reply, the record keeps the URL with its percent escapes.
        EXPECT_TRUE(wait_for_log("GET SQL Attack:http://a/i?id=1%20union%20select%202"));
    }
}

TEST_F(BlockTest, WhiteListedPathsSkipTheUrlAndCookieChecks)
{
    ASSERT_TRUE(
        start_daemon(config(std::string(SQL_FILTERS) + "whiteurl |/admin/report.php|/Public\n")));
    const std::string sql = "?id=1%20union%20select%201";
    // The cookie value is sent unescaped, so cookie_sqlfilter's "union\s+select" matches it
    // directly.
    const std::string cookie = "Cookie: s=union select 1\r\n";
    // The decoded path before "?" equals an entry, ignoring case.
    for (const std::string &head : {"GET /admin/report.php" + sql + " HTTP/1.0\r\n\r\n",
                                    "GET /PUBLIC" + sql + " HTTP/1.0\r\n\r\n",
                                    "GET /public HTTP/1.0\r\n" + cookie + "\r\n"}) {
        SCOPED_TRACE(head);
        received r = round_trip(port, head);
        // Any reply other than the 302 counts as passing, such as the 503 the last tests show for
        // a configuration without a reachable server.
        EXPECT_FALSE(r.bytes.empty());
        EXPECT_FALSE(is_block(r)) << r.bytes;
    }
    // Entries are exact, not prefixes; an escaped "?" does not end the path; the
    // parser's own checks still apply.
    for (const std::string &head : {"GET /admin/report.php/x" + sql + " HTTP/1.0\r\n\r\n",
                                    "GET /Public%3F/../search" + sql + " HTTP/1.0\r\n\r\n",
                                    std::string("PUT /admin/report.php HTTP/1.0\r\n\r\n")}) {
        SCOPED_TRACE(head);
        // All three are refused: an extra "/x" breaks the exact match, and "%3F" decodes inside
        // the path to "/Public?/../search", which is not "/Public"; the PUT is caught by the
        // method check.
        EXPECT_EQ(round_trip(port, head).bytes, block_reply(BLOCK_URL));
    }
    // Only the log written after the marker is examined, so records of earlier tests cannot
    // satisfy or break these searches.
    std::string log = log_after_marker();
    EXPECT_EQ(log.find("/admin/report.php?"), std::string::npos) << log;
    EXPECT_EQ(log.find("/PUBLIC"), std::string::npos) << log;
    EXPECT_EQ(log.find("Cookie SQL Attack:"), std::string::npos) << log;
    EXPECT_NE(log.find("GET SQL Attack:http:///admin/report.php/x"), std::string::npos) << log;
    EXPECT_NE(log.find("GET SQL Attack:http:///Public%3F/../search"), std::string::npos) << log;
    // The trailing newline pins the URL's end, showing the method check recorded the bare path.
    EXPECT_NE(log.find("HTTP Method Attack:http:///admin/report.php\n"), std::string::npos) << log;
}

TEST_F(BlockTest, WithEveryCheckOffOnlyMalformedOrOverlongHeadsAreRefused)
{
    std::string off;
    // Nine checks are turned off, leaving only the parser's own refusals and the URL length limit.
    for (const char *flag :
         {"method", "cgi", "error", "getsql", "postsql", "cookiesql", "xss", "overflow", "upload"})
        off += std::string("enable_sec_") + flag + " no\n";
    ASSERT_TRUE(start_daemon(config(std::string(SQL_FILTERS) + off + "max_url_length 100\n")));
    // url100 is "/" plus 99 letters, exactly 100 characters, so it sits at max_url_length and
    // passes; the refused request below adds "b" for 101.
    const std::string url100 = "/" + std::string(99, 'a');
    // Each request would trip one of the switched-off checks: the PUT method, the CGI path, GET
    // SQL, XSS, the %00 overflow, and cookie SQL.
    for (const std::string &request : std::vector<std::string>{
             "PUT /m.txt HTTP/1.0\r\n\r\n", "GET /x.asp/1.jpg HTTP/1.0\r\n\r\n",
             "GET /i?id=1%20union%20select%201 HTTP/1.0\r\n\r\n",
             "GET /s?q=%3Cscript%3Ex HTTP/1.0\r\n\r\n", "GET /a%00b HTTP/1.0\r\n\r\n",
             "GET /c HTTP/1.0\r\nCookie: a=union select 1\r\n\r\n",
             "GET " + url100 + " HTTP/1.0\r\n\r\n"}) {
        SCOPED_TRACE(request);
        received r = round_trip(port, request);
        EXPECT_FALSE(r.bytes.empty());
        EXPECT_FALSE(is_block(r)) << r.bytes;
    }
    for (const std::string &request :
         {std::string("GARBAGE\r\n\r\n"), "GET " + url100 + "b HTTP/1.0\r\n\r\n"}) {
        SCOPED_TRACE(request);
        // Malformed heads and overlong URLs are still answered with the standard block reply.
        EXPECT_EQ(round_trip(port, request).bytes, block_reply(BLOCK_URL));
    }
    // No check is on that could mark the log; give the writer thread time instead.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(attack_log(), "") << "no check is on, so nothing is recorded";
}

// The 503 reply carries the error page unchanged and no Content-Length; the web
// server's port is closed, so this holds with forwarding in place too.
TEST_F(BlockTest, ServiceUnavailableCarriesTheErrorPage)
{
    const std::string page = "<html><body>Come back later</body></html>\n";
    write_file(dir + "/error.html", page);
    ASSERT_TRUE(start_daemon(config("errorpage " + dir + "/error.html\n")));
    received r = round_trip(port, "GET / HTTP/1.1\r\nHost: shop.test\r\n\r\n");
    // The page follows the blank line byte for byte; with no Content-Length, the client can only
    // tell the body's end from the close checked next.
    EXPECT_EQ(r.bytes, "HTTP/1.1 503 Service Unavailable\r\nServer: TarnVale/4.5.5\r\n"
                       "Content-Type: text/html\r\nConnection: close\r\n\r\n" +
                           page);
    EXPECT_TRUE(r.closed);
}

TEST_F(BlockTest, ServiceUnavailableWithoutErrorPageEndsAfterTheHead)
{
    ASSERT_TRUE(start_daemon(config()));
    received r = round_trip(port, "GET / HTTP/1.1\r\nHost: shop.test\r\n\r\n");
    // Without errorpage the reply stops at the blank line ending the head, and the connection is
    // closed at once.
    EXPECT_EQ(r.bytes, "HTTP/1.1 503 Service Unavailable\r\nServer: TarnVale/4.5.5\r\n"
                       "Content-Type: text/html\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(r.closed);
}
