// Tracing: off at start, SIGUSR2 switches it on and off again, and credentials
// never reach the log in clear. SIGUSR1 reopens the log at its path, for rotation.
#include "harness.h"

#include <csignal>

#include <chrono>
#include <thread>

class TraceTest : public TarnvaleTest {
  protected:
    void toggle()
    {
        ASSERT_EQ(kill(daemon_pid, SIGUSR2), 0);
        // The handler runs as soon as the signal is delivered; the loop's wait is 1 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
};

TEST_F(TraceTest, Sigusr2SwitchesTracingOnAndOff)
{
    ASSERT_TRUE(start_daemon(config()));
    round_trip(port, "GET /before.bak HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(wait_for_log("CGI Attack:http:///before.bak"));
    EXPECT_EQ(attack_log().find("New client accepted."), std::string::npos) << "off at start";

    toggle();
    EXPECT_TRUE(wait_for_log(" - tracing on\n")) << "the flip says where it went";
    round_trip(port, "GET /during.bak HTTP/1.0\r\nHost: shop.test\r\n\r\n");
    for (const char *line :
         {"New client accepted.",
          // A refused request has no key yet.
          "Read http request from client: status=Bad HTTP Request from "
          "client, url=\n",
          "GET /during.bak HTTP/1.0\r\nHost: shop.test\r\n\r\n", "Writing error reply to client",
          "Wrote error reply: status=Success", "Closing connection", "{AttackIP}:127.0.0.1\n"})
        EXPECT_TRUE(wait_for_log(line)) << "missing trace: " << line;

    toggle();
    EXPECT_TRUE(wait_for_log(" - tracing off\n"));
    size_t before = attack_log().size();
    round_trip(port, "GET /after.bak HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(wait_for_log("CGI Attack:http:///after.bak"));
    std::string tail = attack_log().substr(before);
    EXPECT_EQ(tail.find("New client accepted."), std::string::npos) << tail;
    EXPECT_EQ(tail.find("Read http request"), std::string::npos) << tail;
}

TEST_F(TraceTest, CredentialsAndCookiesAreMaskedInTracedHeads)
{
    ASSERT_TRUE(start_daemon(config()));
    toggle();
    const std::string head = "GET /account HTTP/1.1\r\n"
                             "Host: shop.test\r\n"
                             "Authorization: Basic dXNlcjpodW50ZXIy\r\n"
                             "proxy-authorization: Bearer proxy-token-42\r\n"
                             "Cookie: sid=session-secret-77; theme=dark\r\n"
                             "Accept: */*\r\n\r\n";
    round_trip(port, head);
    const std::string masked = "GET /account HTTP/1.1\r\n"
                               "Host: shop.test\r\n"
                               "Authorization: ***\r\n"
                               "proxy-authorization: ***\r\n"
                               "Cookie: ***\r\n"
                               "Accept: */*\r\n\r\n";
    EXPECT_TRUE(wait_for_log(masked)) << attack_log();
    EXPECT_TRUE(wait_for_log("status=Success, url=shop.test/account\n")) << "the request key";
    std::string log = attack_log();
    for (const char *secret : {"dXNlcjpodW50ZXIy", "proxy-token-42", "session-secret-77"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret << " reached the log";
}

// Rotation moves the log aside and signals: records after the signal go to a new file
// at the configured path, none to the moved one, and none are lost.
TEST_F(TraceTest, Sigusr1ReopensTheLogAtItsPath)
{
    ASSERT_TRUE(start_daemon(config()));
    round_trip(port, "GET /first.bak HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(wait_for_log("CGI Attack:http:///first.bak"));
    const std::string moved = log_path + ".1";
    ASSERT_EQ(rename(log_path.c_str(), moved.c_str()), 0);
    round_trip(port, "GET /while-moved.bak HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(
        wait_until([&] { return read_file(moved).find("while-moved") != std::string::npos; }, 5000))
        << "before the signal, records go on into the moved file";

    ASSERT_EQ(kill(daemon_pid, SIGUSR1), 0);
    ASSERT_TRUE(wait_until([&] { return file_exists(log_path); }, 5000)) << "no new file";
    toggle(); // a trace flip writes through the error log's own descriptor
    round_trip(port, "GET /after.bak HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(wait_for_log("CGI Attack:http:///after.bak"));
    EXPECT_TRUE(wait_for_log(" - tracing on\n"));
    std::string old = read_file(moved);
    EXPECT_EQ(old.find("after.bak"), std::string::npos) << old;
    EXPECT_EQ(old.find("tracing on"), std::string::npos) << old;
    EXPECT_NE(old.find("first.bak"), std::string::npos) << "the moved file keeps what it had";
}
