// Configuration reader: any file contents end in 0 or -1 without a crash, a leak or
// a read past a line, and a file that is accepted leaves a record the daemon can run
// on: listeners and web servers within their tables, strings within their limits,
// flags 0 or 1, the finishing rules applied. A failed file leaves no host name.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/resource.h>
#include <unistd.h>

#include "checks.h"
#include "conf.h"
#include "fuzz_support.h"

namespace {

constexpr size_t INPUT_MAX = 16384;

// The descriptor probe opens sockets up to the limit on every call: a low limit
// keeps each run cheap.
constexpr rlim_t FUZZ_NOFILE = 64;

int config_fd = -1;
char config_path[] = "/tmp/tarnvale-config-fuzz-XXXXXX";
int null_fd = -1;

void set_up()
{
    rlimit lim;
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur > FUZZ_NOFILE) {
        lim.rlim_cur = FUZZ_NOFILE;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
    config_fd = mkstemp(config_path);
    FUZZ_CHECK(config_fd > 0);
    unlink(config_path); // the path stays usable through /proc/self/fd
    snprintf(config_path, sizeof config_path, "/proc/self/fd/%d", config_fd);
    null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    FUZZ_CHECK(null_fd > 0);
}

// Paths in a directive name files that are opened and read (errorpage): a device,
// a pipe or a kernel file could block or take long, so such inputs are left out.
bool names_special_file(std::string_view text)
{
    for (std::string_view prefix : {"/dev", "/proc", "/sys", "/run"})
        if (text.find(prefix) != std::string_view::npos)
            return true;
    return false;
}

bool is_flag(uint8_t v) { return v == 0 || v == 1; }

bool family_ok(const addr_slot &a)
{
    return a.sa.sa_family == AF_INET || a.sa.sa_family == AF_INET6;
}

void check_accepted()
{
    FUZZ_CHECK(Config.nlisten >= 1 && Config.nlisten <= MAX_LISTEN);
    for (int i = 0; i < Config.nlisten; i++)
        FUZZ_CHECK(family_ok(Config.listen[i]));
    FUZZ_CHECK(Config.nwebservers >= 0 && Config.nwebservers <= MAX_WEBSERVERS);
    for (int i = 0; i < MAX_WEBSERVERS; i++) {
        const webserver &ws = Config.webservers[i];
        if (i >= Config.nwebservers) {
            FUZZ_CHECK(ws.nhosts == 0 && ws.hosts[0] == nullptr && ws.addr.sa.sa_family == 0);
            continue;
        }
        FUZZ_CHECK(family_ok(ws.addr));
        FUZZ_CHECK(ws.addr.in4.sin_port != 0); // same place in both layouts
        FUZZ_CHECK(ws.nhosts >= 0 && ws.nhosts <= MAX_WEBSERVER_HOSTS);
        for (int h = 0; h < MAX_WEBSERVER_HOSTS; h++)
            FUZZ_CHECK((h < ws.nhosts) == (ws.hosts[h] != nullptr));
    }
    FUZZ_CHECK(family_ok(Config.backendip));
    FUZZ_CHECK(Config.max_url_length >= 0 && Config.max_url_length <= 4096);
    FUZZ_CHECK((Config.dns_expires >= 0 && Config.dns_expires % 3600 == 0) ||
               Config.dns_expires == INT32_MAX);
    FUZZ_CHECK(Config.blockurl && strlen(Config.blockurl) <= 256);
    FUZZ_CHECK(Config.whiteurl && strlen(Config.whiteurl) <= 2048);
    FUZZ_CHECK(!Config.attacklog || strlen(Config.attacklog) <= 256);
    FUZZ_CHECK(Config.errorpage_len >= 0);
    FUZZ_CHECK(Config.errorpage_len == 0 || Config.errorpage);
    FUZZ_CHECK(memchr(Config.hostname, 0, sizeof Config.hostname));
    for (uint8_t flag :
         {Config.enable_dns_caching, Config.enable_sessions, Config.enable_sec_error,
          Config.enable_sec_method, Config.enable_sec_cgi, Config.enable_sec_getsql,
          Config.enable_sec_postsql, Config.enable_sec_cookiesql, Config.enable_sec_xss,
          Config.enable_sec_overflow, Config.enable_sec_upload})
        FUZZ_CHECK(is_flag(flag));
    if (Config.nwebservers > 0)
        FUZZ_CHECK(Config.enable_dns_caching == 0);
    if (Config.nwebservers <= 1)
        FUZZ_CHECK(Config.enable_sessions == 0);
    // The pattern no directive sets is there once start-up compiled the built-ins.
    FUZZ_CHECK(!Config.overflow_filter);
    FUZZ_CHECK(checks_init() == 0 && Config.overflow_filter);
    FUZZ_CHECK(Config.max_fds >= 5);
}

void check_refused()
{
    FUZZ_CHECK(Config.hostname[0] == 0);
    FUZZ_CHECK(Config.nlisten >= 0 && Config.nlisten <= MAX_LISTEN);
    FUZZ_CHECK(Config.nwebservers >= 0 && Config.nwebservers <= MAX_WEBSERVERS);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = (set_up(), true);
    (void)ready;
    if (size > INPUT_MAX)
        return 0;
    std::string_view text(reinterpret_cast<const char *>(data), size);
    if (names_special_file(text))
        return 0;
    FUZZ_CHECK(ftruncate(config_fd, 0) == 0);
    FUZZ_CHECK(pwrite(config_fd, data, size, 0) == static_cast<ssize_t>(size));

    // The reader reports every error on standard error; keep the run quiet.
    fflush(stderr);
    int saved = dup(2);
    dup2(null_fd, 2);
    int result = config_init(config_path);
    fflush(stderr);
    dup2(saved, 2);
    close(saved);

    FUZZ_CHECK(result == 0 || result == -1);
    if (result == 0)
        check_accepted();
    else
        check_refused();
    return 0;
}
