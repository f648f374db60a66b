// scripts/demo.sh: it reports a running demo only when the daemon serves, and when
// the daemon cannot start it fails with the daemon's own message and stops the demo
// web site again.
#include "harness.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

class DemoTest : public TarnvaleTest {
  protected:
    run_result demo(int demo_port, int web_port)
    {
        spawn_options opts;
        opts.env = {{"TARNVALE_DEMO_BIN", TARNVALE_BINARY},
                    {"TARNVALE_DEMO_DIR", dir + "/demo"},
                    {"TARNVALE_DEMO_PORT", std::to_string(demo_port)},
                    {"TARNVALE_DEMO_WEB_PORT", std::to_string(web_port)}};
        run_result r =
            run_program({std::string(TARNVALE_SOURCE_DIR) + "/scripts/demo.sh"}, opts, 60000);
        r.out += r.err;
        return r;
    }
    // Stops whatever a pid file of the demo names.
    void stop_named(const std::string &file)
    {
        pid_t pid = std::atoi(read_file(dir + "/demo/" + file).c_str());
        if (pid > 0 && kill(pid, SIGTERM) == 0)
            wait_until([&] { return kill(pid, 0) != 0; }, 10000);
    }
    void TearDown() override
    {
        stop_named("tarnvale.pid");
        stop_named("web/nginx.pid");
        TarnvaleTest::TearDown();
    }
};

TEST_F(DemoTest, RunsInFrontOfItsSiteOrFailsWithTheDaemonsMessage)
{
    if (access("/usr/sbin/nginx", X_OK) != 0)
        GTEST_SKIP() << "needs nginx";
    int web_port = free_port();
    int busy = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(busy, 1), 0);

    run_result r = demo(port, web_port);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("ERROR: Cannot bind to 127.0.0.1:" + std::to_string(port) +
                         ", Address already in use"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("is running"), std::string::npos) << r.out;
    EXPECT_FALSE(accepts_connections(web_port)) << "the demo site must be stopped again";
    close(busy);

    r = demo(port, web_port);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("tarnvale is running"), std::string::npos) << r.out;
    received page = round_trip(port, "GET / HTTP/1.0\r\n\r\n");
    EXPECT_EQ(page.bytes.rfind("HTTP/1.1 200", 0), 0u) << page.bytes;
    // A blocked client is sent to the block page on the demo's own port, whichever
    // port that is.
    received blocked = round_trip(port, "GET /shell.asp/1.jpg HTTP/1.0\r\n\r\n");
    EXPECT_EQ(blocked.bytes.rfind("HTTP/1.1 302", 0), 0u) << blocked.bytes;
    EXPECT_NE(blocked.bytes.find("\r\nLocation: http://127.0.0.1:" + std::to_string(port) + "/"),
              std::string::npos)
        << blocked.bytes;
}
