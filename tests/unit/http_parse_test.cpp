// Request and reply parsers. Every case is parsed whole and again in pieces (split
// at every offset and byte by byte, in heap blocks of exactly the bytes given) and
// must reach the same result and fields each way.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "conf.h"
#include "http.h"
#include "http_feed.h"

using namespace std::string_literals;

namespace {

// Builds count header lines named prefix plus index, each with the value v. For example,
// lines_of(2, "X-H") gives "X-H0: v\r\nX-H1: v\r\n". The header-limit cases below use it to reach
// exact counts.
std::string lines_of(int count, const char *prefix)
{
    std::string s;
    for (int i = 0; i < count; i++)
        s += std::string(prefix) + std::to_string(i) + ": v\r\n";
    return s;
}

// Expects each "key=value" of fields among the fields that describe() lists.
void expect_fields(const std::string &described, const std::vector<std::string> &fields)
{
    // The padding lets a field match as a whole token, including the first field (result=) and the
    // last header. For example, "length=5" is not found in "... length=50 ..." because a space
    // must follow it.
    std::string all = " " + described + " ";
    for (const std::string &f : fields)
        EXPECT_NE(all.find(" " + f + " "), std::string::npos) << f << " in " << described;
}

// One table row. fields defaults to empty, so a row that only expects a result needs no list. For
// a non-OK result, describe() lists only "result=N", so any listed field besides result would
// fail.
struct RequestCase {
    const char *name;
    std::string input;
    http_parse_result result;
    std::vector<std::string> fields = {}; // expected "key=value" of RequestParser::describe
};

// The input is an exact-fit block: the bytes have no terminating zero after them, so a read past
// the content is caught under ASan. req and lines start value-initialised for each test.
class HttpParseRequestTest : public ::testing::Test {
  protected:
    HeapBuffer input{true};
    http_request req{};
    http_lines lines{};

    // Parses the text once, whole and in one exact block. Its description then becomes the
    // expectation for feeding the same text whole (terminated), split at every offset, and byte by
    // byte. The pieces are therefore held to whatever the whole parse produced, and the table
    // result is checked afterwards by check().
    http_parse_result parse(const std::string &text)
    {
        // set() comes first here, but init takes only &input.buf. Later set() calls replace the
        // block behind that same buffer, as feed and ScanResumesWithoutRescanning do.
        input.set(text);
        http_init_request(&req, &input.buf, &lines);
        http_parse_result r = http_parse_request(&req, &lines);
        expect_same_in_pieces<RequestParser>(text, RequestParser::describe(req, r));
        return r;
    }

    // The ASSERT_EQ inside this helper returns only from check(), so the test's loop goes on with
    // the next case after a wrong result. The fields are described with c.result, which by then
    // equals the actual result.
    void check(const RequestCase &c)
    {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(parse(c.input), c.result);
        expect_fields(RequestParser::describe(req, c.result), c.fields);
    }
};

// head counts bytes through the blank line. For example, "GET / HTTP/1.1\r\n" is 16, "Host:
// h:81\r\n" is 12 and "\r\n" is 2, giving 30. With bare LF line ends the same request measures 16
// + 8 + 1 = 25. A request with no port anywhere reports port=80.
TEST_F(HttpParseRequestTest, RequestLineAndTarget)
{
    // Each absolute-form row with a port also carries a Host with a different or equal name, which
    // shows that the target's authority sets host and port. A query or fragment right after the
    // authority still yields a url starting with "/".
    const RequestCase cases[] = {
        {"origin form with a Host port",
         "GET / HTTP/1.1\r\nHost: h:81\r\n\r\n",
         HTTP_PARSE_OK,
         {"method=GET", "url=/", "host=h", "port=81", "version=1", "keep=1", "head=30"}},
        {"bare LF line ends",
         "GET /a HTTP/1.0\nHost: h\n\n",
         HTTP_PARSE_OK,
         {"url=/a", "host=h", "port=80", "version=0", "head=25"}},
        {"head ending LF CR LF", "GET / HTTP/1.1\r\nHost: h\n\r\n", HTTP_PARSE_OK, {"headers=1"}},
        {"spaces before the method and around the target",
         "  GET   /x   HTTP/1.1\r\nHost: h\r\n\r\n",
         HTTP_PARSE_OK,
         {"method=GET", "url=/x"}},
        {"head beginning with CR LF", "\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n", HTTP_PARSE_ERROR},
        {"absolute form",
         "GET http://h/a?b HTTP/1.0\r\n\r\n",
         HTTP_PARSE_OK,
         {"url=/a?b", "host=h", "port=80", "version=0"}},
        {"absolute form wins over Host",
         "GET http://h:8080/x HTTP/1.1\r\nHost: other:9\r\n\r\n",
         HTTP_PARSE_OK,
         {"url=/x", "host=h", "port=8080"}},
        {"absolute form without a path",
         "GET http://h:81 HTTP/1.1\r\nHost: h\r\n\r\n",
         HTTP_PARSE_OK,
         {"url=/", "host=h", "port=81"}},
        {"absolute form without path or port",
         "GET http://h HTTP/1.0\r\n\r\n",
         HTTP_PARSE_OK,
         {"url=/", "host=h", "port=80"}},
        {"absolute form with a colon only in the path",
         "GET http://h/a:b HTTP/1.1\r\nHost: h\r\n\r\n",
         HTTP_PARSE_OK,
         {"url=/a:b", "host=h", "port=80"}},
        {"absolute form, path after a space", "GET http://h /x HTTP/1.1\r\n\r\n", HTTP_PARSE_ERROR},
        {"absolute port 0", "GET http://h:0/ HTTP/1.1\r\n\r\n", HTTP_PARSE_ERROR},
        {"absolute port not a number", "GET http://h:x/ HTTP/1.1\r\n\r\n", HTTP_PARSE_ERROR},
        {"absolute port past 65535", "GET http://h:65536/ HTTP/1.1\r\n\r\n", HTTP_PARSE_ERROR},
        {"absolute port 65535",
         "GET http://h:65535/ HTTP/1.1\r\nHost: h\r\n\r\n",
         HTTP_PARSE_OK,
         {"port=65535"}},
        {"scheme in capitals", "GET HTTP://h/ HTTP/1.1\r\nHost: h\r\n\r\n", HTTP_PARSE_ERROR},
        {"IPv6 literal with port",
         "GET http://[::1]:8080/x HTTP/1.1\r\nHost: h\r\n\r\n",
         HTTP_PARSE_OK,
         {"url=/x", "host=::1", "port=8080"}},
        {"IPv6 literal without port",
         "GET http://[fe80::1]/ HTTP/1.1\r\nHost: h\r\n\r\n",
         HTTP_PARSE_OK,
         {"host=fe80::1", "port=80"}},
        {"IPv6 literal without path",
         "GET http://[::1]:81 HTTP/1.1\r\nHost: h\r\n\r\n",
         HTTP_PARSE_OK,
         {"url=/", "host=::1", "port=81"}},
        {"IPv6 literal without its bracket", "GET http://[::1/ HTTP/1.1\r\n\r\n", HTTP_PARSE_ERROR},
        {"IPv6 literal closed past the path", "GET http://[[x/::1]y HTTP/1.1\r\n\r\n",
         HTTP_PARSE_ERROR},
        {"bytes after an IPv6 literal", "GET http://[::1]x:81/ HTTP/1.1\r\n\r\n", HTTP_PARSE_ERROR},
        {"no target", "GET HTTP/1.1\r\nHost: h\r\n\r\n", HTTP_PARSE_OK, {"url=/"}},
        {"asterisk target",
         "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n",
         HTTP_PARSE_OK,
         {"method=OPTIONS", "url=*", "host=h"}},
        {"asterisk target of another method", "GET * HTTP/1.1\r\nHost: h\r\n\r\n",
         HTTP_PARSE_ERROR},
        {"asterisk followed by a path", "OPTIONS */x HTTP/1.1\r\nHost: h\r\n\r\n",
         HTTP_PARSE_ERROR},
        {"user in the authority", "GET http://u@h/ HTTP/1.1\r\nHost: h\r\n\r\n", HTTP_PARSE_ERROR},
        {"absolute form with a trailing dot",
         "GET http://h.test.:81/ HTTP/1.1\r\nHost: h\r\n\r\n",
         HTTP_PARSE_OK,
         {"host=h.test", "port=81"}},
        {"path running to the line end", "GET /x\r\nHost: h\r\n\r\n", HTTP_PARSE_ERROR},
        {"method alone", "GET\r\n\r\n", HTTP_PARSE_ERROR},
        {"blank request line", "   \r\nHost: h\r\n\r\n", HTTP_PARSE_ERROR},
        {"version in lower case", "GET / http/1.1\r\nHost: h\r\n\r\n", HTTP_PARSE_ERROR},
        {"bytes after the version", "GET / HTTP/1.1x\r\nHost: h\r\n\r\n", HTTP_PARSE_ERROR},
        {"space after the version", "GET / HTTP/1.1 \r\nHost: h\r\n\r\n", HTTP_PARSE_ERROR},
        {"version with a bare LF", "GET / HTTP/1.0\n\n", HTTP_PARSE_OK, {"version=0"}},
        // The authority ends at the first of "/", "?" and "#": what follows a "?" is
        // the query that the URL checks see, never a part of the host.
        {"absolute form with a query and no path",
         "GET http://a?id=1'or'1'='1 HTTP/1.1\r\nHost: a\r\n\r\n",
         HTTP_PARSE_OK,
         {"url=/?id=1'or'1'='1", "host=a", "port=80"}},
        {"absolute form with a port and a query",
         "GET http://a:81?x=/y HTTP/1.0\r\n\r\n",
         HTTP_PARSE_OK,
         {"url=/?x=/y", "host=a", "port=81"}},
        {"IPv6 literal with a query",
         "GET http://[::1]:81?x HTTP/1.0\r\n\r\n",
         HTTP_PARSE_OK,
         {"url=/?x", "host=::1", "port=81"}},
        {"absolute form with a fragment",
         "GET http://a#f/g HTTP/1.0\r\n\r\n",
         HTTP_PARSE_OK,
         {"url=/", "host=a"}},
        {"query in origin form needs its path", "GET ?x HTTP/1.1\r\nHost: h\r\n\r\n",
         HTTP_PARSE_ERROR},
        // Methods are upper-case tokens; which of them may pass is the method check's.
        {"method in lower case", "get / HTTP/1.1\r\nHost: h\r\n\r\n", HTTP_PARSE_ERROR},
        {"method in mixed case", "Get / HTTP/1.1\r\nHost: h\r\n\r\n", HTTP_PARSE_ERROR},
        {"method with a separator", "GE(T / HTTP/1.1\r\nHost: h\r\n\r\n", HTTP_PARSE_ERROR},
        {"method with a high byte", "GET\xff / HTTP/1.1\r\nHost: h\r\n\r\n", HTTP_PARSE_ERROR},
        {"unknown upper-case method",
         "GETX / HTTP/1.1\r\nHost: h\r\n\r\n",
         HTTP_PARSE_OK,
         {"method=GETX"}},
        {"method with token symbols",
         "M-SEARCH / HTTP/1.1\r\nHost: h\r\n\r\n",
         HTTP_PARSE_OK,
         {"method=M-SEARCH"}},
        {"HTTP/2.0", "GET / HTTP/2.0\r\nHost: h\r\n\r\n", HTTP_PARSE_ERROR},
        {"version cut short", "GET / HTTP/1.\r\nHost: h\r\n\r\n", HTTP_PARSE_ERROR},
    };
    for (const RequestCase &c : cases)
        check(c);
}

// Host values are checked as names, bracketed IPv6 literals or dotted-decimal IPv4. Label and name
// lengths are bounded: a 63-byte label plus ".test" (68 bytes) passes, a 64-byte label fails, and
// 250 + 5 = 255 bytes fails as a name past 253.
TEST_F(HttpParseRequestTest, HostHeader)
{
    // This prefix carries no Host, so each row supplies its own Host line, or none at all.
    const std::string get = "GET / HTTP/1.1\r\n";
    const RequestCase cases[] = {
        {"IPv6 Host with port",
         get + "Host: [::1]:81\r\n\r\n",
         HTTP_PARSE_OK,
         {"host=::1", "port=81"}},
        {"IPv6 Host without port",
         get + "Host: [::1]\r\n\r\n",
         HTTP_PARSE_OK,
         {"host=::1", "port=80"}},
        {"name with a port",
         get + "Host: a-b_c.example:8080\r\n\r\n",
         HTTP_PARSE_OK,
         {"host=a-b_c.example", "port=8080"}},
        {"IPv4 address", get + "Host: 10.0.0.255\r\n\r\n", HTTP_PARSE_OK, {"host=10.0.0.255"}},
        {"IPv6 Host with a zone",
         get + "Host: [fe80::1%eth0]\r\n\r\n",
         HTTP_PARSE_OK,
         {"host=fe80::1%eth0"}},
        {"colon without digits", get + "Host: h:\r\n\r\n", HTTP_PARSE_OK, {"host=h", "port=80"}},
        // A trailing dot names the same host: routing and the server see it without.
        {"trailing dot", get + "Host: b.test.\r\n\r\n", HTTP_PARSE_OK, {"host=b.test", "port=80"}},
        {"trailing dot and a port",
         get + "Host: b.test.:81\r\n\r\n",
         HTTP_PARSE_OK,
         {"host=b.test", "port=81"}},
        {"longest label", get + "Host: " + std::string(63, 'l') + ".test\r\n\r\n", HTTP_PARSE_OK},
        // Anything else is no host, and is refused as a malformed head.
        {"IPv6 Host without its bracket", get + "Host: [::1\r\n\r\n", HTTP_PARSE_ERROR},
        {"bytes after an IPv6 Host", get + "Host: [::1]x:81\r\n\r\n", HTTP_PARSE_ERROR},
        {"bracket inside an IPv6 Host", get + "Host: [[::1]:81\r\n\r\n", HTTP_PARSE_ERROR},
        {"blank inside an IPv6 Host", get + "Host: [ a]:81\r\n\r\n", HTTP_PARSE_ERROR},
        {"name in brackets", get + "Host: [example]\r\n\r\n", HTTP_PARSE_ERROR},
        {"bare IPv6 address", get + "Host: ::1\r\n\r\n", HTTP_PARSE_ERROR},
        {"port 0", get + "Host: h:0\r\n\r\n", HTTP_PARSE_ERROR},
        {"port past 65535", get + "Host: h:70000\r\n\r\n", HTTP_PARSE_ERROR},
        {"port with letters", get + "Host: h:80x\r\n\r\n", HTTP_PARSE_ERROR},
        {"port without host", get + "Host: :81\r\n\r\n", HTTP_PARSE_ERROR},
        {"blank inside", get + "Host: a b\r\n\r\n", HTTP_PARSE_ERROR},
        {"path in the Host", get + "Host: a/b\r\n\r\n", HTTP_PARSE_ERROR},
        {"user in the Host", get + "Host: u@a\r\n\r\n", HTTP_PARSE_ERROR},
        {"quote in the Host", get + "Host: a'--\r\n\r\n", HTTP_PARSE_ERROR},
        {"empty label", get + "Host: a..b\r\n\r\n", HTTP_PARSE_ERROR},
        {"dot alone", get + "Host: .\r\n\r\n", HTTP_PARSE_ERROR},
        {"two trailing dots", get + "Host: b.test..\r\n\r\n", HTTP_PARSE_ERROR},
        {"label of 64 bytes", get + "Host: " + std::string(64, 'l') + ".test\r\n\r\n",
         HTTP_PARSE_ERROR},
        {"name past 253 bytes", get + "Host: " + std::string(250, 'n') + ".test\r\n\r\n",
         HTTP_PARSE_ERROR},
        {"high bytes", get + "Host: caf\xc3\xa9.test\r\n\r\n", HTTP_PARSE_ERROR},
        // Numbers read as IPv4 in the older forms would reach another host.
        {"short IPv4 form", get + "Host: 127.1\r\n\r\n", HTTP_PARSE_ERROR},
        {"IPv4 as one number", get + "Host: 2130706433\r\n\r\n", HTTP_PARSE_ERROR},
        {"IPv4 with a leading zero", get + "Host: 010.0.0.1\r\n\r\n", HTTP_PARSE_ERROR},
        {"IPv4 part past 255", get + "Host: 10.0.0.256\r\n\r\n", HTTP_PARSE_ERROR},
        {"hexadecimal IPv4", get + "Host: 0x7f.0.0.0x1\r\n\r\n", HTTP_PARSE_ERROR},
        {"digit starting a name's label", get + "Host: 3com.example\r\n\r\n", HTTP_PARSE_OK},
        {"bad Host beside an absolute-form target", "GET http://a/ HTTP/1.1\r\nHost: a b\r\n\r\n",
         HTTP_PARSE_ERROR},
        {"empty Host", get + "Host:\r\n\r\n", HTTP_PARSE_OK, {"host=", "port=80"}},
        // Two Hosts could send the request to one host after judging it for another.
        {"second Host", get + "Host: a\r\nHost: b\r\n\r\n", HTTP_PARSE_ERROR},
        {"second Host, same value", get + "Host: a\r\nhost: a\r\n\r\n", HTTP_PARSE_ERROR},
        {"second Host in an absolute-form request",
         "GET http://a/ HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", HTTP_PARSE_ERROR},
        {"no Host on HTTP/1.1", get + "\r\n", HTTP_PARSE_ERROR},
        {"no Host on HTTP/1.1, absolute form", "GET http://a/ HTTP/1.1\r\n\r\n", HTTP_PARSE_ERROR},
        {"no Host on HTTP/1.0", "GET / HTTP/1.0\r\n\r\n", HTTP_PARSE_OK, {"host=", "port=80"}},
    };
    for (const RequestCase &c : cases)
        check(c);
}

TEST_F(HttpParseRequestTest, HeadersAndFlags)
{
    // These prefixes already hold the one Host line, so every header count below includes it.
    const std::string get = "GET / HTTP/1.1\r\nHost: h\r\n";
    const std::string get10 = "GET / HTTP/1.0\r\nHost: h\r\n";
    // get is 16 + 9 = 25 bytes, and the two bytes "X\n" bring the head to 27. In that case the
    // one-byte line ends the head, so the Cookie after it is not parsed: headers=1 (Host only) and
    // session=0.
    const std::string one_byte_end = "head=" + std::to_string(get.size() + 2);
    // Limit counts include Host. With Host, 39 X-H lines, Connection and 9 Y-H lines there are 50
    // headers, and Connection is the 41st. Host + 62 + Cookie is 64 and passes, Host + 64 is 65
    // and fails. Request line, Host, 126 lines and the blank line make 129 line ends.
    const RequestCase cases[] = {
        {"HTTP/1.0 closes", get10 + "\r\n", HTTP_PARSE_OK, {"keep=0"}},
        {"keep-alive and Upgrade",
         get10 + "Connection: keep-alive, Upgrade\r\n\r\n",
         HTTP_PARSE_OK,
         {"keep=1"}},
        {"Upgrade alone on HTTP/1.0",
         get10 + "Connection: Upgrade\r\n\r\n",
         HTTP_PARSE_OK,
         {"keep=0"}},
        {"Proxy-Connection close",
         get + "Proxy-Connection: close\r\n\r\n",
         HTTP_PARSE_OK,
         {"keep=0", "proxy=1"}},
        {"session after another cookie",
         get + "Cookie: a=1; tarnvale=3\r\n\r\n",
         HTTP_PARSE_OK,
         {"session=3"}},
        {"session inside a longer name",
         get + "Cookie: mytarnvale=4\r\n\r\n",
         HTTP_PARSE_OK,
         {"session=4"}},
        {"session in capitals", get + "Cookie: TARNVALE=7\r\n\r\n", HTTP_PARSE_OK, {"session=7"}},
        {"session not a number", get + "Cookie: tarnvale=x5\r\n\r\n", HTTP_PARSE_OK, {"session=0"}},
        {"session in the second Cookie",
         get + "Cookie: a=1\r\nCookie: tarnvale=2\r\n\r\n",
         HTTP_PARSE_OK,
         {"session=2"}},
        {"first matching Cookie wins",
         get + "Cookie: tarnvale=2\r\nCookie: tarnvale=5\r\n\r\n",
         HTTP_PARSE_OK,
         {"session=2"}},
        {"Expect 100-continue", get + "Expect: 100-Continue\r\n\r\n", HTTP_PARSE_OK, {"expect=1"}},
        {"other Expect", get + "Expect: later\r\n\r\n", HTTP_PARSE_OK, {"expect=0"}},
        {"empty Proxy-Connection", get + "Proxy-Connection:  \r\n\r\n", HTTP_PARSE_OK, {"proxy=0"}},
        {"Content-Length", get + "Content-Length: 12\r\n\r\n", HTTP_PARSE_OK, {"length=12"}},
        {"no Content-Length", get + "\r\n", HTTP_PARSE_OK, {"length=0"}},
        // Every header line is parsed or the head is refused: a line that vanished
        // would never have been judged.
        {"a line without a colon", get + "bogus\r\nCookie: tarnvale=5\r\n\r\n", HTTP_PARSE_ERROR},
        {"50 header lines, Connection close as the 41st",
         get + lines_of(39, "X-H") + "Connection: close\r\n" + lines_of(9, "Y-H") + "\r\n",
         HTTP_PARSE_OK,
         {"headers=50", "keep=0"}},
        {"cookie as the 64th header",
         get + lines_of(62, "X-H") + "Cookie: tarnvale=9\r\n\r\n",
         HTTP_PARSE_OK,
         {"headers=64", "session=9"}},
        {"65 header lines", get + lines_of(64, "X-H") + "\r\n", HTTP_PARSE_ERROR},
        {"a one-byte line ends the head",
         get + "X\nCookie: tarnvale=5\r\n\r\n",
         HTTP_PARSE_OK,
         {"headers=1", "session=0", one_byte_end}},
        {"129 line ends", get + lines_of(126, "X-H") + "\r\n", HTTP_PARSE_ERROR},
    };
    for (const RequestCase &c : cases)
        check(c);
}

// Only a bodiless HTTP/1.1 GET that lists websocket in Upgrade and upgrade in
// Connection asks for the one switch the proxy makes; every other upgrade is dropped
// on the way to the server.
TEST_F(HttpParseRequestTest, WebSocketUpgrade)
{
    // The target and Host are shared by every GET row. Separate POST and HTTP/1.0 heads show that
    // the method and the version alone turn the switch off.
    const std::string get = "GET /chat HTTP/1.1\r\nHost: h\r\n";
    // Both tokens together, reused after differing prefixes and before extra body framing headers,
    // so each row changes one condition.
    const std::string ws = "Upgrade: websocket\r\nConnection: Upgrade\r\n";
    const RequestCase cases[] = {
        {"WebSocket handshake", get + ws + "\r\n", HTTP_PARSE_OK, {"websocket=1"}},
        {"tokens in lists, any letter case, blanks around",
         get + "Connection: keep-alive , UPGRADE\r\nUpgrade: foo/2,  WebSocket \r\n\r\n",
         HTTP_PARSE_OK,
         {"websocket=1"}},
        {"tokens in second lines",
         get + "Upgrade: h2c\r\nConnection: close\r\nUpgrade: websocket\r\n"
               "Connection: upgrade\r\n\r\n",
         HTTP_PARSE_OK,
         {"websocket=1"}},
        {"plain GET", get + "\r\n", HTTP_PARSE_OK, {"websocket=0"}},
        {"h2c",
         get + "Upgrade: h2c\r\nConnection: Upgrade, HTTP2-Settings\r\n\r\n",
         HTTP_PARSE_OK,
         {"websocket=0"}},
        {"Upgrade without Connection naming it",
         get + "Upgrade: websocket\r\nConnection: keep-alive\r\n\r\n",
         HTTP_PARSE_OK,
         {"websocket=0"}},
        {"a longer token is another",
         get + "Upgrade: websockets\r\nConnection: upgraded, "
               "Upgrade\r\n\r\n",
         HTTP_PARSE_OK,
         {"websocket=0"}},
        {"Connection upgrade named only in Proxy-Connection",
         get + "Upgrade: websocket\r\nProxy-Connection: Upgrade\r\n\r\n",
         HTTP_PARSE_OK,
         {"websocket=0"}},
        {"POST",
         "POST /chat HTTP/1.1\r\nHost: h\r\n" + ws + "\r\n",
         HTTP_PARSE_OK,
         {"websocket=0"}},
        {"with a body", get + ws + "Content-Length: 2\r\n\r\nab", HTTP_PARSE_OK, {"websocket=0"}},
        {"with a chunked body",
         get + ws + "Transfer-Encoding: chunked\r\n\r\n",
         HTTP_PARSE_OK,
         {"websocket=0"}},
        {"HTTP/1.0",
         "GET /chat HTTP/1.0\r\nHost: h\r\n" + ws + "\r\n",
         HTTP_PARSE_OK,
         {"websocket=0"}},
    };
    for (const RequestCase &c : cases)
        check(c);
}

// Which methods, URLs and hosts may pass is for the inspection to say: the parser
// reports them as they were sent, whatever the settings of those checks.
TEST_F(HttpParseRequestTest, ReportsWhatInspectionJudges)
{
    // Every setting here would object to the request. The method check is on, the overflow filter
    // matches "%00", and the URL limit is 2 bytes against the 6 of "/a%00b". The parse must still
    // succeed and leave req.attack null.
    Config.enable_sec_method = 1;
    Config.enable_sec_overflow = 1;
    Config.overflow_filter = config_compile_pattern("%00");
    Config.max_url_length = 2;
    const std::string url = "/a%00b";
    // HTTP/1.0 needs no Host, so the expected host is empty and the request line alone decides the
    // result.
    EXPECT_EQ(parse("PUT " + url + " HTTP/1.0\r\n\r\n"), HTTP_PARSE_OK);
    expect_fields(RequestParser::describe(req, HTTP_PARSE_OK),
                  {"method=PUT", "url=" + url, "host="});
    EXPECT_EQ(req.attack, nullptr);
    // The compiled filter is freed before the reset, because the reset drops the only pointer to
    // it. The reset also keeps later tests from running with these checks switched on.
    pcre2_code_free(Config.overflow_filter);
    Config = config{};
}

// A request whose body the web server could find elsewhere than the proxy does
// (and so read the rest as another request) is refused.
TEST_F(HttpParseRequestTest, AmbiguousFramingIsRefused)
{
    // A POST prefix with Host. Each row adds only the framing headers under test, plus a body
    // where Content-Length asks for one.
    const std::string get = "POST / HTTP/1.1\r\nHost: h\r\n";
    // The boundary rows: 4294967295 (2^32 - 1) is the largest accepted request length and
    // 4294967296 fails. The "NUL and bare CR in the body" row passes because those three bytes
    // come after the head, counted by length=3. The last row hits the 64-header count with a
    // Transfer-Encoding that would be refused anyway.
    const RequestCase cases[] = {
        // "chunked" is the one coding the proxy reads, alone and without a length.
        {"Transfer-Encoding chunked",
         get + "Transfer-Encoding: chunked\r\n\r\n",
         HTTP_PARSE_OK,
         {"length=0", "chunked=1"}},
        {"chunked in capitals with blanks",
         get + "transfer-encoding: \tCHUNKED \r\n\r\n",
         HTTP_PARSE_OK,
         {"chunked=1"}},
        {"no Transfer-Encoding", get + "Content-Length: 1\r\n\r\nx", HTTP_PARSE_OK, {"chunked=0"}},
        {"Transfer-Encoding identity", get + "transfer-encoding: identity\r\n\r\n",
         HTTP_PARSE_ERROR},
        {"Transfer-Encoding gzip, chunked", get + "Transfer-Encoding: gzip, chunked\r\n\r\n",
         HTTP_PARSE_ERROR},
        {"chunked twice in one line", get + "Transfer-Encoding: chunked, chunked\r\n\r\n",
         HTTP_PARSE_ERROR},
        {"two Transfer-Encoding lines",
         get + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
         HTTP_PARSE_ERROR},
        {"chunked with a parameter", get + "Transfer-Encoding: chunked;q=1\r\n\r\n",
         HTTP_PARSE_ERROR},
        {"empty Transfer-Encoding", get + "Transfer-Encoding:\r\n\r\n", HTTP_PARSE_ERROR},
        {"chunked on HTTP/1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n",
         HTTP_PARSE_ERROR},
        {"Transfer-Encoding with Content-Length",
         get + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", HTTP_PARSE_ERROR},
        {"Content-Length after Transfer-Encoding",
         get + "Transfer-Encoding: chunked\r\nContent-Length: 0\r\n\r\n", HTTP_PARSE_ERROR},
        {"two equal lengths",
         get + "Content-Length: 5\r\nContent-Length: 5\r\n\r\n",
         HTTP_PARSE_OK,
         {"length=5"}},
        {"two different lengths", get + "Content-Length: 5\r\nContent-Length: 50\r\n\r\n",
         HTTP_PARSE_ERROR},
        {"length followed by letters", get + "Content-Length: 12abc\r\n\r\n", HTTP_PARSE_ERROR},
        {"length with a sign", get + "Content-Length: +5\r\n\r\n", HTTP_PARSE_ERROR},
        {"negative length", get + "Content-Length: -1\r\n\r\n", HTTP_PARSE_ERROR},
        {"hexadecimal length", get + "Content-Length: 0x10\r\n\r\n", HTTP_PARSE_ERROR},
        {"list of lengths", get + "Content-Length: 5, 5\r\n\r\n", HTTP_PARSE_ERROR},
        {"empty length", get + "Content-Length:\r\n\r\n", HTTP_PARSE_ERROR},
        {"blanks around the length",
         get + "Content-Length: \t7 \t\r\n\r\n",
         HTTP_PARSE_OK,
         {"length=7"}},
        {"largest length",
         get + "Content-Length: 4294967295\r\n\r\n",
         HTTP_PARSE_OK,
         {"length=4294967295"}},
        {"length past 32 bits", get + "Content-Length: 4294967296\r\n\r\n", HTTP_PARSE_ERROR},
        {"space before the colon", get + "Transfer-Encoding : chunked\r\n\r\n", HTTP_PARSE_ERROR},
        {"tab before the colon", get + "Content-Length\t: 5\r\n\r\n", HTTP_PARSE_ERROR},
        {"space inside a name", get + "X Y: 1\r\n\r\n", HTTP_PARSE_ERROR},
        {"folded line with a colon", get + "X: a\r\n b: c\r\n\r\n", HTTP_PARSE_ERROR},
        {"folded line", get + "X: a\r\n\tb\r\n\r\n", HTTP_PARSE_ERROR},
        {"empty name", get + ": v\r\n\r\n", HTTP_PARSE_ERROR},
        {"0xFF in a name", get + "X\xffY: v\r\n\r\n", HTTP_PARSE_ERROR},
        {"separator in a name", get + "X@Y: v\r\n\r\n", HTTP_PARSE_ERROR},
        {"token symbols in a name", get + "X-!#$%&'*+.^_`|~: v\r\n\r\n", HTTP_PARSE_OK},
        {"bare CR inside a value", get + "X: a\rTransfer-Encoding: chunked\r\n\r\n",
         HTTP_PARSE_ERROR},
        {"CR CR LF", get + "X: a\r\r\n\r\n", HTTP_PARSE_ERROR},
        {"bare CR in the request line", "GET /\r HTTP/1.1\r\nHost: h\r\n\r\n", HTTP_PARSE_ERROR},
        {"NUL in a value", get + "X: a\0b\r\n\r\n"s, HTTP_PARSE_ERROR},
        {"NUL in the request line", "GET /\0 HTTP/1.1\r\nHost: h\r\n\r\n"s, HTTP_PARSE_ERROR},
        {"NUL and bare CR in the body",
         get + "Content-Length: 3\r\n\r\n\0\rx"s,
         HTTP_PARSE_OK,
         {"length=3"}},
        {"Transfer-Encoding as the 64th header",
         get + lines_of(62, "X-H") + "Transfer-Encoding: gzip\r\n\r\n", HTTP_PARSE_ERROR},
    };
    for (const RequestCase &c : cases)
        check(c);
}

// The scan resumes where it stopped: bytes scanned once are not looked at again
// even when the larger buffer that replaces the old one holds other bytes there.
TEST_F(HttpParseRequestTest, ScanResumesWithoutRescanning)
{
    // Init comes before the first set(): the record is given the buffer, and set() fills it. The
    // two blocks differ, so this test does not go through expect_same_in_pieces.
    http_init_request(&req, &input.buf, &lines);
    // The 27 bytes end without a blank line, so the parse must stop INCOMPLETE after scanning all
    // of them, the ';' at offset 20 included.
    input.set("GET / HTTP/1.0\r\nX: a;Y: b\r\n");
    ASSERT_EQ(http_parse_request(&req, &lines), HTTP_PARSE_INCOMPLETE);
    // The larger block puts '\n' at offset 20, where ';' was scanned before, and adds the blank
    // line. Since offset 20 is not scanned again, no line ends there, and the value of X runs on
    // as "a\nY: b". With HTTP/1.0 and no Host, that makes X the only header.
    input.set("GET / HTTP/1.0\r\nX: a\nY: b\r\n\r\n");
    ASSERT_EQ(http_parse_request(&req, &lines), HTTP_PARSE_OK);
    ASSERT_EQ(req.header_count, 1);
    EXPECT_EQ(text_of(req.headers[0].value, req.headers[0].value_len), "a\nY: b");
}

// Same shape as RequestCase, with fields matched against ReplyParser::describe.
struct ReplyCase {
    const char *name;
    std::string input;
    http_parse_result result;
    std::vector<std::string> fields = {}; // expected "key=value" of ReplyParser::describe
};

// The reply fixture also uses an exact-fit block. Unlike the request fixture, it changes the
// global Config, so it restores it after each test.
class HttpParseReplyTest : public ::testing::Test {
  protected:
    HeapBuffer input{true};
    http_reply rep{};
    http_lines lines{};

    // Whether a status may reach the client is for the inspection to say: the parser
    // reports 500 and 403 like any other status, with that check on.
    void SetUp() override { Config.enable_sec_error = 1; }
    // Puts back the default Config, undoing the enable_sec_error set in SetUp.
    void TearDown() override { Config = config{}; }

    // Unlike the request check, this one describes the actual result and compares the pieces
    // before asserting the table result. A wrong result therefore still shows whether the whole
    // and pieced parses agree.
    void check(const ReplyCase &c)
    {
        SCOPED_TRACE(c.name);
        input.set(c.input);
        http_init_reply(&rep, &input.buf, &lines);
        http_parse_result r = http_parse_reply(&rep, &lines);
        expect_same_in_pieces<ReplyParser>(c.input, ReplyParser::describe(rep, r));
        ASSERT_EQ(r, c.result);
        expect_fields(ReplyParser::describe(rep, r), c.fields);
    }
};

// Status 0 and 701 fail while 700 passes, and a status past the int range fails rather than
// wrapping. For the 403 row, head=45 is 24 bytes of status line, plus 19 of Content-Length line,
// plus 2 for the blank line.
TEST_F(HttpParseReplyTest, StatusLine)
{
    const ReplyCase cases[] = {
        {"200 with a length",
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n",
         HTTP_PARSE_OK,
         {"status=200", "version=1", "headers=1", "length=5", "has=1", "chunked=0", "keep=1"}},
        {"version in lower case", "http/1.1 200 OK\r\n\r\n", HTTP_PARSE_ERROR},
        {"HTTP/1.0",
         "HTTP/1.0 404 Not Found\n\n",
         HTTP_PARSE_OK,
         {"status=404", "version=0", "keep=0"}},
        {"spaces first", "  HTTP/1.1  204\r\n\r\n", HTTP_PARSE_OK, {"status=204"}},
        {"status 0", "HTTP/1.1 0 X\r\n\r\n", HTTP_PARSE_ERROR},
        {"status 701", "HTTP/1.1 701 X\r\n\r\n", HTTP_PARSE_ERROR},
        {"status 700", "HTTP/1.1 700 X\r\n\r\n", HTTP_PARSE_OK, {"status=700"}},
        {"status missing", "HTTP/1.1 \r\n\r\n", HTTP_PARSE_ERROR},
        {"no space after the version", "HTTP/1.1\r\n\r\n", HTTP_PARSE_ERROR},
        {"status past the int range", "HTTP/1.1 99999999999999999999 X\r\n\r\n", HTTP_PARSE_ERROR},
        {"empty status line", "\r\n\r\n", HTTP_PARSE_ERROR},
        {"403",
         "HTTP/1.1 403 Forbidden\r\nContent-Length: 3\r\n\r\n",
         HTTP_PARSE_OK,
         {"status=403", "head=45", "length=3"}},
        {"500", "HTTP/1.0 500 Oops\r\n\r\n", HTTP_PARSE_OK, {"status=500", "version=0"}},
    };
    for (const ReplyCase &c : cases)
        check(c);
}

// The reply parser accepts what the request parser refuses: "gzip, chunked" sets chunked=1 with
// has=0, and an empty Transfer-Encoding leaves chunked=0. Replies take 63 header lines but not 64.
// Status line, 127 lines and the blank line make 129 line ends, which fail.
TEST_F(HttpParseReplyTest, FramingAndHeaders)
{
    const std::string ok = "HTTP/1.1 200 OK\r\n";
    const ReplyCase cases[] = {
        {"gzip, chunked",
         ok + "Transfer-Encoding: gzip, chunked\r\n\r\n",
         HTTP_PARSE_OK,
         {"has=0", "chunked=1"}},
        {"empty Transfer-Encoding",
         ok + "Transfer-Encoding:\r\n\r\n",
         HTTP_PARSE_OK,
         {"chunked=0"}},
        {"two equal lengths",
         ok + "Content-Length: 3\r\nContent-Length: 3\r\n\r\n",
         HTTP_PARSE_OK,
         {"length=3", "has=1"}},
        {"largest usable length",
         ok + "Content-Length: 4294967294\r\n\r\n",
         HTTP_PARSE_OK,
         {"length=4294967294", "has=1"}},
        {"blanks around the length",
         ok + "Content-Length:  7 \r\n\r\n",
         HTTP_PARSE_OK,
         {"length=7", "has=1"}},
        {"close on HTTP/1.1", ok + "Connection: close\r\n\r\n", HTTP_PARSE_OK, {"keep=0"}},

        {"63 header lines", ok + lines_of(63, "X-H") + "\r\n", HTTP_PARSE_OK, {"headers=63"}},
        {"64 header lines", ok + lines_of(64, "X-H") + "\r\n", HTTP_PARSE_ERROR},
        {"129 line ends", ok + lines_of(127, "X-H") + "\r\n", HTTP_PARSE_ERROR},
    };
    for (const ReplyCase &c : cases)
        check(c);
}

// A reply head that the proxy and the client could frame differently is refused as
// ambiguous (the connection answers 502 and relays nothing); the heads above that
// cannot be read at all are not.
TEST_F(HttpParseReplyTest, AmbiguousHeadsAreMarked)
{
    const std::string ok = "HTTP/1.1 200 OK\r\n";
    // A local row type, because these rows expect a flag rather than fields. All of them expect
    // HTTP_PARSE_ERROR.
    struct Case {
        const char *name;
        std::string input;
        int ambiguous;
    };
    // The last two rows carry a bad length but expect ambiguous=0. Their heads are refused for
    // another reason, an out-of-range status or a 64th header line, so the refusal on that other
    // reason leaves the flag at 0.
    const Case cases[] = {
        {"two different lengths", ok + "Content-Length: 3\r\nContent-Length: 4\r\n\r\n", 1},
        {"length -1", ok + "Content-Length: -1\r\n\r\n", 1},
        {"length past 32 bits", ok + "Content-Length: 4294967296\r\n\r\n", 1},
        {"length followed by letters", ok + "Content-Length: 12abc\r\n\r\n", 1},
        {"empty length", ok + "Content-Length:\r\n\r\n", 1},
        {"Transfer-Encoding with a length",
         ok + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n", 1},
        {"bare CR in a value", ok + "X: a\rb\r\n\r\n", 1},
        {"CR CR LF", ok + "X: a\r\r\n\r\n", 1},
        {"NUL in a value", ok + "X: a\0b\r\n\r\n"s, 1},
        {"NUL in a name", ok + "X\0: a\r\n\r\n"s, 1},
        {"folded line", ok + "X: a\r\n b\r\n\r\n", 1},
        {"folded line with a colon", ok + "X: a\r\n\tb: c\r\n\r\n", 1},
        {"line without a colon", ok + "X: a\r\nbogus\r\nContent-Length: 3\r\n\r\n", 1},
        {"blank before the colon", ok + "Content-Length : 3\r\n\r\n", 1},
        {"empty name", ok + ": a\r\n\r\n", 1},
        {"name with a slash", ok + "X/Y: a\r\n\r\n", 1},
        {"status out of range", "HTTP/1.1 701 X\r\nContent-Length: -1\r\n\r\n", 0},
        {"64 header lines", ok + lines_of(63, "X-H") + "Content-Length: -1\r\n\r\n", 0},
    };
    // Each row is still fed whole and in pieces, so the error and the flag must come out the same
    // way in every split.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        input.set(c.input);
        http_init_reply(&rep, &input.buf, &lines);
        http_parse_result r = http_parse_reply(&rep, &lines);
        expect_same_in_pieces<ReplyParser>(c.input, ReplyParser::describe(rep, r));
        // EXPECT rather than ASSERT, so a wrong result still lets the flag be checked and the loop
        // run every row.
        EXPECT_EQ(r, HTTP_PARSE_ERROR);
        EXPECT_EQ(rep.ambiguous, c.ambiguous);
    }
}

} // namespace
