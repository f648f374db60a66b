// Process life: usage, configuration errors, the pid file, stop signals, a busy
// port, and start-up with the standard descriptors closed.
#include "harness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

class LifecycleTest : public TarnvaleTest {};

static const char USAGE[] =
    "tarnvale: Version 4.5.5\n"
    "Usage: tarnvale <path/to/tarnvale.conf>\n"
    "       This program should not be directly invoked by the\n"
    "       end user.  Instead, use the script tarnvale.sh to\n"
    "       start and stop the tarnvale server.\n"
    "Options: -t <path/to/tarnvale.conf>  test the configuration and exit\n"
    "         -v                          print the version and exit\n"
    "         -h                          print this text and exit\n"
    "Signals: HUP reload, USR1 reopen the logs, USR2 tracing on/off, TERM stop\n";

// Asked for, the usage and the version are answers (status 0); anything else that is
// not a configuration path is a mistake (status 1), and starts nothing.
TEST_F(LifecycleTest, CommandLineOptions)
{
    const struct {
        const char *name;
        std::vector<std::string> args;
        int status;
        std::string out;
    } rows[] = {
        {"no argument", {}, 1, USAGE},
        {"an unknown option", {"--config=x", "ignored"}, 1, USAGE},
        {"-t without a file", {"-t"}, 1, USAGE},
        {"-h", {"-h"}, 0, USAGE},
        {"-v", {"-v"}, 0, "tarnvale version 4.5.5\n"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<std::string> argv = {TARNVALE_BINARY};
        argv.insert(argv.end(), r.args.begin(), r.args.end());
        run_result res = run_program(argv);
        EXPECT_EQ(res.status, r.status);
        EXPECT_EQ(res.out, r.out);
        EXPECT_EQ(res.err, "");
    }
}

// -t reads the file as start-up does, names it in its verdict and starts nothing.
TEST_F(LifecycleTest, DashTTestsTheConfiguration)
{
    write_file(conf_path, config());
    spawn_options opts;
    opts.env["TARNVALE_PIDFILE"] = pid_path;
    run_result good = run_program({TARNVALE_BINARY, "-t", conf_path}, opts);
    EXPECT_EQ(good.status, 0) << good.err;
    EXPECT_EQ(good.out, "tarnvale: configuration file " + conf_path + " test is successful\n");
    EXPECT_FALSE(file_exists(pid_path)) << "a test starts no daemon";
    EXPECT_FALSE(accepts_connections(port));

    write_file(conf_path, config("client_timeout 0\nbogus_directive 1\n"));
    run_result bad = run_program({TARNVALE_BINARY, "-t", conf_path});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.out, "");
    EXPECT_NE(bad.err.find("invalid client_timeout 0"), std::string::npos) << bad.err;
    EXPECT_NE(bad.err.find("bogus_directive"), std::string::npos) << bad.err;
    EXPECT_NE(bad.err.find("tarnvale: configuration file " + conf_path + " test failed\n"),
              std::string::npos)
        << bad.err;
}

TEST_F(LifecycleTest, ConfigurationErrorsEndWithStatusOne)
{
    EXPECT_EQ(launch(config("bogus_directive 1\n")), 1);
    EXPECT_NE(read_file(stderr_path).find("invalid directive bogus_directive"), std::string::npos)
        << read_file(stderr_path);
    EXPECT_FALSE(file_exists(pid_path)) << "no daemon may start";

    run_result missing = run_program({TARNVALE_BINARY, dir + "/no-such.conf"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("ERROR: cannot open config file"), std::string::npos);
}

TEST_F(LifecycleTest, PidFileHoldsTheDaemonPidUntilTermination)
{
    extra_args = {"ignored-second-argument"};
    ASSERT_TRUE(start_daemon(config()));
    EXPECT_EQ(read_file(pid_path), std::to_string(daemon_pid) + "\n");
    EXPECT_EQ(kill(daemon_pid, 0), 0) << "the pid in the file is the running daemon";
    // TearDown sends SIGTERM and checks exit status 0 and the pid file gone.
}

TEST_F(LifecycleTest, SigintStopsLikeSigterm)
{
    ASSERT_TRUE(start_daemon(config()));
    EXPECT_EQ(stop_daemon(SIGINT), 0);
    EXPECT_FALSE(file_exists(pid_path));
}

TEST_F(LifecycleTest, BusyPortEndsTheDaemonWith255)
{
    int busy = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(busy, 1), 0);

    EXPECT_EQ(launch(config()), 0) << "the caller returns before the daemon binds";
    pid_t pid = wait_for_pidfile();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(wait_exit(pid, 15000), 255);
    EXPECT_EQ(read_file(stderr_path), "ERROR: Cannot bind to 127.0.0.1:" + std::to_string(port) +
                                          ", Address already in use\n");
    EXPECT_TRUE(file_exists(pid_path)) << "a failed start leaves its pid file";
    close(busy);
}

// Descriptor 0 stands for "no socket": a daemon started with 0, 1 and 2 closed
// must not hand them to its sockets.
TEST_F(LifecycleTest, ServesWhenStartedWithStandardDescriptorsClosed)
{
    close_standard = true;
    ASSERT_TRUE(start_daemon(config()));
    for (int i = 0; i < 3; i++) {
        received r = round_trip(port, "GET /x.asp/1.jpg HTTP/1.0\r\n\r\n");
        EXPECT_EQ(r.bytes, block_reply(BLOCK_URL));
        EXPECT_TRUE(r.closed);
    }
}

static std::string status_line(pid_t pid, const std::string &field)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field + ":", 0) == 0)
            return line;
    return "";
}

// Started as root, the daemon keeps none of root's groups once it runs as the
// configured user, and still writes its attack log.
TEST_F(LifecycleTest, RootDropsToTheConfiguredUserAndItsGroupOnly)
{
    const passwd *pw = getpwnam("nobody");
    if (geteuid() != 0 || !pw)
        GTEST_SKIP() << "needs root and a user named nobody";
    uid_t uid = pw->pw_uid;
    gid_t gid = pw->pw_gid;
    chmod(dir.c_str(), 0777); // the unprivileged daemon removes its pid file here
    write_file(log_path, "");
    ASSERT_EQ(chown(log_path.c_str(), uid, gid), 0);
    start_groups = {0, 4242}; // as if root had been a member of more groups
    ASSERT_TRUE(start_daemon(config("user nobody\n")));

    const std::string u = std::to_string(uid), g = std::to_string(gid);
    EXPECT_EQ(status_line(daemon_pid, "Uid"), "Uid:\t" + u + "\t" + u + "\t" + u + "\t" + u);
    EXPECT_EQ(status_line(daemon_pid, "Gid"), "Gid:\t" + g + "\t" + g + "\t" + g + "\t" + g);
    std::string groups = status_line(daemon_pid, "Groups");
    while (!groups.empty() && (groups.back() == ' ' || groups.back() == '\t'))
        groups.pop_back();
    EXPECT_TRUE(groups == "Groups:" || groups == "Groups:\t" + g) << groups;
    struct stat st;
    ASSERT_EQ(stat(pid_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, uid) << "the pid file belongs to the configured user";

    round_trip(port, "GET /x.asp/1.jpg HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(wait_for_log("CGI Attack:http:///x.asp/1.jpg"));
}

// client_timeout bounds a read from a client: a head that stops coming ends the
// connection within the time-out and the engine's scan period, long before the
// default of 40 seconds.
TEST_F(LifecycleTest, ClientTimeoutDirectiveEndsAStalledHead)
{
    ASSERT_TRUE(start_daemon(config("client_timeout 1\n")));
    int fd = connect_port(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, "GET / HTTP/1.1\r\nHost: a"));
    received r = recv_until_close(fd, 10000);
    close(fd);
    EXPECT_TRUE(r.closed) << "still open after 10 seconds";
}
