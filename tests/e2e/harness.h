#pragma once

// End-to-end harness: the built daemon as a black box. Each test gets a temp dir
// with its configuration, its own pid file (through TARNVALE_PIDFILE), its attack
// log and free loopback ports, so e2e tests can run in parallel. Every wait is
// bounded. Only 127.0.0.1 is ever contacted.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

// The exact reply to a blocked request, for a given block URL.
std::string block_reply(std::string_view blockurl);
// The exact block reply with block_status 403, carrying this page.
std::string forbidden_reply(std::string_view page);

// ---- processes --------------------------------------------------------------

struct spawn_options {
    std::map<std::string, std::string> env; // added to (or replacing in) the environment
    std::string stdout_path;                // empty: /dev/null
    std::string stderr_path;                // empty: /dev/null
    bool close_standard = false;            // start with descriptors 0, 1 and 2 closed
    std::vector<gid_t> groups;              // supplementary groups to start with (root only)
};

// Starts argv[0] with the options; returns the child's pid (or -1).
pid_t spawn_program(const std::vector<std::string> &argv, const spawn_options &opts);
// Waits for a child (or a reaped orphan, see become_subreaper) to end. Returns its
// exit status, 128 + signal when killed, or -1 when it is still running at the end.
int wait_exit(pid_t pid, int timeout_ms);

struct run_result {
    int status = -1; // as wait_exit
    std::string out;
    std::string err;
};
// Runs a program to its end (killed after timeout_ms) and collects its output.
run_result run_program(const std::vector<std::string> &argv, const spawn_options &opts = {},
                       int timeout_ms = 10000);
// curl with the given arguments, no proxy from the environment, bounded in time.
run_result curl(const std::vector<std::string> &args);

// Resident memory of a process in KiB (VmRSS); -1 when unreadable.
long rss_kib(pid_t pid);

// Orphaned descendants (the forked daemon) become this process's children, so
// their exit status can be collected with wait_exit.
void become_subreaper();

// ---- files and waiting -------------------------------------------------------

std::string read_file(const std::string &path);
void write_file(const std::string &path, std::string_view content);
bool file_exists(const std::string &path);
// Polls cond every few milliseconds until it holds or timeout_ms pass.
bool wait_until(const std::function<bool()> &cond, int timeout_ms);
std::string current_user_name();

// ---- sockets (127.0.0.1 only) -------------------------------------------------

// A port that was free a moment ago (bound, then released), below the ephemeral range.
int free_port();
// Connected, blocking client socket, or -1.
int connect_port(int port);
// True when a connection to the port succeeds (it is closed again at once).
bool accepts_connections(int port);
bool send_all(int fd, std::string_view data);

struct received {
    std::string bytes;
    bool closed = false; // the peer closed (end of file or reset) within the wait
};
// Reads until the peer closes or timeout_ms pass.
received recv_until_close(int fd, int timeout_ms = 5000);
// Connects, sends the request, reads until the server closes.
received round_trip(int port, std::string_view request, int timeout_ms = 5000);

// ---- an nginx web server behind the daemon ------------------------------------

struct backend {
    pid_t pid = 0;
    int port = 0;
    std::string root; // document root; tests may add files

    // Starts nginx on 127.0.0.1:port with its prefix, config and logs under dir.
    // `server_extra` goes inside the server block. False when nginx is missing or
    // does not come up.
    bool start(const std::string &dir, const std::string &server_extra = "");
    void stop();
};

// ---- the fixture --------------------------------------------------------------

class TarnvaleTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Base configuration: listen on port_, the current user, the attack log in the
    // temp dir, blockurl BLOCK_URL and one webserver (the backend when started,
    // else a port nobody listens on). Extra directives are appended.
    std::string config(const std::string &extra = "") const;
    // Writes the configuration and runs the daemon; returns the exit status of the
    // started process (0 once it has forked into the background).
    int launch(const std::string &config_text);
    // Waits for the pid file; returns the pid it holds, 0 when none appears.
    pid_t wait_for_pidfile();
    // Writes the configuration, starts the daemon and waits until it has written
    // its pid file and accepts connections. False (with a test failure) otherwise.
    bool start_daemon(const std::string &config_text);
    // SIGTERM (or another signal) and wait: returns the exit status, -1 on timeout.
    int stop_daemon(int sig = SIGTERM);
    // Starts the nginx back-end; call before config().
    bool start_backend(const std::string &server_extra = "");
    // Lets host mode reach loopback addresses other than 127.0.0.1, where the test
    // servers live; call before starting the daemon.
    void allow_loopback_targets();

    std::string attack_log() const { return read_file(log_path); }
    bool wait_for_log(const std::string &needle, int timeout_ms = 5000) const;
    // Sends a request that the method check always records and waits for its
    // record: every record of an earlier request is then in the file too (one
    // writer, in order). Needs enable_sec_method on. Returns the whole log.
    std::string log_after_marker();

    static constexpr const char BLOCK_URL[] = "http://127.0.0.1/blocked.html";

    std::string dir;                        // temp dir of this test
    std::string conf_path;                  // configuration written by start_daemon
    std::string pid_path;                   // TARNVALE_PIDFILE of the daemon
    std::string log_path;                   // attacklog
    std::string stdout_path;                // the daemon's standard output before it detaches
    std::string stderr_path;                // and its standard error
    int port = 0;                           // where the daemon listens
    int dead_port = 0;                      // a port nothing listens on
    pid_t daemon_pid = 0;                   // from the pid file; 0 when not running
    int start_status = -1;                  // exit status of the started (parent) process
    bool close_standard = false;            // launch with descriptors 0, 1 and 2 closed
    std::vector<std::string> extra_args;    // after the configuration path
    std::vector<std::string> launch_prefix; // runs the daemon through this command (argv head)
    std::vector<gid_t> start_groups;        // supplementary groups of the started daemon (root)
    std::map<std::string, std::string> launch_env; // added to the daemon's environment
    backend web;                                   // the optional nginx back-end
    int markers = 0;
};
