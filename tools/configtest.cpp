// tarnvale-configtest: reads a configuration file through the daemon's own reader and
// says whether the daemon would start with it, without binding, forking or switching
// user. On success it prints what the daemon would do with the file, including the
// client capacity that the current descriptor limit gives. With --directives it lists
// the directives instead.
//
// Exit status: 0 valid, 1 invalid (each problem is on standard error with the file, its
// line counted from 1, the directive and the form it expects), 2 bad usage.

#include "checks.h"
#include "conf.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <span>

// "address:port", IPv6 in brackets.
static const char *addr_text(const addr_slot *a)
{
    static char text[ADDR_TEXT_MAX];
    addr_format(a, text, sizeof text, ADDR_PORT_BRACKETED);
    return text;
}

static void print_servers()
{
    if (Config.nwebservers == 0) {
        printf("mode: host mode (each request goes to the host it names), resolver cache %s, "
               "%d s\n",
               Config.enable_dns_caching ? "on" : "off", Config.dns_expires);
        return;
    }
    printf("mode: %d web server%s, sticky sessions %s\n", Config.nwebservers,
           Config.nwebservers == 1 ? "" : "s", Config.enable_sessions ? "on" : "off");
    for (int i = 0; i < Config.nwebservers; i++) {
        const webserver &w = Config.webservers[i];
        printf("webserver %d: %s", i + 1, addr_text(&w.addr));
        for (int h = 0; h < w.nhosts; h++)
            printf(" %s", w.hosts[h]);
        printf("%s\n", w.nhosts == 0 ? " (any host)" : "");
    }
}

// The checks that have a switch, in the order they run, and a warning for a check
// that is on but whose slot holds no pattern while no detector stands in for it.
static void print_checks()
{
    std::span checks(Checks, CheckCount);
    printf("checks on:");
    for (const check_row &c : checks)
        if (c.flag && Config.*c.flag)
            printf(" %s", c.name);
    printf("\nchecks off:");
    for (const check_row &c : checks)
        if (c.flag && !(Config.*c.flag))
            printf(" %s", c.name);
    printf("\n");
    for (const check_row &c : checks)
        if (c.pattern && c.builtin && !(Config.*c.pattern) && (!c.flag || Config.*c.flag))
            fprintf(stderr, "WARNING: the %s check is on but %s holds no pattern\n", c.name,
                    c.pattern_name);
}

// The reference of every directive the reader knows.
static void print_directives()
{
    for (const directive &d : std::span(ConfigDirectives, ConfigDirectiveCount)) {
        printf("%s %s\n    %s\n    default: %s\n", d.name, d.args, d.help, d.defaults);
        if (d.limits[0])
            printf("    limits: %s\n", d.limits);
    }
}

int main(int argc, char **argv)
{
    if (argc == 2 && strcmp(argv[1], "--directives") == 0) {
        print_directives();
        return 0;
    }
    if (argc != 2 || argv[1][0] == '-') {
        fprintf(stderr, "Usage: tarnvale-configtest <path/to/tarnvale.conf>\n"
                        "       tarnvale-configtest --directives (lists what a file may say)\n");
        return 2;
    }
    if (config_test(argv[1]) == -1 || checks_init() == -1) {
        fprintf(stderr, "%s: the configuration has errors; tarnvale would not start\n", argv[1]);
        return 1;
    }
    printf("%s: configuration is valid\n", argv[1]);
    for (int i = 0; i < Config.nlisten; i++)
        printf("listen: %s\n", addr_text(&Config.listen[i]));
    print_servers();
    print_checks();
    printf("max_url_length: %d\n", Config.max_url_length);
    printf("attacklog: %s\n", Config.attacklog ? Config.attacklog : "none (nothing is logged)");
    printf("accesslog: %s%s\n", Config.accesslog ? Config.accesslog : "none",
           Config.accesslog && Config.accesslog_json ? " (json)" : "");
    printf("status page: %s\n",
           Config.status_listen.sa.sa_family ? addr_text(&Config.status_listen) : "none");
    printf("errorpage: %d bytes\n", Config.errorpage_len);
    printf("blockurl: %s\n", Config.blockurl);
    // The engine keeps room for one server socket per client, the listeners, the
    // health probes and a few descriptors of its own.
    int max_clients = (Config.max_fds - 5 - Config.nlisten - Config.nwebservers) / 2;
    printf("descriptors: %d, so at most %d clients at a time\n", Config.max_fds, max_clients);
    return 0;
}
