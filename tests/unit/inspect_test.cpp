// The attack checks over hand-built requests: order, flags, windows, white list,
// labels and the offending data of each attack record. No sockets: the attack log
// is a record without its writer thread, and the test takes the queued records.
#include "inspect.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// A scratch pool runs dry in these tests by asking the heap for a block no heap gives;
// under AddressSanitizer that must come back as NULL, as it does from the C library.
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }

namespace {

// Bytes in a heap block of exactly their length, so ASan stops any read past them.
struct exact_bytes {
    // The block holds exactly `len` bytes with no terminator, so any check that reads the URL, a
    // header or a body piece as a C string runs past the end, and AddressSanitizer stops it there.
    std::unique_ptr<char[]> data;
    int len = 0;
    // An empty string still gets a one-byte block so `data` is never null, while `len` stays 0 and
    // the memcpy copies nothing.
    explicit exact_bytes(const std::string &s)
        : data(new char[s.size() ? s.size() : 1]), len(int(s.size()))
    {
        memcpy(data.get(), s.data(), s.size());
    }
};

// One URL case: `label` and `data` together fix the tail of the single record a block must leave,
// and an empty label means the request must pass and leave none.
struct case_row {
    const char *name;
    std::string url;
    std::string label; // empty: the request passes
    std::string data;  // the offending data recorded
};

// As case_row with a Cookie header value added; expect_rows drops the cookie when it turns a row
// into a case_row for expect_row.
struct cookie_row {
    const char *name;
    std::string url;
    std::string cookie;
    std::string label;
    std::string data;
};

// Each test gets a fresh Config with every body and URL check on, small test patterns in the SQL
// and overflow slots, an empty white list, and an attack log whose queue the test drains itself
// instead of a writer thread.
class InspectTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // The whole global configuration is copied here and copied back in TearDown, so a test may
        // change any setting without reaching the next test.
        saved = Config;
        Config.enable_sec_getsql = 1;
        Config.enable_sec_cgi = 1;
        Config.enable_sec_xss = 1;
        Config.enable_sec_cookiesql = 1;
        Config.enable_sec_postsql = 1;
        Config.enable_sec_upload = 1;
        Config.whiteurl = whiteurl_default;
        // Each slot gets its own compiled pattern; TearDown frees every slot by hand, so a test
        // that puts a new pattern in a slot must free the one it replaces.
        Config.get_sqlfilter = config_compile_pattern("union\\s+select");
        Config.cookie_sqlfilter = config_compile_pattern("'\\s*or\\s");
        Config.post_sqlfilter = config_compile_pattern("drop\\s+table");
        Config.cgi_filter = nullptr; // the probe and XSS detectors
        Config.xss_filter = nullptr;
        Config.overflow_filter = config_compile_pattern("%00|%u0000|%0a");
        Config.header_sqlfilter = config_compile_pattern("'\\s*or\\s");
        Config.enable_sec_headersql = 1;
        Config.max_url_length = 4096;
        Config.max_field_length = 65536;
        Config.max_body_size = 0;
        Config.attacklog_max_data = 65536; // records whole, as the tests compare them
        bufferpool_init(&decode_pool, 1024, 8);
        log.fd = 1000; // never written: no writer thread runs
        queue_init(&log.queue, 16);
        bufferpool_init(&log.pool, 512, 16);
        pthread_mutex_init(&log.mutex, nullptr);
        // The context the inspect calls take: the scratch pool for decoded copies, the attack log,
        // and the client address that appears as {AttackIP} in each record.
        ctx = {&decode_pool, &log, &client};
        client.in4.sin_family = AF_INET;
        client.in4.sin_addr.s_addr = htonl(0xC0000207); // 192.0.2.7
    }

    // Frees the patterns before restoring Config, since `saved` holds the pointers from before
    // SetUp and the compiled ones would otherwise be lost.
    void TearDown() override
    {
        for (pcre2_code *re : {Config.get_sqlfilter, Config.cookie_sqlfilter, Config.post_sqlfilter,
                               Config.cgi_filter, Config.xss_filter, Config.overflow_filter,
                               Config.header_sqlfilter})
            pcre2_code_free(re);
        Config = saved;
        // Drains records still queued so their buffers go back to the log pool before that pool is
        // released below.
        records();
        bufferpool_release(&decode_pool);
        bufferpool_release(&log.pool);
        free(log.queue.items);
        pthread_mutex_destroy(&log.mutex);
    }

    // A request over exactly these bytes, with optional Cookie and Content-Type.
    http_request request(const std::string &url, const std::string &cookie = "",
                         const std::string &content_type = "")
    {
        // Starts from all zeros, so header_count is 0 and content_length and attack are unset
        // until a check fills them.
        http_request req = {};
        // Each call replaces the previous URL block, so a request stays valid only until the next
        // request() call; the cookie and Content-Type blocks are replaced the same way.
        url_bytes = std::make_unique<exact_bytes>(url);
        req.url = url_bytes->data.get();
        req.url_len = url_bytes->len;
        req.method = "GET";
        req.method_len = 3;
        req.host = "shop.test";
        req.host_len = 9;
        if (!cookie.empty())
            add_header(req, HEADER_COOKIE, "Cookie", cookie_bytes, cookie);
        if (!content_type.empty())
            add_header(req, HEADER_CONTENT_TYPE, "Content-Type", type_bytes, content_type);
        return req;
    }

    // Fills a pattern slot; the pattern it held stays with the caller.
    void set(pcre2_code **slot, const char *pattern) { *slot = config_compile_pattern(pattern); }

    // One more header line on a request built by request().
    void header(http_request &req, int id, const char *name, const std::string &value)
    {
        // Blocks from header() are kept in `extra` for the life of the fixture, so every request
        // built in a test can still read them.
        extra.push_back(std::make_unique<exact_bytes>(value));
        // Appends after the headers request() added, so a header added here is the second Cookie
        // or Content-Type when request() already set one.
        http_header &h = req.headers[req.header_count++];
        h = {id, name, int(strlen(name)), extra.back()->data.get(), extra.back()->len};
    }

    // Queued attack records, oldest first; the queue is empty afterwards.
    std::vector<std::string> records()
    {
        std::vector<std::string> out;
        // At most 64 records are taken in one call; a test leaving more would find the rest in the
        // next call.
        void *items[64];
        int n = queue_remove_many(&log.queue, items, 64);
        for (int i = 0; i < n; i++) {
            buffer *b = static_cast<buffer *>(items[i]);
            // The record is copied out before its buffer is released, so the returned strings
            // outlive the log pool.
            out.emplace_back(b->data, b->len);
            // Stands in for the bookkeeping of a writer that consumed the record: the buffer
            // reference goes and the pending count drops, both under the log mutex.
            pthread_mutex_lock(&log.mutex);
            buffer_unref(b);
            log.pending--;
            pthread_mutex_unlock(&log.mutex);
        }
        return out;
    }

    // The verdict matches the row, and a hit left exactly one record with the
    // row's label and data; every scratch copy went back to the pool.
    void expect_rows(std::initializer_list<cookie_row> rows)
    {
        for (const cookie_row &r : rows) {
            SCOPED_TRACE(r.name);
            http_request req = request(r.url, r.cookie);
            // The cookie column is dropped, as expect_row compares only the label, URL and data.
            expect_row({r.name, r.url, r.label, r.data}, inspect_url(&req, &ctx));
        }
    }

    void expect_row(const case_row &row, inspect_verdict verdict)
    {
        // An empty label stands for a pass, so the expected verdict follows from it.
        expect_outcome(row.label.empty() ? INSPECT_PASS : INSPECT_BLOCK, row, verdict);
    }

    // As expect_row, for checks that may block without a record (no label).
    void expect_outcome(inspect_verdict expected, const case_row &row, inspect_verdict verdict,
                        const std::string &host = "shop.test")
    {
        // Records are taken before anything is checked, so the queue is empty for the next row
        // even when an expectation fails.
        std::vector<std::string> recs = records();
        EXPECT_EQ(verdict, expected);
        if (row.label.empty()) {
            // The message after << is streamed only on failure, that is only when records exist,
            // so front() is never called on an empty vector.
            EXPECT_TRUE(recs.empty()) << recs.front();
        } else {
            ASSERT_EQ(recs.size(), 1u);
            std::string tail = row.label + "http://" + host + row.url +
                               "\n{AttackIP}:192.0.2.7\n{DenyData}:" + row.data + "\n";
            EXPECT_EQ(
                recs[0].substr(recs[0].size() < tail.size() ? 0 : recs[0].size() - tail.size()),
                tail);
        }
        // Every scratch buffer taken for a decoded copy must be free again after the verdict, in
        // both the data and headers pools, pass or block.
        EXPECT_EQ(decode_pool.data.nfree, decode_pool.data.total) << "a scratch copy was kept";
        EXPECT_EQ(decode_pool.headers.nfree, decode_pool.headers.total);
    }

    config saved;
    // Holds only the separator the list format starts with, so no path is listed until a test
    // points Config.whiteurl at its own list.
    char whiteurl_default[2] = "|";
    bufferpool decode_pool = {};
    queued_log log = {};
    addr_slot client = {};
    inspect_ctx ctx = {};

  private:
    // Stores the value block in the named member, so the cookie and Content-Type blocks are
    // replaced on the next request() call.
    void add_header(http_request &req, int id, const char *name,
                    std::unique_ptr<exact_bytes> &store, const std::string &value)
    {
        store = std::make_unique<exact_bytes>(value);
        http_header &h = req.headers[req.header_count++];
        h = {id, name, int(strlen(name)), store->data.get(), store->len};
    }
    std::unique_ptr<exact_bytes> url_bytes, cookie_bytes, type_bytes;
    std::vector<std::unique_ptr<exact_bytes>> extra;
};

TEST_F(InspectTest, UrlChecksInOrderWithTheirLabels)
{
    // The last two rows fix the order of the URL checks: a URL with SQL, a script trick and markup
    // is labelled GET SQL, and one with only the trick and markup is labelled CGI.
    const case_row rows[] = {
        {"plain page", "/index.html", "", ""},
        {"GET SQL over the decoded query", "/p?id=1%20UNION%20select%202",
         "GET SQL Attack:", "/p?id=1 UNION select 2"},
        {"script name at the end passes", "/a/x.asp", "", ""},
        {"php page passes", "/a.php", "", ""},
        {"extra path after a script passes", "/index.php/blog/2024/post", "", ""},
        {"web service method passes", "/Service.asmx/GetItems", "", ""},
        {"session parameter passes", "/app/login.jsp;jsessionid=A1B2", "", ""},
        {"image name after a script", "/a/x.asp/1.jpg", "CGI Attack:", "/a/x.asp/1.jpg"},
        {"query does not hide the path", "/x.asp/1.jpg?b=1", "CGI Attack:", "/x.asp/1.jpg?b=1"},
        {"only the path is examined", "/x.asp?f=a.asp/1.jpg", "", ""},
        {"double extension", "/x.php.txt", "CGI Attack:", "/x.php.txt"},
        {"script copy", "/x.cer.1", "CGI Attack:", "/x.cer.1"},
        {"script-mapped extension", "/a.cdx", "CGI Attack:", "/a.cdx"},
        {"semicolon trick", "/1.asp;.jpg", "CGI Attack:", "/1.asp;.jpg"},
        {"escaped dot is decoded first", "/x%2Easp/1.jpg", "CGI Attack:", "/x.asp/1.jpg"},
        {"upper-case names", "/X.ASP/1.JPG", "CGI Attack:", "/X.ASP/1.JPG"},
        {"secret file", "/.git/config", "CGI Attack:", "/.git/config"},
        {"database dump", "/backup.sql", "CGI Attack:", "/backup.sql"},
        {"editor backup", "/index.php~", "CGI Attack:", "/index.php~"},
        {"svn inside a name passes", "/svnadmin/", "", ""},
        {"backup file in the query only", "/get?f=site.bak", "", ""},
        {"query-only URL skips the CGI check", "?a.asp/b", "", ""},
        {"an escaped question mark does not end the path", "/x%3f/../.htaccess",
         "CGI Attack:", "/x?/../.htaccess"},
        {"the path is resolved before it is judged", "/a/..%2f.htaccess",
         "CGI Attack:", "/a/../.htaccess"},
        {"XSS over the decoded URL", "/s?q=%3Csvg/onload%3Dalert(1)%3E",
         "XSS Attack:", "/s?q=<svg/onload=alert(1)>"},
        {"harmless markup passes", "/s?q=%3Cb%3Ex%3C/b%3E", "", ""},
        {"SQL comes before CGI and XSS", "/x.asp/1.jpg?q=<script>union select</script>",
         "GET SQL Attack:", "/x.asp/1.jpg?q=<script>union select</script>"},
        {"CGI comes before XSS", "/x.asp/1.jpg?q=<script>",
         "CGI Attack:", "/x.asp/1.jpg?q=<script>"},
    };
    // Each row builds its own request, and expect_row drains the records, so one row's record
    // never counts toward the next.
    for (const case_row &row : rows) {
        SCOPED_TRACE(row.name);
        http_request req = request(row.url);
        expect_row(row, inspect_url(&req, &ctx));
    }
}

// A configured pattern takes the place of the probe detector's list of known files;
// the script-extension tricks stay, as they do without it.
TEST_F(InspectTest, ProbePatternReplacesTheKnownFilesNotTheTricks)
{
    // The rows show the pattern is tried on the path alone: "/x.cgi?a=1" hits although the pattern
    // ends in $, and "?x.cgi" has no path and passes.
    Config.cgi_filter = config_compile_pattern("\\.cgi$");
    const struct {
        const char *url;
        bool hit;
    } rows[] = {
        {"/x.CGI", true},     {"/.htaccess", false}, {"/backup.sql", false},
        {"/x.php.txt", true}, {"/a.asp;.jpg", true}, {"/x.asp/1.jpg", true},
        {"/a.asp", false},    {"/a.php", false},     {"/a.jsp;jsessionid=1", false},
        {"/x.cgi?a=1", true}, {"?x.cgi", false},     {"/x.asp::$DATA", true},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.url);
        http_request req = request(r.url);
        // None of these URLs holds an escape, so the recorded data is the URL exactly as given.
        expect_row({r.url, r.url, r.hit ? "CGI Attack:" : "", r.url}, inspect_url(&req, &ctx));
    }
}

// A configured pattern takes the XSS detector's place in every place it runs.
TEST_F(InspectTest, XssPatternReplacesTheDetector)
{
    // With this pattern "<b>" blocks and "<script>" passes, in the URL and in a cookie alike.
    Config.xss_filter = config_compile_pattern("<b>");
    expect_rows({
        {"the pattern hits", "/s?q=<b>", "", "XSS Attack:", "/s?q=<b>"},
        {"the detector no longer runs", "/s?q=<script>", "", "", ""},
        {"the pattern in a cookie", "/", "a=<b>", "XSS Attack:", "a=<b>"},
    });
}

TEST_F(InspectTest, EachFlagSwitchesItsCheckOff)
{
    // Two rows share the CGI flag and two the XSS flag, so each switch is shown on more than one
    // of its inputs.
    struct {
        uint8_t *flag;
        const char *url;
        const char *cookie;
    } rows[] = {
        {&Config.enable_sec_getsql, "/p?id=1 union select 2", ""},
        {&Config.enable_sec_cgi, "/x.asp/1.jpg", ""},
        {&Config.enable_sec_cgi, "/.svn/entries", ""},
        {&Config.enable_sec_xss, "/s?q=<script>", ""},
        {&Config.enable_sec_xss, "/", "a=<svg onload=x>"},
        {&Config.enable_sec_cookiesql, "/", "a=' or 1=1"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.url);
        http_request req = request(row.url, row.cookie);
        // The case is first shown to block with its flag on, so the pass that follows can come
        // only from the switch.
        EXPECT_EQ(inspect_url(&req, &ctx), INSPECT_BLOCK) << "the case must hit while on";
        // Drops the record of that first hit, which expect_row would otherwise count.
        records();
        *row.flag = 0;
        // Reuses the same request; the flag is set back to 1 right after, so each row starts with
        // every check on.
        expect_row({row.url, row.url, "", ""}, inspect_url(&req, &ctx));
        *row.flag = 1;
    }
}

// No window: a long URL is judged, and so are its cookies. Records of this size are
// cut, so only verdicts count here.
TEST_F(InspectTest, LongUrlsAndLongCookiesAreJudgedWhole)
{
    // 18 bytes; each padded URL keeps the attack at its start, so for example the 4095-byte row
    // adds 4077 'a' bytes after it.
    const std::string sql = "/?q=union select 1";
    // 10 bytes; the 4095-byte cookie row adds 4085 'x' bytes after it.
    const std::string cookie = "a=' or 1=1";
    const struct {
        const char *name;
        std::string url;
        std::string cookie;
        inspect_verdict verdict;
    } rows[] = {
        {"4095-byte URL", sql + std::string(4095 - sql.size(), 'a'), "", INSPECT_BLOCK},
        {"4096-byte URL", sql + std::string(4096 - sql.size(), 'a'), "", INSPECT_BLOCK},
        {"8000-byte URL", sql + std::string(8000 - sql.size(), 'a'), "", INSPECT_BLOCK},
        {"the cookie of a 4096-byte URL", std::string("/").append(4095, 'a'), cookie,
         INSPECT_BLOCK},
        {"no URL yet: the head is incomplete", "", cookie, INSPECT_PASS},
        {"4095-byte cookie", "/", cookie + std::string(4095 - cookie.size(), 'x'), INSPECT_BLOCK},
        {"a cookie past 4095 bytes", "/", cookie + std::string(6000, 'x'), INSPECT_BLOCK},
        {"a long header, the attack in its last cookie", "/",
         std::string("a=").append(6000, 'x').append("; b=' or 1=1"), INSPECT_BLOCK},
    };
    // Records are drained but not compared, since records of these sizes are cut.
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        http_request req = request(r.url, r.cookie);
        EXPECT_EQ(inspect_url(&req, &ctx), r.verdict);
        records();
    }
}

TEST_F(InspectTest, WhiteListExemptsThePathFromUrlAndCookieChecks)
{
    // Entries sit between '|' separators; "/Public" also matches "/PUBLIC" and "/public", as the
    // rows show.
    char list[] = "|/admin/report.php|/Public";
    Config.whiteurl = list;
    // Every listed row passes with an attack in its query or cookie, while the ".bak" and unlisted
    // rows still block, so only exact listed paths are exempt.
    expect_rows({
        {"SQL in the query of a listed path", "/admin/report.php?id=union select 1", "", "", ""},
        {"entries ignore case", "/PUBLIC?q=<script>", "", "", ""},
        {"escaped path is decoded first", "/admin%2Freport.php?id=union select 1", "", "", ""},
        {"cookie of a listed path", "/public", "a=' or 1=1", "", ""},
        {"entries are not prefixes", "/admin/report.php.bak", "",
         "CGI Attack:", "/admin/report.php.bak"},
        {"the listed path is the resolved one", "/x/..//Public?id=union select 1", "", "", ""},
        {"an escaped question mark does not end a listed path",
         "/Public%3F/../search?id=1'+union+select+1--", "",
         "GET SQL Attack:", "/Public?/../search?id=1' union select 1--"},
        {"unlisted path", "/other?id=union select 1", "",
         "GET SQL Attack:", "/other?id=union select 1"},
    });
}

TEST_F(InspectTest, CookieCheckRunsAfterTheUrlChecks)
{
    expect_rows({
        {"plain cookie", "/", "sid=abc; theme=dark", "", ""},
        {"SQL in a cookie value: that cookie is recorded", "/", "sid=abc; q=x' or 1=1",
         "Cookie SQL Attack:", "q=x' or 1=1"},
        {"the split is at the raw ';' only", "/", "q=x%3B' or 1=1",
         "Cookie SQL Attack:", "q=x;' or 1=1"},
        {"escaped quote is decoded", "/", "q=x%27%20or%201", "Cookie SQL Attack:", "q=x' or 1"},
        {"a URL hit is reported instead", "/p?id=union select 1", "q=x' or 1",
         "GET SQL Attack:", "/p?id=union select 1"},
        {"script in a cookie", "/", "pref=%3Cscript%3E", "XSS Attack:", "pref=<script>"},
        {"SQL is judged before XSS", "/", "q=x' or 1 <script>",
         "Cookie SQL Attack:", "q=x' or 1 <script>"},
    });
}

// Settings of the head checks; the fixture's are the defaults of a row.
struct head_settings {
    // The loop writes all four settings on every row, so a row never inherits the previous row's
    // limit, switches or server count.
    int max_url = 4096;
    uint8_t sec_method = 1;
    uint8_t sec_overflow = 1;
    int webservers = 0;
};

struct head_row {
    const char *name;
    std::string method;
    std::string url;
    bool host; // the request names a host
    inspect_verdict verdict;
    std::string label; // the record a block writes; empty: none
    std::string data;
    head_settings settings = {};
};

TEST_F(InspectTest, HeadChecksInOrderWithTheirRecords)
{
    const std::string illegal = "HTTP Illegal Method";
    const std::string method = "HTTP Method Attack:";
    const std::string overflow = "Overflow Or Special Attack:";
    // 100 bytes: "/" and 99 'a'. With max_url 100 it passes, and with one 'b' more, 101 bytes, it
    // blocks.
    const std::string url100 = std::string("/").append(99, 'a');
    // "length before overflow" is "/%00" plus url100, 104 bytes over a limit of 50, and it blocks
    // with no record, so the length check comes before the overflow check.
    const head_row rows[] = {
        {"GET", "GET", "/", true, INSPECT_PASS, "", ""},
        // The whole token counts: a longer method is another method.
        {"lower-case get", "get", "/", true, INSPECT_BLOCK, method, illegal},
        {"POSTX begins with POST", "POSTX", "/", true, INSPECT_BLOCK, method, illegal},
        {"GETX begins with GET", "GETX", "/", true, INSPECT_BLOCK, method, illegal},
        {"OPTIONS", "OPTIONS", "/", true, INSPECT_PASS, "", ""},
        {"PUT refused", "PUT", "/", true, INSPECT_BLOCK, method, illegal},
        {"OPTION is not OPTIONS", "OPTION", "/", true, INSPECT_BLOCK, method, illegal},
        {"PUT with the check off", "PUT", "/", true, INSPECT_PASS, "", "", {.sec_method = 0}},
        {"method token of 4095 bytes", std::string(4095, 'X'), "/", true, INSPECT_BLOCK, method,
         illegal},
        {"method token of 4096 bytes: no record", std::string(4096, 'X'), "/", true, INSPECT_BLOCK,
         "", ""},
        {"URL at the limit", "GET", url100, true, INSPECT_PASS, "", "", {.max_url = 100}},
        {"URL past the limit: no record",
         "GET",
         url100 + "b",
         true,
         INSPECT_BLOCK,
         "",
         "",
         {.max_url = 100}},
        {"escaped LF in capitals", "GET", "/a%0Ab", true, INSPECT_BLOCK, overflow, "/a%0Ab"},
        {"%u0000", "GET", "/a?%u0000", true, INSPECT_BLOCK, overflow, "/a?%u0000"},
        {"overflow with the check off",
         "GET",
         "/a%00",
         true,
         INSPECT_PASS,
         "",
         "",
         {.sec_overflow = 0}},
        {"a URL of 4096 bytes is not matched", "GET", std::string("/%00").append(4092, 'a'), true,
         INSPECT_PASS, "", ""},
        {"no host in host mode: no record", "GET", "/", false, INSPECT_BLOCK, "", ""},
        {"no host with a web server", "GET", "/", false, INSPECT_PASS, "", "", {.webservers = 1}},
        {"method before length",
         "PUT",
         url100,
         true,
         INSPECT_BLOCK,
         method,
         illegal,
         {.max_url = 50}},
        {"length before overflow",
         "GET",
         "/%00" + url100,
         true,
         INSPECT_BLOCK,
         "",
         "",
         {.max_url = 50}},
        {"overflow before the missing host", "GET", "/%00", false, INSPECT_BLOCK, overflow, "/%00"},
    };
    // Every row runs inspect_head alone, over a fresh request with its own method bytes.
    for (const head_row &r : rows) {
        SCOPED_TRACE(r.name);
        Config.max_url_length = r.settings.max_url;
        Config.enable_sec_method = r.settings.sec_method;
        Config.enable_sec_overflow = r.settings.sec_overflow;
        Config.nwebservers = r.settings.webservers;
        http_request req = request(r.url);
        // The method block lives until the end of the loop body, as long as req points into it.
        exact_bytes method_bytes(r.method);
        req.method = method_bytes.data.get();
        req.method_len = method_bytes.len;
        if (!r.host)
            req.host_len = 0;
        expect_outcome(r.verdict, {r.name, r.url, r.label, r.data}, inspect_head(&req, &ctx),
                       r.host ? "shop.test" : "");
        // After the head checks the request's attack pointer is expected to stay null, pass or
        // block.
        EXPECT_EQ(req.attack, nullptr);
    }
}

// A 500 or 403 from the server is hidden while the check is on, also when its head is
// refused for its header lines after the status was read.
TEST_F(InspectTest, ReplyStatusVerdict)
{
    std::string headers;
    // Exactly REPLY_MAX_HEADERS header lines: the row using them expects the parse to fail after
    // the status line was read.
    for (int i = 0; i < REPLY_MAX_HEADERS; i++)
        headers += "X-H" + std::to_string(i) + ": v\r\n";
    const struct {
        const char *name;
        std::string head;
        uint8_t sec_error;
        http_parse_result parsed;
        inspect_verdict verdict;
    } rows[] = {
        {"500", "HTTP/1.1 500 Oops\r\n\r\n", 1, HTTP_PARSE_OK, INSPECT_BLOCK},
        {"403", "HTTP/1.0 403 Forbidden\r\n\r\n", 1, HTTP_PARSE_OK, INSPECT_BLOCK},
        {"404", "HTTP/1.1 404 Not Found\r\n\r\n", 1, HTTP_PARSE_OK, INSPECT_PASS},
        {"500 with the check off", "HTTP/1.1 500 Oops\r\n\r\n", 0, HTTP_PARSE_OK, INSPECT_PASS},
        {"500 with too many header lines", "HTTP/1.1 500 Oops\r\n" + headers + "\r\n", 1,
         HTTP_PARSE_ERROR, INSPECT_BLOCK},
        {"500 after a malformed version", "http/1.1 500 Oops\r\n\r\n", 1, HTTP_PARSE_ERROR,
         INSPECT_PASS},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        Config.enable_sec_error = r.sec_error;
        buffer buf = {};
        std::string text = r.head;
        // The buffer points into the local string, which outlives the parse and the verdict in
        // this loop body.
        buf.data = text.data();
        buf.len = static_cast<int>(text.size());
        // The size counts one byte past the text, the string's terminating NUL.
        buf.size = buf.len + 1;
        http_reply rep;
        http_lines lines;
        http_init_reply(&rep, &buf, &lines);
        // The parse result is asserted first, so the verdict is checked only on the parse outcome
        // the row names.
        ASSERT_EQ(http_parse_reply(&rep, &lines), r.parsed);
        EXPECT_EQ(inspect_reply(&rep), r.verdict);
    }
    // No reply verdict writes a record, block or pass.
    EXPECT_TRUE(records().empty());
}

// A second Cookie header, User-Agent, Referer and Origin are judged as well, each
// line alone.
TEST_F(InspectTest, EveryCookieHeaderAndTheUserAgentAndReferer)
{
    const struct {
        const char *name;
        int id;
        const char *header;
        std::string value;
        std::string label;
        std::string data;
    } rows[] = {
        {"second Cookie header", HEADER_COOKIE, "Cookie", "q=x' or 1=1",
         "Cookie SQL Attack:", "q=x' or 1=1"},
        {"User-Agent", HEADER_USER_AGENT, "User-Agent", "x' or 1=1",
         "Header SQL Attack:", "x' or 1=1"},
        {"Referer, decoded", HEADER_REFERER, "Referer", "http://a/?q=x%27%20or%201",
         "Header SQL Attack:", "http://a/?q=x' or 1"},
        {"Origin, any letter case", HEADER_OTHER, "origin", "http://a' or 1=1--",
         "Header SQL Attack:", "http://a' or 1=1--"},
        {"plain User-Agent twin", HEADER_USER_AGENT, "User-Agent", "Mozilla/5.0 (X11; or)", "", ""},
        {"plain Origin twin", HEADER_OTHER, "Origin", "https://chat.example.com:8443", "", ""},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        // The request already has "sid=1" as its first Cookie header, so the row's header is added
        // after it and judged on its own.
        http_request req = request("/", "sid=1");
        header(req, r.id, r.header, r.value);
        expect_row({r.name, "/", r.label, r.data}, inspect_url(&req, &ctx));
    }
    Config.enable_sec_headersql = 0;
    http_request req = request("/");
    header(req, HEADER_USER_AGENT, "User-Agent", "x' or 1=1");
    // With header SQL off the same User-Agent that blocks in the row above passes.
    expect_row({"switched off", "/", "", ""}, inspect_url(&req, &ctx));
}

// Two Content-Type headers give a body two meanings: refused, without a record.
TEST_F(InspectTest, OneContentTypeOnly)
{
    // One Content-Type comes from request(); the second one added below is what turns the pass
    // into a block.
    http_request req = request("/", "", "text/plain");
    EXPECT_EQ(inspect_head(&req, &ctx), INSPECT_PASS);
    header(req, HEADER_CONTENT_TYPE, "Content-Type", "application/x-www-form-urlencoded");
    EXPECT_EQ(inspect_head(&req, &ctx), INSPECT_BLOCK);
    // The refusal of the second Content-Type writes no record.
    EXPECT_TRUE(records().empty());
}

struct body_row {
    const char *name;
    std::string url;
    std::string content_type;
    std::string body;
    std::string label;
    std::string data; // recorded when the body is read whole
};

class InspectBodyTest : public InspectTest {
  protected:
    // Judges the body fed in two pieces cut at `cut` (none when 0 or past its end).
    inspect_verdict judge(http_request *req, const std::string &body, size_t cut = 0)
    {
        // Content-Length always matches the body here; a test that wants another declared length
        // adds a Content-Length header line.
        req->content_length = static_cast<unsigned>(body.size());
        body_check *b = nullptr;
        // Beginning may block at once, or pass without a body check when there is nothing to
        // judge; in both cases no bytes are fed.
        inspect_verdict v = inspect_body_begin(req, &ctx, &b);
        if (v == INSPECT_PASS && b) {
            std::vector<std::string> pieces = {body};
            // A cut of 0 or at or past the end leaves the body whole.
            if (cut > 0 && cut < body.size())
                pieces = {body.substr(0, cut), body.substr(cut)};
            for (const std::string &p : pieces) {
                // Each piece gets its own exact block, freed after feeding, so no check can keep
                // reading across the cut or hold on to the bytes.
                exact_bytes bytes(p);
                // Feeding stops at the first block, and end is not called then.
                if (v == INSPECT_PASS)
                    v = inspect_body_feed(b, bytes.data.get(), bytes.len);
            }
            if (v == INSPECT_PASS)
                v = inspect_body_end(b);
            if (v == INSPECT_PASS) {
                // A passing body must have been judged to its last byte, however it was cut.
                EXPECT_EQ(inspect_body_judged(b), body.size());
            }
        }
        // Called whether or not begin made a check, so b may be null here.
        inspect_body_free(b);
        return v;
    }
};

TEST_F(InspectBodyTest, EveryFieldJudgedWholeHoweverTheBodyIsSplit)
{
    const std::string form = "application/x-www-form-urlencoded";
    const std::string multipart = "multipart/form-data; boundary=b";
    // The shell sits between two 1000-byte pads, and the cut loop below moves across every stretch
    // of the upload.
    const std::string pad(1000, 'a');
    // No line ends in the recorded data: how the log renders control bytes is the
    // log's business.
    const std::string shell = "GIF89a<?php system($_GET[1]); ?>";
    const std::string upload =
        "--b\r\nContent-Disposition: form-data; name=f; filename=a.jpg\r\n\r\n" + pad + shell +
        pad + "\r\n--b--";
    const body_row rows[] = {
        {"plain form", "/login", form, "user=ann&pass=x", "", ""},
        {"SQL in a form field, decoded", "/login", form, "user=x%27%3Bdrop+table+users",
         "Post SQL Attack:", "user=x';drop table users"},
        {"SQL after a long field", "/login", form, "pad=" + pad + pad + pad + "&q=drop+table+t",
         "Post SQL Attack:", "q=drop table t"},
        {"content type ignores case", "/login", "Application/X-WWW-Form-URLencoded; charset=utf-8",
         "q=drop table t", "Post SQL Attack:", "q=drop table t"},
        {"no content type", "/login", "", "q=drop table t", "Post SQL Attack:", "q=drop table t"},
        {"JSON labelled as plain text", "/api", "text/plain", "{\"q\": \"drop\\u0020table t\"}",
         "Post SQL Attack:", "drop table t"},
        {"plain text twin", "/api", "text/plain", "{\"q\": \"drop the table\"}", "", ""},
        {"script in a text body, in its second window", "/c", "application/octet-stream",
         std::string(70000, ' ') + "<script>alert(1)</script>",
         "XSS Attack:", "<script>alert(1)</script>"},
        {"binary image with text in it", "/img", "image/png",
         std::string("\x89PNG\r\n\x1a\n", 8) + std::string(8, '\0') + "q=drop table t", "", ""},
        {"script in a file name", "/up", multipart,
         "--b\r\nContent-Disposition: form-data; name=f; filename=\"<img src=x "
         "onerror=alert(1)>.jpg\"\r\n\r\nx\r\n--b--",
         "XSS Attack:", "<img src=x onerror=alert(1)>.jpg"},
        {"plain file name", "/up", multipart,
         "--b\r\nContent-Disposition: form-data; name=f; filename=\"my photo (1).jpg\"\r\n\r\n"
         "x\r\n--b--",
         "", ""},
        {"SQL in a base64 part", "/up", multipart,
         "--b\r\nContent-Disposition: form-data; name=q\r\nContent-Transfer-Encoding: base64\r\n"
         "\r\nZHJvcCB0YWJsZSB0\r\n--b--",
         "Post SQL Attack:", "drop table t"},
        {"a file name given twice", "/up", multipart,
         "--b\r\nContent-Disposition: form-data; name=f; filename=a.jpg; filename=a.php\r\n\r\n"
         "x\r\n--b--",
         "Malformed Body Attack:", ""},
        {"a part in a foreign charset", "/up", multipart,
         "--b\r\nContent-Disposition: form-data; name=q\r\nContent-Type: text/plain; "
         "charset=koi8-r\r\n\r\nx\r\n--b--",
         "Body Charset Attack:", "koi8-r"},
        {"UTF-8 and Latin-1 by their aliases", "/login", form + "; charset=utf8", "a=b", "", ""},
        {"Latin-1 by its alias", "/login", "application/json; charset=LATIN1", "{}", "", ""},
        {"SQL in a multipart text part", "/up", multipart,
         "--b\r\nContent-Disposition: form-data; name=q\r\n\r\ndrop table t\r\n--b--",
         "Post SQL Attack:", "drop table t"},
        {"SQL in a JSON string", "/api", "application/json", "{\"q\": [\"drop\\u0020table t\"]}",
         "Post SQL Attack:", "drop table t"},
        {"plain JSON twin", "/api", "application/json", "{\"q\": [\"drop\", \"table\"]}", "", ""},
        {"web shell in the middle of an upload", "/up", multipart, upload,
         "Upload Webshell Attack:", pad + shell + pad},
        {"escaped shell is not decoded", "/up", multipart,
         "--b\r\nContent-Disposition: form-data; name=f; filename=a\r\n\r\n%3C%3Fphp\r\n--b--", "",
         ""},
        {"script in a form field", "/comment", form, "text=%3Cimg+src%3Dx+onerror%3Dalert(1)%3E",
         "XSS Attack:", "text=<img src=x onerror=alert(1)>"},
        {"angle brackets in a form field", "/comment", form, "text=a+%3C+b+and+c+%3E+d", "", ""},
        {"white-listed by its resolved path", "/x/../public/", form, "q=drop table t", "", ""},
        {"white-listed URL", "/public", form, "q=drop table t", "", ""},
        {"no URL", "", form, "q=drop table t", "", ""},
        {"malformed JSON", "/api", "application/json", "{\"q\": drop}",
         "Malformed Body Attack:", ""},
        {"charset other than the three", "/login", "application/json; charset=utf-16le", "{}",
         "Body Charset Attack:", "utf-16le"},
        {"ISO-8859-1 is one of them", "/login", form + "; charset=\"ISO-8859-1\"", "a=b", "", ""},
    };
    // Both "/public" and "/public/" are listed; the "/x/../public/" row passes as it resolves to
    // the second.
    char list[] = "|/public|/public/";
    Config.whiteurl = list;
    for (const body_row &r : rows) {
        SCOPED_TRACE(r.name);
        http_request req = request(r.url, "", r.content_type);
        expect_row({r.name, r.url, r.label, r.data}, judge(&req, r.body));
        // Cuts every 7 bytes, or every 997 for bodies over 10000 bytes: a 15-byte body is cut at 1
        // and 8, the 70025-byte script body at 1, 998 and onward.
        for (size_t cut = 1; cut<r.body.size(); cut += r.body.size()> 10000 ? 997 : 7) {
            http_request split = request(r.url, "", r.content_type);
            // Split runs compare only the verdict; the record for each cut is drained right after.
            ASSERT_EQ(judge(&split, r.body, cut), r.label.empty() ? INSPECT_PASS : INSPECT_BLOCK)
                << "cut at " << cut;
            records();
        }
    }
}

TEST_F(InspectBodyTest, LimitsOfFieldsAndBodies)
{
    const std::string form = "application/x-www-form-urlencoded";
    Config.max_field_length = 100;
    http_request req = request("/f", "", form);
    // 100 bytes, exactly max_field_length; one more 'x' makes it 101, and the record then holds
    // its first 100 bytes.
    std::string at_limit = "a=" + std::string(98, 'x');
    expect_row({"a field at the limit", "/f", "", ""}, judge(&req, at_limit + "&b=1"));
    req = request("/f", "", form);
    expect_row(
        {"one byte more: its first bytes are recorded", "/f", "Field Too Long Attack:", at_limit},
        judge(&req, at_limit + "x&b=1"));
    // "a=123456789" is 11 bytes, one over 10, and the record holds the declared Content-Length
    // "11"; "a=12345678" is exactly 10 and passes.
    Config.max_body_size = 10;
    req = request("/f", "", form);
    header(req, HEADER_CONTENT_LENGTH, "Content-Length", "11");
    expect_row({"a body past max_body_size", "/f", "Body Too Large Attack:", "11"},
               judge(&req, "a=123456789"));
    req = request("/f", "", form);
    expect_row({"a body at max_body_size", "/f", "", ""}, judge(&req, "a=12345678"));
}

TEST_F(InspectBodyTest, BodyFlagsSwitchTheirChecksOff)
{
    // Each switch is turned off before its body is judged, and both bodies block with the switch
    // on, as rows in the test above show.
    Config.enable_sec_postsql = 0;
    http_request form = request("/f", "", "application/x-www-form-urlencoded");
    EXPECT_EQ(judge(&form, "q=drop table t"), INSPECT_PASS);
    Config.enable_sec_upload = 0;
    http_request up = request("/u", "", "multipart/form-data; boundary=b");
    EXPECT_EQ(judge(&up, "--b\r\nContent-Disposition: form-data; name=f; filename=a\r\n\r\n<?php"
                         "\r\n--b--"),
              INSPECT_PASS);
    // Neither switched-off check leaves a record.
    EXPECT_TRUE(records().empty());
}

// A hit with no attack log configured still blocks.
TEST_F(InspectTest, HitWithoutAttackLogStillBlocks)
{
    // Nothing gets logged, yet the CGI hit must still block the request.
    ctx.log = nullptr;
    http_request req = request("/x.asp/1.jpg");
    EXPECT_EQ(inspect_url(&req, &ctx), INSPECT_BLOCK);
    // The attack slice pointed into a scratch copy that has gone back to the pool, so its length
    // must be reset.
    EXPECT_EQ(req.attack_len, 0) << "the slice into the released copy must not stay behind";
}

// A check that cannot judge refuses the request: booked under that check, with a
// record that names it and why. A check with nothing to judge still passes.
TEST_F(InspectBodyTest, CheckThatCannotJudgeRefusesTheRequest)
{
    // Nested repeats that backtrack without end over a run that cannot match.
    const char *nested = "(a+)+$";
    // 41 bytes: forty 'a' then '!', which the nested pattern cannot match.
    const std::string run = std::string(40, 'a') + "!";
    const std::string form = "application/x-www-form-urlencoded";
    struct row {
        const char *name;
        // Runs after Config is saved, so whatever it changes, pattern or switch, is undone at the
        // end of the row.
        std::function<void()> setup; // a slot to fill, a switch to turn
        bool dry;                    // the decode pool gives no buffer
        std::string url, cookie, content_type, body;
        std::string data; // the record's, "" when the request passes
    };
    const row rows[] = {
        {"URL pattern past its match limit", [&] { set(&Config.get_sqlfilter, nested); }, false,
         "/?" + run, "", "", "", "getsql: match limit"},
        {"cookie pattern past its match limit", [&] { set(&Config.cookie_sqlfilter, nested); },
         false, "/", "a=" + run, "", "", "cookiesql: match limit"},
        {"probe pattern past its match limit", [&] { set(&Config.cgi_filter, "^/(a+)+$"); }, false,
         "/" + run, "", "", "", "cgi: match limit"},
        {"form pattern past its match limit", [&] { set(&Config.xss_filter, nested); }, false, "/f",
         "", form, "q=" + run, "postxss: match limit"},
        {"no buffer for the URL", [] {}, true, "/p?id=1", "", "", "", "getsql: no scratch buffer"},
        {"no buffer for the URL, URL checks off",
         [] { Config.enable_sec_getsql = Config.enable_sec_cgi = Config.enable_sec_xss = 0; }, true,
         "/p", "a=1", "", "", "cookiesql: no scratch buffer"},
        {"no buffer, every check of the head's fields off",
         [] {
             Config.enable_sec_getsql = Config.enable_sec_cgi = Config.enable_sec_xss = 0;
             Config.enable_sec_cookiesql = Config.enable_sec_headersql = 0;
         },
         true, "/p", "a=1", "", "", ""},
        {"no buffer for the body", [] {}, true, "/f", "", form, "q=1",
         "postsql: no scratch buffer"},
        {"no buffer for a body no check reads",
         [] { Config.enable_sec_postsql = Config.enable_sec_xss = 0; }, true, "/f", "", form, "q=1",
         ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // Saved per row so that the pattern slots setup fills can be compared and freed, and every
        // setting put back.
        config before = Config;
        r.setup();
        bufferpool dry = {};
        // Made for every row but swapped into the context only on dry rows.
        bufferpool_init(&dry, -1, 0);
        if (r.dry)
            ctx.decode_pool = &dry;
        http_request req = request(r.url, r.cookie, r.content_type);
        // An empty body means the URL and head-field checks run; a body means the body path
        // through judge.
        inspect_verdict v = r.body.empty() ? inspect_url(&req, &ctx) : judge(&req, r.body);
        // The fixture's pool is put back before the checks and the next row, whichever pool the
        // row used.
        ctx.decode_pool = &decode_pool;
        expect_outcome(r.data.empty() ? INSPECT_PASS : INSPECT_BLOCK,
                       {r.name, r.url, r.data.empty() ? "" : CHECK_FAILED_LABEL, r.data}, v);
        if (!r.data.empty()) {
            // The text before the colon names the check; "postxss: match limit" must be booked
            // under "postxss".
            EXPECT_STREQ(checks_name(req.blocked_by), r.data.substr(0, r.data.find(':')).c_str());
        }
        bufferpool_release(&dry);
        // Only slots setup changed are freed here; after Config is restored TearDown frees the
        // fixture's own patterns, so freeing an unchanged slot would free it twice.
        for (pcre2_code *config::*slot : CONFIG_PATTERN_SLOTS)
            if (Config.*slot != before.*slot)
                pcre2_code_free(Config.*slot);
        Config = before;
    }
}

// Every block names its check, whatever found it: a pattern, a detector, or a
// refusal of the body's shape.
TEST_F(InspectBodyTest, EveryBlockIsBookedUnderItsCheck)
{
    // With these slots empty the SQL checks run the detector instead of a pattern.
    for (pcre2_code **slot : {&Config.get_sqlfilter, &Config.cookie_sqlfilter,
                              &Config.post_sqlfilter, &Config.header_sqlfilter}) {
        pcre2_code_free(*slot);
        *slot = nullptr; // the SQL detector
    }
    // The method row needs this check on, as the head checks read it.
    Config.enable_sec_method = 1;
    const std::string form = "application/x-www-form-urlencoded";
    const std::string attack = "1' union select password from users--";
    const struct {
        const char *check;
        std::string url, cookie, content_type, body;
    } rows[] = {
        {"getsql", "/p?id=1%27%20union%20select%20password%20from%20users--", "", "", ""},
        {"cookiesql", "/p", "id=" + attack, "", ""},
        {"postsql", "/f", "", form, "id=" + attack},
        {"charset", "/f", "", form + "; charset=koi8-r", "a=b"},
        {"field_length", "/f", "", form, "a=123456789"},
        {"body_shape", "/f", "", "application/json", "{\"a\":"},
        {"method", "/p", "", "", ""},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.check);
        // A limit of 8 makes "a=123456789", 11 bytes, too long for that row alone; the others get
        // 65536.
        Config.max_field_length = std::string(r.check) == "field_length" ? 8 : 65536;
        http_request req = request(r.url, r.cookie, r.content_type);
        // 5000 bytes is past the 4095 at which the head test still sees a record, yet the block
        // must still name the method check.
        std::string method(5000, 'M'); // too long for a record, still booked
        if (std::string(r.check) == "method") {
            req.method = method.data();
            req.method_len = static_cast<int>(method.size());
        }
        // The method row runs the head checks, rows without a body the URL checks, and the rest
        // the body checks.
        inspect_verdict v = r.check == std::string("method") ? inspect_head(&req, &ctx)
                            : r.body.empty()                 ? inspect_url(&req, &ctx)
                                                             : judge(&req, r.body);
        EXPECT_EQ(v, INSPECT_BLOCK);
        EXPECT_STREQ(checks_name(req.blocked_by), r.check);
        records();
    }
    // The declared length 11 is over 4, so the body-size check refuses it.
    Config.max_body_size = 4;
    http_request req = request("/f", "", form);
    header(req, HEADER_CONTENT_LENGTH, "Content-Length", "11");
    EXPECT_EQ(judge(&req, "a=123456789"), INSPECT_BLOCK);
    EXPECT_STREQ(checks_name(req.blocked_by), "body_size");
    records();
}

} // namespace

// Without a pattern directive the SQL checks run the detector over each field as the
// application reads it: split where sent, decoded alone, recorded as decoded.
TEST_F(InspectTest, SqlDetectorJudgesEachFieldDecodedAlone)
{
    // Empties the URL, cookie and body SQL slots so the detector judges each field; the header
    // slot keeps its pattern.
    for (pcre2_code **slot :
         {&Config.get_sqlfilter, &Config.cookie_sqlfilter, &Config.post_sqlfilter}) {
        pcre2_code_free(*slot);
        *slot = nullptr;
    }
    // The second and fourth rows record only the offending value, not the whole query or cookie
    // header.
    expect_rows({
        {"tautology in the second value", "/p?q=shoes&id=1%27%20or%20%271%27%3D%271", "",
         "GET SQL Attack:", "1' or '1'='1"},
        {"an encoded separator stays inside its value", "/p?id=1%27%20%26%26%201%3D1--", "",
         "GET SQL Attack:", "1' && 1=1--"},
        {"SQL words in a name", "/p?q=O%27Brien%27s%20union%20select%20committee", "", "", ""},
        {"tautology in one cookie", "/p", "theme=dark; id=5531' OR 1=1--",
         "Cookie SQL Attack:", "5531' OR 1=1--"},
        {"apostrophes in cookies", "/p", "name=Mary O'Brien; visits=19", "", ""},
    });
    // Here the url column holds the form body and the data is the single decoded value recorded.
    const case_row bodies[] = {
        {"comment after a quote", "user=admin%27--&pass=x", "Post SQL Attack:", "admin'--"},
        {"prose in a form", "msg=Don%27t+drop+me+a+line%2C+or+call", "", ""},
    };
    for (const case_row &row : bodies) {
        SCOPED_TRACE(row.name);
        http_request req = request("/form", "", "application/x-www-form-urlencoded");
        // The body is fed whole in one piece, with content_length matching it.
        req.content_length = static_cast<unsigned>(row.url.size());
        exact_bytes body(row.url);
        body_check *b = nullptr;
        inspect_verdict v = inspect_body_begin(&req, &ctx, &b);
        // A form body with SQL checks on must get a body check, else nothing below is fed.
        ASSERT_NE(b, nullptr);
        if (v == INSPECT_PASS)
            v = inspect_body_feed(b, body.data.get(), body.len);
        if (v == INSPECT_PASS)
            v = inspect_body_end(b);
        inspect_body_free(b);
        std::vector<std::string> recs = records();
        EXPECT_EQ(v, row.label.empty() ? INSPECT_PASS : INSPECT_BLOCK);
        if (!row.label.empty()) {
            ASSERT_EQ(recs.size(), 1u);
            // The record's URL is "/form", not the row's url column, so the label and the data
            // line are looked for in it rather than matched as a tail.
            EXPECT_NE(recs[0].find(row.label), std::string::npos) << recs[0];
            EXPECT_NE(recs[0].find("{DenyData}:" + row.data + "\n"), std::string::npos) << recs[0];
        }
        EXPECT_EQ(decode_pool.data.nfree, decode_pool.data.total) << "a scratch copy was kept";
    }
}
