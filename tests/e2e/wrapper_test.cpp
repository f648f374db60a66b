// The wrapper script conf/tarnvale.sh driving the built daemon: it reports a start
// only when the daemon really serves, passes the daemon's own message on when it does
// not, waits for a stop to finish, and never signals a process that is not the daemon.
#include "harness.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// A socket listening on a free loopback port, which stays taken while it is open.
static int listen_on_free_port(int *port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
        return -1;
    *port = ntohs(a.sin_port);
    return fd;
}

// A configuration and what the wrapper must answer for it.
struct wrapper_row {
    const char *name;
    std::string conf;
    int status;          // the wrapper's exit status
    std::string message; // a text its output must hold
};

class WrapperTest : public TarnvaleTest {
  protected:
    // Runs the wrapper on the built daemon with this test's pid file and a small
    // descriptor limit (the daemon probes its capacity by opening sockets).
    run_result wrapper(std::vector<std::string> args,
                       const std::map<std::string, std::string> &extra_env = {})
    {
        args.insert(args.begin(), std::string(TARNVALE_SOURCE_DIR) + "/conf/tarnvale.sh");
        spawn_options opts;
        opts.env = {{"TARNVALE_BIN", TARNVALE_BINARY},
                    {"TARNVALE_PIDFILE", pid_path},
                    {"TARNVALE_NOFILE", "1024"},
                    {"TARNVALE_START_TIMEOUT", "20"},
                    {"TARNVALE_STOP_TIMEOUT", "20"}};
        for (const auto &[name, value] : extra_env)
            opts.env[name] = value;
        run_result r = run_program(args, opts, 30000);
        r.out += r.err; // one text to search, as an operator sees it
        return r;
    }

    std::string write_config(const std::string &text)
    {
        write_file(conf_path, text);
        return conf_path;
    }

    pid_t pid_in_file() { return atoi(read_file(pid_path).c_str()); }
};

TEST_F(WrapperTest, StartStatusStopLifecycle)
{
    std::string conf = write_config(config());
    run_result r = wrapper({"start", conf});
    ASSERT_EQ(r.status, 0) << r.out;
    daemon_pid = pid_in_file(); // TearDown stops it should a check below fail
    ASSERT_GT(daemon_pid, 0);
    EXPECT_NE(r.out.find("tarnvale started (pid " + std::to_string(daemon_pid)), std::string::npos)
        << r.out;
    int fd = connect_port(port);
    EXPECT_GE(fd, 0) << "start returned before the port listened";
    close(fd);

    EXPECT_EQ(wrapper({"status"}).status, 0);
    // A second start leaves the running daemon alone.
    r = wrapper({"start", conf});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("already running"), std::string::npos) << r.out;
    EXPECT_EQ(pid_in_file(), daemon_pid);
    EXPECT_EQ(wrapper({"trace"}).status, 0);

    r = wrapper({"stop"});
    EXPECT_EQ(r.status, 0) << r.out;
    // stop returns only after the process has exited, and it exited cleanly.
    EXPECT_EQ(wait_exit(daemon_pid, 0), 0);
    daemon_pid = 0;
    EXPECT_FALSE(file_exists(pid_path));
    EXPECT_LT(connect_port(port), 0);
    EXPECT_EQ(wrapper({"status"}).status, 3);
    EXPECT_EQ(wrapper({"stop"}).status, 0);
}

// The package's scripts and logrotate name no pid file: the wrapper must find the
// daemon through the pid directive of the configuration, for every command.
TEST_F(WrapperTest, FindsTheDaemonThroughThePidDirective)
{
    std::string conf = write_config(config("pid " + pid_path + "\n"));
    // An empty TARNVALE_PIDFILE counts as none, for the wrapper and the daemon alike.
    const std::map<std::string, std::string> env = {{"TARNVALE_PIDFILE", ""},
                                                    {"TARNVALE_CONF", conf}};
    run_result r = wrapper({"start"}, env);
    ASSERT_EQ(r.status, 0) << r.out;
    daemon_pid = pid_in_file();
    ASSERT_GT(daemon_pid, 0);
    EXPECT_EQ(wrapper({"status"}, env).status, 0);
    r = wrapper({"reopen"}, env);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("log files reopened"), std::string::npos) << r.out;
    r = wrapper({"stop"}, env);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(wait_exit(daemon_pid, 0), 0);
    daemon_pid = 0;
    EXPECT_FALSE(file_exists(pid_path));
}

TEST_F(WrapperTest, RestartServesWithANewProcess)
{
    std::string conf = write_config(config());
    ASSERT_EQ(wrapper({"start", conf}).status, 0);
    pid_t first = pid_in_file();
    run_result r = wrapper({"restart", conf});
    ASSERT_EQ(r.status, 0) << r.out;
    daemon_pid = pid_in_file();
    EXPECT_EQ(wait_exit(first, 0), 0);
    EXPECT_NE(daemon_pid, first);
    int fd = connect_port(port);
    EXPECT_GE(fd, 0);
    close(fd);
}

// Failures after the daemon has forked reach only the wrapper: it must report them
// with the daemon's own message and leave no pid file behind.
TEST_F(WrapperTest, FailedStartsReportTheDaemonsMessage)
{
    int busy_port = 0;
    int taken = listen_on_free_port(&busy_port);
    ASSERT_GE(taken, 0);
    std::string busy = std::to_string(busy_port);
    const wrapper_row rows[] = {
        {"port in use", "listen 127.0.0.1 " + busy + "\n", 1,
         "ERROR: Cannot bind to 127.0.0.1:" + busy + ", Address already in use"},
        // The log is opened after the port is bound: a listening port is no success.
        {"log not writable", config("attacklog " + dir + "/missing/attack.log\n"), 1,
         "Cannot open errorlog file " + dir + "/missing/attack.log"},
        {"configuration error", "listen 127.0.0.1 0\n", 6, "Config ERROR (line 0): invalid port 0"},
    };
    for (const wrapper_row &row : rows) {
        SCOPED_TRACE(row.name);
        run_result r = wrapper({"start", write_config(row.conf)});
        EXPECT_EQ(r.status, row.status) << r.out;
        EXPECT_NE(r.out.find(row.message), std::string::npos) << r.out;
        EXPECT_FALSE(file_exists(pid_path));
        EXPECT_EQ(wrapper({"status"}).status, 3);
    }
    EXPECT_EQ(wrapper({"start", dir + "/missing.conf"}).status, 6);
    close(taken);
}

// A pid file left behind may name a pid that another program has been given since.
TEST_F(WrapperTest, StalePidFileNeverSignalsAStranger)
{
    pid_t stranger = spawn_program({"/bin/sleep", "30"}, {});
    ASSERT_GT(stranger, 0);
    write_file(pid_path, std::to_string(stranger) + "\n");
    EXPECT_EQ(wrapper({"status"}).status, 1);
    run_result r = wrapper({"stop"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("stale pid file"), std::string::npos) << r.out;
    EXPECT_FALSE(file_exists(pid_path));
    EXPECT_EQ(wait_exit(stranger, 0), -1) << "the stranger was signalled";
    kill(stranger, SIGKILL);
    wait_exit(stranger, 5000);

    // A start clears such a file too, and serves.
    write_file(pid_path, std::to_string(stranger) + "\n");
    ASSERT_EQ(wrapper({"start", write_config(config())}).status, 0);
    daemon_pid = pid_in_file();
    EXPECT_NE(daemon_pid, stranger);
}

TEST_F(WrapperTest, ConfigtestReadsWithoutStarting)
{
    const wrapper_row rows[] = {
        {"valid", config(), 0, "configuration is valid"},
        {"capacity", config(), 0, "clients at a time"},
        // Lines are counted as an editor counts them.
        {"unknown directive", "# comment\nbogus 1\n", 1, ".conf:2: unknown directive \"bogus\""},
        // The daemon would not start with such a pattern either.
        {"pattern that does not compile", config("cgi_filter (unbalanced\n"), 1,
         "cgi_filter: does not compile"},
    };
    for (const wrapper_row &row : rows) {
        SCOPED_TRACE(row.name);
        run_result r = wrapper({"configtest", write_config(row.conf)});
        EXPECT_EQ(r.status, row.status) << r.out;
        EXPECT_NE(r.out.find(row.message), std::string::npos) << r.out;
    }
    EXPECT_FALSE(file_exists(pid_path));
    EXPECT_LT(connect_port(port), 0);
}

TEST_F(WrapperTest, UnknownCommandIsAUsageError)
{
    run_result r = wrapper({"upgrade"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.out.find("Usage:"), std::string::npos) << r.out;
}

// Day-2 commands: trace says where it left tracing, reload applies a good file with
// a new process and refuses a bad one with the reader's message, leaving the daemon
// as it was; reopen reaches the daemon.
// With an error log the daemon's messages are there, and the wrapper reads them there.
TEST_F(WrapperTest, TraceLooksForItsStateInTheErrorLog)
{
    std::string errorlog = dir + "/error.log";
    std::string conf = write_config(config("errorlog " + errorlog + "\n"));
    ASSERT_EQ(wrapper({"start", conf}).status, 0);
    daemon_pid = pid_in_file();
    ASSERT_GT(daemon_pid, 0);
    run_result r = wrapper({"trace"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("tracing is now on (log " + errorlog + ")"), std::string::npos) << r.out;
    EXPECT_EQ(wrapper({"stop"}).status, 0);
    daemon_pid = 0;
}

TEST_F(WrapperTest, TraceReloadAndReopenReportTheirOutcome)
{
    std::string conf = write_config(config());
    ASSERT_EQ(wrapper({"start", conf}).status, 0);
    daemon_pid = pid_in_file();
    ASSERT_GT(daemon_pid, 0);

    run_result r = wrapper({"trace"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("tracing is now on"), std::string::npos) << r.out;
    r = wrapper({"trace"});
    EXPECT_NE(r.out.find("tracing is now off"), std::string::npos) << r.out;

    pid_t first = daemon_pid;
    r = wrapper({"reload"});
    ASSERT_EQ(r.status, 0) << r.out;
    daemon_pid = pid_in_file();
    EXPECT_NE(daemon_pid, first);
    EXPECT_NE(r.out.find("tarnvale reloaded (pid " + std::to_string(daemon_pid) + ")"),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(accepts_connections(port));

    write_config(config("bogus_directive 1\n"));
    r = wrapper({"reload"});
    EXPECT_EQ(r.status, 6) << r.out;
    EXPECT_NE(r.out.find("bogus_directive"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("the running one stays"), std::string::npos) << r.out;
    EXPECT_EQ(pid_in_file(), daemon_pid);

    EXPECT_EQ(wrapper({"reopen"}).status, 0);
    EXPECT_EQ(kill(daemon_pid, 0), 0);
    EXPECT_EQ(wrapper({"stop"}).status, 0);
    daemon_pid = 0;
    EXPECT_EQ(wrapper({"reload"}).status, 7) << "nothing to reload";
}
