// Header table and lookups, keep-alive, record set-up, and the head writers byte
// for byte.

#include <arpa/inet.h>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "conf.h"
#include "http.h"
#include "http_feed.h"

namespace {

// Pools live as long as the process, as the daemon's do.
bufferpool *test_pool()
{
    // One pool shared by every test in the process, so free counts carry over between tests;
    // checks on nfree must compare against a count taken at the start, never against a fixed
    // number.
    static bufferpool bp;
    // The comma expression runs bufferpool_init only on the first call, because a static local is
    // initialised once; ready exists only to carry that one-time call.
    static bool ready = (bufferpool_init(&bp, 32, 16), true);
    (void)ready;
    return &bp;
}

http_header header(int id, const char *value)
{
    // Builds a header record with the canonical name spelling from HeaderStrings for id and
    // lengths from strlen; the value pointer is stored as given, so the string it points to must
    // outlive the record, which is why the tests pass literals or strings that live through the
    // check.
    return {id, HeaderStrings[id], static_cast<int>(strlen(HeaderStrings[id])), value,
            static_cast<int>(strlen(value))};
}

// Lookup must match the exact length and ignore letter case and nothing else: a one-byte-short
// length (13 of 14), an extra trailing letter or space, and zero or negative lengths all give
// HEADER_OTHER.
TEST(HttpHeaderTest, IdsIgnoreCaseAndNothingElse)
{
    struct {
        const char *name;
        int len;
        int id;
    } cases[] = {
        {"Content-Length", 14, HEADER_CONTENT_LENGTH},
        {"content-length", 14, HEADER_CONTENT_LENGTH},
        {"CONTENT-LENGTH", 14, HEADER_CONTENT_LENGTH},
        {"Content-Lengthx", 15, HEADER_OTHER},
        {"Content-Length", 13, HEADER_OTHER},
        {"Host ", 5, HEADER_OTHER},
        {"TE", 2, HEADER_OTHER},
        {"X", 1, HEADER_OTHER},
        {"Host", 0, HEADER_OTHER},
        {"Host", -1, HEADER_OTHER},
        // Same length and the same three hashed bytes as Connection: same slot, other name.
        {"Cxxxxxxxon", 10, HEADER_OTHER},
        {"user-agent", 10, HEADER_USER_AGENT},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(http_get_headerid(c.name, c.len), c.id);
    }
    // Every id from 1 up to HEADER_COUNT - 1 must come back from its all-upper-case spelling, so a
    // table entry the lookup cannot reach fails here by name.
    for (int id = 1; id < HEADER_COUNT; id++) {
        std::string upper = HeaderStrings[id];
        for (char &ch : upper)
            ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
        EXPECT_EQ(http_get_headerid(upper.data(), static_cast<int>(upper.size())), id) << upper;
    }
}

// Each case puts one header line in a reply head, followed by X-B ending in a bare LF and then the
// CRLF that closes the head; this checks both that values stop at their own line end and that
// mixed line ends parse.
TEST(HttpHeaderTest, HeaderLinesOfAHead)
{
    struct {
        const char *line;
        const char *name;
        const char *value;
        int id;
    } cases[] = {
        {"Host:   h", "Host", "h", HEADER_HOST},   {"Host:h", "Host", "h", HEADER_HOST},
        {"X-A:\tv ", "X-A", "\tv ", HEADER_OTHER}, // only spaces are skipped
        {"X-A:   ", "X-A", "", HEADER_OTHER},      {"X-A: a:b", "X-A", "a:b", HEADER_OTHER},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        HeapBuffer input(true);
        // The expected values show the rule: after the colon only spaces are skipped, so a tab and
        // trailing spaces stay in the value, "X-A:   " gives an empty value, and a later colon
        // stays inside it.
        input.set(std::string("HTTP/1.1 200 OK\r\n") + c.line + "\r\nX-B: 1\n\r\n");
        http_reply rep;
        http_lines lines;
        // The reply record is initialised before each parse; the lines record collects line
        // positions during the parse.
        http_init_reply(&rep, &input.buf, &lines);
        ASSERT_EQ(http_parse_reply(&rep, &lines), HTTP_PARSE_OK);
        ASSERT_EQ(rep.header_count, 2);
        EXPECT_EQ(text_of(rep.headers[0].name, rep.headers[0].name_len), c.name);
        EXPECT_EQ(text_of(rep.headers[0].value, rep.headers[0].value_len), c.value);
        EXPECT_EQ(rep.headers[0].id, c.id);
        EXPECT_EQ(text_of(rep.headers[1].value, rep.headers[1].value_len), "1");
    }
}

// Values are read as unsigned numbers: leading whitespace and '+' are skipped, reading stops at
// the first non-digit, no digits give 0, and any value past 4294967295, or a negative other than
// -0, saturates to 4294967295.
TEST(HttpHeaderTest, NumericValues)
{
    struct {
        const char *value;
        unsigned long expected;
    } cases[] = {
        {"12", 12},
        {"12abc", 12},
        {"  +7", 7},
        {"\t9", 9},
        {"abc", 0},
        {"", 0},
        {"-0", 0},
        {"-1", 4294967295ul},
        {"-5", 4294967295ul},
        {"4294967295", 4294967295ul},
        {"4294967296", 4294967295ul},
        {"99999999999999999999999", 4294967295ul},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        // Two Content-Length headers are given; the expected result shows only the first matching
        // one is read, and the Host header before it is passed over by id.
        http_header h[] = {header(HEADER_HOST, "x"), header(HEADER_CONTENT_LENGTH, c.value),
                           header(HEADER_CONTENT_LENGTH, "3")};
        EXPECT_EQ(http_getheader_int(h, 3, HEADER_CONTENT_LENGTH), c.expected);
    }
    http_header h[] = {header(HEADER_HOST, "5")};
    // No header with the asked id gives 0, even when another header holds a number.
    EXPECT_EQ(http_getheader_int(h, 1, HEADER_CONTENT_LENGTH), 0u);
    // A value is read only up to its own end, never into the bytes after it.
    const char digits[] = "12345";
    http_header cut = {HEADER_CONTENT_LENGTH, "Content-Length", 14, digits, 2};
    // value_len is 2, so only "12" is read even though "345" follows in memory.
    EXPECT_EQ(http_getheader_int(&cut, 1, HEADER_CONTENT_LENGTH), 12u);
}

// Lookup by name goes through the known ids: "cookie" finds the Cookie header despite its case,
// while X-Custom, stored as HEADER_OTHER, is not found even though its name matches exactly.
TEST(HttpHeaderTest, RequestHeaderByName)
{
    http_request req{};
    req.headers[0] = header(HEADER_HOST, "h");
    req.headers[1] = {HEADER_OTHER, "X-Custom", 8, "c", 1};
    req.headers[2] = header(HEADER_COOKIE, "a=1");
    req.header_count = 3;
    // len starts at -1 so the checks show it is written both on a hit and on a miss.
    int len = -1;
    const char *v = http_get_request_header(&req, "cookie", &len);
    EXPECT_EQ(text_of(v, len), "a=1");
    v = http_get_request_header(&req, "content-type", &len);
    EXPECT_EQ(v, nullptr);
    // A miss returns null and sets the length to 0.
    EXPECT_EQ(len, 0);
    v = http_get_request_header(&req, "X-Custom", &len);
    EXPECT_EQ(v, nullptr);
}

// version 1 is HTTP/1.1, which keeps alive by default, and 0 is HTTP/1.0, which closes by default;
// the first Connection header decides when its leading token is keep-alive or close in any case,
// an unknown value falls through to Proxy-Connection and then to the version default, and later
// Connection headers are never consulted.
TEST(HttpHeaderTest, KeepAlive)
{
    struct {
        const char *name;
        // A vector lets each case hold any number of headers; the empty ones pass data() with size
        // 0.
        std::vector<http_header> headers;
        int version;
        int expected;
    } cases[] = {
        {"HTTP/1.1 by default", {}, 1, 1},
        {"HTTP/1.0 by default", {}, 0, 0},
        {"keep-alive, Upgrade", {header(HEADER_CONNECTION, "keep-alive, Upgrade")}, 0, 1},
        {"Upgrade alone", {header(HEADER_CONNECTION, "Upgrade")}, 0, 0},
        {"CLOSE", {header(HEADER_CONNECTION, "CLOSE")}, 1, 0},
        {"Proxy-Connection close", {header(HEADER_PROXY_CONNECTION, "close")}, 1, 0},
        {"Connection before Proxy-Connection",
         {header(HEADER_PROXY_CONNECTION, "close"), header(HEADER_CONNECTION, "Keep-Alive")},
         0,
         1},
        {"unknown Connection falls through",
         {header(HEADER_CONNECTION, "Upgrade"), header(HEADER_PROXY_CONNECTION, "close")},
         1,
         0},
        {"only the first Connection counts",
         {header(HEADER_CONNECTION, "x"), header(HEADER_CONNECTION, "close")},
         1,
         1},
        {"Keep-Alive cut short", {header(HEADER_CONNECTION, "Keep-Aliv")}, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // "Keep-Aliv" keeps HTTP/1.0 closed: the token must match whole, not as a prefix.
        EXPECT_EQ(
            http_can_keepalive(c.headers.data(), static_cast<int>(c.headers.size()), c.version),
            c.expected);
    }
}

// Both helpers work on the half-open range [start, end): find returns the index or -1, so the
// colon at 3 is not seen with end 3 and an empty range gives -1.
TEST(HttpHeaderTest, FindAndSkip)
{
    const char text[] = "aab:c";
    EXPECT_EQ(http_find_char(text, 0, 5, ':'), 3);
    EXPECT_EQ(http_find_char(text, 0, 3, ':'), -1);
    EXPECT_EQ(http_find_char(text, 4, 4, 'c'), -1);
    EXPECT_EQ(http_find_char(text, -1, 5, 'a'), -1);
    // skipchar returns the first index whose byte differs, or end when every byte matches; a start
    // past end comes back unchanged, and a negative start gives -1 from both helpers.
    EXPECT_EQ(skipchar(text, 0, 5, 'a'), 2);
    EXPECT_EQ(skipchar(text, 0, 2, 'a'), 2);
    EXPECT_EQ(skipchar(text, 4, 2, 'a'), 4);
    EXPECT_EQ(skipchar(text, -1, 5, 'a'), -1);
}

// Records are filled with 0xab first so any field init leaves alone stays non-zero and fails the
// checks.
TEST(HttpRecordTest, InitClearsAndFreeReleases)
{
    bufferpool &bp = *test_pool();
    // The shared pool may already have buffers out, so the counts below are relative to this one.
    int idle = bp.data.nfree;
    http_request req;
    memset(&req, 0xab, sizeof req);
    http_lines lines;
    memset(&lines, 0xab, sizeof lines);
    buffer *buf = buffer_alloc(&bp);
    http_init_request(&req, buf, &lines);
    EXPECT_EQ(req.buffer, buf);
    EXPECT_EQ(req.key, nullptr);
    EXPECT_EQ(req.header_count, 0);
    EXPECT_EQ(lines.pos, 0);
    EXPECT_EQ(lines.nlines, 0);
    // Checking the last slot catches an init that clears only the front of the line table.
    EXPECT_EQ(lines.lines[HEAD_MAX_LINES - 1], 0);
    req.key = buffer_alloc(&bp);
    // Two buffers are out: the record's buffer and its key.
    EXPECT_EQ(bp.data.nfree, idle - 2);
    // Freeing returns both buffers to the pool and nulls both pointers, so a second free has
    // nothing left to release.
    http_free_request(&req);
    EXPECT_EQ(bp.data.nfree, idle);
    EXPECT_EQ(req.buffer, nullptr);
    EXPECT_EQ(req.key, nullptr);

    http_reply rep;
    memset(&rep, 0xab, sizeof rep);
    // The same lines record is reused; init resets it again for the reply.
    http_init_reply(&rep, buffer_alloc(&bp), &lines);
    EXPECT_EQ(rep.header_count, 0);
    http_free_reply(&rep);
    EXPECT_EQ(bp.data.nfree, idle);
    EXPECT_EQ(rep.buffer, nullptr);
}

// The writers' fixture: parses heads into records and writes into a buffer of a
// small pool, so that every head makes it grow.
class HttpWriteTest : public ::testing::Test {
  protected:
    // Parsed records use these inputs as their buffers, so the inputs are fixture members that
    // live as long as the records that point into them.
    HeapBuffer request_input{true};
    HeapBuffer reply_input{true};
    http_request req{};
    http_reply rep{};
    http_lines lines{};
    addr_slot client{};

    void SetUp() override
    {
        // Config is global state, so every test starts from a value-initialised copy.
        Config = config{};
        Config.max_url_length = 4096;
        set_options(0, true);
        client.in4.sin_family = AF_INET;
        inet_pton(AF_INET, "10.0.0.7", &client.in4.sin_addr);
    }
    // http_write_init holds process-wide writer options; resetting them and Config keeps one
    // test's settings from reaching later tests.
    void TearDown() override
    {
        Config = config{};
        http_write_options none = {};
        http_write_init(&none);
    }

    // What start-up tells the writers: host mode when no web server is configured.
    static void set_options(int webservers, bool sessions)
    {
        // Zero-initialised so hide_version, hsts and the other unset options are off.
        http_write_options opts = {};
        opts.host_mode = webservers == 0;
        opts.sessions = sessions;
        // This hostname is what the Via lines in the expected replies name.
        strcpy(opts.hostname, "proxy1");
        http_write_init(&opts);
    }

    void parse_request(const std::string &text)
    {
        request_input.set(text);
        http_init_request(&req, &request_input.buf, &lines);
        // An ASSERT in a void helper returns only from the helper; the test itself goes on and
        // fails again at its own checks.
        ASSERT_EQ(http_parse_request(&req, &lines), HTTP_PARSE_OK) << text;
    }

    void parse_reply(const std::string &text)
    {
        reply_input.set(text);
        http_init_reply(&rep, &reply_input.buf, &lines);
        ASSERT_EQ(http_parse_reply(&rep, &lines), HTTP_PARSE_OK) << text;
    }

    std::string written_request(const addr_slot *trusted_hop = nullptr)
    {
        // A fresh buffer from the small pool for each write; the bytes are copied into a string
        // before buffer_unref returns it, so no test keeps a pointer into a released buffer.
        buffer *out = buffer_alloc(test_pool());
        // The writers return 0 on success and -1 on failure, as BufferThatCannotGrow shows.
        EXPECT_EQ(http_write_request(&req, out, &client, trusted_hop), 0);
        std::string s(out->data, static_cast<size_t>(out->len));
        buffer_unref(out);
        return s;
    }

    std::string written_reply(int chunk, int session)
    {
        buffer *out = buffer_alloc(test_pool());
        // In the expected heads a non-zero chunk makes the proxy announce Transfer-Encoding:
        // chunked itself, and a non-zero session adds a Set-Cookie line carrying that number when
        // sessions are on.
        EXPECT_EQ(http_write_reply(&rep, &req, out, chunk, session), 0);
        std::string s(out->data, static_cast<size_t>(out->len));
        buffer_unref(out);
        return s;
    }
};

// The expected heads give the order: the client's other headers in their order with single-space
// spacing and CRLF ends, then the proxy's Connection, Host and X-Forwarded-For; an absolute-form
// target becomes its path and query, and Host comes from the target's authority when it has one.
TEST_F(HttpWriteTest, RequestHead)
{
    struct {
        const char *name;
        const char *input;
        int webservers;
        const char *client;
        const char *expected;
    } cases[] = {
        {"absolute form becomes origin form", "GET http://h/a?b HTTP/1.0\r\n\r\n", 0, "10.0.0.7",
         "GET /a?b HTTP/1.0\r\nConnection: close\r\nHost: h\r\n"
         "X-Forwarded-For: 10.0.0.7\r\n\r\n"},
        {"port named in host mode", "GET / HTTP/1.1\r\nHost: h:81\r\n\r\n", 0, "10.0.0.7",
         "GET / HTTP/1.1\r\nConnection: Keep-Alive\r\nHost: h:81\r\n"
         "X-Forwarded-For: 10.0.0.7\r\n\r\n"},
        {"port left out with a web server", "GET / HTTP/1.1\r\nHost: h:81\r\n\r\n", 1, "10.0.0.7",
         "GET / HTTP/1.1\r\nConnection: Keep-Alive\r\nHost: h\r\n"
         "X-Forwarded-For: 10.0.0.7\r\n\r\n"},
        {"hop-by-hop headers replaced, spacing and line ends made plain",
         "POST /x HTTP/1.1\nHost: h\nConnection: close\nProxy-Connection: keep-alive\n"
         "X-Forwarded-For: 1.2.3.4\nAccept:   */*\nContent-Length: 0\n\n",
         0, "10.0.0.7",
         "POST /x HTTP/1.1\r\nAccept: */*\r\nContent-Length: 0\r\n"
         "Connection: close\r\nHost: h\r\nX-Forwarded-For: 10.0.0.7\r\n\r\n"},
        {"a client's own X-Forwarded-For replaced, in any letter case",
         "GET / HTTP/1.1\r\nHost: h\r\nx-forwarded-for: 6.6.6.6\r\nX-FORWARDED-FOR: "
         "7.7.7.7\r\n\r\n",
         1, "10.0.0.7",
         "GET / HTTP/1.1\r\nConnection: Keep-Alive\r\nHost: h\r\n"
         "X-Forwarded-For: 10.0.0.7\r\n\r\n"},
        {"client address bytes of one to three digits", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", 1,
         "105.0.13.250",
         "GET / HTTP/1.1\r\nConnection: Keep-Alive\r\nHost: h\r\n"
         "X-Forwarded-For: 105.0.13.250\r\n\r\n"},
        {"IPv6 client", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", 0, "2001:db8::7",
         "GET / HTTP/1.1\r\nConnection: Keep-Alive\r\nHost: h\r\n"
         "X-Forwarded-For: 2001:db8::7\r\n\r\n"},
        {"IPv6 host keeps its brackets", "GET http://[::1]:8080/ HTTP/1.1\r\nHost: x\r\n\r\n", 0,
         "10.0.0.7",
         "GET / HTTP/1.1\r\nConnection: Keep-Alive\r\nHost: [::1]:8080\r\n"
         "X-Forwarded-For: 10.0.0.7\r\n\r\n"},
        {"no host, no Host line", "GET / HTTP/1.0\r\nAccept: x\r\n\r\n", 2, "10.0.0.7",
         "GET / HTTP/1.0\r\nAccept: x\r\nConnection: close\r\nX-Forwarded-For: 10.0.0.7\r\n\r\n"},
        {"a target without a path", "GET http://h:81 HTTP/1.1\r\nHost: h\r\n\r\n", 0, "10.0.0.7",
         "GET / HTTP/1.1\r\nConnection: Keep-Alive\r\nHost: h:81\r\n"
         "X-Forwarded-For: 10.0.0.7\r\n\r\n"},
        {"a query without a path gets the root's", "GET http://a?id=1 HTTP/1.1\r\nHost: a\r\n\r\n",
         0, "10.0.0.7",
         "GET /?id=1 HTTP/1.1\r\nConnection: Keep-Alive\r\nHost: a\r\n"
         "X-Forwarded-For: 10.0.0.7\r\n\r\n"},
    };
    // Options are set per case because the Host port rule depends on them: host mode keeps ":81",
    // a configured web server drops it.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        set_options(c.webservers, true);
        // The client is cleared first so bytes from the previous case's address family cannot
        // linger.
        client = {};
        // A colon in the text picks IPv6, as in "2001:db8::7"; dotted quads go to in4.
        if (strchr(c.client, ':')) {
            client.in6.sin6_family = AF_INET6;
            inet_pton(AF_INET6, c.client, &client.in6.sin6_addr);
        } else {
            client.in4.sin_family = AF_INET;
            inet_pton(AF_INET, c.client, &client.in4.sin_addr);
        }
        parse_request(c.input);
        EXPECT_EQ(written_request(), c.expected);
    }
}

// Cases follow the same order rule: the server's other lines in place, then Connection, then the
// proxy's own lines; an HTTP/1.0 status line is announced as 1.1, Server keeps its name spelling
// but gets the proxy's value, and Via appears only in host mode, which webservers 0 selects.
TEST_F(HttpWriteTest, ReplyHead)
{
    struct {
        const char *name;
        const char *request;
        const char *reply;
        int chunk;
        int session;
        int webservers;
        const char *expected;
    } cases[] = {
        {"HTTP/1.0 announced as 1.1, Server replaced, Via added",
         "GET / HTTP/1.1\r\nHost: h\r\n\r\n",
         "HTTP/1.0 200 Fine\r\nContent-Length: 5\r\nServer: Apache/2\r\nConnection: close\r\n\r\n",
         0, 0, 0,
         "HTTP/1.1 200 Fine\r\nContent-Length: 5\r\nServer: TarnVale/4.5.5\r\n"
         "Connection: Keep-Alive\r\nVia: 1.1 proxy1 (tarnvale/4.5.5)\r\n\r\n"},
        {"no framing closes, also when re-encoded", "GET / HTTP/1.1\r\nHost: h\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n", 1, 0, 2,
         "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: Close\r\n"
         "Transfer-Encoding: chunked\r\n\r\n"},
        {"chunked reply passed on", "GET / HTTP/1.1\r\nHost: h\r\n\r\n",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", 0, 0, 2,
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: Keep-Alive\r\n\r\n"},
        {"re-encoding drops the server's coding", "GET / HTTP/1.1\r\nHost: h\r\n\r\n",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", 1, 0, 2,
         "HTTP/1.1 200 OK\r\nConnection: Close\r\nTransfer-Encoding: chunked\r\n\r\n"},
        {"client asked to close", "GET / HTTP/1.0\r\nHost: h\r\n\r\n",
         "HTTP/1.1 304 Not Modified\r\nContent-Length: 0\r\n\r\n", 0, 0, 2,
         "HTTP/1.1 304 Not Modified\r\nContent-Length: 0\r\nConnection: Close\r\n\r\n"},
        {"Proxy-Connection answered in kind",
         "GET / HTTP/1.1\r\nHost: h\r\nProxy-Connection: keep-alive\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nproxy-connection: close\r\n\r\n", 0, 0, 2,
         "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nProxy-Connection: Keep-Alive\r\n\r\n"},
        {"session cookie", "GET / HTTP/1.1\r\nHost: h\r\n\r\n",
         "HTTP/1.1 200 OK\r\nserver: x\r\nContent-Length: 1\r\n\r\n", 0, 2, 2,
         "HTTP/1.1 200 OK\r\nserver: TarnVale/4.5.5\r\nContent-Length: 1\r\n"
         "Connection: Keep-Alive\r\nSet-Cookie: tarnvale=2; path=/\r\n\r\n"},
        {"spaces before the version", "GET / HTTP/1.1\r\nHost: h\r\n\r\n",
         "  HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\n", 0, 0, 2,
         "  HTTP/1.1 200 OK\r\nContent-Length: 1\r\nConnection: Keep-Alive\r\n\r\n"},
        {"bare LF line ends kept on the status line only", "GET / HTTP/1.1\r\nHost: h\r\n\r\n",
         "HTTP/1.1 200 OK\nContent-Length: 1\n\n", 0, 0, 2,
         "HTTP/1.1 200 OK\nContent-Length: 1\r\nConnection: Keep-Alive\r\n\r\n"},
    };
    // Both records are parsed for each case, since the Connection line depends on the request's
    // version and on whether it used Proxy-Connection.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        set_options(c.webservers, true);
        parse_request(c.request);
        parse_reply(c.reply);
        EXPECT_EQ(written_reply(c.chunk, c.session), c.expected);
    }
}

// server_tokens off leaves the version out of Server and Via; hsts puts one
// Strict-Transport-Security line, the configured one, in replies over TLS only, on
// relayed replies and on the proxy's own alike.
TEST_F(HttpWriteTest, VersionAndStrictTransportSecurityFollowTheOptions)
{
    // The server's own strict-transport-security line is there to show when it survives and when
    // the configured one replaces it.
    const char *reply = "HTTP/1.1 200 OK\r\nServer: nginx/1.2\r\nContent-Length: 1\r\n"
                        "strict-transport-security: max-age=5; preload\r\n\r\n";
    struct {
        const char *name;
        bool hide_version;
        int hsts; // max-age, or -1 for none
        bool subdomains;
        bool https;
        const char *relayed; // the head written for reply
        const char *own;     // what http_write_own_headers appends
    } cases[] = {
        {"version named, server's header kept over plain HTTP", false, 86400, false, false,
         "HTTP/1.1 200 OK\r\nServer: TarnVale/4.5.5\r\nContent-Length: 1\r\n"
         "strict-transport-security: max-age=5; preload\r\nConnection: Keep-Alive\r\n"
         "Via: 1.1 proxy1 (tarnvale/4.5.5)\r\n\r\n",
         "Server: TarnVale/4.5.5\r\n"},
        {"no version", true, -1, false, true,
         "HTTP/1.1 200 OK\r\nServer: TarnVale\r\nContent-Length: 1\r\n"
         "strict-transport-security: max-age=5; preload\r\nConnection: Keep-Alive\r\n"
         "Via: 1.1 proxy1 (tarnvale)\r\n\r\n",
         "Server: TarnVale\r\n"},
        {"the configured header replaces the server's over TLS", true, 31536000, true, true,
         "HTTP/1.1 200 OK\r\nServer: TarnVale\r\nContent-Length: 1\r\nConnection: Keep-Alive\r\n"
         "Strict-Transport-Security: max-age=31536000; includeSubDomains\r\n"
         "Via: 1.1 proxy1 (tarnvale)\r\n\r\n",
         "Server: TarnVale\r\nStrict-Transport-Security: max-age=31536000; "
         "includeSubDomains\r\n"},
        {"max-age 0 is sent", false, 0, false, true,
         "HTTP/1.1 200 OK\r\nServer: TarnVale/4.5.5\r\nContent-Length: 1\r\n"
         "Connection: Keep-Alive\r\nStrict-Transport-Security: max-age=0\r\n"
         "Via: 1.1 proxy1 (tarnvale/4.5.5)\r\n\r\n",
         "Server: TarnVale/4.5.5\r\nStrict-Transport-Security: max-age=0\r\n"},
    };
    // hsts of -1 turns the option off; 0 still sends max-age=0, so a max-age of 0 is a sent value,
    // not a way to switch the header off.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        http_write_options opts = {};
        opts.host_mode = 1;
        strcpy(opts.hostname, "proxy1");
        opts.hide_version = c.hide_version;
        opts.hsts = c.hsts >= 0;
        opts.hsts_max_age = c.hsts;
        opts.hsts_subdomains = c.subdomains;
        http_write_init(&opts);
        parse_request("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
        // req.https is set directly after parsing so the writer sees the transport each case
        // wants.
        req.https = c.https;
        parse_reply(reply);
        // Over plain HTTP, or over TLS with hsts off, the server's line is kept; over TLS with
        // hsts on it is dropped and the configured one goes after Connection and before Via.
        EXPECT_EQ(written_reply(0, 0), c.relayed);
        buffer *out = buffer_alloc(test_pool());
        // http_write_own_headers appends only Server and, over TLS with hsts on, the configured
        // Strict-Transport-Security line.
        ASSERT_EQ(http_write_own_headers(out, c.https), 0);
        EXPECT_EQ(std::string(out->data, static_cast<size_t>(out->len)), c.own);
        buffer_unref(out);
    }
}

// The server hears of an upgrade only from the proxy: WebSocket asked in our own
// words, anything else (h2c above all) not at all.
TEST_F(HttpWriteTest, UpgradesOnTheWayToTheServer)
{
    // WebSocket on a GET is sent as "Connection: Upgrade" plus "Upgrade: websocket" after the kept
    // headers, whatever the client's spelling or other tokens; h2c loses its Upgrade line and its
    // settings header, and a POST loses the Upgrade line and keeps normal keep-alive.
    struct {
        const char *name;
        const char *input;
        const char *expected;
    } cases[] = {
        {"WebSocket asked in our words",
         "GET /chat HTTP/1.1\r\nHost: h\r\nupgrade: WebSocket, h2c\r\nConnection: keep-alive, "
         "Upgrade\r\nSec-WebSocket-Key: k\r\n\r\n",
         "GET /chat HTTP/1.1\r\nSec-WebSocket-Key: k\r\nConnection: Upgrade\r\n"
         "Upgrade: websocket\r\nHost: h\r\nX-Forwarded-For: 10.0.0.7\r\n\r\n"},
        {"h2c dropped with its settings",
         "GET / HTTP/1.1\r\nHost: h\r\nUpgrade: h2c\r\nConnection: Upgrade, HTTP2-Settings\r\n"
         "http2-settings: AAMAAABkAAQCAAAAAAIAAAAA\r\nAccept: */*\r\n\r\n",
         "GET / HTTP/1.1\r\nAccept: */*\r\nConnection: Keep-Alive\r\nHost: h\r\n"
         "X-Forwarded-For: 10.0.0.7\r\n\r\n"},
        {"WebSocket on a POST is no upgrade",
         "POST / HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Content-Length: 0\r\n\r\n",
         "POST / HTTP/1.1\r\nContent-Length: 0\r\nConnection: Keep-Alive\r\nHost: h\r\n"
         "X-Forwarded-For: 10.0.0.7\r\n\r\n"},
    };
    // The options from SetUp apply here: host mode with sessions on.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        parse_request(c.input);
        EXPECT_EQ(written_request(), c.expected);
    }
}

// A 101 switches the connection: it goes out with Connection: Upgrade and the
// server's Upgrade line, whatever keep-alive the client asked for.
TEST_F(HttpWriteTest, SwitchingProtocolsReply)
{
    set_options(2, true);
    parse_request("GET /chat HTTP/1.1\r\nHost: h\r\nProxy-Connection: keep-alive\r\n"
                  "Upgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
    parse_reply("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
                "upgrade\r\nSec-WebSocket-Accept: a\r\n\r\n");
    // The check looks only at the reply: a 101 whose Upgrade names websocket.
    EXPECT_TRUE(http_reply_upgrades_websocket(&rep));
    // The server's Upgrade line stays in place and its lower-case Connection line is written as
    // "Connection: Upgrade" at the end; the client's Proxy-Connection, which would otherwise pick
    // the header name, plays no part.
    EXPECT_EQ(written_reply(0, 0), "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                                   "Sec-WebSocket-Accept: a\r\nConnection: Upgrade\r\n\r\n");
    // Only the reply is parsed again; an Upgrade naming h2c does not count as a WebSocket switch.
    parse_reply("HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n\r\n");
    EXPECT_FALSE(http_reply_upgrades_websocket(&rep));
}

TEST_F(HttpWriteTest, SessionCookieNeedsSessionsOn)
{
    set_options(2, true);
    parse_request("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    parse_reply("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n");
    // Session 0 adds no cookie even with sessions on.
    EXPECT_EQ(written_reply(0, 0).find("Set-Cookie"), std::string::npos);
    set_options(2, false);
    // The same parsed records are written again, so writing leaves them reusable; with sessions
    // off, session 2 still adds no cookie.
    EXPECT_EQ(written_reply(0, 2).find("Set-Cookie"), std::string::npos);
}

// Behind a trusted proxy its list goes on, every line in order, with the proxy
// added as the hop; without incoming entries the proxy alone is named.
TEST_F(HttpWriteTest, TrustedHopKeepsTheListAndAddsItself)
{
    addr_slot hop = {};
    hop.in4.sin_family = AF_INET;
    inet_pton(AF_INET, "192.0.2.1", &hop.in4.sin_addr);
    set_options(1, true);
    parse_request("GET / HTTP/1.1\r\nHost: h\r\nX-Forwarded-For: 6.6.6.6, 10.1.1.1\r\n"
                  "Accept: x\r\nx-forwarded-for: 10.2.2.2\r\n\r\n");
    // Incoming X-Forwarded-For lines, in any letter case, are joined in order with ", " and the
    // hop's address is added last; the client address is not, since the hop is the peer.
    EXPECT_EQ(written_request(&hop),
              "GET / HTTP/1.1\r\nAccept: x\r\nConnection: Keep-Alive\r\nHost: h\r\n"
              "X-Forwarded-For: 6.6.6.6, 10.1.1.1, 10.2.2.2, 192.0.2.1\r\n\r\n");
    parse_request("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(written_request(&hop), "GET / HTTP/1.1\r\nConnection: Keep-Alive\r\nHost: h\r\n"
                                     "X-Forwarded-For: 192.0.2.1\r\n\r\n");
}

// X-Forwarded-Proto is the proxy's word, or a trusted proxy's: a client's own is
// dropped, and a request that came over TLS says https unless a trusted proxy said.
TEST_F(HttpWriteTest, ForwardedProtoComesFromTheProxyOrATrustedOne)
{
    addr_slot hop = {};
    hop.in4.sin_family = AF_INET;
    inet_pton(AF_INET, "192.0.2.1", &hop.in4.sin_addr);
    set_options(1, true);
    // Without a trusted hop the proxy's X-Forwarded-Proto goes after Connection and before Host,
    // as head and tail show.
    const std::string head = "GET / HTTP/1.1\r\nConnection: Keep-Alive\r\n";
    const std::string tail = "Host: h\r\nX-Forwarded-For: 10.0.0.7\r\n\r\n";
    const std::string hop_tail = "Host: h\r\nX-Forwarded-For: 192.0.2.1\r\n\r\n";
    struct Case {
        const char *name;
        const char *given; // the client's own header line, or ""
        bool https;
        bool trusted;
        std::string expected;
    } cases[] = {
        {"plain, none given", "", false, false, head + tail},
        {"plain, a client's own dropped", "x-forwarded-proto: https\r\n", false, false,
         head + tail},
        {"TLS adds https", "", true, false, head + "X-Forwarded-Proto: https\r\n" + tail},
        {"TLS replaces a client's own", "X-Forwarded-Proto: http\r\n", true, false,
         head + "X-Forwarded-Proto: https\r\n" + tail},
        {"a trusted proxy's is kept", "X-Forwarded-Proto: https\r\n", false, true,
         "GET / HTTP/1.1\r\nX-Forwarded-Proto: https\r\nConnection: Keep-Alive\r\n" + hop_tail},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // An empty given string adds no line, so the plain cases have no X-Forwarded-Proto at all.
        parse_request(std::string("GET / HTTP/1.1\r\nHost: h\r\n") + c.given + "\r\n");
        req.https = c.https;
        EXPECT_EQ(written_request(c.trusted ? &hop : nullptr), c.expected);
    }
}

// The other headers in which a client names an address: dropped from an untrusted
// peer, and from a trusted proxy reduced to their address entries.
TEST_F(HttpWriteTest, ClientAddressHeadersKeepOnlyATrustedProxysAddresses)
{
    addr_slot hop = {};
    hop.in4.sin_family = AF_INET;
    inet_pton(AF_INET, "192.0.2.1", &hop.in4.sin_addr);
    set_options(1, true);
    const std::string head = "GET / HTTP/1.1\r\nHost: h\r\n";
    // tail starts with Connection because kept address lines stay in place, before the proxy's own
    // lines.
    const std::string tail = "Connection: Keep-Alive\r\nHost: h\r\nX-Forwarded-For: ";
    struct Case {
        const char *name;
        std::string given;
        std::string kept; // lines written for a trusted hop
    } cases[] = {
        {"each name, any case",
         "x-real-ip: 1.2.3.4\r\nTrue-Client-IP: 1.2.3.5\r\nX-Client-IP: [2001:db8::1]:80\r\n"
         "CF-Connecting-IP: 2001:db8::2\r\nFORWARDED: for=1.2.3.6\r\n",
         "x-real-ip: 1.2.3.4\r\nTrue-Client-IP: 1.2.3.5\r\nX-Client-IP: [2001:db8::1]:80\r\n"
         "CF-Connecting-IP: 2001:db8::2\r\nFORWARDED: for=1.2.3.6\r\n"},
        {"ports kept", "X-Real-IP: 1.2.3.4:8080\r\n", "X-Real-IP: 1.2.3.4:8080\r\n"},
        {"a list keeps its addresses", "X-Client-IP: 1.2.3.4, ' or 1=1--, 5.6.7.8\r\n",
         "X-Client-IP: 1.2.3.4, 5.6.7.8\r\n"},
        {"no address left: no line", "X-Real-IP: <script>\r\nTrue-Client-IP: localhost\r\n", ""},
        {"address forms that are not", "X-Real-IP: 127.1, 1.2.3.4:0, 1.2.3.4:x, [::1, ::1]:80\r\n",
         ""},
        {"Forwarded keeps for and by addresses",
         "Forwarded: for=1.2.3.4;proto=http;by=\"[2001:db8::1]:4711\", for=unknown;"
         "host=\"a;b\", For=\"5.6.7.8\"\r\n",
         "Forwarded: for=1.2.3.4;by=\"[2001:db8::1]:4711\", For=\"5.6.7.8\"\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        parse_request(head + c.given + "\r\n");
        // From an untrusted peer every such line is dropped, whatever it holds.
        EXPECT_EQ(written_request(), "GET / HTTP/1.1\r\n" + tail + "10.0.0.7\r\n\r\n");
        EXPECT_EQ(written_request(&hop),
                  "GET / HTTP/1.1\r\n" + c.kept + tail + "192.0.2.1\r\n\r\n");
    }
}

// A chunked body goes on in the proxy's framing: its own chunks, or once read whole a
// length; the client's coding and trailer announcement never.
TEST_F(HttpWriteTest, ChunkedBodyIsAnnouncedAsTheProxySendsIt)
{
    set_options(1, true);
    parse_request("POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n"
                  "Trailer: X-Sum\r\nAccept: x\r\n\r\n");
    const std::string head = "POST / HTTP/1.1\r\nAccept: x\r\nConnection: Keep-Alive\r\n";
    const std::string tail = "Host: h\r\nX-Forwarded-For: 10.0.0.7\r\n\r\n";
    // The client's Transfer-Encoding and Trailer lines are dropped and the proxy's own chunked
    // line goes after Connection.
    EXPECT_EQ(written_request(), head + "Transfer-Encoding: chunked\r\n" + tail);
    // Setting chunked to HTTP_BODY_CHUNKED_READ with content_length 1234 switches the framing line
    // to "Content-Length: 1234".
    req.chunked = HTTP_BODY_CHUNKED_READ;
    req.content_length = 1234;
    EXPECT_EQ(written_request(), head + "Content-Length: 1234\r\n" + tail);
    // Without a chunked body a Trailer line is the client's own business.
    parse_request("POST / HTTP/1.1\r\nHost: h\r\nTrailer: X\r\nContent-Length: 0\r\n\r\n");
    // Trailer stays in its place when the body is not chunked.
    EXPECT_EQ(written_request(), "POST / HTTP/1.1\r\nTrailer: X\r\nContent-Length: 0\r\n"
                                 "Connection: Keep-Alive\r\n" +
                                     tail);
}

// OPTIONS * goes on as it came.
TEST_F(HttpWriteTest, AsteriskTargetStays)
{
    set_options(1, true);
    parse_request("OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n");
    // The asterisk target is written unchanged, not turned into a path.
    EXPECT_EQ(written_request(), "OPTIONS * HTTP/1.1\r\nConnection: Keep-Alive\r\nHost: h\r\n"
                                 "X-Forwarded-For: 10.0.0.7\r\n\r\n");
}

// An output buffer that cannot grow any further fails the write instead of
// handing on a head with lines missing.
TEST_F(HttpWriteTest, BufferThatCannotGrow)
{
    parse_request("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    parse_reply("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n");
    char area[16];
    // len and the field after it both hold (1 << 29) + 1, which is 536870913, while area has only
    // 16 bytes; the test relies on both writers returning -1 before they append anything.
    buffer full = {area, (1 << 29) + 1, (1 << 29) + 1, 1, nullptr};
    EXPECT_EQ(http_write_request(&req, &full, &client, nullptr), -1);
    EXPECT_EQ(http_write_reply(&rep, &req, &full, 0, 0), -1);
    // len is unchanged, so not even part of a head was appended.
    EXPECT_EQ(full.len, (1 << 29) + 1);
}

} // namespace
