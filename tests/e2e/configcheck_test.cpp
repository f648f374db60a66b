// Honest checks: what configtest refuses, start-up refuses too.
#include "harness.h"

class ConfigCheckTest : public TarnvaleTest {};

// A pattern that does not compile once let "union select" through with the check
// silently off; now the daemon does not start.
TEST_F(ConfigCheckTest, PatternThatDoesNotCompileFailsStartUp)
{
    EXPECT_EQ(launch(config("get_sqlfilter (union|select\n")), 1);
    EXPECT_NE(read_file(stderr_path).find("get_sqlfilter does not compile"), std::string::npos)
        << read_file(stderr_path);
    EXPECT_FALSE(accepts_connections(port));
}

// Start-up fails on an access log it cannot open, with the directive's name.
TEST_F(ConfigCheckTest, AccessLogThatCannotBeOpenedFailsStartUp)
{
    ASSERT_EQ(launch(config("accesslog " + dir + "/missing/access.log\n")), 0);
    EXPECT_EQ(wait_exit(wait_for_pidfile(), 5000), 1);
    EXPECT_NE(
        read_file(stderr_path).find("Cannot open accesslog file " + dir + "/missing/access.log"),
        std::string::npos)
        << read_file(stderr_path);
}
