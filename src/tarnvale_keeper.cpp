// The keeper: the one part of the daemon that keeps the rights it started with.
//
// A reload's new process must be able to do what a start does: read a key that only
// root or the ssl-cert group may read, bind a port below 1024, and switch to the
// configured user. The serving process cannot: it gave those rights up. So before it
// does, it forks the keeper, which waits on a socket pair for two requests:
//
//   SPAWN  with the successor's descriptors (ready, errout, done, listeners..., and
//          the status counters' shared memory when there is one) as
//          SCM_RIGHTS: starts the program as reload_spawn does; answers its pid.
//   END    pid: kills that successor, which has not served, and collects it.
//
// Nothing else crosses. The program, its configuration path and its environment are
// the keeper's own, fixed when it was forked; the request only carries descriptors the
// serving process holds anyway. One successor at a time: once one serves, the
// serving process drains and asks for no more. The keeper ends when its channel does,
// that is when its process ends (or closes the channel). A successor that serves stays
// the keeper's child until then, and forks a keeper of its own.
//
// The keeper is the serving process's child, not its parent: the pid file and every
// signal keep naming the process that serves, and each serving process with its
// keeper is one generation that a reload replaces whole.
#include "tarnvale.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <initializer_list>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <type_traits>
#include <unistd.h>

// How long the serving process waits for an answer; the keeper only forks and execs.
constexpr int KEEPER_WAIT_MS = 5000;
// How long an ending process waits for its keeper to be gone.
constexpr int KEEPER_STOP_MS = 2000;
// The ready, error and done pipes of the successor come before its listeners.
constexpr int KEEPER_PIPES = 3;
// Then the listeners, then the status counters' shared memory when there is one.
constexpr int KEEPER_FDS = KEEPER_PIPES + HANDOVER_MAX + 1;

enum keeper_op : int {
    KEEPER_SPAWN = 1,
    KEEPER_END = 2,
};

// A request; a SPAWN's descriptors ride with it.
struct keeper_request {
    int op;       // keeper_op
    int pid;      // END: the successor to end
    int counters; // SPAWN: the last descriptor holds the status counters
};
static_assert(std::is_trivially_copyable_v<keeper_request>);

struct keeper_reply {
    int err; // 0 or an error number
    int pid; // SPAWN: the successor started
};
static_assert(std::is_trivially_copyable_v<keeper_reply>);

// The serving process's side.
static int channel = -1;     // -1 when there is no keeper
static pid_t keeper_pid = 0; // 0 when none was forked

[[noreturn]] static void keeper_main(int sock);
static void keeper_detach(int sock);
static int keeper_receive(int sock, keeper_request *req, int *fds, int *nfds);
static void keeper_answer(int sock, const keeper_request *req, const int *fds, int nfds,
                          pid_t *successor);
static int ask(const keeper_request *req, const int *fds, int nfds, keeper_reply *reply);
static void channel_lost();

int keeper_start()
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
        fprintf(stderr, "ERROR: Cannot start the keeper, %s\n", strerror(errno));
        return -1;
    }
    pid_t pid = fork();
    if (pid < 0) {
        int err = errno;
        close(sv[0]);
        close(sv[1]);
        fprintf(stderr, "ERROR: Cannot start the keeper, %s\n", strerror(err));
        return -1;
    }
    if (pid == 0) {
        close(sv[0]);
        keeper_main(sv[1]);
    }
    close(sv[1]);
    channel = sv[0];
    keeper_pid = pid;
    timeval wait = {KEEPER_WAIT_MS / 1000, 0};
    setsockopt(channel, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    setsockopt(channel, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    return 0;
}

int keeper_spawn(const int *listeners, int n, int ready, int errout, int done, int counters,
                 pid_t *pid)
{
    *pid = 0;
    if (channel < 0 || n < 0 || n > HANDOVER_MAX)
        return KEEPER_GONE;
    int fds[KEEPER_FDS] = {ready, errout, done};
    memcpy(fds + KEEPER_PIPES, listeners, n * sizeof(int));
    int nfds = KEEPER_PIPES + n;
    if (counters >= 0)
        fds[nfds++] = counters;
    keeper_request req = {KEEPER_SPAWN, 0, counters >= 0};
    keeper_reply reply = {};
    int sent = ask(&req, fds, nfds, &reply);
    if (sent == -1)
        return KEEPER_GONE;
    // Asked but not answered: the keeper may yet start a process, so this reload must
    // not start another; it fails, and the next one starts without the keeper.
    if (sent > 0)
        return sent;
    if (reply.err == 0)
        *pid = reply.pid;
    return reply.err;
}

void keeper_end(pid_t pid)
{
    keeper_request req = {KEEPER_END, static_cast<int>(pid), 0};
    keeper_reply reply = {};
    if (channel >= 0)
        ask(&req, nullptr, 0, &reply);
}

// The keeper ends at the end of its channel. SIGCHLD is ignored in the serving
// process, which would collect the keeper unseen; it is set back first, so that a
// keeper that ends from now on stays until waited for. One that ended before is gone
// already, and waitpid says so.
void keeper_stop()
{
    if (keeper_pid <= 0)
        return;
    signal(SIGCHLD, SIG_DFL);
    if (channel >= 0)
        close(channel);
    channel = -1;
    const timespec step = {0, 10 * 1000 * 1000};
    for (int waited = 0; waited < KEEPER_STOP_MS; waited += 10) {
        pid_t r = waitpid(keeper_pid, nullptr, WNOHANG);
        if (r == keeper_pid || (r < 0 && errno != EINTR))
            break;
        nanosleep(&step, nullptr);
    }
    keeper_pid = 0;
}

// The keeper's life: one request at a time, answered in order, until the channel ends.
// It exits with _exit: the buffers and handlers it was forked with are its process's.
static void keeper_main(int sock)
{
    keeper_detach(sock);
    pid_t successor = 0; // started and not yet ended; 0 when none
    for (;;) {
        keeper_request req = {};
        int fds[KEEPER_FDS];
        int nfds = 0;
        int got = keeper_receive(sock, &req, fds, &nfds);
        if (got == 0)
            _exit(0);
        if (got < 0)
            continue;
        keeper_answer(sock, &req, fds, nfds, &successor);
        for (int i = 0; i < nfds; i++)
            close(fds[i]);
    }
}

// Standard streams on /dev/null (whoever reads the daemon's output must see its end
// when the daemon detaches), every other descriptor but the channel closed (a pipe end
// held here would hide a successor's end from its predecessor), and no handler of the
// serving process: signals sent to the daemon's process group leave the keeper alone,
// which ends with its channel. SIGCHLD stays at its default, so a successor is not
// collected before END names it: its pid cannot have been reused by then.
static void keeper_detach(int sock)
{
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
    }
    if (sock > STDERR_FILENO + 1)
        close_range(STDERR_FILENO + 1, sock - 1, 0);
    close_range(sock + 1, ~0U, 0);
    for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGUSR1, SIGUSR2, SIGPIPE})
        signal(sig, SIG_IGN);
    signal(SIGCHLD, SIG_DFL);
    prctl(PR_SET_NAME, "tarnvale-keeper");
}

// 1 with a request (and its descriptors, each closed on exec), 0 when the channel has
// ended, -1 for a request that is not whole (its descriptors are closed).
static int keeper_receive(int sock, keeper_request *req, int *fds, int *nfds)
{
    alignas(cmsghdr) char control[CMSG_SPACE(KEEPER_FDS * sizeof(int))];
    iovec iov = {req, sizeof *req};
    msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
    if (n == 0 || (n < 0 && errno != EINTR))
        return 0;
    *nfds = 0;
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
            continue;
        int count = static_cast<int>((c->cmsg_len - CMSG_LEN(0)) / sizeof(int));
        for (int i = 0; i < count && *nfds < KEEPER_FDS; i++)
            memcpy(&fds[(*nfds)++], CMSG_DATA(c) + i * sizeof(int), sizeof(int));
    }
    if (n == static_cast<ssize_t>(sizeof *req) && !(msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)))
        return 1;
    for (int i = 0; i < *nfds; i++)
        close(fds[i]);
    *nfds = 0;
    return -1;
}

// SPAWN while no successor is pending, with at least its three pipes; END only for the
// successor this keeper started. Anything else is refused.
static void keeper_answer(int sock, const keeper_request *req, const int *fds, int nfds,
                          pid_t *successor)
{
    keeper_reply reply = {};
    if (req->op == KEEPER_SPAWN) {
        pid_t pid = 0;
        int counters = req->counters && nfds > KEEPER_PIPES ? fds[nfds - 1] : -1;
        int listeners = nfds - KEEPER_PIPES - (counters >= 0);
        if (*successor)
            reply.err = EBUSY;
        else if (nfds < KEEPER_PIPES)
            reply.err = EINVAL;
        else
            reply.err =
                reload_spawn(fds + KEEPER_PIPES, listeners, fds[0], fds[1], fds[2], counters, &pid);
        *successor = reply.err == 0 ? pid : *successor;
        reply.pid = static_cast<int>(pid);
    } else if (req->op == KEEPER_END && *successor && req->pid == *successor) {
        kill(*successor, SIGKILL);
        while (waitpid(*successor, nullptr, 0) < 0 && errno == EINTR) {
        }
        *successor = 0;
    } else {
        reply.err = req->op == KEEPER_END ? ESRCH : EINVAL;
    }
    send(sock, &reply, sizeof reply, MSG_NOSIGNAL);
}

// One request and its answer: 0 when answered, -1 when the request could not be sent,
// or an error number when no answer came (ETIMEDOUT after KEEPER_WAIT_MS). Without an
// answer the channel is closed, and the keeper ends.
static int ask(const keeper_request *req, const int *fds, int nfds, keeper_reply *reply)
{
    alignas(cmsghdr) char control[CMSG_SPACE(KEEPER_FDS * sizeof(int))] = {};
    iovec iov = {const_cast<keeper_request *>(req), sizeof *req};
    msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (nfds > 0) {
        msg.msg_control = control;
        msg.msg_controllen = CMSG_SPACE(nfds * sizeof(int));
        cmsghdr *c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(nfds * sizeof(int));
        memcpy(CMSG_DATA(c), fds, nfds * sizeof(int));
    }
    ssize_t n;
    while ((n = sendmsg(channel, &msg, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
    }
    if (n != static_cast<ssize_t>(sizeof *req)) {
        channel_lost();
        return -1;
    }
    while ((n = recv(channel, reply, sizeof *reply, 0)) < 0 && errno == EINTR) {
    }
    if (n != static_cast<ssize_t>(sizeof *reply)) {
        int err = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? ETIMEDOUT
                  : n < 0                                            ? errno
                                                                     : EPIPE;
        channel_lost();
        return err;
    }
    return 0;
}

// A late answer must never be taken for the answer to a later request: the channel
// goes, and with it the keeper.
static void channel_lost()
{
    errorlog_printf(tarnvale->errorlog, nullptr,
                    "reload: the keeper (process %d) does not answer; reloads start from "
                    "process %d from now on",
                    static_cast<int>(keeper_pid), static_cast<int>(getpid()));
    close(channel);
    channel = -1;
}
