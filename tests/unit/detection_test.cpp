// The built-in detection (SQL injection in URLs, in form bodies and cookies, web
// shells in uploads), applied the way the inspection applies it: the SQL patterns
// unscrambled in the start-up work buffer, compiled by config_compile_pattern, run by
// checks_match over urldecode'd URLs, bodies and cookies; the upload detector over
// the raw bytes of each multipart body piece.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "checks.h"
#include "conf.h"
#include "corpus.h"
#include "filters.inc"
#include "http.h"
#include "upload.h"

// The inspection windows: a URL or Cookie value of 1 to 4095 bytes, a first body
// part of up to 4095 bytes, later body pieces of up to 2047 bytes.
constexpr size_t TEXT_MAX = 4095;
constexpr size_t PIECE_MAX = 2047;

static std::string decoded(const std::string &text)
{
    std::string copy = text;
    copy.push_back('\0'); // urldecode writes its terminator at offset len
    int n = urldecode(copy.data(), static_cast<int>(text.size()));
    copy.resize(static_cast<size_t>(n));
    return copy;
}

static bool matches(const pcre2_code *re, const std::string &data)
{
    return checks_match(re, data.data(), static_cast<int>(data.size())) == MATCH_HIT;
}

// A body as the inspection sees it when it comes in pieces: a first part of up to
// 4095 bytes, then pieces of up to 2047 bytes, each matched on its own.
static std::vector<std::string> body_pieces(const std::string &body)
{
    std::vector<std::string> pieces;
    size_t first = std::min(body.size(), TEXT_MAX);
    if (first > 0)
        pieces.push_back(body.substr(0, first));
    for (size_t at = first; at < body.size(); at += PIECE_MAX)
        pieces.push_back(body.substr(at, PIECE_MAX));
    return pieces;
}

// A multipart/form-data body with one file part holding content.
static std::string multipart(const std::string &content)
{
    const std::string dash = "------WebKitFormBoundaryT4rnv4l3x9Qz";
    return dash + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f.txt\"\r\n" +
           "Content-Type: application/octet-stream\r\n\r\n" + content + "\r\n" + dash + "--\r\n";
}

class DetectionTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        sql_url = checks_compile_scrambled(FILTER_TEXT_A);
        sql_form = checks_compile_scrambled(FILTER_TEXT_B);
    }
    static void TearDownTestSuite()
    {
        pcre2_code_free(sql_url);
        pcre2_code_free(sql_form);
    }
    void SetUp() override
    {
        ASSERT_NE(sql_url, nullptr) << "text A does not compile";
        ASSERT_NE(sql_form, nullptr) << "text B does not compile";
    }

    // The GET SQL check over a request target (path and query as sent).
    static bool url_hit(const std::string &target)
    {
        return !target.empty() && target.size() <= TEXT_MAX && matches(sql_url, decoded(target));
    }
    // The Cookie SQL check over a Cookie header value.
    static bool cookie_hit(const std::string &value)
    {
        return !value.empty() && value.size() <= TEXT_MAX && matches(sql_form, decoded(value));
    }
    // The Post SQL check over a urlencoded body.
    static bool form_hit(const std::string &body)
    {
        for (const std::string &piece : body_pieces(body))
            if (matches(sql_form, decoded(piece)))
                return true;
        return false;
    }
    // The upload check over the raw bytes of a multipart body, piece by piece.
    static bool upload_hit(const std::string &body)
    {
        for (const std::string &piece : body_pieces(body)) {
            upload_scan scan;
            upload_scan_begin(&scan, nullptr, 0, nullptr, 0);
            upload_scan_feed(&scan, piece.data(), piece.size());
            if (upload_scan_end(&scan))
                return true;
        }
        return false;
    }

    static pcre2_code *sql_url;
    static pcre2_code *sql_form;
};

pcre2_code *DetectionTest::sql_url;
pcre2_code *DetectionTest::sql_form;

struct detection_case {
    const char *name;
    const char *text;
    bool hit;
};

TEST_F(DetectionTest, UrlPatternCatchesInjectionAndPassesOrdinaryQueries)
{
    const detection_case cases[] = {
        {"tautology after a quote", "/item?id=1%27%20or%20%271%27%3D%271", true},
        {"tautology without quotes", "/item?id=12+or+1=1", true},
        {"tautology between inline comments", "/item?id=1/*x*/and/**/2=2", true},
        {"same operand on both sides", "/item?id=9%20and%20user()=user()", true},
        {"double-quoted breakout", "/item?id=1%22%20or%20%22a%22=%22a", true},
        {"parenthesised breakout", "/item?id=1%27)%20or%20(%27a%27=%27a", true},
        {"union select in mixed case between comments", "/item?id=1'/**/UnIoN/**/SeLeCt/**/1,2--",
         true},
        {"union select in versioned comments",
         "/item?id=-1%20/*!50000UNION*/%20/*!50000SELECT*/%201", true},
        {"union select across line feeds", "/item?id=1%0aunion%0aall%0aselect%0a1,2", true},
        {"stacked drop table", "/item?id=1;%20DROP%20TABLE%20users--", true},
        {"stacked waitfor delay", "/item?id=1';waitfor%20delay%20'0:0:5'--", true},
        {"stacked shutdown", "/item?id=1';shutdown--", true},
        {"procedure call", "/item?id=1%20exec%20master..xp_cmdshell%20'dir'", true},
        {"sleep in a condition", "/item?id=1%20and%20sleep(5)", true},
        {"sleep as the value", "/item?id=(select(0)from(select(sleep(5)))v)", true},
        {"benchmark", "/item?id=1)%20and%20benchmark(1000000,md5(1))%23", true},
        {"pg_sleep concatenated", "/item?id=1||pg_sleep(10)", true},
        {"error function", "/item?id=1'%20and%20extractvalue(1,concat(0x7e,version()))--", true},
        {"sub-select compared", "/item?id=1%20and%201=(select%20count(*)%20from%20users)", true},
        {"blind substring probe", "/item?id=1%20AND%20ASCII(SUBSTRING(user(),1,1))%3E64", true},
        {"dash comment after a quote", "/login?user=admin'--", true},
        {"hash comment after a quote", "/login?user=admin'%23&next=/", true},
        {"column count probe", "/item?id=1'%20order%20by%205--+", true},
        {"having probe", "/item?id=1%20having%201=1", true},
        {"string from char codes", "/item?id=char(97,100,109,105,110)", true},
        {"server variable", "/item?id=1%20and%20@@version%3E0", true},
        {"file write", "/item?id=1'%20into%20outfile%20'/var/www/x.php'", true},
        {"wildcard like left open", "/item?name=x'%20or%20name%20like%20'%25", true},
        {"names with apostrophes", "/search?q=O'Brien+and+O'Reilly", false},
        {"quoted words around or", "/search?q=is+it+'affect'+or+'effect'%3F", false},
        {"SQL words in a sentence", "/search?q=select+the+best+union+station+hotels+and+drop-off",
         false},
        {"comparison in a sentence", "/search?q=x+%3E+5+and+y+%3C+3", false},
        {"an equation", "/search?q=1+%3D+1+math+proof", false},
        {"hashtag after a contraction", "/search?q=We're+%231+in+town", false},
        {"dash after a contraction", "/search?q=Don't+stop+--+ever", false},
        {"quoted double dash", "/docs?q=use+'--'+to+end+options", false},
        {"JSON filter", "/api/items?filter={%22color%22:%22red%22,%22or%22:%22blue%22}", false},
        {"OData filter", "/odata/People?$filter=Name+eq+'Bob'+and+Age+gt+30", false},
        {"logic parameter", "/rest/people?or=(age.lt.18,age.gt.21)&and=(grade.gte.90)", false},
        {"glob in a path", "/repo/src/**/*.js", false},
        {"hex address", "/wallet?address=0x71C7656EC7ab88b098defB751B7401B5f6d8976F", false},
        {"sleep in a sentence", "/search?q=how+to+sleep+better+(8+tips)", false},
        {"sleep in code", "/docs?q=time.sleep(5)+in+python", false},
        {"spreadsheet char", "/search?q=excel+char(10)+newline", false},
        {"path parameter", "/page;jsessionid=A1B2C3?select=all", false},
        {"script tag", "/search?q=%3Cscript%3Ealert('x')%3C/script%3E", false},
        {"e-mail with plus", "/subscribe?email=jane.doe%2Bnews@example.com", false},
    };
    for (const detection_case &row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(url_hit(row.text), row.hit) << row.text;
    }
}

TEST_F(DetectionTest, FormPatternCatchesInjectionInBodiesAndCookies)
{
    const detection_case bodies[] = {
        {"login bypass", "user=admin'--&pass=x", true},
        {"comment split across two fields", "user=admin'/*&pass=*/or+'1'='1", true},
        {"stacked update", "q=1;+update+users+set+role='admin'+where+id=1--", true},
        {"insert after a closing parenthesis", "c=nice');+insert+into+log+values(1)--", true},
        {"nested sub-select sleep", "id=1+AND+(SELECT+2+FROM+(SELECT(SLEEP(5)))x)", true},
        {"Oracle concatenation", "name='||utl_http.request('http://x')||'", true},
        {"tautology on a new line", "note=x'%0aor%0a'1'='1", true},
        {"Python in a forum post", "code=if+name+==+'bob'+and+age+>+5:%0a++++print(name)", false},
        {"JavaScript in a forum post", "code=if+(a+===+'x'+||+b+==+'y')+{+go();+}", false},
        {"SQL quoted in a forum post",
         "post=SELECT+*+FROM+t+WHERE+name+=+'bob'+AND+age+=+5+OR+name+LIKE+'%25bo%25'", false},
        {"dashes in prose", "c=Order+by+Friday+and+it'll+arrive+Monday+--+or+so+they+say.", false},
        {"dash after a contraction", "msg=That's+it+--+thanks", false},
        {"dash after a quotation", "msg=He+said+'no'+--+and+left", false},
        {"semicolon before select", "msg=I+don't+mind;+select+one+(any)+for+me", false},
        {"doubled at sign", "email=john@@example.com", false},
        {"JSON field", "payload={\"name\":\"O'Neil\",\"tags\":[\"a\",\"b\"]}", false},
    };
    for (const detection_case &row : bodies) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(form_hit(row.text), row.hit) << row.text;
    }
    const detection_case cookies[] = {
        {"tautology in one cookie", "session=abc; pref=1'+or+'1'='1", true},
        {"stacked sleep", "cart=1;select+pg_sleep(5)", true},
        {"numeric probe", "uid=1+AND+1=1; lang=en", true},
        {"comment after a quote", "cart_id=5531'--; currency=EUR", true},
        {"JWT", "token=eyJhbGciOiJIUzI1NiJ9.eyJuYW1lIjoiTydOZWlsIn0.7utmGo5HAEAMMdlq", false},
        {"base64 padding", "remember_me=dXNlcjo4MDc2OjE5YTc3NzlhZTc0NzJmN2I=; theme=dark", false},
        {"name with an apostrophe", "user_name=Mary O'Brien; visits=19", false},
        {"encoded JSON", "prefs=%7B%22theme%22%3A%22dark%22%2C%22or%22%3A1%7D", false},
        {"search words", "last_search=select+and+drop+union+jack; tz=Europe/Berlin", false},
    };
    for (const detection_case &row : cookies) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(cookie_hit(row.text), row.hit) << row.text;
    }
}

TEST_F(DetectionTest, UploadCheckCatchesWebShellsAndPassesOrdinaryFiles)
{
    const detection_case cases[] = {
        {"eval of a request field", "<?php @eval($_POST['x']); ?>", true},
        {"packed payload", "<?php eval(gzinflate(base64_decode('7X1rcxs5k'))); ?>", true},
        {"variable function", "<?php $f = $_GET['f']; $f($_GET['a']); ?>", true},
        {"superglobal called", "<?php $_GET['a']($_GET['b']); ?>", true},
        {"backtick command", "<?=`$_GET[0]`?>", true},
        {"replace with the e modifier", "<?php preg_replace('/.*/e', $_REQUEST['c'], ''); ?>",
         true},
        {"script tag for PHP", "<script language=\"php\">eval($c);</script>", true},
        {"ASP execute", "<%execute request(\"cmd\")%>", true},
        {"ASP shell object", "<% Set s = Server.CreateObject(\"WScript.Shell\") %>", true},
        {"ASPX process", "<% Process.Start(\"cmd.exe\", \"/c \" + Request[\"c\"]); %>", true},
        {"JSP runtime", "<% Runtime.getRuntime().exec(request.getParameter(\"c\")); %>", true},
        {"behind an image header", "GIF89a;\n<?php system($_GET['c']); ?>", true},
        {"prose about eval", "The eval() function is dangerous in JavaScript; prefer JSON.parse.",
         false},
        {"PHP without request data", "<?php echo htmlspecialchars($name); ?>", false},
        {"C# in a note", "```csharp\nProcess.Start(\"notepad.exe\");\n```", false},
        {"JavaScript eval", "function f(x) { return eval(x); }", false},
        {"CSV with SQL words", "date,select,union,drop\n2024-01-01,yes,no,maybe\n", false},
        {"XML prolog", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<root/>", false},
    };
    for (const detection_case &row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(upload_hit(multipart(row.text)), row.hit) << row.text;
    }
}

// Per category: how many records the checks flag, and the ids behind the figure.
struct category_figure {
    int total = 0;
    int hit = 0;
    std::vector<std::string> ids; // attacks missed or benign records hit; for the
                                  // attacks these patterns do not aim at, those hit
};

TEST_F(DetectionTest, CorpusFiguresMeetTheGoals)
{
    std::vector<corpus_record> records;
    ASSERT_GT(corpus_load(TARNVALE_SOURCE_DIR "/tests/corpus/dev.jsonl", &records), 0);

    std::map<std::string, category_figure> figures;
    category_figure any_url, any_body, any_upload; // benign records of every category
    for (const corpus_record &rec : records) {
        std::string type = corpus_header(rec, "Content-Type");
        bool form = strcasestr(type.c_str(), "form-urlencoded") != nullptr;
        bool multi = strcasestr(type.c_str(), "form-data") != nullptr;
        bool url = url_hit(rec.target);
        bool cookie = cookie_hit(corpus_header(rec, "Cookie"));
        bool body = form && form_hit(rec.body);
        bool shell = multi && upload_hit(rec.body);

        bool hit;
        if (rec.category == "sqli-query")
            hit = url;
        else if (rec.category == "sqli-body")
            hit = body;
        else if (rec.category == "sqli-cookie")
            hit = cookie;
        else if (rec.category == "upload-webshell")
            hit = shell;
        else
            hit = url || cookie || body || shell;
        bool aimed = rec.category.starts_with("sqli-") || rec.category == "upload-webshell";
        category_figure &fig = figures[rec.category];
        fig.total++;
        fig.hit += hit;
        if (rec.label == "benign" || !aimed ? hit : !hit)
            fig.ids.push_back(rec.id);

        if (rec.label != "benign")
            continue;
        // Beyond what the inspection does: every benign URL, and every benign body
        // whatever its type, decoded for the SQL pattern and raw for the upload one.
        any_url.total++;
        any_body.total++;
        any_upload.total++;
        if (url) {
            any_url.hit++;
            any_url.ids.push_back(rec.id);
        }
        if (!rec.body.empty() && form_hit(rec.body)) {
            any_body.hit++;
            any_body.ids.push_back(rec.id);
        }
        if (!rec.body.empty() && upload_hit(rec.body)) {
            any_upload.hit++;
            any_upload.ids.push_back(rec.id);
        }
    }

    struct goal {
        const char *category;
        double min_rate; // attacks: at least this share caught
        double max_rate; // benign: at most this share hit
    };
    const goal goals[] = {
        {"sqli-query", 0.98, 1},      {"sqli-body", 0.98, 1},    {"sqli-cookie", 0.98, 1},
        {"upload-webshell", 0.95, 1}, {"benign-query", 0, 0.02}, {"benign-body", 0, 0.02},
        {"benign-cookie", 0, 0.02},   {"benign-path", 0, 0.02},  {"benign-upload", 0, 0},
    };
    auto report = [](const char *name, const category_figure &fig) {
        double rate = fig.total ? static_cast<double>(fig.hit) / fig.total : 0;
        printf("  %-28s %4d / %4d  %6.1f%%", name, fig.hit, fig.total, 100 * rate);
        for (const std::string &id : fig.ids)
            printf(" %s", id.c_str());
        printf("\n");
        return rate;
    };
    printf("flagged by the built-in SQL and upload patterns (ids: attacks of the aimed\n"
           "categories missed, every other record hit)\n");
    for (const auto &[category, fig] : figures)
        report(category.c_str(), fig);
    double url_rate = report("benign URLs, pattern A", any_url);
    double body_rate = report("benign bodies, pattern B", any_body);
    report("benign bodies, upload detector", any_upload);

    for (const goal &g : goals) {
        SCOPED_TRACE(g.category);
        const category_figure &fig = figures[g.category];
        ASSERT_GT(fig.total, 0);
        double rate = static_cast<double>(fig.hit) / fig.total;
        EXPECT_GE(rate, g.min_rate);
        EXPECT_LE(rate, g.max_rate);
    }
    EXPECT_LE(url_rate, 0.02);
    EXPECT_LE(body_rate, 0.02);
    EXPECT_EQ(any_upload.hit, 0);
}

// Near misses of every rule, repeated to 4 KiB: the most work a request can ask
// of a pattern. None may reach the match limit (that would let the request pass
// unjudged), and each match must stay cheap enough for the event loop.
TEST_F(DetectionTest, AdversarialInputsFinishWellWithinTheMatchLimit)
{
    // clang-format off
    const char *sql_units[] = {
        "'",        "\"",        "'or'",      "'or' ",     "' or x ",   "' and (",   "'/*",
        "'))or(",   "=a'",       "='#x ",     "' --x",     "or 1 ",     "or ((((",
        "union/**/all/**/",      "/*",        "/*!",       "*/",        "/**/",
        "(select x ",            "; select x ",            "' or 'a' ", "'||'",
        "or a=b ",  "sleep (",   "having '",  "concat(",   "char(1)",   "@",
        ";--- ",    "x",
    };
    // clang-format on
    // Twice the worst need measured when the patterns were written, and still
    // half the limit the daemon matches under.
    constexpr uint32_t STEP_BUDGET = 100000;
    pcre2_match_data *md = pcre2_match_data_create(1, nullptr);
    pcre2_match_context *mc = pcre2_match_context_create(nullptr);
    ASSERT_NE(md, nullptr);
    ASSERT_NE(mc, nullptr);
    pcre2_set_match_limit(mc, STEP_BUDGET);

    double worst_us = 0;
    std::string worst_unit;
    auto probe = [&](const pcre2_code *re, const std::vector<std::string> &inputs) {
        for (const std::string &input : inputs) {
            SCOPED_TRACE(input.substr(0, 24));
            ASSERT_EQ(checks_match(re, input.data(), static_cast<int>(input.size())), MATCH_MISS);
            // The interpreter counts every backtracking step, JIT or not.
            EXPECT_EQ(pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(input.data()), input.size(), 0,
                                  PCRE2_NO_JIT, md, mc),
                      PCRE2_ERROR_NOMATCH);
            // The fastest of a few runs: the machine may be busy with other work.
            double best = 1e9;
            for (int run = 0; run < 5; run++) {
                auto start = std::chrono::steady_clock::now();
                checks_match(re, input.data(), static_cast<int>(input.size()));
                auto end = std::chrono::steady_clock::now();
                best =
                    std::min(best, std::chrono::duration<double, std::micro>(end - start).count());
            }
            if (best > worst_us) {
                worst_us = best;
                worst_unit = input.substr(0, 16);
            }
            EXPECT_LT(best, 1000.0);
        }
    };
    // Whole units only, so no input ends in a cut-off unit that happens to match.
    auto fill = [](const std::string &unit) {
        std::string s;
        while (s.size() + unit.size() <= TEXT_MAX)
            s += unit;
        return s;
    };
    std::vector<std::string> sql_inputs;
    for (const char *unit : sql_units) {
        sql_inputs.push_back(fill(unit));
        sql_inputs.push_back("q=" + fill(unit).substr(2)); // the same inside a value
    }
    // Mixtures of two units, so each rule also meets the others' near misses.
    for (size_t i = 0; i + 1 < std::size(sql_units); i++)
        sql_inputs.push_back(fill(std::string(sql_units[i]) + sql_units[i + 1]));

    probe(sql_url, sql_inputs);
    probe(sql_form, sql_inputs);
    printf("slowest 4 KiB near miss: %.1f us (input starting \"%s\")\n", worst_us,
           worst_unit.c_str());
    pcre2_match_context_free(mc);
    pcre2_match_data_free(md);
}
