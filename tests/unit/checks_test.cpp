// The check registry: the built-in patterns that start-up compiles, the pattern
// runtime's three answers, the names blocks are booked under, and the scrambling of
// the built-in texts.
#include "checks.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

#include "low_fd_limit.h"

namespace {

// Reads an empty configuration file as start-up does; config_init's result.
int load_empty()
{
    char path[] = "/tmp/tarnvale-checks-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return -2;
    close(fd);
    testing::internal::CaptureStderr(); // host mode's warning
    int rc = config_init(path);
    testing::internal::GetCapturedStderr();
    unlink(path);
    return rc;
}

check_match match(const pcre2_code *re, const std::string &s)
{
    return checks_match(re, s.data(), static_cast<int>(s.size()));
}

// start-up compiles a built-in text into its empty slot once, and the next
// configuration read gives it back (a leak or a double free shows under ASan).
TEST(ChecksTest, BuiltInsFillEmptySlotsUntilTheNextRead)
{
    ASSERT_EQ(load_empty(), 0);
    EXPECT_EQ(Config.overflow_filter, nullptr) << "conf compiles no built-in";
    ASSERT_EQ(checks_init(), 0);
    const pcre2_code *built = Config.overflow_filter;
    ASSERT_NE(built, nullptr);
    ASSERT_EQ(checks_init(), 0);
    EXPECT_EQ(Config.overflow_filter, built) << "a filled slot is left alone";
    const struct {
        const char *name;
        std::string subject;
        check_match expected;
    } rows[] = {
        {"overflow %0a", "/a?x=%0a", MATCH_HIT},
        {"overflow %0A", "/a?x=%0A", MATCH_HIT},
        {"overflow %00", "/etc/passwd%00.jpg", MATCH_HIT},
        {"overflow %U0000", "/a%U0000b", MATCH_HIT},
        {"overflow %0d alone", "/a?x=%0d", MATCH_MISS},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(match(Config.overflow_filter, row.subject), row.expected);
    }
    // The SQL, probe and XSS checks keep their detectors: no built-in fills their slots.
    for (const pcre2_code *re :
         {Config.get_sqlfilter, Config.post_sqlfilter, Config.cookie_sqlfilter,
          Config.header_sqlfilter, Config.cgi_filter, Config.xss_filter})
        EXPECT_EQ(re, nullptr);
    ASSERT_EQ(load_empty(), 0);
    EXPECT_EQ(Config.overflow_filter, nullptr);
    EXPECT_EQ(checks_init(), 0);
    EXPECT_NE(Config.overflow_filter, nullptr);
    ASSERT_EQ(load_empty(), 0);
}

// A match that could not judge its bytes is neither a hit nor a miss.
TEST(ChecksTest, MatchTellsHitMissAndFailure)
{
    pcre2_code *sql = config_compile_pattern("union\\s+select");
    pcre2_code *empty = config_compile_pattern("^$");
    // Nested repeats that backtrack without end over a run that cannot match.
    pcre2_code *nested = config_compile_pattern("^(a+)+$");
    ASSERT_TRUE(sql && empty && nested);
    const std::string run = std::string(40, 'a') + "!";
    const struct {
        const char *name;
        const pcre2_code *re;
        std::string subject;
        int len; // -1: the subject's length
        check_match expected;
    } rows[] = {
        {"hit", sql, "1 UNION  select 2", -1, MATCH_HIT},
        {"miss", sql, "a union of two", -1, MATCH_MISS},
        {"no pattern never matches", nullptr, "anything", -1, MATCH_MISS},
        {"empty subject", empty, "", -1, MATCH_HIT},
        {"backtracking past the limit", nested, run, -1, MATCH_LIMIT},
        {"the same pattern within the limit", nested, "aaaa", -1, MATCH_HIT},
        {"a negative length", sql, "x", -5, MATCH_ERROR},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        int len = row.len == -1 ? static_cast<int>(row.subject.size()) : row.len;
        EXPECT_EQ(checks_match(row.re, row.subject.data(), len), row.expected);
    }
    for (pcre2_code *re : {sql, empty, nested})
        pcre2_code_free(re);
}

// blocked_by counts rows from 1; anything outside the table is the parser's.
TEST(ChecksTest, BlockedByNamesTheCheckOrMalformed)
{
    EXPECT_STREQ(checks_name(0), "malformed");
    EXPECT_STREQ(checks_name(-1), "malformed");
    EXPECT_STREQ(checks_name(CheckCount + 1), "malformed");
    EXPECT_STREQ(checks_name(1), Checks[0].name);
    EXPECT_STREQ(checks_name(CheckCount), Checks[CheckCount - 1].name);
    EXPECT_STREQ(checks_name(checks_blocked_by(DETECT_STATUS)), "error");
    EXPECT_STREQ(checks_name(checks_blocked_by(DETECT_SQLI)), "getsql") << "the first SQL check";
}

TEST(ChecksTest, ScramblingRoundTripsAndKeepsPunctuation)
{
    const std::string plain = "(?i)union\\s+SELECT\\s+9[0-8]{2}|%00";
    std::string text = plain;
    checks_unscramble(text.data(), -FILTER_KEY);
    EXPECT_NE(text, plain);
    for (size_t i = 0; i < plain.size(); i++) {
        if (!isalnum(static_cast<unsigned char>(plain[i]))) {
            EXPECT_EQ(text[i], plain[i]) << "at " << i;
        }
    }
    pcre2_code *re = checks_compile_scrambled(text.c_str());
    ASSERT_NE(re, nullptr);
    EXPECT_EQ(match(re, "x UNION select 912"), MATCH_HIT);
    pcre2_code_free(re);
    checks_unscramble(text.data(), FILTER_KEY);
    EXPECT_EQ(text, plain);
}

} // namespace
