/*
 * Runs the built daemon and its helpers as child processes and talks to them over loopback sockets
 * for the end-to-end tests. spawn_program forks and execs with a rebuilt environment and
 * redirected standard descriptors; run_program, backend and the fixture all start children through
 * it and reap them with wait_exit, which polls with WNOHANG in small steps so every wait has a
 * bound. SetUp makes the test a subreaper and picks a temp dir and ports; config and launch then
 * write the configuration and start the daemon, which forks away, and start_daemon waits for its
 * pid file and its listening socket. TearDown stops the daemon and the back-end, checks for a
 * clean exit, prints logs when the test failed and removes the temp dir.
 */
#include "harness.h"

#include "conf.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

// The process's own environment, which environment_with copies as the base of every child's.
extern char **environ;

// Upper bounds on waiting for the daemon or the back-end to come up, and on each SIGTERM wait
// before SIGKILL follows.
constexpr int START_TIMEOUT_MS = 15000;
constexpr int STOP_TIMEOUT_MS = 15000;
// Sleep between polls in wait_exit and wait_until, so a timeout is overshot by at most about one
// step plus the cost of the check.
constexpr int POLL_STEP_MS = 5;

// Builds the 302 the daemon sends for a blocked request, byte for byte, so tests can compare whole
// replies with ==; it carries no Content-Length and closes the connection.
std::string block_reply(std::string_view blockurl)
{
    return "HTTP/1.1 302 Moved Temporarily\r\nServer: TarnVale/4.5.5\r\n"
           "Content-Type: text/html\r\nLocation: " +
           std::string(blockurl) + "\r\nConnection: close\r\n\r\n";
}

// Content-Length is the page's byte count, e.g. a 12-byte page gives "Content-Length: 12".
std::string forbidden_reply(std::string_view page)
{
    return "HTTP/1.1 403 Forbidden\r\nServer: TarnVale/4.5.5\r\nContent-Type: text/html\r\n"
           "Content-Length: " +
           std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + std::string(page);
}

// ---- processes --------------------------------------------------------------

static std::vector<std::string> environment_with(const std::map<std::string, std::string> &add)
{
    std::vector<std::string> env;
    // Copies every inherited entry except those whose name, the text before the first '=', is a
    // key of add, then appends add; so add overrides rather than duplicates: with HOME=/x
    // inherited and add {HOME: /y}, only HOME=/y remains. An entry without '=' is taken whole as
    // its name.
    for (char **e = environ; *e; e++) {
        std::string_view entry(*e);
        std::string name(entry.substr(0, entry.find('=')));
        if (!add.count(name))
            env.emplace_back(entry);
    }
    for (const auto &[name, value] : add)
        env.push_back(name + "=" + value);
    return env;
}

// Points descriptor target at path, or at /dev/null when path is empty; created files get mode
// 0644. When open fails the target is left as it was, and when open already returned target itself
// because that slot was free there is nothing to move.
static void redirect(int target, const std::string &path, int flags)
{
    int fd = open(path.empty() ? "/dev/null" : path.c_str(), flags, 0644);
    if (fd >= 0 && fd != target) {
        dup2(fd, target);
        close(fd);
    }
}

// All strings and pointer arrays are built before the fork, since the child may only make
// async-signal-safe calls; args and envp point into argv and env, which stay alive until execve
// replaces the image.
pid_t spawn_program(const std::vector<std::string> &argv, const spawn_options &opts)
{
    std::vector<std::string> env = environment_with(opts.env);
    std::vector<char *> args, envp;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    for (const auto &e : env)
        envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);

    // A failed fork gives -1, which the parent returns as is; only the child goes on below.
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    // Child: only async-signal-safe calls from here on.
    if (!opts.groups.empty() && setgroups(opts.groups.size(), opts.groups.data()) != 0)
        _exit(126);
    // With close_standard the program starts with no descriptors 0 to 2 at all; otherwise standard
    // input always reads /dev/null and each output goes to its file, truncated, or to /dev/null.
    if (opts.close_standard) {
        close(0);
        close(1);
        close(2);
    } else {
        redirect(0, "", O_RDONLY);
        redirect(1, opts.stdout_path, O_WRONLY | O_CREAT | O_TRUNC);
        redirect(2, opts.stderr_path, O_WRONLY | O_CREAT | O_TRUNC);
    }
    // No descriptor of the test process leaks into the daemon.
    close_range(3, ~0U, 0);
    // execve does not search PATH, so argv[0] must be a full path; when it fails the child exits
    // with 127, and a failed setgroups above gives 126, both reported by wait_exit like any exit
    // status.
    execve(args[0], args.data(), envp.data());
    _exit(127);
}

// Polls waitpid with WNOHANG instead of blocking, so the deadline holds. Exit code 3 returns 3,
// death by SIGKILL (9) returns 137. A pid that is not a child gives -1 at once (ECHILD), the same
// value as a timeout; a reaped status is consumed, so a second call for the same pid also gets -1.
// With timeout_ms 0 it checks about once, which backend::start uses as a quick probe.
int wait_exit(pid_t pid, int timeout_ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            if (WIFEXITED(status))
                return WEXITSTATUS(status);
            if (WIFSIGNALED(status))
                return 128 + WTERMSIG(status);
        }
        if (r == -1 && errno != EINTR)
            return -1;
        if (std::chrono::steady_clock::now() > end)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(POLL_STEP_MS));
    }
}

// Output goes to files in a fresh temp dir unless the caller named its own paths; after the wait
// both files are read into the result and the temp dir removed. On a timeout the child is killed
// and reaped within a second, and status stays -1.
run_result run_program(const std::vector<std::string> &argv, const spawn_options &opts,
                       int timeout_ms)
{
    char tmpl[] = "/tmp/tarnvale-run-XXXXXX";
    std::string tmp = mkdtemp(tmpl) ? tmpl : "/tmp";
    // A copy, so only the run's own paths are filled in and the caller's options stay unchanged.
    spawn_options o = opts;
    if (o.stdout_path.empty())
        o.stdout_path = tmp + "/out";
    if (o.stderr_path.empty())
        o.stderr_path = tmp + "/err";
    run_result r;
    pid_t pid = spawn_program(argv, o);
    if (pid > 0) {
        r.status = wait_exit(pid, timeout_ms);
        if (r.status == -1) {
            kill(pid, SIGKILL);
            wait_exit(pid, 1000);
        }
    }
    r.out = read_file(o.stdout_path);
    r.err = read_file(o.stderr_path);
    std::filesystem::remove_all(tmp);
    return r;
}

// --noproxy "*" keeps proxy variables in the environment from rerouting loopback requests; curl's
// own 10 s limit normally ends it before run_program's 15 s kill.
run_result curl(const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {"/usr/bin/curl", "--silent", "--show-error", "--noproxy", "*",
                                     "--max-time",    "10"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, {}, 15000);
}

// Orphaned descendants are reparented to this process instead of init, so the daemon that forks
// away from its starter stays waitable; SetUp calls this before any launch.
void become_subreaper() { prctl(PR_SET_CHILD_SUBREAPER, 1); }

// emplace leaves an entry the test already set for this variable untouched.
void TarnvaleTest::allow_loopback_targets() { launch_env.emplace(HOSTMODE_LOOPBACK_ENV, "1"); }

// Scans /proc/<pid>/status for the line starting "VmRSS:"; stol skips the padding and stops at the
// unit, so "VmRSS:    5120 kB" gives 5120. A vanished process or a missing line gives -1.
long rss_kib(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

// ---- files and waiting -------------------------------------------------------

std::string read_file(const std::string &path)
{
    // A missing or unreadable file yields an empty string, since nothing is copied from a stream
    // that never opened; wait_for_pidfile and the log waits rely on that while a file is still
    // absent.
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string &path, std::string_view content)
{
    // Creates or truncates the file and writes the bytes as they are, NULs included.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

bool file_exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// The condition is checked before the deadline, so one that holds at the last moment still counts,
// and it is checked at least once even with timeout_ms 0.
bool wait_until(const std::function<bool()> &cond, int timeout_ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (cond())
            return true;
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(POLL_STEP_MS));
    }
}

std::string current_user_name()
{
    // Falls back to "root" when the effective uid has no passwd entry.
    const passwd *pw = getpwuid(geteuid());
    return pw ? pw->pw_name : "root";
}

// ---- sockets -----------------------------------------------------------------

static sockaddr_in loopback(int port)
{
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Taken below the kernel's range of ephemeral ports: between the pick and the bind,
// any outgoing connection of a test running alongside could otherwise take it.
int free_port()
{
    // One generator per process, seeded once, so parallel test processes are unlikely to try the
    // same ports in the same order.
    static std::mt19937 random(std::random_device{}());
    int low = 32768;
    // The file holds the low and high ends of the ephemeral range; only the low end is read, and
    // it stays 32768 when the file cannot be read. The pick runs from 10000 to low - 1, so with
    // "32768 60999" ports 10000 to 32767 are tried; a low end of 10001 or less would leave one
    // port or an empty range, hence the fallback.
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
    if (low <= 10001)
        low = 32768;
    std::uniform_int_distribution<int> pick(10000, low - 1);
    // Each candidate is bound and released at once, and a port in use fails the bind. After 1000
    // failed tries the result is 0, which SetUp asserts against for the daemon's port.
    for (int tries = 0; tries < 1000; tries++) {
        int port = pick(random);
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = loopback(port);
        bool free = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        close(fd);
        if (free)
            return port;
    }
    return 0;
}

// Blocking connect; a refused or failed connection closes the socket and gives -1.
int connect_port(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(port);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Opens and at once closes a connection, the readiness probe for both the daemon and the back-end.
bool accepts_connections(int port)
{
    int fd = connect_port(port);
    if (fd >= 0)
        close(fd);
    return fd >= 0;
}

// MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE, which would end
// the whole test process. Short writes resume where they stopped, EINTR retries, and any other
// failure or a send of 0 bytes returns false.
bool send_all(int fd, std::string_view data)
{
    while (!data.empty()) {
        ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// The time left is recomputed before every poll, so the whole call, not each read, is bounded by
// timeout_ms. Bytes read so far are kept when the wait ends; closed is set only when recv reports
// end of file or an error such as a reset, and stays false on a timeout or a failed poll.
received recv_until_close(int fd, int timeout_ms)
{
    received r;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    char buf[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        end - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0)
            return r;
        pollfd p = {fd, POLLIN, 0};
        int ready = poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return r;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            r.closed = true;
            return r;
        }
        r.bytes.append(buf, static_cast<size_t>(n));
    }
}

// A failed connect returns empty bytes with closed false, and a failed send skips the reading.
received round_trip(int port, std::string_view request, int timeout_ms)
{
    received r;
    int fd = connect_port(port);
    if (fd < 0)
        return r;
    if (send_all(fd, request))
        r = recv_until_close(fd, timeout_ms);
    close(fd);
    return r;
}

// ---- nginx back-end ----------------------------------------------------------

static std::string find_nginx()
{
    // The first of two usual install paths that is executable; empty when neither is, which start
    // turns into false.
    for (const char *p : {"/usr/sbin/nginx", "/usr/bin/nginx"})
        if (access(p, X_OK) == 0)
            return p;
    return "";
}

bool backend::start(const std::string &dir, const std::string &server_extra)
{
    std::string nginx = find_nginx();
    if (nginx.empty())
        return false;
    // Everything the server writes (pid, logs, temp paths) goes under dir/nginx, so it needs no
    // system directories and TearDown's removal of the temp dir clears it.
    std::string prefix = dir + "/nginx";
    root = prefix + "/www";
    std::filesystem::create_directories(root);
    write_file(root + "/index.html", "hello from the backend\n");
    port = free_port();
    // daemon off and master_process off keep the spawned process as the server itself, so pid is
    // what stop signals. server_extra lands inside the server block after the root line.
    std::string conf = "daemon off;\nmaster_process off;\nworker_processes 1;\n"
                       "pid " +
                       prefix +
                       "/nginx.pid;\n"
                       "error_log " +
                       prefix +
                       "/error.log;\n"
                       "events { worker_connections 256; }\n"
                       "http {\n  access_log off;\n"
                       "  client_body_temp_path " +
                       prefix +
                       "/body;\n"
                       "  proxy_temp_path " +
                       prefix +
                       "/proxy;\n"
                       "  fastcgi_temp_path " +
                       prefix +
                       "/fastcgi;\n"
                       "  uwsgi_temp_path " +
                       prefix +
                       "/uwsgi;\n"
                       "  scgi_temp_path " +
                       prefix +
                       "/scgi;\n"
                       "  server {\n    listen 127.0.0.1:" +
                       std::to_string(port) +
                       ";\n"
                       "    root " +
                       root + ";\n" + server_extra + "\n  }\n}\n";
    write_file(prefix + "/nginx.conf", conf);
    spawn_options opts;
    opts.stderr_path = prefix + "/stderr.log";
    // The error log is named on the command line too, so messages from before the configuration is
    // read also land under the prefix.
    pid = spawn_program(
        {nginx, "-p", prefix, "-c", prefix + "/nginx.conf", "-e", prefix + "/error.log"}, opts);
    if (pid <= 0)
        return false;
    // The wait ends early when the server exits, e.g. on a bad server_extra; the probe below then
    // decides, and stop cleans up a half-started server.
    wait_until([&] { return accepts_connections(port) || wait_exit(pid, 0) != -1; },
               START_TIMEOUT_MS);
    if (!accepts_connections(port)) {
        stop();
        return false;
    }
    return true;
}

// SIGTERM first, SIGKILL after STOP_TIMEOUT_MS; pid 0 afterwards makes a second call, such as
// TearDown's, do nothing and makes config fall back to dead_port.
void backend::stop()
{
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    if (wait_exit(pid, STOP_TIMEOUT_MS) == -1) {
        kill(pid, SIGKILL);
        wait_exit(pid, 1000);
    }
    pid = 0;
}

// ---- the fixture --------------------------------------------------------------

void TarnvaleTest::SetUp()
{
    // Must precede any launch: the daemon forks away from its starter, and only a subreaper gets
    // the orphan back to wait on.
    become_subreaper();
    char tmpl[] = "/tmp/tarnvale-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    // The daemon switches to the configured user (the one running the test) and
    // must still reach its log.
    chmod(dir.c_str(), 0755);
    conf_path = dir + "/tarnvale.conf";
    pid_path = dir + "/tarnvale.pid";
    log_path = dir + "/attack.log";
    stdout_path = dir + "/stdout";
    stderr_path = dir + "/stderr";
    // dead_port is only picked, never bound by the harness; config points the webserver there when
    // no back-end runs.
    port = free_port();
    dead_port = free_port();
    ASSERT_NE(port, 0);
}

// Empty or missing files print nothing.
static void print_file(const char *what, const std::string &path)
{
    std::string text = read_file(path);
    if (!text.empty())
        std::cerr << "---- " << what << " (" << path << ")\n" << text << "\n";
}

// Stopping the daemon is itself checked here: a non-zero status or a pid file left behind fails
// the test. Logs are printed only when the test has already failed, before the temp dir and
// everything in it is removed.
void TarnvaleTest::TearDown()
{
    if (daemon_pid > 0) {
        int status = stop_daemon();
        EXPECT_EQ(status, 0) << "the daemon must stop cleanly on SIGTERM";
        EXPECT_FALSE(file_exists(pid_path)) << "the pid file must be gone after the stop";
    }
    web.stop();
    if (HasFailure()) {
        print_file("daemon stderr", stderr_path);
        print_file("attack log", log_path);
        // The reports are named from the log_path prefix set in launch, so any file starting with
        // "sanitizer" is one.
        for (const auto &entry : std::filesystem::directory_iterator(dir))
            if (entry.path().filename().string().rfind("sanitizer", 0) == 0)
                print_file("sanitizer report", entry.path());
    }
    std::filesystem::remove_all(dir);
}

std::string TarnvaleTest::config(const std::string &extra) const
{
    // Read when the text is built, so start_backend must come first; otherwise the webserver line
    // names dead_port.
    int web_port = web.pid > 0 ? web.port : dead_port;
    return "# written by the e2e harness\n"
           "listen 127.0.0.1 " +
           std::to_string(port) +
           "\n"
           "user " +
           current_user_name() +
           "\n"
           "attacklog " +
           log_path +
           "\n"
           "blockurl " +
           BLOCK_URL +
           "\n"
           "webserver 127.0.0.1 " +
           std::to_string(web_port) + "\n" + extra;
}

int TarnvaleTest::launch(const std::string &config_text)
{
    write_file(conf_path, config_text);
    spawn_options opts;
    opts.stdout_path = stdout_path;
    opts.stderr_path = stderr_path;
    opts.close_standard = close_standard;
    opts.groups = start_groups;
    opts.env = launch_env;
    // Set after launch_env is copied, so this pid file path always wins over a value the test set.
    opts.env["TARNVALE_PIDFILE"] = pid_path;
    // A sanitizer build of the daemon reports into the temp dir: its standard error
    // is /dev/null once it runs.
    for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
        const char *old = getenv(name);
        // An existing option string is kept and log_path appended after a colon:
        // ASAN_OPTIONS=detect_leaks=1 becomes detect_leaks=1:log_path=<dir>/sanitizer.
        std::string value = old && old[0] ? std::string(old) + ":" : "";
        opts.env[name] = value + "log_path=" + dir + "/sanitizer";
    }
    // launch_prefix, when set, is run with the binary and configuration path as its arguments; its
    // first element must be a full path, since spawn_program uses execve.
    std::vector<std::string> argv = launch_prefix;
    argv.insert(argv.end(), {TARNVALE_BINARY, conf_path});
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    pid_t parent = spawn_program(argv, opts);
    // The started process ends once the daemon runs in the background; its status is kept in
    // start_status for failure messages.
    start_status = wait_exit(parent, START_TIMEOUT_MS);
    return start_status;
}

pid_t TarnvaleTest::wait_for_pidfile()
{
    bool written = wait_until(
        [&] {
            std::string text = read_file(pid_path);
            // Only a text ending in a newline counts, so a file read while the daemon is still
            // writing it is not parsed half done; atoi then takes the leading digits.
            return !text.empty() && text.back() == '\n';
        },
        START_TIMEOUT_MS);
    return written ? std::atoi(read_file(pid_path).c_str()) : 0;
}

bool TarnvaleTest::start_daemon(const std::string &config_text)
{
    // Three stages, each with its own failure message carrying the daemon's stderr: the starter
    // exits 0, the pid file appears, the port accepts connections. daemon_pid is set before the
    // last stage, so TearDown still stops the daemon when that stage fails.
    if (launch(config_text) != 0) {
        ADD_FAILURE() << "tarnvale exited with " << start_status << ": " << read_file(stderr_path);
        return false;
    }
    daemon_pid = wait_for_pidfile();
    if (daemon_pid <= 0) {
        ADD_FAILURE() << "no pid file: " << read_file(stderr_path);
        return false;
    }
    bool listening = wait_until([&] { return accepts_connections(port); }, START_TIMEOUT_MS);
    if (!listening)
        ADD_FAILURE() << "the daemon does not accept connections: " << read_file(stderr_path);
    return listening;
}

int TarnvaleTest::stop_daemon(int sig)
{
    // Waiting on the daemon's pid works only because SetUp made this process a subreaper. After a
    // timeout the daemon is killed, yet -1 is still returned so TearDown flags the unclean stop;
    // daemon_pid is cleared either way.
    if (daemon_pid <= 0)
        return -1;
    kill(daemon_pid, sig);
    int status = wait_exit(daemon_pid, STOP_TIMEOUT_MS);
    if (status == -1) {
        kill(daemon_pid, SIGKILL);
        wait_exit(daemon_pid, 1000);
    }
    daemon_pid = 0;
    return status;
}

bool TarnvaleTest::start_backend(const std::string &server_extra)
{
    // The back-end's files live under this test's temp dir.
    return web.start(dir, server_extra);
}

bool TarnvaleTest::wait_for_log(const std::string &needle, int timeout_ms) const
{
    // Rereads the whole attack log at every poll.
    return wait_until([&] { return attack_log().find(needle) != std::string::npos; }, timeout_ms);
}

std::string TarnvaleTest::log_after_marker()
{
    // Each call uses a new URL, so the record of an earlier marker cannot satisfy this wait. The
    // reply itself is not checked; only the log record matters.
    std::string url = "/log-marker-" + std::to_string(++markers);
    round_trip(port, "PUT " + url + " HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(wait_for_log(url)) << "the marker record never reached the attack log";
    return attack_log();
}
