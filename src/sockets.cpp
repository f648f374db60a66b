// The socket event engine: non-blocking reads, writes, connects and accepts over
// level-triggered epoll. Every operation is attempted at once when it is started,
// but its outcome is queued and handed to the callback only by the next turn.
// Deadlines and the time-out scan read the cached clock alone, which the main loop
// refreshes once per turn: reads, writes and connects count from the same second.
#include "sockets.h"

#include <arpa/inet.h>
#include <cassert>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

#include "currenttime.h"
#include "dns.h"

constexpr int TABLE_SPARE = 10;        // table entries beyond max_fds
constexpr int WRITE_BASE_SECONDS = 10; // plus 12 seconds per KiB
constexpr int WRITE_SECONDS_PER_KIB = 12;
constexpr int COMPLETION_PASSES = 3;
constexpr int BUSY_CLIENTS = 1000; // above this a turn with queued outcomes still waits
constexpr int BUSY_WAIT_MS = 1;    // that wait, which gathers more readiness per turn
constexpr int SCAN_PERIOD = 3;     // the time-out scan runs when more seconds have passed
constexpr int ACCEPT_BUDGET = 80;  // an accepted connection costs 2, an interrupted attempt 1
constexpr int DRAIN_SIZE = 1024;
constexpr int DNS_NAME_MAX = DNS_NAME_SIZE - 1;

constexpr uint32_t INTEREST_NONE = 0;
constexpr uint32_t INTEREST_INPUT = EPOLLIN | EPOLLERR | EPOLLHUP;
constexpr uint32_t INTEREST_OUTPUT = EPOLLOUT | EPOLLERR | EPOLLHUP;

static int fits_table(const sockets *s, int fd);
static int64_t monotonic_ns();
static int epoll_set(sockets *s, int fd, uint32_t interest);
static void wait_for(sockets *s, int fd, uint32_t interest);
static int epoll_collect(sockets *s, int timeout_ms);
static void set_nonblock(sockets *s, int fd);
static void socket_added(sockets *s, int fd, int is_client);
static void start_op(sockets *s, int fd, socket_op op, void *data);
static int ignore_errno(int error);
static void add_pending(sockets *s, int fd);
static void do_read(sockets *s, int fd);
static bool nothing_to_read(int fd);
static void peek_input(sockets *s, int fd);
static void do_write(sockets *s, int fd);
static void do_connect(sockets *s, int fd);
static void do_tls_read(sockets *s, int fd);
static void do_tls_write(sockets *s, int fd);
static void do_handshake(sockets *s, int fd);
static void arm_for(sockets *s, int fd, tls_status want);
static int tls_errno(tls_status st);
static void do_accept(sockets *s, int fd);
static void pause_listener(sockets *s, int fd);
static void resume_listeners(sockets *s, int closed_fd);
static void clear_event(sockets *s, int fd);
static void do_read_callback(sockets *s, int fd);
static void do_write_callback(sockets *s, int fd);
static void do_connect_callback(sockets *s, int fd);
static void do_handshake_callback(sockets *s, int fd);
static void deliver(sockets *s, int fd);
static void attempt(sockets *s, int fd);
static void run_dns_results(sockets *s);
static void run_dns_deadlines(sockets *s);
static void run_completions(sockets *s);
static void complete(sockets *s, int fd, int t);
static void handle_event(sockets *s, const epoll_event *ev);
static void scan_timeouts(sockets *s);

int sockets_init(sockets *s, const sockets_params *params)
{
    int entries = params->max_fds + TABLE_SPARE;
    *s = {};
    s->epfd = -1;
    s->max_fds = params->max_fds;
    s->max_clients = params->max_clients;
    s->connect_seconds = params->connect_seconds;
    s->client_seconds = params->client_seconds;
    s->server_seconds = params->server_seconds;
    s->items = static_cast<socket_event *>(calloc(entries, sizeof(socket_event)));
    s->epoll_events = static_cast<epoll_event *>(calloc(entries, sizeof(epoll_event)));
    if (!s->items || !s->epoll_events)
        goto err;
    s->epfd = epoll_create(entries);
    if (s->epfd < 0)
        goto err;
    s->queued = static_cast<uint8_t *>(calloc(entries, 1));
    // One slot per table entry and the one a ring keeps free: see add_pending.
    if (!s->queued || queue_init(&s->pending, entries + 1) < 0)
        goto err;
    s->last_scan = get_current_time();
    s->dns = params->dns;
    s->room = params->room;
    s->room_data = params->room_data;
    s->refresh_clock = params->refresh_clock;
    if (s->dns && s->dns->wake_fd >= 0) {
        // Answers wake the wait, however long the caller lets it be.
        epoll_event ev = {};
        ev.events = EPOLLIN;
        ev.data.fd = s->dns->wake_fd;
        if (epoll_ctl(s->epfd, EPOLL_CTL_ADD, s->dns->wake_fd, &ev) < 0)
            goto err;
    }
    return 0;

err:
    // Whatever was set up is given back; the caller ends start-up.
    free(s->pending.items);
    free(s->queued);
    if (s->epfd >= 0)
        close(s->epfd);
    free(s->items);
    free(s->epoll_events);
    *s = {};
    s->epfd = -1;
    return -1;
}

int sockets_new(sockets *s, int family)
{
    int fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    if (!fits_table(s, fd)) {
        close(fd);
        return -1;
    }
    // A head and its body go out as separate sends; with Nagle's algorithm the
    // second would wait for the peer's delayed acknowledgement of the first, tens
    // of milliseconds on every reply. Accepted sockets inherit this from their
    // listener, which is made here too.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    set_nonblock(s, fd);
    return fd;
}

int sockets_adopt(sockets *s, int fd)
{
    if (fd < 0 || !fits_table(s, fd))
        return -1;
    set_nonblock(s, fd);
    return 0;
}

int sockets_listen(sockets *s, int fd, accept_callback cb, void *data)
{
    start_op(s, fd, SOCK_OP_LISTEN, data);
    s->items[fd].accept_cb = cb;
    int error = epoll_set(s, fd, INTEREST_INPUT); // off only while no client may be accepted
    if (error == 0)
        return 0;
    // A listener nobody is told about would leave its backlog to fill for ever.
    s->items[fd].op = SOCK_OP_NONE;
    s->items[fd].accept_cb = nullptr;
    errno = error;
    return -1;
}

void sockets_unlisten(sockets *s, int fd)
{
    if (fd < 0 || !fits_table(s, fd) || s->items[fd].op != SOCK_OP_LISTEN)
        return;
    if (s->items[fd].in_epoll)
        epoll_ctl(s->epfd, EPOLL_CTL_DEL, fd, nullptr);
    s->items[fd] = {};
    for (int i = 0; i < s->npaused; i++)
        if (s->paused[i] == fd)
            s->paused[i--] = s->paused[--s->npaused];
    close(fd);
}

// The deadline of one read on its side: accepted sockets are clients.
static int read_seconds(const sockets *s, int fd)
{
    return s->items[fd].is_client ? s->client_seconds : s->server_seconds;
}

void sockets_read(sockets *s, int fd, buffer *buf, read_callback cb, void *data)
{
    sockets_read_timeout(s, fd, buf, read_seconds(s, fd), cb, data);
}

static void read_op(sockets *s, int fd, buffer *buf, int seconds, read_callback cb, void *data,
                    bool answer)
{
    start_op(s, fd, SOCK_OP_READ, data);
    socket_event *e = &s->items[fd];
    e->read_cb = cb;
    e->buffer = buf;
    e->deadline = get_current_time() + seconds;
    if (!buf && e->tls && tls_pending(e->tls)) {
        // The session read ahead (the request came with the end of the handshake):
        // those bytes will never make the socket readable again.
        e->state = SOCK_DONE;
        add_pending(s, fd);
        return;
    }
    if ((!buf || (answer && !e->tls)) && e->in_epoll) {
        // A socket epoll watches already (a kept-alive client, a server that was just
        // sent a request) is reported as soon as it is readable; a receive now would
        // most often find nothing.
        e->state = SOCK_PARKED;
        int error = epoll_set(s, fd, INTEREST_INPUT);
        if (error != 0) {
            e->error = error;
            e->state = SOCK_DONE;
            add_pending(s, fd);
        }
        return;
    }
    if (!buf) {
        peek_input(s, fd);
        return;
    }
    do_read(s, fd);
}

void sockets_read_timeout(sockets *s, int fd, buffer *buf, int seconds, read_callback cb,
                          void *data)
{
    read_op(s, fd, buf, seconds, cb, data, false);
}

void sockets_read_answer(sockets *s, int fd, buffer *buf, read_callback cb, void *data)
{
    read_op(s, fd, buf, read_seconds(s, fd), cb, data, true);
}

void sockets_watch_idle(sockets *s, int fd)
{
    socket_event *e = &s->items[fd];
    if (e->op != SOCK_OP_NONE || e->tls)
        return;
    // Refused, it stays unwatched: sockets_idle_usable then asks the socket itself.
    epoll_set(s, fd, INTEREST_INPUT);
}

int sockets_idle_usable(sockets *s, int fd)
{
    socket_event *e = &s->items[fd];
    if (e->op != SOCK_OP_NONE)
        return 0;
    // Still watched: any readiness would have been reported, and the report would
    // have taken the watch away (handle_event).
    if (e->in_epoll && e->interest == INTEREST_INPUT && !e->tls)
        return 1;
    // Not watched: a receive that takes nothing tells an idle connection from one
    // the peer has closed or written to.
    return nothing_to_read(fd);
}

void sockets_write(sockets *s, int fd, buffer *buf, write_callback cb, void *data)
{
    start_op(s, fd, SOCK_OP_WRITE, data);
    socket_event *e = &s->items[fd];
    e->write_cb = cb;
    e->buffer = buf;
    e->deadline =
        get_current_time() + WRITE_BASE_SECONDS + (WRITE_SECONDS_PER_KIB * buf->len) / 1024;
    do_write(s, fd);
}

int sockets_twin(sockets *s, int fd, bool as_client)
{
    if (as_client && s->clients >= s->max_clients && !(s->room && s->room(s->room_data)))
        return -1;
    // Above the standard descriptors: a connection's descriptors are never 0.
    int twin = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (twin < 0)
        return -1;
    if (!fits_table(s, twin)) {
        close(twin);
        return -1;
    }
    set_nonblock(s, twin);
    socket_added(s, twin, as_client ? 1 : 0);
    s->items[twin].tls = s->items[fd].tls;
    s->items[twin].twin = TWIN_SECOND;
    s->items[fd].twin = TWIN_FIRST;
    return twin;
}

void sockets_connect(sockets *s, int fd, const addr_slot *addr, connect_callback cb, void *data)
{
    socket_added(s, fd, 0);
    start_op(s, fd, SOCK_OP_CONNECT, data);
    socket_event *e = &s->items[fd];
    e->connect_cb = cb;
    e->addr = *addr;
    e->deadline = get_current_time() + s->connect_seconds;

    socklen_t len = addr->sa.sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    int rc;
    do {
        errno = 0;
        rc = connect(fd, &e->addr.sa, len);
    } while (rc < 0 && errno == EINTR);

    if (rc == 0 || errno == EISCONN) {
        e->error = 0;
        e->state = SOCK_DONE;
    } else {
        e->error = errno;
        if (e->error == 0) {
            e->state = SOCK_DONE;
        } else if (ignore_errno(e->error)) {
            e->error = 0;
            wait_for(s, fd, INTEREST_OUTPUT);
        } else {
            e->state = SOCK_DONE;
        }
    }
    add_pending(s, fd);
}

void sockets_set_tls(sockets *s, int fd, SSL *ssl) { s->items[fd].tls = ssl; }

void sockets_handshake(sockets *s, int fd, int seconds, handshake_callback cb, void *data)
{
    start_op(s, fd, SOCK_OP_HANDSHAKE, data);
    socket_event *e = &s->items[fd];
    e->handshake_cb = cb;
    e->deadline = get_current_time() + seconds;
    do_handshake(s, fd);
}

void sockets_close(sockets *s, int fd)
{
    if (fd < 0)
        return;
    if (!fits_table(s, fd)) {
        close(fd);
        return;
    }
    socket_event *e = &s->items[fd];
    uint8_t twin = e->twin;
    if (twin != TWIN_SECOND)
        tls_close(e->tls);
    bool ended = e->ended;
    // No epoll call for a socket's only descriptor: closing the only reference to
    // the socket takes it out of the epoll set, and nothing waits on the set before
    // the close below. While another descriptor keeps the socket open, the set keeps
    // this number's entry, and would report it under a number closed or reused.
    if (twin != TWIN_NONE && e->in_epoll)
        epoll_ctl(s->epfd, EPOLL_CTL_DEL, fd, nullptr);
    if (e->is_client)
        s->clients--;
    *e = {};
    if (s->npaused > 0)
        resume_listeners(s, fd);
    if (fd == s->max_fd && fd > 0) {
        while (s->max_fd > 0 && !s->items[s->max_fd].registered)
            s->max_fd--;
    }
    // Take what has already arrived, so that unread data does not turn the close
    // into a reset. Never wait: the descriptor may not have been made non-blocking.
    // With nothing unread the close alone ends the stream cleanly; otherwise the end
    // of stream goes out first, before a reset for what may still come.
    char drain[DRAIN_SIZE];
    if (twin != TWIN_SECOND && !ended && recv(fd, drain, sizeof drain, MSG_DONTWAIT) > 0)
        shutdown(fd, SHUT_WR);
    close(fd);
}

int sockets_dnslookup(sockets *s, const char *name, int len, int timeout_seconds, dns_callback cb,
                      void *data)
{
    if (!s->dns)
        return -1;
    dns_request *req = dns_alloc_request(s->dns);
    if (!req)
        return -1;
    *req = {};
    if (len < 0)
        len = 0;
    if (len > DNS_NAME_MAX)
        len = DNS_NAME_MAX;
    memcpy(req->name, name, len);
    req->name[len] = '\0';
    req->len = static_cast<int8_t>(len);
    req->callback = cb;
    req->data = data;
    req->deadline = timeout_seconds > 0 ? get_current_time() + timeout_seconds : 0;
    dns_lookup(s->dns, req);
    return 0;
}

void sockets_dnscancel(sockets *s, const void *data)
{
    if (s->dns)
        dns_cancel(s->dns, data);
}

void sockets_dnsforget(sockets *s, const char *name, int len)
{
    if (s->dns)
        dns_remove(s->dns, name, len);
}

void sockets_checkevents(sockets *s, int timeout_ms)
{
    if (s->dns) {
        run_dns_results(s);
        run_dns_deadlines(s);
    }
    run_completions(s);

    // Outcomes are still waiting: look at the sockets without sleeping, unless the
    // proxy is so busy that every turn has work anyway.
    if (s->pending.count > 0)
        timeout_ms = s->clients <= BUSY_CLIENTS ? 0 : BUSY_WAIT_MS;
    else if (timeout_ms > 0 && monotonic_ns() - s->last_ready_ns < SOCKETS_AWAKE_NS)
        timeout_ms = 0;

    int n = epoll_collect(s, timeout_ms);
    if (n > 0)
        s->last_ready_ns = monotonic_ns();
    // The wait may have slept for long: deadlines that the events below start
    // count from the time they were started, not from before the wait.
    if (timeout_ms > 0 && s->refresh_clock)
        s->refresh_clock();
    for (int i = 0; i < n; i++)
        handle_event(s, &s->epoll_events[i]);

    if (get_current_time() - s->last_scan > SCAN_PERIOD)
        scan_timeouts(s);
}

const char *sockets_to_string(const addr_slot *addr)
{
    static char text[ADDR_TEXT_MAX];
    addr_format(addr, text, sizeof text, ADDR_PORT);
    return text;
}

// A descriptor beyond the table is never used as an index.
static int fits_table(const sockets *s, int fd) { return fd >= 0 && fd < s->max_fds + TABLE_SPARE; }

static int64_t monotonic_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The epoll call is made only when the interest changes. A descriptor joins the set
// the first time an operation has to wait, and keeps its interest after the
// callback: the next operation on it is most often the same kind (a kept-alive
// client is read again, a kept server connection answers again), and would only
// ask for it back. An event that finds no operation clears it (handle_event), so a
// descriptor with nothing to do is reported at most once. Until it joins, a
// descriptor is as good as one in the set with no interest, whose only events
// (error, hang-up) are ignored while no operation is waiting.
//
// 0, or the error number epoll gave; the entry then says what the kernel holds. A
// change refused because the set no longer holds the descriptor (ENOENT: its file
// was closed under the number) is tried again as an add; EPERM and EBADF say the
// number now names something the set cannot hold.
static int epoll_set(sockets *s, int fd, uint32_t interest)
{
    socket_event *e = &s->items[fd];
    if (e->interest == interest)
        return 0;
    epoll_event ev = {};
    ev.events = interest;
    ev.data.fd = fd;
    int rc = epoll_ctl(s->epfd, e->in_epoll ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev);
    if (rc < 0 && e->in_epoll && (errno == ENOENT || errno == EPERM || errno == EBADF)) {
        e->in_epoll = 0;
        e->interest = INTEREST_NONE;
        if (errno == ENOENT)
            rc = epoll_ctl(s->epfd, EPOLL_CTL_ADD, fd, &ev);
    }
    if (rc < 0)
        return errno;
    e->in_epoll = 1;
    e->interest = interest;
    return 0;
}

// The operation waits for readiness; when epoll will not watch the descriptor it
// fails now with epoll's error, as no report would ever end the wait.
static void wait_for(sockets *s, int fd, uint32_t interest)
{
    socket_event *e = &s->items[fd];
    int error = epoll_set(s, fd, interest);
    e->error = error;
    e->state = error == 0 ? SOCK_ARMED : SOCK_DONE;
}

// Waits for readiness; returns how many records of epoll_events were filled.
static int epoll_collect(sockets *s, int timeout_ms)
{
    int n = epoll_wait(s->epfd, s->epoll_events, s->max_fds, timeout_ms);
    return n < 0 ? 0 : n;
}

// A fresh descriptor gets a fresh entry: nothing of an earlier holder of the number
// survives. The descriptor is already non-blocking: socket() and accept4() set the
// flag as they make it, which spares two fcntl calls per connection.
static void set_nonblock(sockets *s, int fd)
{
    s->items[fd] = {};
    s->items[fd].registered = 1;
    if (fd > s->max_fd)
        s->max_fd = fd;
}

static void socket_added(sockets *s, int fd, int is_client)
{
    socket_event *e = &s->items[fd];
    if (is_client && !e->is_client)
        s->clients++;
    else if (!is_client && e->is_client)
        s->clients--;
    e->is_client = static_cast<uint8_t>(is_client);
}

// Starting an operation overwrites whatever the entry held, except what belongs to
// the descriptor itself (registered, is_client).
static void start_op(sockets *s, int fd, socket_op op, void *data)
{
    assert(fits_table(s, fd));
    socket_event *e = &s->items[fd];
    socket_event fresh = {};
    fresh.registered = e->registered;
    fresh.is_client = e->is_client;
    fresh.in_epoll = e->in_epoll;
    fresh.interest = e->interest;
    fresh.addr = e->addr;
    fresh.tls = e->tls;
    fresh.ended = e->ended;
    fresh.twin = e->twin;
    *e = fresh;
    e->op = op;
    e->data = data;
}

// EINTR, EAGAIN, EALREADY and EINPROGRESS mean the operation would block.
static int ignore_errno(int error)
{
    return error == EINTR || error == EAGAIN || error == EALREADY || error == EINPROGRESS;
}

// A number already queued is not queued again: completing it looks at the entry as
// it is then, whatever was started on it since. So the ring holds each table entry
// at most once and never has to grow, and no outcome is ever lost to a refused
// growth (a lost outcome would leave its connection waiting for good).
static void add_pending(sockets *s, int fd)
{
    if (s->queued[fd])
        return;
    int rc = queue_add_fast(&s->pending, reinterpret_cast<void *>(static_cast<intptr_t>(fd)));
    assert(rc == 0); // room for every entry was made at init
    (void)rc;
    s->queued[fd] = 1;
}

// Receives what the kernel holds, up to the buffer's free space.
// Adds bytes moved on a socket to the engine's traffic counters.
static void count_bytes(sockets *s, const socket_event *e, int n, bool out)
{
    if (!s->traffic || n <= 0)
        return;
    uint64_t *counter = e->is_client ? (out ? &s->traffic->client_out : &s->traffic->client_in)
                                     : (out ? &s->traffic->server_out : &s->traffic->server_in);
    __atomic_fetch_add(counter, static_cast<uint64_t>(n), __ATOMIC_RELAXED);
}

static void do_read(sockets *s, int fd)
{
    socket_event *e = &s->items[fd];
    buffer *buf = e->buffer;
    if (!buf) {
        // Reported readable (or closed, or failed): the wait is over, and the caller
        // reads with a buffer of its own to learn which.
        e->error = 0;
        e->eof = 0;
        e->state = SOCK_DONE;
        add_pending(s, fd);
        return;
    }
    if (buf->len >= buf->size) {
        // A receive of 0 bytes returns 0, which would read as the peer's end of stream.
        e->error = ENOBUFS;
        e->eof = 0;
        e->state = SOCK_DONE;
        add_pending(s, fd);
        return;
    }
    if (e->tls)
        return do_tls_read(s, fd);
    int before = buf->len;
    ssize_t n;
    // One receive: a stream socket gives all it holds up to the space offered, so a
    // short count means there is no more for now, and a second call would only say
    // so. Level-triggered epoll reports what comes later.
    do {
        errno = 0;
        n = recv(fd, buf->data + buf->len, buf->size - buf->len, 0);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
        buf->len += static_cast<int>(n);
        count_bytes(s, e, static_cast<int>(n), false);
    }

    e->error = ignore_errno(errno) ? 0 : errno;
    e->eof = n == 0;
    e->ended |= e->eof;
    if (buf->len == before && e->error == 0 && !e->eof) {
        wait_for(s, fd, INTEREST_INPUT);
    } else {
        e->state = SOCK_DONE;
    }
    if (buf->len < buf->size)
        buf->data[buf->len] = '\0';
    add_pending(s, fd);
}

// True when a receive that peeks finds nothing yet: no byte, no end of stream, no
// error.
static bool nothing_to_read(int fd)
{
    char byte;
    ssize_t n;
    do {
        errno = 0;
        n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// A wait for input started without a buffer on a socket that epoll does not watch
// yet (one just accepted). Bytes (or the peer's end, or an error) already there end
// it at once, as a read would have: a client whose request came with its connection
// is served in the same turns as before, not evicted as a head that never began.
// Otherwise it waits for epoll, holding nothing.
static void peek_input(sockets *s, int fd)
{
    socket_event *e = &s->items[fd];
    e->error = 0;
    e->eof = 0;
    if (nothing_to_read(fd))
        wait_for(s, fd, INTEREST_INPUT);
    else
        e->state = SOCK_DONE;
    add_pending(s, fd);
}

// Sends the rest of the buffer, from `written` to its used length.
static void do_write(sockets *s, int fd)
{
    socket_event *e = &s->items[fd];
    if (e->tls)
        return do_tls_write(s, fd);
    buffer *buf = e->buffer;
    e->error = 0;
    e->state = SOCK_DONE;
    while (e->written < buf->len) {
        // The flag only spares a process that has not ignored SIGPIPE; a peer that is
        // gone still reaches the callback as EPIPE or ECONNRESET.
        ssize_t n = send(fd, buf->data + e->written, buf->len - e->written, MSG_NOSIGNAL);
        e->error = errno;
        if (n > 0) {
            e->written += static_cast<int>(n);
            e->error = 0;
            count_bytes(s, e, static_cast<int>(n), true);
        } else if (n == 0) {
            e->error = EPIPE;
            break;
        } else {
            if (ignore_errno(e->error)) {
                e->error = 0;
                wait_for(s, fd, INTEREST_OUTPUT);
            }
            break;
        }
    }
    add_pending(s, fd);
}

// The outcome of a connect in progress, from the socket's pending error.
static void do_connect(sockets *s, int fd)
{
    socket_event *e = &s->items[fd];
    int pending = 0;
    socklen_t len = sizeof pending;
    int rc;
    do {
        errno = 0;
        rc = getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &len);
    } while (rc < 0 && errno == EINTR);

    if (rc < 0) {
        e->error = EINVAL;
        e->state = SOCK_DONE;
    } else if (pending == 0) {
        e->error = 0;
        e->state = SOCK_DONE;
    } else if (ignore_errno(pending)) {
        e->error = 0;
        wait_for(s, fd, INTEREST_OUTPUT);
    } else {
        e->error = pending;
        e->state = SOCK_DONE;
    }
    add_pending(s, fd);
}

// Receives through the session until the buffer is full, the peer has closed, or
// neither the kernel nor the session holds more. The session may need to write
// before it can read (a key update): then the read waits for output room.
static void do_tls_read(sockets *s, int fd)
{
    socket_event *e = &s->items[fd];
    buffer *buf = e->buffer;
    int before = buf->len;
    tls_status st = TLS_OK;
    while (buf->len < buf->size) {
        int n = 0;
        st = tls_read(e->tls, buf->data + buf->len, buf->size - buf->len, &n);
        if (st != TLS_OK)
            break;
        buf->len += n;
    }
    count_bytes(s, e, buf->len - before, false);
    e->error = tls_errno(st);
    e->eof = st == TLS_CLOSED;
    if (buf->len == before && (st == TLS_WANT_READ || st == TLS_WANT_WRITE)) {
        arm_for(s, fd, st);
    } else {
        e->state = SOCK_DONE;
    }
    if (buf->len < buf->size)
        buf->data[buf->len] = '\0';
    add_pending(s, fd);
}

// Sends the rest of the buffer through the session. A send that must wait is tried
// again from the same byte: the session still holds the record it began.
static void do_tls_write(sockets *s, int fd)
{
    socket_event *e = &s->items[fd];
    buffer *buf = e->buffer;
    e->error = 0;
    e->state = SOCK_DONE;
    while (e->written < buf->len) {
        int n = 0;
        tls_status st = tls_write(e->tls, buf->data + e->written, buf->len - e->written, &n);
        if (st == TLS_OK) {
            e->written += n;
            count_bytes(s, e, n, true);
            continue;
        }
        if (st == TLS_WANT_READ || st == TLS_WANT_WRITE) {
            arm_for(s, fd, st);
        } else {
            e->error = st == TLS_CLOSED ? EPIPE : tls_errno(st);
        }
        break;
    }
    add_pending(s, fd);
}

static void do_handshake(sockets *s, int fd)
{
    socket_event *e = &s->items[fd];
    tls_status st = tls_handshake(e->tls);
    e->error = 0;
    e->state = SOCK_DONE;
    if (st == TLS_WANT_READ || st == TLS_WANT_WRITE) {
        arm_for(s, fd, st);
    } else if (st == TLS_CLOSED) {
        e->error = ECONNRESET;
    } else if (st == TLS_FAILED) {
        e->error = tls_errno(st);
        e->tls_error = tls_failure_code();
    }
    add_pending(s, fd);
}

static void arm_for(sockets *s, int fd, tls_status want)
{
    wait_for(s, fd, want == TLS_WANT_READ ? INTEREST_INPUT : INTEREST_OUTPUT);
}

// The error number of a session outcome: a socket error where the session met one.
static int tls_errno(tls_status st)
{
    if (st != TLS_FAILED)
        return 0;
    return errno == ECONNRESET || errno == EPIPE ? errno : EPROTO;
}

// Accepts up to the budget: the room left for clients, at most 80, 2 per accepted
// connection and 1 per interrupted attempt. The rest wait in the backlog.
static void do_accept(sockets *s, int fd)
{
    int budget = s->max_clients - s->clients;
    if (budget > ACCEPT_BUDGET)
        budget = ACCEPT_BUDGET;
    // A full table would leave a waiting client to chance: the owner may close a
    // client that holds a slot without being served, so that this one gets in.
    if (budget <= 0 && s->room && s->room(s->room_data))
        budget = s->max_clients - s->clients;
    if (budget <= 0) {
        pause_listener(s, fd);
        return;
    }
    accept_callback cb = s->items[fd].accept_cb;
    void *data = s->items[fd].data;
    int spent = 0;
    do {
        addr_slot peer = {};
        socklen_t len = sizeof peer;
        int cfd = accept4(fd, &peer.sa, &len, SOCK_NONBLOCK);
        spent++;
        if (cfd < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (!fits_table(s, cfd)) {
            close(cfd);
            continue;
        }
        set_nonblock(s, cfd);
        socket_added(s, cfd, 1);
        cb(cfd, peer, data);
        spent++;
    } while (spent < budget);
}

// With no room for a client, the listener stops waking the engine until one closes:
// the readiness of its backlog is level-triggered and would end every wait at once,
// so a full engine would spin.
static void pause_listener(sockets *s, int fd)
{
    if (s->npaused == PAUSED_MAX)
        return; // then it is simply asked again each turn
    if (epoll_set(s, fd, INTEREST_NONE) != 0)
        return; // as above
    s->paused[s->npaused++] = fd;
}

// After a close: the paused listeners wake the engine again when a client may be
// accepted; a listener that is itself being closed is forgotten.
static void resume_listeners(sockets *s, int closed_fd)
{
    bool room = s->clients < s->max_clients;
    for (int i = 0; i < s->npaused;) {
        int fd = s->paused[i];
        if (!room && fd != closed_fd) {
            i++;
            continue;
        }
        // One that epoll will not take back stays paused: the next close tries again.
        if (fd != closed_fd && s->items[fd].op == SOCK_OP_LISTEN &&
            epoll_set(s, fd, INTEREST_INPUT) != 0) {
            i++;
            continue;
        }
        s->paused[i] = s->paused[--s->npaused];
    }
}

// Empty the entry first: the callback may start the next operation or close.
static void clear_event(sockets *s, int fd)
{
    socket_event *e = &s->items[fd];
    uint8_t registered = e->registered;
    uint8_t is_client = e->is_client;
    uint8_t in_epoll = e->in_epoll;
    uint32_t interest = e->interest;
    SSL *tls = e->tls;
    uint8_t ended = e->ended;
    uint8_t twin = e->twin;
    *e = {};
    e->tls = tls;
    e->ended = ended;
    e->twin = twin;
    e->registered = registered;
    e->is_client = is_client;
    e->in_epoll = in_epoll;
    e->interest = interest;
}

static void do_read_callback(sockets *s, int fd)
{
    const socket_event *e = &s->items[fd];
    read_callback cb = e->read_cb;
    void *data = e->data;
    buffer *buf = e->buffer;
    int error = e->error;
    int eof = e->eof;
    clear_event(s, fd);
    cb(fd, data, buf, error, eof);
}

static void do_write_callback(sockets *s, int fd)
{
    const socket_event *e = &s->items[fd];
    write_callback cb = e->write_cb;
    void *data = e->data;
    buffer *buf = e->buffer;
    int error = e->error;
    clear_event(s, fd);
    cb(fd, data, buf, error);
}

static void do_connect_callback(sockets *s, int fd)
{
    const socket_event *e = &s->items[fd];
    connect_callback cb = e->connect_cb;
    void *data = e->data;
    int error = e->error;
    clear_event(s, fd);
    cb(fd, data, error);
}

static void do_handshake_callback(sockets *s, int fd)
{
    const socket_event *e = &s->items[fd];
    handshake_callback cb = e->handshake_cb;
    void *data = e->data;
    int error = e->error;
    uint32_t tls_error = e->tls_error;
    clear_event(s, fd);
    cb(fd, data, error, tls_error);
}

static void deliver(sockets *s, int fd)
{
    switch (s->items[fd].op) {
    case SOCK_OP_READ:
        do_read_callback(s, fd);
        break;
    case SOCK_OP_WRITE:
        do_write_callback(s, fd);
        break;
    case SOCK_OP_CONNECT:
        do_connect_callback(s, fd);
        break;
    case SOCK_OP_HANDSHAKE:
        do_handshake_callback(s, fd);
        break;
    default:
        break;
    }
}

// One more attempt of the entry's operation; its outcome is queued again.
static void attempt(sockets *s, int fd)
{
    switch (s->items[fd].op) {
    case SOCK_OP_READ:
        do_read(s, fd);
        break;
    case SOCK_OP_WRITE:
        do_write(s, fd);
        break;
    case SOCK_OP_CONNECT:
        do_connect(s, fd);
        break;
    case SOCK_OP_HANDSHAKE:
        do_handshake(s, fd);
        break;
    default:
        break;
    }
}

// The resolver's answers. The request goes back to its pool before the callback,
// so the address is copied out first.
static void run_dns_results(sockets *s)
{
    dns_request *results[DNS_RESULT_BATCH];
    int n = dns_getresults(s->dns, results, DNS_RESULT_BATCH);
    for (int i = 0; i < n; i++) {
        uint8_t addr[4];
        memcpy(addr, results[i]->addr, sizeof addr);
        dns_callback cb = results[i]->callback;
        void *data = results[i]->data;
        int failed = static_cast<int8_t>(results[i]->failed);
        dns_free_request(s->dns, results[i]);
        cb(addr, data, failed);
    }
}

// Lookups whose deadline has passed get ETIMEDOUT, looked for once a second. Each is
// taken out of the resolver's list before its callback, which may start or cancel
// lookups.
static void run_dns_deadlines(sockets *s)
{
    int t = get_current_time();
    if (!s->dns->waiting || t == s->last_dns_scan)
        return;
    s->last_dns_scan = t;
    while (dns_request *req = dns_take_expired(s->dns, t)) {
        dns_callback cb = req->callback;
        void *data = req->data;
        cb(nullptr, data, ETIMEDOUT);
    }
}

// Up to three passes over the queued outcomes; what a pass queues (callbacks that
// start operations, retries) is seen by the next pass or the next turn.
static void run_completions(sockets *s)
{
    void *batch[COMPLETION_BATCH];
    for (int pass = 0; pass < COMPLETION_PASSES && s->pending.count > 0; pass++) {
        int t = get_current_time();
        int n = queue_remove_many(&s->pending, batch, COMPLETION_BATCH);
        for (int i = 0; i < n; i++) {
            int fd = static_cast<int>(reinterpret_cast<intptr_t>(batch[i]));
            // Cleared first: the callback may start the next operation, which queues it
            // again for the next pass.
            s->queued[fd] = 0;
            complete(s, fd, t);
        }
    }
}

static void complete(sockets *s, int fd, int t)
{
    socket_event *e = &s->items[fd];
    if (e->op != SOCK_OP_READ && e->op != SOCK_OP_WRITE && e->op != SOCK_OP_CONNECT &&
        e->op != SOCK_OP_HANDSHAKE)
        return; // closed or idle since it was queued
    if (e->state == SOCK_DONE) {
        deliver(s, fd);
    } else if (e->state == SOCK_ARMED) {
        if (e->deadline > 0 && e->deadline < t) {
            e->error = ETIMEDOUT;
            e->state = SOCK_DONE;
            deliver(s, fd);
        } else if (e->ready) {
            e->ready = 0;
            attempt(s, fd);
        } else {
            e->state = SOCK_PARKED;
        }
    }
}

// Readiness seen while an operation is still queued only sets `ready`; a parked
// operation is attempted at once and its outcome queued for the next turn.
static void handle_event(sockets *s, const epoll_event *ev)
{
    int fd = ev->data.fd;
    if (s->dns && fd == s->dns->wake_fd) {
        // The answers themselves are taken at the start of the next turn.
        dns_clear_wakeup(s->dns);
        return;
    }
    if (!fits_table(s, fd))
        return;
    socket_event *e = &s->items[fd];
    // Also drops the stale event of a descriptor closed earlier in this batch.
    if (!e->registered)
        return;
    if (e->op == SOCK_OP_NONE) {
        // Readiness nobody waits for: the interest left over from the last wait
        // goes now, so that level-triggered epoll does not report it every turn.
        // (A watched idle socket thereby shows sockets_idle_usable the news.)
        epoll_set(s, fd, INTEREST_NONE);
        return;
    }
    int input = (ev->events & INTEREST_INPUT) != 0;
    int output = (ev->events & INTEREST_OUTPUT) != 0;
    // A TLS session waits for the readiness its last call asked for, either way.
    bool wanted = e->tls ? (ev->events & e->interest) != 0
                         : (e->op == SOCK_OP_READ && input) ||
                               ((e->op == SOCK_OP_WRITE || e->op == SOCK_OP_CONNECT) && output);

    if (e->op == SOCK_OP_LISTEN) {
        if (input)
            do_accept(s, fd);
    } else if (wanted) {
        if (e->state == SOCK_PARKED)
            attempt(s, fd);
        else
            e->ready = 1;
    } else if (input) {
        e->ready = 1;
    }
}

// Fails the parked operations whose deadline has passed, delivering each at once.
static void scan_timeouts(sockets *s)
{
    int t = get_current_time();
    s->last_scan = t;
    int last = s->max_fd;
    for (int fd = 3; fd <= last; fd++) {
        socket_event *e = &s->items[fd];
        if (!e->registered || e->op == SOCK_OP_NONE || e->state != SOCK_PARKED)
            continue;
        if (e->deadline > 0 && e->deadline < t) {
            e->error = ETIMEDOUT;
            e->state = SOCK_DONE;
            deliver(s, fd);
        }
    }
}
