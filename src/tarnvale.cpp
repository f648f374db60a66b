// The process itself: start-up in its fixed order, the server record and its
// listeners, the main loop, the signal handlers and shutdown.
#include "tarnvale.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "conn.h"
#include "currenttime.h"
#include "sizes.h"

// The pid file; the environment can move it (tests run several daemons at once).
constexpr const char PIDFILE_DEFAULT[] = "/var/run/tarnvale.pid";
constexpr const char PIDFILE_ENV[] = "TARNVALE_PIDFILE";
constexpr int LISTEN_BACKLOG = 4096;
// The main loop waits at most this long for events in one turn.
constexpr int TURN_WAIT_MS = 1;
// Web servers marked down are probed again once more than this many seconds passed.
constexpr int HEALTH_CHECK_SECONDS = 180;
// How long a connect may take: with two or more web servers another one is tried
// sooner.
constexpr int CONNECT_SECONDS = 80;
constexpr int CONNECT_SECONDS_MANY = 10;
// Descriptors kept back from clients for the process's own files.
constexpr int RESERVED_FDS = 5;

volatile sig_atomic_t stop_tarnvale = 0;
volatile sig_atomic_t toggle_trace = 0;
server *tarnvale = nullptr;

static const char *pidfile_path;

static void open_standard_descriptors();
static void print_usage();
static void write_pidfile();
static void install_signals();
static dns *resolver_init();
static void drop_privileges();
static void open_logs_and_balancer();
static void detach_standard_streams();
static void main_loop(int32_t last_check);
static void shutdown_and_exit();
static void fail(const char *what);

int tarnvale_start(int argc, char **argv)
{
    open_standard_descriptors();
    if (argc < 2 || argv[1][0] == '-') {
        print_usage();
        exit(1);
    }
    set_current_time();
    if (config_init(argv[1]) == -1)
        exit(1);

    // A failed fork leaves the started process to go on, still attached.
    pid_t pid = fork();
    if (pid > 0)
        exit(0);

    write_pidfile();
    install_signals();
    server_init();
    if (server_listen() == -1)
        return -1;
    drop_privileges();
    open_logs_and_balancer();
    int32_t last_check = get_current_time();
    detach_standard_streams();
    main_loop(last_check);
    shutdown_and_exit();
    return 0;
}

void tarnvale_stop(int) { stop_tarnvale = 1; }

// The handler may interrupt the event thread in the middle of reading the switch, so
// it only asks; the main loop flips the switch between turns.
void change_enable_debug(int) { toggle_trace = 1; }

void server_toggle_trace()
{
    if (!toggle_trace)
        return;
    toggle_trace = 0;
    if (tarnvale->errorlog)
        tarnvale->errorlog->trace = tarnvale->errorlog->trace ? 0 : 1;
}

// Descriptor 0 means "no socket" throughout the connection records, so 0, 1 and 2
// must be taken before any socket is made: a daemon started with one of them closed
// gets it on /dev/null.
static void open_standard_descriptors()
{
    for (;;) {
        int fd = open("/dev/null", O_RDWR);
        if (fd < 0)
            return;
        if (fd > STDERR_FILENO) {
            close(fd);
            return;
        }
    }
}

static void print_usage()
{
    printf("tarnvale: Version %s\n", TARNVALE_VERSION);
    printf("Usage: tarnvale <path/to/tarnvale.conf>\n");
    printf("       This program should not be directly invoked by the\n");
    printf("       end user.  Instead, use the script tarnvale.sh to\n");
    printf("       start and stop the tarnvale server.\n");
}

// The pid file holds the daemon's pid and a line feed; a pid file that cannot be
// created is not an error.
static void write_pidfile()
{
    const char *env = getenv(PIDFILE_ENV);
    pidfile_path = env && env[0] ? env : PIDFILE_DEFAULT;
    int fd = open(pidfile_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return;
    char text[32];
    int n = snprintf(text, sizeof text, "%d\n", static_cast<int>(getpid()));
    write_buffer(fd, text, n);
    close(fd);
    if (chown(pidfile_path, Config.uid, Config.gid) != 0) {
        // The owner only matters to a wrapper script that runs as the configured user.
    }
}

// Handlers stay installed after each delivery, and the calls they interrupt resume.
static void set_handler(int sig, void (*handler)(int))
{
    struct sigaction sa = {};
    sa.sa_handler = handler;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
}

static void install_signals()
{
    set_handler(SIGHUP, SIG_IGN);
    set_handler(SIGCHLD, SIG_IGN);
    set_handler(SIGPIPE, SIG_IGN);
    set_handler(SIGTERM, tarnvale_stop);
    set_handler(SIGINT, tarnvale_stop);
    set_handler(SIGUSR1, change_enable_debug);
}

// The server record, the engine, the connection table and the six pools. Every
// per-connection block is sized from the descriptor capacity N: P = (N/2)*2/3
// blocks for the big pools, K = (N/2)/4 for the short keys.
void server_init()
{
    tarnvale = static_cast<server *>(calloc(1, sizeof(server)));
    if (!tarnvale)
        fail("cannot allocate the server record");
    int n = Config.max_fds;
    sockets_params params = {};
    params.max_fds = n;
    // Every client may need a server socket beside its own.
    params.max_clients = (n - RESERVED_FDS - Config.nlisten - Config.nwebservers) / 2;
    params.connect_seconds = Config.nwebservers >= 2 ? CONNECT_SECONDS_MANY : CONNECT_SECONDS;
    params.room = conn_evict_one;
    // Host mode: each request names the host it goes to, so names must be resolved.
    if (Config.nwebservers == 0) {
        params.dns = resolver_init();
        if (!params.dns)
            fail("cannot set up the socket event engine");
    }
    if (sockets_init(&tarnvale->sockets, &params) == -1)
        fail("cannot set up the socket event engine");
    tarnvale->conns = static_cast<conn *>(calloc(n > 0 ? n : 1, sizeof(conn)));
    if (!tarnvale->conns)
        fail("cannot allocate the connection table");
    int p = ((n / 2) * 2) / 3;
    int k = (n / 2) / 4;
    bufferpool_init(&tarnvale->request_pool, REQUEST_BLOCK, p);
    bufferpool_init(&tarnvale->decode_pool, DECODE_BLOCK, p);
    bufferpool_init(&tarnvale->reply_pool, REPLY_BLOCK, p);
    bufferpool_init(&tarnvale->key64_pool, KEY_SHORT_BLOCK, k);
    bufferpool_init(&tarnvale->key128_pool, KEY_BLOCK, p);
    bufferpool_init(&tarnvale->body_pool, RELAY_BLOCK, p);
}

// The resolver of host mode, with its cache when caching is on; NULL when it cannot be
// set up. A resolver whose workers did not all start is not freed: a started worker
// may still use it.
static dns *resolver_init()
{
    dns *d = static_cast<dns *>(calloc(1, sizeof(dns)));
    if (!d)
        return nullptr;
    int size = Config.enable_dns_caching ? DNS_CACHE_SIZE : 0;
    if (dns_init(d, size, Config.dns_expires) < 0)
        return nullptr;
    return d;
}

// Sockets made before a failure stay open: the process ends right after.
int server_listen()
{
    sockets *s = &tarnvale->sockets;
    for (int i = 0; i < Config.nlisten; i++) {
        const addr_slot *addr = &Config.listen[i];
        int fd = sockets_new(s, addr->sa.sa_family);
        if (fd == -1) {
            fprintf(stderr, "ERROR: Unable to create listening socket, %s\n", strerror(errno));
            return -1;
        }
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        socklen_t len = addr->sa.sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        if (bind(fd, &addr->sa, len) != 0) {
            int err = errno;
            fprintf(stderr, "ERROR: Cannot bind to %s, %s\n", sockets_to_string(addr),
                    strerror(err));
            return -1;
        }
        if (listen(fd, LISTEN_BACKLOG) != 0) {
            int err = errno;
            fprintf(stderr, "ERROR: Cannot listen on %s, %s\n", sockets_to_string(addr),
                    strerror(err));
            return -1;
        }
        sockets_listen(s, fd, conn_accept_cb, tarnvale);
    }
    return 0;
}

// Listeners are bound with the starting privileges; everything after runs as the
// configured user. A root process first leaves its supplementary groups (setgid
// alone would keep root's), and any failed step ends start-up: a daemon that
// believes it dropped root but did not must not serve.
static void drop_privileges()
{
    if (geteuid() != 0) {
        // An unprivileged process can only "switch" to itself; nothing to check.
        if (setgid(Config.gid) != 0 || setuid(Config.uid) != 0) {
        }
        return;
    }
    gid_t gid = static_cast<gid_t>(Config.gid);
    if (setgroups(0, nullptr) != 0) {
        fprintf(stderr, "ERROR: Cannot drop supplementary groups, %s\n", strerror(errno));
        exit(1);
    }
    if (setgid(gid) != 0) {
        fprintf(stderr, "ERROR: Cannot set group id %d, %s\n", Config.gid, strerror(errno));
        exit(1);
    }
    if (setuid(static_cast<uid_t>(Config.uid)) != 0) {
        fprintf(stderr, "ERROR: Cannot set user id %d, %s\n", Config.uid, strerror(errno));
        exit(1);
    }
}

// Both logs share the attacklog file; without it nothing is logged at all. The load
// balancer exists only in web server mode.
static void open_logs_and_balancer()
{
    if (Config.attacklog) {
        tarnvale->errorlog = static_cast<errorlog *>(calloc(1, sizeof(errorlog)));
        if (!tarnvale->errorlog)
            fail("cannot allocate the error log");
        errorlog_init(tarnvale->errorlog, Config.attacklog);
        tarnvale->accesslog = static_cast<accesslog *>(calloc(1, sizeof(accesslog)));
        if (!tarnvale->accesslog)
            fail("cannot allocate the attack log");
        accesslog_init(tarnvale->accesslog, Config.attacklog);
    }
    if (Config.nwebservers > 0) {
        tarnvale->loadbalancer = static_cast<loadbalancer *>(calloc(1, sizeof(loadbalancer)));
        if (!tarnvale->loadbalancer)
            fail("cannot allocate the load balancer");
        loadbalancer_init(tarnvale->loadbalancer, &tarnvale->sockets, tarnvale->errorlog,
                          Config.webservers, Config.nwebservers);
    }
}

// Messages of every earlier step still reached the caller's terminal.
static void detach_standard_streams()
{
    int fd = open("/dev/null", O_RDWR);
    if (fd < 0)
        return;
    dup2(fd, STDIN_FILENO);
    dup2(fd, STDOUT_FILENO);
    dup2(fd, STDERR_FILENO);
    if (fd > STDERR_FILENO)
        close(fd);
}

// One turn: the engine, a requested flip of tracing, the health check of servers
// marked down, the clock. The check compares the clock of the previous turn, so it
// can come one turn late.
static void main_loop(int32_t last_check)
{
    int32_t now = last_check;
    while (!stop_tarnvale) {
        sockets_checkevents(&tarnvale->sockets, TURN_WAIT_MS);
        attacklog_tick(tarnvale->accesslog);
        server_toggle_trace();
        if (Config.nwebservers > 1 && now - last_check > HEALTH_CHECK_SECONDS) {
            loadbalancer_check_webservers(tarnvale->loadbalancer);
            last_check = now;
        }
        set_current_time();
        now = get_current_time();
    }
}

// Queued attack records are written before the log closes; open connections end
// with the process.
static void shutdown_and_exit()
{
    if (tarnvale->accesslog)
        accesslog_close(tarnvale->accesslog);
    if (tarnvale->errorlog)
        errorlog_close(tarnvale->errorlog);
    unlink(pidfile_path);
    exit(0);
}

static void fail(const char *what)
{
    fprintf(stderr, "ERROR: %s\n", what);
    exit(1);
}
