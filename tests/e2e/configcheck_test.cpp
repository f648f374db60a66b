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

// A listen line repeated with nginx's ';' once passed the test (the ';' was dropped)
// and then failed start-up on binding the port twice. Both now refuse the file, the
// test with both lines named.
TEST_F(ConfigCheckTest, RepeatedListenIsRefusedByTestAndStartUpAlike)
{
    const std::string listen = "listen 127.0.0.1 " + std::to_string(port);
    const struct {
        const char *name;
        std::string extra;
        std::string explained; // what the test says of the file
    } rows[] = {
        {"with a ';'", listen + ";\n",
         conf_path + ":7: listen: no ';' at the end of a line (a habit from nginx)"},
        {"as written", listen + "\n",
         conf_path + ":7: listen: 127.0.0.1:" + std::to_string(port) +
             ": line 2 listens there already"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        std::string text = config(row.extra);
        write_file(conf_path, text);
        run_result t = run_program({TARNVALE_BINARY, "-t", conf_path});
        EXPECT_EQ(t.status, 1);
        EXPECT_NE(t.err.find(row.explained), std::string::npos) << t.err;
        EXPECT_EQ(launch(text), 1);
        EXPECT_FALSE(accepts_connections(port));
    }
}
