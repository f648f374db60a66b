// The SQL-injection detector: what it takes apart before judging, named attacks each
// with a benign twin of the same shape, texts longer than one window, and the
// reporting split of the corpus replayed as each place's client would send it and
// the firewall would decode it.
#include "sqli.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "http.h"

namespace {

// The text in a heap block of exactly its length, so ASan stops a read past it.
bool detect(const std::string &text, sqli_finding *why = nullptr)
{
    std::unique_ptr<char[]> block(new char[text.size() ? text.size() : 1]);
    memcpy(block.get(), text.data(), text.size());
    return sqli_detect(block.get(), text.size(), why);
}

std::string normalised(const std::string &text)
{
    std::string out(text.size(), '\0');
    out.resize(sqli_normalise(text.data(), text.size(), out.data(), out.size()));
    return out;
}

TEST(SqliTest, NormalisationUndoesTheEncodingsThatHideSql)
{
    struct row {
        const char *name;
        std::string in, out;
    };
    const row rows[] = {
        {"double percent-encoding", "%2527%2520or", "' or"},
        {"triple percent-encoding", "%252527", "'"},
        {"%u escapes and full-width forms", "%u0027%uff07", "''"},
        {"full-width apostrophe in UTF-8", "1\xef\xbc\x87 or", "1' or"},
        {"overlong UTF-8 quote and blank", "1\xc0\xa7\xc0\xa0or", "1' or"},
        {"HTML character references", "1&#39;&#x20;or&quot;", "1' or\""},
        {"a broken escape loses its percent", "%S%E%L%E%C%T", "SELECT"},
        {"no-break space", "1\xc2\xa0or", "1 or"},
        {"plain text stays", "Mary O'Brien, 50 off", "Mary O'Brien, 50 off"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(normalised(r.in), r.out);
    }
}

struct twin_row {
    const char *name;
    const char *attack; // a field value as decoded once by the firewall
    sqli_reason reason;
    const char *benign; // text of the same shape that must pass
};

// What slipped through the pattern checks, each beside ordinary text of its shape.
TEST(SqliTest, AttacksAreCaughtAndTheirTwinsPass)
{
    // clang-format off
    const twin_row rows[] = {
        {"tautology after a quote", "1' or '1'='1", SQLI_TAUTOLOGY, "O'Brien and O'Reilly"},
        {"quote-less tautology", "12 or 1=1", SQLI_TAUTOLOGY, "12 or 13 apples"},
        {"comparison of strings", "' or 'a'<'b", SQLI_TAUTOLOGY, "is it 'a' or 'b'?"},
        {"double-quoted break-out", "1\" or \"a\"=\"a", SQLI_TAUTOLOGY, "the \"a\" or \"b\" key"},
        {"break-out of brackets", "1') or ('a'='a", SQLI_TAUTOLOGY, "(see 'a') or ('b')"},
        {"quote-less boolean on a name", "9 and USER=USER", SQLI_TAUTOLOGY, "x > 5 and y < 3"},
        {"comment after a quote", "admin'--", SQLI_COMMENT, "Don't stop -- ever"},
        {"hash comment after a quote", "admin'#", SQLI_COMMENT, "We're #1 in town"},
        {"union select", "-1 union select 1,2,3", SQLI_UNION, "select a union rep"},
        {"union across comments", "1'/**/UnIoN/**/SeLeCt/**/1,2--", SQLI_UNION,
         "union/**/station, select/**/seats"},
        {"keyword split by comments", "1' UN/**/ION SEL/**/ECT 1,2--", SQLI_UNION,
         "UN/**/ION SEL/**/ECTION"},
        {"versioned comments", "-1 /*!50000UNION*/ /*!50000SELECT*/ 1", SQLI_UNION,
         "/*!50000 a note */ union members"},
        {"tab, form feed and no-break space", "1\tor\f1=1\xa0--", SQLI_TAUTOLOGY,
         "1\tor\f2 apples"},
        {"stacked drop", "1; DROP TABLE users--", SQLI_STACKED, "I don't mind; drop me a line"},
        {"stacked select", "1;SELECT pg_sleep(5)--", SQLI_STACKED,
         "I don't mind; select one (any) for me"},
        {"MSSQL waitfor", "1';waitfor delay '0:0:5'--", SQLI_STACKED, "waitfor the delay"},
        {"MySQL sleep", "1 and sleep(5)", SQLI_TAUTOLOGY, "how to sleep better (8 tips)"},
        {"dotted sleep of a package", "1;BEGIN DBMS_LOCK.SLEEP(5); END--", SQLI_FUNCTION,
         "time.sleep(5) in python"},
        {"PostgreSQL time", "1||pg_sleep(10)", SQLI_TAUTOLOGY, "1 || 2"},
        {"PostgreSQL error by cast", "1' AND 1=CAST((SELECT version()) AS int)--",
         SQLI_TAUTOLOGY, "cast (of the play) as listed"},
        {"Oracle time", "1 AND 1=DBMS_PIPE.RECEIVE_MESSAGE(CHR(65),5)", SQLI_FUNCTION,
         "pipe message received"},
        {"Oracle error", "1' AND 1=utl_inaddr.get_host_name((SELECT user FROM dual))--",
         SQLI_FUNCTION, "get the host name of the user"},
        {"Oracle q-quote", "1' AND q'[a]'=q'[a]'--", SQLI_TAUTOLOGY, "q'[a]' is how Oracle quotes"},
        {"MSSQL error", "1 AND 1=CONVERT(INT,(SELECT @@version))", SQLI_TAUTOLOGY,
         "convert int to text"},
        {"MSSQL command", "1 exec master..xp_cmdshell 'dir'", SQLI_FUNCTION, "exec the dir command"},
        {"MySQL error", "1' and extractvalue(1,concat(0x7e,version()))--", SQLI_TAUTOLOGY,
         "extract the value of 1"},
        {"SQLite time", "1 AND 1=LIKE('A',UPPER(HEX(RANDOMBLOB(500000000/2))))", SQLI_FUNCTION,
         "like a random blob"},
        {"case when", "x RLIKE (CASE WHEN (1=1) THEN 1 ELSE 0x28 END)", SQLI_CASE,
         "in case when it rains then stay"},
        {"list item with a condition", "1,IIF(3329=6406,1,1/0)", SQLI_CLAUSE, "1, 2 (or 3)"},
        {"column count probe", "1' order by 5-- ", SQLI_CLAUSE,
         "The 'Order by' dropdown forgets my choice"},
        {"sub-select as the value", "(select(0)from(select(sleep(5)))v)", SQLI_SUBQUERY,
         "use (select one) from the list"},
        {"file write", "1' into outfile '/var/www/x.php'", SQLI_FUNCTION, "into the file we go"},
        {"scientific notation", "1 1.e(ascii 1.e(substring(1.e(select user()),1,1)))=97 or 1=1",
         SQLI_TAUTOLOGY, "1.e4 is ten thousand"},
        {"PHP code in a form post", "1 or 1=1 -- -",
         SQLI_TAUTOLOGY, "if ($a == 'x' || $b == 'y') { go(); }"},
    };
    // clang-format on
    for (const twin_row &r : rows) {
        SCOPED_TRACE(r.name);
        sqli_finding why = {};
        EXPECT_TRUE(detect(r.attack, &why)) << r.attack;
        EXPECT_EQ(sqli_reason_name(why.reason), std::string(sqli_reason_name(r.reason)))
            << r.attack;
        EXPECT_FALSE(detect(r.benign, &why)) << r.benign << ": " << sqli_reason_name(why.reason);
    }
}

// A text longer than one window is judged in overlapping windows: an attack is seen
// wherever it sits, even across a window's edge, and nothing before it hides it.
TEST(SqliTest, LongTextsAreJudgedWhole)
{
    const std::string attack = "1' union select password from users--";
    const std::string filler(SQLI_WINDOW, 'a');
    for (size_t at : {size_t{0}, SQLI_WINDOW - 10, SQLI_WINDOW + 3, 3 * SQLI_WINDOW}) {
        SCOPED_TRACE(at);
        std::string text = std::string(filler + filler + filler + filler).substr(0, at);
        text += " " + attack + " ";
        text += filler;
        EXPECT_TRUE(detect(text));
    }
    // An open comment or string that runs to the end is no attack by itself.
    EXPECT_FALSE(detect(std::string(3 * SQLI_WINDOW, '\'')));
    EXPECT_FALSE(detect("/*" + filler + filler));
    EXPECT_FALSE(detect(""));
}

// The client of each place: a browser or a tool encodes the value of a query
// parameter (blank as %20), a form field (blank as '+') or a cookie (only what a
// cookie cannot hold). A percent sign an attack tool wrote stays as it is.
enum place_kind { PLACE_QUERY, PLACE_FORM, PLACE_COOKIE };

std::string client_encoded(const std::string &text, place_kind place, bool attack)
{
    std::string out;
    for (unsigned char c : text) {
        bool raw;
        if (c == '%' && attack)
            raw = true;
        else if (place == PLACE_COOKIE)
            raw = c > 0x20 && c < 0x7f && !strchr(";,\"\\%+", c);
        else
            raw = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  (c != 0 && strchr("-._~'()*!,:@/$", c));
        if (raw) {
            out += static_cast<char>(c);
        } else if (c == ' ' && place == PLACE_FORM) {
            out += '+';
        } else {
            char esc[4];
            snprintf(esc, sizeof esc, "%%%02X", c);
            out += esc;
        }
    }
    return out;
}

// The field as the firewall hands it to the detector: decoded once.
std::string firewall_decoded(const std::string &wire)
{
    std::string copy = wire;
    copy.push_back('\0'); // urldecode writes its terminator at offset len
    copy.resize(static_cast<size_t>(urldecode(copy.data(), static_cast<int>(wire.size()))));
    return copy;
}

std::vector<std::string> corpus_lines(const char *name)
{
    std::vector<std::string> lines;
    std::ifstream in(std::string(TARNVALE_SOURCE_DIR "/tests/corpus/detect/") + name);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The reporting split, never looked at while tuning: at least 98% of the attacks in
// each place, at most 0.3% of the benign text blocked anywhere.
TEST(SqliTest, ReportingSplitMeetsTheGoals)
{
    std::vector<std::string> attacks = corpus_lines("sqli-attack-report.txt");
    std::vector<std::string> benign = corpus_lines("sqli-benign-report.txt");
    ASSERT_GT(attacks.size(), 1000u);
    ASSERT_GT(benign.size(), 1000u);
    const char *names[] = {"query", "form", "cookie"};
    for (place_kind place : {PLACE_QUERY, PLACE_FORM, PLACE_COOKIE}) {
        SCOPED_TRACE(names[place]);
        size_t caught = 0, blocked = 0;
        std::vector<std::string> missed, wrong;
        for (const std::string &a : attacks) {
            if (detect(firewall_decoded(client_encoded(a, place, true))))
                caught++;
            else if (missed.size() < 20)
                missed.push_back(a);
        }
        for (const std::string &b : benign) {
            if (detect(firewall_decoded(client_encoded(b, place, false)))) {
                blocked++;
                wrong.push_back(b);
            }
        }
        double rate = static_cast<double>(caught) / attacks.size();
        double fp = static_cast<double>(blocked) / benign.size();
        printf("sqli %-6s attacks %zu/%zu %.2f%%, benign blocked %zu/%zu %.2f%%\n", names[place],
               caught, attacks.size(), 100 * rate, blocked, benign.size(), 100 * fp);
        EXPECT_GE(rate, 0.98) << "first misses:\n" << testing::PrintToString(missed);
        EXPECT_LE(fp, 0.003) << testing::PrintToString(wrong);
    }
}

} // namespace
