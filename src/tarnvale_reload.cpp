// Reload by handing the listening sockets over to a new process. Re-reading the file
// inside this process would have to swap every setting, pattern, pool size, resolver
// and log under connections still using them; a new process reads the file exactly
// as a start does, whatever directives it holds, and the connections of this one
// keep the settings they began with until they end. The listening sockets are the
// same kernel sockets in both processes, so a client connecting meanwhile waits in
// their backlog for whichever process accepts first: none is refused.
//
// This process serves as the configured user, but the new one must start with the
// rights a start has: to read keys only root or the ssl-cert group may read, and to
// bind ports below 1024. So the keeper (tarnvale_keeper.cpp), forked before this
// process gave its rights up, starts the new one; without a keeper this process
// starts it itself, with its own rights.
#include "tarnvale.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include "conf.h"
#include "currenttime.h"
#include "log.h"
#include "status.h"

extern char **environ;

// The environment entry that hands the listeners over: "READY:DONE:FD,FD,...", READY
// the pipe to report on, DONE the pipe whose end says the predecessor no longer
// accepts, each FD a listening socket.
constexpr const char HANDOVER_ENV[] = "TARNVALE_HANDOVER";
constexpr int HANDOVER_TEXT = 256;
// The user id the previous process served as: a reload keeps the user.
constexpr const char HANDOVER_UID_ENV[] = "TARNVALE_HANDOVER_UID";
// The environment entry that hands the status counters over: "FD", a descriptor of the
// shared memory that holds them.
constexpr const char COUNTERS_ENV[] = "TARNVALE_COUNTERS";
constexpr int COUNTERS_TEXT = 48;
// A new process that has neither served nor failed after this long is ended.
constexpr int RELOAD_SECONDS = 60;
// The new process's messages kept for the error log.
constexpr int RELOAD_ERRORS = 2048;
constexpr char READY_BYTE = 'R';
// How long a successor waits for its predecessor to stop accepting.
constexpr int DONE_WAIT_MS = 10000;

// What this process was started as: a reload starts the same again.
static char program[PATH_MAX];
static char confpath[PATH_MAX];

// The successor's side: listeners handed over and the pipe to report on.
static int inherited[HANDOVER_MAX]; // -1 once taken or closed
static int ninherited;
static int ready_fd = -1;
static int done_fd = -1;
static int predecessor_uid = -1; // -1 when not said
static int counters_in = -1;     // the status counters handed over, until status_init takes them

// The predecessor's side: the reload in progress, if any.
static pid_t child;                // the new process; 0 when no reload runs
static bool child_kept;            // started by the keeper, which alone can end it
static int child_ready = -1;       // read end of its ready pipe
static int child_errors = -1;      // read end of its standard error
static int child_done = -1;        // write end of its done pipe, closed once we stop accepting
static int child_deadline;         // cached-clock second after which it is ended
static char errors[RELOAD_ERRORS]; // what it wrote, not yet logged
static int errors_len;

static void parse_handover(const char *text);
static bool same_address(const addr_slot *a, const addr_slot *b);
static void reload_start();
static int start_successor(const int *listeners, int n, int ready, int errout, int done);
static void reload_follow();
static void end_child();
static void collect_errors();
static void log_errors(const char *prefix);
static void reload_end();
static void begin_draining(pid_t successor);
static bool env_named(const char *entry, const char *name);
static void set_nonblocking(int fd);

bool reload_init(const char *path)
{
    ssize_t n = readlink("/proc/self/exe", program, sizeof program - 1);
    program[n > 0 ? n : 0] = 0;
    // After an upgrade the link names the replaced file as "PATH (deleted)": the
    // path is what a reload must start.
    constexpr const char DELETED[] = " (deleted)";
    size_t len = strlen(program);
    if (len > sizeof DELETED - 1 && strcmp(program + len - (sizeof DELETED - 1), DELETED) == 0)
        program[len - (sizeof DELETED - 1)] = 0;
    if (!realpath(path, confpath))
        snprintf(confpath, sizeof confpath, "%s", path);

    const char *counters = getenv(COUNTERS_ENV);
    if (counters) {
        char *rest = nullptr;
        long fd = strtol(counters, &rest, 10);
        if (rest != counters && *rest == 0 && fd > STDERR_FILENO && fd < INT_MAX &&
            fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC) == 0)
            counters_in = static_cast<int>(fd);
        unsetenv(COUNTERS_ENV);
    }
    const char *text = getenv(HANDOVER_ENV);
    if (!text)
        return false;
    parse_handover(text);
    const char *uid = getenv(HANDOVER_UID_ENV);
    char *end = nullptr;
    long id = uid ? strtol(uid, &end, 10) : -1;
    predecessor_uid = uid && end != uid && *end == 0 && id >= 0 && id < INT_MAX ? id : -1;
    unsetenv(HANDOVER_ENV); // neither is handed on to a later reload
    unsetenv(HANDOVER_UID_ENV);
    return true;
}

int reload_predecessor_uid() { return predecessor_uid; }

int reload_take_listener(const addr_slot *addr)
{
    for (int i = 0; i < ninherited; i++) {
        if (inherited[i] < 0)
            continue;
        addr_slot bound = {};
        socklen_t len = sizeof bound;
        if (getsockname(inherited[i], &bound.sa, &len) != 0 || !same_address(&bound, addr))
            continue;
        int fd = inherited[i];
        inherited[i] = -1;
        return fd;
    }
    return -1;
}

int reload_counters_fd()
{
    int fd = counters_in;
    counters_in = -1;
    return fd;
}

void reload_close_unused()
{
    for (int i = 0; i < ninherited; i++)
        if (inherited[i] >= 0)
            close(inherited[i]);
    ninherited = 0;
}

// The predecessor closes its end of the done pipe once it has stopped accepting (or
// ends, which closes it too): from then on every connection is this process's.
void reload_ready()
{
    if (ready_fd < 0)
        return;
    write_buffer(ready_fd, &READY_BYTE, 1);
    close(ready_fd);
    ready_fd = -1;
    if (done_fd < 0)
        return;
    pollfd p = {done_fd, POLLIN, 0};
    while (poll(&p, 1, DONE_WAIT_MS) < 0 && errno == EINTR) {
    }
    close(done_fd);
    done_fd = -1;
}

void server_reload()
{
    if (reload_tarnvale) {
        reload_tarnvale = 0;
        reload_start();
    }
    if (child)
        reload_follow();
}

// A pipe descriptor of the handover text followed by ':', or -1.
static int handover_pipe(char **rest)
{
    char *end = nullptr;
    long fd = strtol(*rest, &end, 10);
    if (end == *rest || *end != ':') {
        *rest += strlen(*rest);
        return -1;
    }
    *rest = end + 1;
    if (fd <= STDERR_FILENO || fd >= INT_MAX || fcntl(static_cast<int>(fd), F_GETFD) < 0)
        return -1;
    fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
}

// "READY:DONE:FD,FD,...". Every number must name an open descriptor; the rest is ignored.
static void parse_handover(const char *text)
{
    char copy[HANDOVER_TEXT];
    snprintf(copy, sizeof copy, "%s", text);
    char *rest = copy;
    char *end = nullptr;
    long fd;
    ready_fd = handover_pipe(&rest);
    done_fd = handover_pipe(&rest);
    while (*rest && ninherited < HANDOVER_MAX) {
        fd = strtol(rest, &end, 10);
        if (end == rest)
            break;
        int listening = 0;
        socklen_t len = sizeof listening;
        if (fd > STDERR_FILENO && fd < INT_MAX &&
            getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 &&
            listening)
            inherited[ninherited++] = static_cast<int>(fd);
        rest = *end == ',' ? end + 1 : end;
    }
}

// Family, port and address; for IPv6 the scope too.
static bool same_address(const addr_slot *a, const addr_slot *b)
{
    if (a->sa.sa_family != b->sa.sa_family)
        return false;
    if (a->sa.sa_family == AF_INET6)
        return a->in6.sin6_port == b->in6.sin6_port &&
               memcmp(&a->in6.sin6_addr, &b->in6.sin6_addr, sizeof a->in6.sin6_addr) == 0 &&
               a->in6.sin6_scope_id == b->in6.sin6_scope_id;
    return a->in4.sin_port == b->in4.sin_port && a->in4.sin_addr.s_addr == b->in4.sin_addr.s_addr;
}

// Starts the successor with every listener of the engine; nothing else of this
// process reaches it.
static void reload_start()
{
    errorlog *log = tarnvale->errorlog;
    if (child || tarnvale->draining) {
        errorlog_printf(log, nullptr, "reload ignored: %s",
                        child ? "a reload is already under way" : "this process is draining");
        return;
    }
    sockets *s = &tarnvale->sockets;
    int listeners[HANDOVER_MAX];
    int n = 0;
    for (int fd = 0; fd <= s->max_fd && n < HANDOVER_MAX; fd++)
        if (s->items[fd].op == SOCK_OP_LISTEN)
            listeners[n++] = fd;

    int ready[2] = {-1, -1}, errout[2] = {-1, -1}, done[2] = {-1, -1};
    int err = 0;
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(errout, O_CLOEXEC) != 0 ||
        pipe2(done, O_CLOEXEC) != 0)
        err = errno;
    else
        err = start_successor(listeners, n, ready[1], errout[1], done[0]);
    for (int fd : {ready[1], errout[1], done[0]})
        if (fd >= 0)
            close(fd);
    if (err != 0) {
        errorlog_printf(log, nullptr, "reload failed: cannot start %s, %s", program, strerror(err));
        for (int fd : {ready[0], errout[0], done[1]})
            if (fd >= 0)
                close(fd);
        return;
    }
    child_ready = ready[0];
    child_errors = errout[0];
    child_done = done[1];
    set_nonblocking(child_ready);
    set_nonblocking(child_errors);
    child_deadline = get_current_time() + RELOAD_SECONDS;
    errors_len = 0;
    errorlog_printf(log, nullptr, "reload: started process %d with %s", static_cast<int>(child),
                    confpath);
}

// Through the keeper when there is one; with this process's rights when not.
static int start_successor(const int *listeners, int n, int ready, int errout, int done)
{
    int err = keeper_spawn(listeners, n, ready, errout, done, status_counters_fd(), &child);
    child_kept = err != KEEPER_GONE;
    if (child_kept)
        return err;
    errorlog_printf(tarnvale->errorlog, nullptr,
                    "reload: no keeper; process %d starts the new one as user %d",
                    static_cast<int>(getpid()), static_cast<int>(geteuid()));
    return reload_spawn(listeners, n, ready, errout, done, status_counters_fd(), &child);
}

// The successor sees /dev/null as input, the error pipe as output and error, the
// ready pipe as descriptor 3, the done pipe as 4, the listeners from 5 on and the
// status counters after them (TARNVALE_COUNTERS names it). Every
// descriptor is first copied above that range, so that placing one never overwrites
// another still to be placed; all others end at the exec.
int reload_spawn(const int *listeners, int n, int ready, int errout, int done, int counters,
                 pid_t *pid)
{
    constexpr int PIPES = 3;
    int first = STDERR_FILENO + 1;
    int high[HANDOVER_MAX + PIPES + 1];
    int nhigh = 0;
    int err = 0;
    const int sources[PIPES] = {ready, errout, done};
    for (int i = 0; i < n + PIPES && err == 0; i++) {
        int fd = i < PIPES ? sources[i] : listeners[i - PIPES];
        high[nhigh] = fcntl(fd, F_DUPFD_CLOEXEC, first + n + 3);
        if (high[nhigh] < 0)
            err = errno;
        else
            nhigh++;
    }
    // Without a shared record the successor counts afresh.
    int counters_high = -1;
    int counters_at = first + 2 + n;
    if (err == 0 && counters >= 0)
        counters_high = fcntl(counters, F_DUPFD_CLOEXEC, first + n + 3);
    char counters_env[COUNTERS_TEXT];
    snprintf(counters_env, sizeof counters_env, "%s=%d", COUNTERS_ENV, counters_at);

    char handover[HANDOVER_TEXT];
    int len = snprintf(handover, sizeof handover, "%s=%d:%d:", HANDOVER_ENV, first, first + 1);
    for (int i = 0; i < n && len < HANDOVER_TEXT; i++)
        len += snprintf(handover + len, sizeof handover - len, i ? ",%d" : "%d", first + 2 + i);

    char uid[48];
    snprintf(uid, sizeof uid, "%s=%d", HANDOVER_UID_ENV, Config.uid);

    int count = 0;
    while (environ[count])
        count++;
    char **envp = static_cast<char **>(calloc(count + 4, sizeof(char *)));
    if (!envp && err == 0)
        err = ENOMEM;
    int k = 0;
    for (int i = 0; envp && i < count; i++)
        if (!env_named(environ[i], HANDOVER_ENV) && !env_named(environ[i], HANDOVER_UID_ENV) &&
            !env_named(environ[i], COUNTERS_ENV))
            envp[k++] = environ[i];
    if (envp) {
        envp[k++] = handover;
        envp[k++] = uid;
        if (counters_high >= 0)
            envp[k++] = counters_env;
    }

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (err == 0) {
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, high[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, high[1], STDERR_FILENO);
        posix_spawn_file_actions_adddup2(&actions, high[0], first);
        posix_spawn_file_actions_adddup2(&actions, high[2], first + 1);
        for (int i = 0; i < n; i++)
            posix_spawn_file_actions_adddup2(&actions, high[PIPES + i], first + 2 + i);
        if (counters_high >= 0)
            posix_spawn_file_actions_adddup2(&actions, counters_high, counters_at);
        posix_spawn_file_actions_addclosefrom_np(&actions, counters_at + 1);
        // The successor starts with no signal blocked and every caught one at its
        // default, as a process started from a shell would.
        posix_spawnattr_init(&attr);
        sigset_t none, caught;
        sigemptyset(&none);
        sigemptyset(&caught);
        for (int sig : {SIGHUP, SIGTERM, SIGINT, SIGUSR1, SIGUSR2, SIGCHLD, SIGPIPE})
            sigaddset(&caught, sig);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &caught);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        char *argv[] = {program, confpath, nullptr};
        err = posix_spawn(pid, program, &actions, &attr, argv, envp);
        if (err != 0)
            *pid = 0;
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    for (int i = 0; i < nhigh; i++)
        close(high[i]);
    if (counters_high >= 0)
        close(counters_high);
    free(envp);
    return err;
}

// One look at the new process per turn: its messages, then its ready byte or its end.
static void reload_follow()
{
    collect_errors();
    char byte = 0;
    ssize_t n = read(child_ready, &byte, 1);
    if (n == 1 && byte == READY_BYTE) {
        pid_t successor = child;
        log_errors("reload: ");
        begin_draining(successor);
        reload_end(); // closing the done pipe lets the successor go on
        return;
    }
    if (n == 0 || n == 1) {
        // It ended before serving, so its messages are all in the pipe now; one that
        // wrote anything else is not ours to trust and is ended. The keeper collects
        // one it started either way.
        if (n == 1 || child_kept)
            end_child();
        collect_errors();
        log_errors("reload failed: ");
        errorlog_printf(tarnvale->errorlog, nullptr,
                        "reload failed: process %d did not start; the running configuration "
                        "stays",
                        static_cast<int>(child));
        reload_end();
        return;
    }
    if (get_current_time() > child_deadline) {
        end_child();
        collect_errors();
        log_errors("reload failed: ");
        errorlog_printf(tarnvale->errorlog, nullptr,
                        "reload failed: process %d did not start within %d seconds and was "
                        "ended; the running configuration stays",
                        static_cast<int>(child), RELOAD_SECONDS);
        reload_end();
    }
}

// Kills the new process. One the keeper started runs with rights this process no
// longer has, and only the keeper may collect it: the keeper ends it.
static void end_child()
{
    if (child_kept)
        keeper_end(child);
    else
        kill(child, SIGKILL);
}

// Reads what the new process wrote; beyond the room kept, the rest is dropped.
static void collect_errors()
{
    char scratch[512];
    for (;;) {
        ssize_t n = read(child_errors, scratch, sizeof scratch);
        if (n <= 0)
            return;
        int room = static_cast<int>(sizeof errors) - 1 - errors_len;
        int take = n < room ? static_cast<int>(n) : room;
        memcpy(errors + errors_len, scratch, take);
        errors_len += take;
    }
}

// One error-log entry per line of the new process's messages.
static void log_errors(const char *prefix)
{
    errors[errors_len] = 0;
    char *line = errors;
    while (*line) {
        char *end = strchr(line, '\n');
        if (end)
            *end = 0;
        if (*line)
            errorlog_printf(tarnvale->errorlog, nullptr, "%s%s", prefix, line);
        if (!end)
            break;
        line = end + 1;
    }
    errors_len = 0;
}

static void reload_end()
{
    close(child_ready);
    close(child_errors);
    close(child_done);
    child_ready = child_errors = child_done = -1;
    child = 0;
}

// The successor serves: this process stops accepting. Connections that arrive from
// now on wait in the shared backlog for the successor.
static void begin_draining(pid_t successor)
{
    sockets *s = &tarnvale->sockets;
    for (int fd = 0; fd <= s->max_fd; fd++)
        if (s->items[fd].op == SOCK_OP_LISTEN)
            sockets_unlisten(s, fd);
    tarnvale->draining = 1;
    errorlog_printf(tarnvale->errorlog, nullptr,
                    "reload: process %d serves now; process %d ends after its %d connection%s",
                    static_cast<int>(successor), static_cast<int>(getpid()), s->clients,
                    s->clients == 1 ? "" : "s");
}

// "NAME=..." in an environment entry.
static bool env_named(const char *entry, const char *name)
{
    size_t len = strlen(name);
    return strncmp(entry, name, len) == 0 && entry[len] == '=';
}

static void set_nonblocking(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0)
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}
