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

#include "checks.h"
#include "conn.h"
#include "conf.h"
#include "currenttime.h"
#include "sizes.h"
#include "status.h"
#include "tls.h"

// The environment can move the pid file over the `pid` directive (tests run several
// daemons at once).
constexpr const char PIDFILE_ENV[] = "TARNVALE_PIDFILE";
constexpr int LISTEN_BACKLOG = 4096;
// The main loop waits at most this long for events in one turn.
// The longest sleep of an idle turn. Nothing needs a turn sooner: sockets and
// resolver answers wake the wait, signals interrupt it, and time-outs, the health
// check and the cached clock all count in whole seconds.
constexpr int TURN_WAIT_MS = 1000;
// Web servers marked down are probed again once more than this many seconds passed.
constexpr int HEALTH_CHECK_SECONDS = 180;
// How long a connect may take: with two or more web servers another one is tried
// sooner.
constexpr int CONNECT_SECONDS = 80;
constexpr int CONNECT_SECONDS_MANY = 10;
// A drained process outlives the move of the pid file by this long, and waits for the
// move at most DRAIN_WAIT_SECONDS.
constexpr int DRAIN_GRACE_SECONDS = 1;
constexpr int DRAIN_WAIT_SECONDS = 10;
// Descriptors kept back from clients for the process's own files.
constexpr int RESERVED_FDS = 5;

volatile sig_atomic_t stop_tarnvale = 0;
volatile sig_atomic_t toggle_trace = 0;
volatile sig_atomic_t reopen_logs = 0;
volatile sig_atomic_t reload_tarnvale = 0;
server *tarnvale = nullptr;

static const char *pidfile_path;

static void open_standard_descriptors();
static void command_line(int argc, char **argv);
static void print_usage(FILE *out);
static void write_pidfile();
static bool pidfile_names_this_process();
static void install_signals();
static dns *resolver_init();
static int listen_on(sockets *s, int fd, const addr_slot *addr, accept_callback cb, void *data);
static void drop_privileges();
static void open_logs_and_balancer();
static void detach_standard_streams();
static void main_loop(int32_t last_check);
static bool drained();
static void shutdown_and_exit();
static void fail(const char *what);
static int load_certificates();

// The certificates of the ssl listeners and the ticket keys: read once, before anything
// is served.
static tls_server certificates;

int tarnvale_start(int argc, char **argv)
{
    open_standard_descriptors();
    command_line(argc, argv);
    set_current_time();
    bool successor = reload_init(argv[1]);
    if (config_init(argv[1]) == -1 || checks_init() == -1)
        exit(1);
    // Before the fork, so that whoever started the daemon learns of a bad key; and
    // before privileges are dropped, as keys are often readable by root only. A
    // reload's process reads them the same way: the keeper starts it with these rights.
    if (load_certificates() == -1)
        exit(1);

    // A failed fork leaves the started process to go on, still attached. The
    // successor of a reload stays where it was started: its predecessor watches it.
    if (!successor) {
        pid_t pid = fork();
        if (pid > 0)
            exit(0);
        write_pidfile();
    }
    // While this process still has the rights of a start and no thread: the keeper
    // starts the successors of later reloads with those rights.
    if (keeper_start() == -1)
        exit(1);
    install_signals();
    server_init();
    if (server_listen() == -1 || status_listen() == -1)
        return -1;
    reload_close_unused();
    drop_privileges();
    // A process that cannot take the configured user would serve with the rights of
    // the one it replaces; one that could take another user would find the pid file
    // and the logs owned by the user it replaces. A new user takes a restart.
    int predecessor = reload_predecessor_uid();
    if (successor && (static_cast<int>(geteuid()) != Config.uid ||
                      (predecessor >= 0 && predecessor != Config.uid))) {
        fprintf(stderr, "ERROR: Cannot set user id %d, %s\n", Config.uid, strerror(EPERM));
        exit(1);
    }
    open_logs_and_balancer();
    // Only a successor that serves replaces its predecessor's pid, once the
    // predecessor has stopped accepting: from then on the file names the one process
    // that takes new connections.
    if (successor) {
        reload_ready();
        write_pidfile();
    }
    int32_t last_check = get_current_time();
    errorlog_message(tarnvale->errorlog, ERRORLOG_NOTICE, nullptr,
                     "tarnvale %s serves: process %d, %d listener%s%s", TARNVALE_VERSION,
                     static_cast<int>(getpid()), Config.nlisten, Config.nlisten == 1 ? "" : "s",
                     successor ? ", taken over by a reload" : "");
    detach_standard_streams();
    main_loop(last_check);
    shutdown_and_exit();
    return 0;
}

void tarnvale_stop(int) { stop_tarnvale = 1; }

// The handler may interrupt the event thread in the middle of reading the switch, so
// it only asks; the main loop flips the switch between turns.
void change_enable_debug(int) { toggle_trace = 1; }

void tarnvale_reopen(int) { reopen_logs = 1; }

void tarnvale_reload(int) { reload_tarnvale = 1; }

void server_toggle_trace()
{
    if (!toggle_trace)
        return;
    toggle_trace = 0;
    errorlog *log = tarnvale->errorlog;
    if (!log)
        return;
    log->trace = log->trace ? 0 : 1;
    errorlog_printf(log, nullptr, "tracing %s", log->trace ? "on" : "off");
}

// Every log file of the server, each at its own path.
void server_reopen_logs()
{
    if (!reopen_logs)
        return;
    reopen_logs = 0;
    errorlog *elog = tarnvale->errorlog;
    queued_log *alog = tarnvale->attack_log;
    if (elog && log_reopen(elog->fd, elog->path) != 0)
        errorlog_printf(elog, nullptr, "cannot reopen %s, %s; logging goes on here", elog->path,
                        strerror(errno));
    if (alog && log_reopen(alog->fd, alog->path) != 0)
        errorlog_printf(elog, nullptr, "cannot reopen %s, %s; logging goes on here", alog->path,
                        strerror(errno));
    queued_log *rlog = tarnvale->access_log;
    if (rlog && log_reopen(rlog->fd, rlog->path) != 0)
        errorlog_printf(elog, nullptr, "cannot reopen %s, %s; logging goes on here", rlog->path,
                        strerror(errno));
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

// -h and -v answer and exit 0; -t FILE reads the file as start-up does and exits 0
// when it would start, 1 when not. Anything else that begins with "-" prints the
// usage and exits 1; a path goes on to start-up.
static void command_line(int argc, char **argv)
{
    const char *opt = argc >= 2 ? argv[1] : "";
    if (strcmp(opt, "-h") == 0 || strcmp(opt, "-?") == 0 || strcmp(opt, "--help") == 0) {
        print_usage(stdout);
        exit(0);
    }
    if (strcmp(opt, "-v") == 0 || strcmp(opt, "-V") == 0 || strcmp(opt, "--version") == 0) {
        printf("tarnvale version %s\n", TARNVALE_VERSION);
        exit(0);
    }
    if (strcmp(opt, "-t") == 0 && argc >= 3) {
        set_current_time();
        int ok = config_test(argv[2]) == 0 && checks_init() == 0;
        fprintf(ok ? stdout : stderr, "tarnvale: configuration file %s test %s\n", argv[2],
                ok ? "is successful" : "failed");
        exit(ok ? 0 : 1);
    }
    if (argc < 2 || opt[0] == '-') {
        print_usage(stdout);
        exit(1);
    }
}

static void print_usage(FILE *out)
{
    fprintf(out, "tarnvale: Version %s\n", TARNVALE_VERSION);
    fprintf(out, "Usage: tarnvale <path/to/tarnvale.conf>\n");
    fprintf(out, "       This program should not be directly invoked by the\n");
    fprintf(out, "       end user.  Instead, use the script tarnvale.sh to\n");
    fprintf(out, "       start and stop the tarnvale server.\n");
    fprintf(out, "Options: -t <path/to/tarnvale.conf>  test the configuration and exit\n");
    fprintf(out, "         -v                          print the version and exit\n");
    fprintf(out, "         -h                          print this text and exit\n");
    fprintf(out, "Signals: HUP reload, USR1 reopen the logs, USR2 tracing on/off, TERM stop\n");
}

// The pid file holds the daemon's pid and a line feed; a pid file that cannot be
// created is not an error.
static void write_pidfile()
{
    const char *env = getenv(PIDFILE_ENV);
    pidfile_path = env && env[0] ? env : Config.pidfile;
    int fd = open(pidfile_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return;
    char text[32];
    int n = snprintf(text, sizeof text, "%d\n", static_cast<int>(getpid()));
    write_buffer(fd, text, n);
    close(fd);
    if (chown(pidfile_path, Config.uid, Config.gid) != 0) {
        // The owner only matters to a wrapper script that runs as the configured user,
        // and to the successor of a reload, which rewrites the file as that user.
    }
}

// After a reload the file names the successor, which must keep it.
static bool pidfile_names_this_process()
{
    char text[32] = {};
    if (!pidfile_path)
        return false;
    int fd = open(pidfile_path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    return n > 0 && atoi(text) == static_cast<int>(getpid());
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
    set_handler(SIGHUP, tarnvale_reload);
    set_handler(SIGCHLD, SIG_IGN); // the successor of a reload reports through a pipe
    set_handler(SIGPIPE, SIG_IGN);
    set_handler(SIGTERM, tarnvale_stop);
    set_handler(SIGINT, tarnvale_stop);
    set_handler(SIGUSR1, tarnvale_reopen);
    set_handler(SIGUSR2, change_enable_debug);
}

// The server record, the engine, the connection table and the six pools. Every
// per-connection block is sized from the descriptor capacity N: P = (N/2)*2/3
// blocks for the big pools, K = (N/2)/4 for the short keys.
void server_init()
{
    tarnvale = static_cast<server *>(calloc(1, sizeof(server)));
    if (!tarnvale)
        fail("cannot allocate the server record");
    http_write_options heads = {};
    heads.host_mode = Config.nwebservers == 0;
    heads.sessions = Config.enable_sessions == 1;
    static_assert(sizeof heads.hostname >= HOSTNAME_SIZE);
    memcpy(heads.hostname, Config.hostname, HOSTNAME_SIZE);
    heads.hide_version = !Config.server_tokens;
    heads.hsts = Config.hsts_max_age >= 0;
    heads.hsts_max_age = Config.hsts_max_age;
    heads.hsts_subdomains = Config.hsts_include_subdomains;
    http_write_init(&heads);
    int n = Config.max_fds;
    sockets_params params = {};
    params.max_fds = n;
    // Every client may need a server socket beside its own.
    params.max_clients = (n - RESERVED_FDS - Config.nlisten - Config.nwebservers) / 2;
    params.connect_seconds = Config.server_connect_timeout > 0 ? Config.server_connect_timeout
                             : Config.nwebservers >= 2         ? CONNECT_SECONDS_MANY
                                                               : CONNECT_SECONDS;
    params.client_seconds = Config.client_timeout;
    params.server_seconds = Config.server_timeout;
    params.refresh_clock = set_current_time;
    tarnvale->tls = certificates.count > 0 ? &certificates : nullptr;
    params.room = conn_evict_one;
    params.room_data = tarnvale;
    // Host mode: each request names the host it goes to, so names must be resolved.
    if (Config.nwebservers == 0) {
        params.dns = resolver_init();
        if (!params.dns)
            fail("cannot set up the socket event engine");
    }
    if (sockets_init(&tarnvale->sockets, &params) == -1)
        fail("cannot set up the socket event engine");
    tarnvale->stats = status_init(reload_counters_fd());
    tarnvale->sockets.traffic = &tarnvale->stats->traffic;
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
    pool_init(&tarnvale->request_states, sizeof(conn_request), p);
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
    // Each connection waits for one lookup at most; as many again may be on their way
    // back after their connection stopped waiting.
    if (dns_init(d, size, Config.dns_expires, 2 * Config.max_fds) < 0)
        return nullptr;
    return d;
}

// Sockets made before a failure stay open: the process ends right after.
int server_listen()
{
    for (int i = 0; i < Config.nlisten; i++)
        if (server_open_listener(&Config.listen[i], LISTEN_BACKLOG,
                                 Config.listen_ssl[i] ? conn_accept_tls_cb : conn_accept_cb,
                                 tarnvale) == -1)
            return -1;
    return 0;
}

int server_open_listener(const addr_slot *addr, int backlog, accept_callback cb, void *data)
{
    sockets *s = &tarnvale->sockets;
    // After a reload the predecessor hands its listener over: the address is taken.
    int fd = reload_take_listener(addr);
    if (fd >= 0) {
        if (sockets_adopt(s, fd) == -1) {
            fprintf(stderr, "ERROR: Unable to create listening socket, %s\n", strerror(EMFILE));
            return -1;
        }
        return listen_on(s, fd, addr, cb, data);
    }
    fd = sockets_new(s, addr->sa.sa_family);
    if (fd == -1) {
        fprintf(stderr, "ERROR: Unable to create listening socket, %s\n", strerror(errno));
        return -1;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    socklen_t len = addr->sa.sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (bind(fd, &addr->sa, len) != 0) {
        int err = errno;
        fprintf(stderr, "ERROR: Cannot bind to %s, %s\n", sockets_to_string(addr), strerror(err));
        return -1;
    }
    if (listen(fd, backlog) != 0) {
        int err = errno;
        fprintf(stderr, "ERROR: Cannot listen on %s, %s\n", sockets_to_string(addr), strerror(err));
        return -1;
    }
    return listen_on(s, fd, addr, cb, data);
}

// The engine accepts on the listening socket from now on; -1 after an "ERROR: "
// message when it cannot watch it.
static int listen_on(sockets *s, int fd, const addr_slot *addr, accept_callback cb, void *data)
{
    if (sockets_listen(s, fd, cb, data) == 0)
        return 0;
    int err = errno;
    fprintf(stderr, "ERROR: Cannot listen on %s, %s\n", sockets_to_string(addr), strerror(err));
    return -1;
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

// The error log has a file of its own when one is configured; without it the error
// and attack logs share the attacklog file, and without that neither is written. The
// access log has a file of its own. The load balancer exists only in web server mode.
static void open_logs_and_balancer()
{
    if (Config.errorlog) {
        tarnvale->errorlog = static_cast<errorlog *>(calloc(1, sizeof(errorlog)));
        if (!tarnvale->errorlog)
            fail("cannot allocate the error log");
        if (errorlog_open(tarnvale->errorlog, Config.errorlog, Config.errorlog_level) != 0) {
            fprintf(stderr, "tarnvale ERROR: Cannot open errorlog file %s, %s\n", Config.errorlog,
                    strerror(errno));
            exit(1);
        }
    }
    if (Config.attacklog) {
        if (!tarnvale->errorlog) {
            tarnvale->errorlog = static_cast<errorlog *>(calloc(1, sizeof(errorlog)));
            if (!tarnvale->errorlog)
                fail("cannot allocate the error log");
            errorlog_init(tarnvale->errorlog, Config.attacklog);
        }
        tarnvale->attack_log = static_cast<queued_log *>(calloc(1, sizeof(queued_log)));
        if (!tarnvale->attack_log)
            fail("cannot allocate the attack log");
        queued_log_init(tarnvale->attack_log, Config.attacklog);
    }
    if (Config.accesslog) {
        tarnvale->access_log = static_cast<queued_log *>(calloc(1, sizeof(queued_log)));
        if (!tarnvale->access_log)
            fail("cannot allocate the access log");
        if (queued_log_open(tarnvale->access_log, Config.accesslog) != 0) {
            fprintf(stderr, "TarnVale ERROR: Cannot open accesslog file %s, %s\n", Config.accesslog,
                    strerror(errno));
            exit(1);
        }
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

// One turn: the engine, the requests of signals, the health check of servers
// marked down, the clock. The check compares the clock of the previous turn, so it
// can come one turn late. A draining process ends with its last client.
static void main_loop(int32_t last_check)
{
    int32_t now = last_check;
    while (!stop_tarnvale) {
        sockets_checkevents(&tarnvale->sockets, TURN_WAIT_MS);
        attacklog_tick(tarnvale->attack_log);
        server_toggle_trace();
        server_reopen_logs();
        server_reload();
        if (drained())
            break;
        if (Config.nwebservers > 0 && now - last_check > HEALTH_CHECK_SECONDS) {
            loadbalancer_check_webservers(tarnvale->loadbalancer);
            last_check = now;
        }
        set_current_time();
        now = get_current_time();
    }
}

// A draining process ends with its last client, but not before the pid file names
// its successor and a moment more has passed: a service manager that follows the
// daemon through the pid file reads it when this process ends. The wait is bounded,
// should the successor never write the file.
static bool drained()
{
    static int32_t idle_since;
    static int32_t moved_at;
    if (!tarnvale->draining || tarnvale->sockets.clients > 0)
        return false;
    int32_t now = get_current_time();
    if (!idle_since)
        idle_since = now;
    if (!moved_at && !pidfile_names_this_process())
        moved_at = now;
    return (moved_at && now - moved_at >= DRAIN_GRACE_SECONDS) ||
           now - idle_since >= DRAIN_WAIT_SECONDS;
}

// Queued attack records are written before the log closes; open connections end
// with the process.
static void shutdown_and_exit()
{
    errorlog_message(tarnvale->errorlog, ERRORLOG_NOTICE, nullptr, "process %d stops",
                     static_cast<int>(getpid()));
    if (tarnvale->attack_log)
        queued_log_close(tarnvale->attack_log);
    if (tarnvale->access_log)
        queued_log_close(tarnvale->access_log);
    if (tarnvale->errorlog)
        errorlog_close(tarnvale->errorlog);
    // A successor the keeper started must have its new parent before whoever waits
    // for this process sees it end.
    keeper_stop();
    if (pidfile_names_this_process())
        unlink(pidfile_path);
    exit(0);
}

// Reads the certificates, their keys and OCSP responses, and the session ticket keys:
// 0, or -1 after an "ERROR: " message naming the file that cannot serve.
static int load_certificates()
{
    int n = Config.nssl_certificates;
    if (n == 0)
        return 0;
    tls_cert_files files[MAX_CERTIFICATES];
    for (int i = 0; i < n; i++)
        files[i] = {Config.ssl_certificate[i], Config.ssl_certificate_key[i],
                    Config.ssl_stapling[i]};
    char err[512];
    if (!tls_server_load(&certificates, files, n, err, sizeof err) ||
        !tls_server_set_ticket_keys(&certificates, Config.ssl_session_ticket_key,
                                    Config.nssl_session_ticket_keys, err, sizeof err)) {
        fprintf(stderr, "ERROR: %s\n", err);
        return -1;
    }
    // Served all the same, without it: the admin's tools are late in renewing it.
    for (int i = 0; i < n; i++)
        if (certificates.staple[i].der && certificates.staple[i].until < get_current_time())
            fprintf(stderr,
                    "WARNING: the OCSP response %s is past its nextUpdate; it is not sent\n",
                    Config.ssl_stapling[i]);
    return 0;
}

static void fail(const char *what)
{
    fprintf(stderr, "ERROR: %s\n", what);
    exit(1);
}
