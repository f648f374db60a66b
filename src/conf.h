#pragma once

#include <cstdint>
#include <type_traits>

#include "addr.h"
#include "version.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

// Where a blocked request is redirected unless `blockurl` says otherwise: a page
// that explains the block.
constexpr const char CONFIG_DEFAULT_BLOCKURL[] = "http://www.example.com/blocked.html";

// The pid file unless `pid` or the environment (TARNVALE_PIDFILE) names another.
constexpr const char CONFIG_DEFAULT_PIDFILE[] = "/var/run/tarnvale.pid";

constexpr int MAX_LISTEN = 16;
constexpr int MAX_WEBSERVERS = 64;
constexpr int MAX_WEBSERVER_HOSTS = 32;
constexpr int HOSTNAME_SIZE = 80;
constexpr int MAX_CERTIFICATES = 16;
constexpr int MAX_TICKET_KEYS = 4;
constexpr int MAX_TRUSTED_PROXIES = 32;
constexpr int MAX_HOSTMODE_ALLOW = 64;

// The environment switch that lets host mode reach loopback addresses other than the
// proxy's own host. The test suite's back-ends live there; an operator never needs it.
constexpr const char HOSTMODE_LOOPBACK_ENV[] = "TARNVALE_HOSTMODE_LOOPBACK";

// One back-end web server.
struct webserver {
    addr_slot addr;                   // address and port of the server
    char *hosts[MAX_WEBSERVER_HOSTS]; // host names it serves (heap copies); none = any
    int nhosts;                       // used slots of hosts
};

// Every setting of the daemon; filled once by config_init, read-only afterwards.
struct config {
    addr_slot listen[MAX_LISTEN];         // addresses to listen on
    int nlisten;                          // used entries of listen
    webserver webservers[MAX_WEBSERVERS]; // back-end web servers
    int nwebservers;                      // used entries; 0 means host mode
    addr_slot backendip;                  // local address of outgoing server sockets
    uint8_t enable_dns_caching;           // keep resolved names in the resolver cache
    int dns_expires;                      // lifetime of a cache entry, seconds
    int uid;                              // user id that start-up switches to
    int gid;                              // group id that start-up switches to
    char *attacklog;                      // log file path, or NULL for no log at all
    char *errorpage;                      // body of the 404 and 503 replies, or NULL
    char *blockurl;                       // Location of the block redirect
    char *whiteurl;                       // "|"-introduced list of exempt URLs
    int errorpage_len;                    // bytes of errorpage
    uint8_t enable_sessions;              // sticky sessions by the tarnvale cookie
    int max_fds;                          // descriptor capacity found by the probe
    char hostname[HOSTNAME_SIZE];         // local host name, for the Via header
    uint8_t enable_sec_error;             // hide the servers' 500 and 403 replies
    uint8_t enable_sec_method;            // only GET, POST, HEAD, OPTIONS
    uint8_t enable_sec_cgi;               // script, config and backup file probes
    uint8_t enable_sec_getsql;            // SQL injection in the URL
    uint8_t enable_sec_postsql;           // SQL injection in form bodies
    uint8_t enable_sec_cookiesql;         // SQL injection in the Cookie header
    uint8_t enable_sec_xss;               // cross-site scripting in the URL, cookies and forms
    uint8_t enable_sec_overflow;          // overflow / special characters in the URL
    uint8_t enable_sec_upload;            // web-shell uploads in multipart bodies
    uint8_t enable_sec_headersql;         // SQL injection in User-Agent, Referer and Origin
    int max_field_length;                 // most body bytes of one non-file body field
    int max_body_size;                    // most bytes of a request body; 0 = no limit
    int client_body_buffer;               // body bytes read before the server connection
    int client_body_timeout;              // longest gap between body reads, seconds
    int max_url_length;                   // longest URL the request parser accepts
    pcre2_code *cgi_filter;               // compiled patterns; NULL never matches
    pcre2_code *get_sqlfilter;
    pcre2_code *post_sqlfilter;
    pcre2_code *cookie_sqlfilter;
    pcre2_code *xss_filter;
    pcre2_code *overflow_filter;
    // Observation: the error log, the access log and the status page.
    char *errorlog;             // error log path, or NULL: messages go to the attack log
    uint8_t errorlog_level;     // ErrorlogLevels index: messages this grave or graver
    char *accesslog;            // access log path, or NULL for none
    uint8_t accesslog_json;     // one JSON object per line instead of the combined format
    addr_slot status_listen;    // address of the status page; family 0 when there is none
    char *pidfile;              // pid file path; TARNVALE_PIDFILE in the environment wins
    int client_timeout;         // seconds one read from a client may wait
    int server_timeout;         // seconds one read from a web server may wait
    int tunnel_timeout;         // seconds a tunnel may stay silent both ways
    int server_connect_timeout; // seconds a connect may take; 0: 80, or 10 with two
                                // or more web servers
    pcre2_code *header_sqlfilter;
    int client_header_timeout; // seconds a request head may take, however it trickles
    int attacklog_max_data;    // offending bytes written per attack record
    int attacklog_burst;       // records of one label from one address a second
    // TLS: which listeners speak it, and the certificates they answer with.
    uint8_t listen_ssl[MAX_LISTEN];              // listen[i] takes TLS connections
    char *ssl_certificate[MAX_CERTIFICATES];     // chain files, the default first
    char *ssl_certificate_key[MAX_CERTIFICATES]; // the key of each; NULL until given
    int ssl_certificate_lines[MAX_CERTIFICATES]; // editor line of each ssl_certificate
    int nssl_certificates;                       // used entries of the three above
    int ssl_handshake_timeout;                   // seconds a TLS handshake may take

    // Beside the certificates: their OCSP responses and the ticket keys.
    char *ssl_stapling[MAX_CERTIFICATES];          // OCSP response file of each certificate,
                                                   //   or NULL: nothing stapled
    char *ssl_session_ticket_key[MAX_TICKET_KEYS]; // ticket key files, the sealing one first
    int nssl_session_ticket_keys;                  // used entries of ssl_session_ticket_key

    // What replies say: Strict-Transport-Security over TLS, and the version.
    int hsts_max_age;                // its max-age; -1: the header is not sent
    uint8_t hsts_include_subdomains; // ... with includeSubDomains
    uint8_t server_tokens;           // the Server header (and Via) name the version

    // The edge: whose word on the client's address counts, where host mode may go,
    // and how a block is answered.
    addr_slot trusted_proxy[MAX_TRUSTED_PROXIES]; // networks whose PROXY header and
                                                  //   X-Forwarded-For are believed
    uint8_t trusted_prefix[MAX_TRUSTED_PROXIES];  // prefix length of each network
    int ntrusted_proxies;                         // used entries of both
    char *hostmode_allow[MAX_HOSTMODE_ALLOW];     // host names and ".suffix"es host mode may
                                                  //   reach (heap copies); none = any host
    int nhostmode_allow;                          // used entries of hostmode_allow
    int block_status;                             // 302: redirect to blockurl; 403: error page
    uint8_t hostmode_loopback;                    // HOSTMODE_LOOPBACK_ENV is "1"
};
static_assert(std::is_trivially_copyable_v<config>);

extern config Config;

struct directive;

// Reads the arguments of one directive line into Config; arg[0] is the first word
// after the name, narg is at least the directive's arity. Reports its own errors.
using directive_store = void (*)(const directive *d, char **arg, int narg);

// One directive of the configuration file. The reader finds a line's directive here,
// start-up gives back the strings these rows own, configtest lists them, and the
// README's directive reference shows the same rows.
struct directive {
    const char *name;                       // as written in the file; letter case counts
    directive_store store;                  // reads the arguments
    uint8_t config::*flag = nullptr;        // the field it sets, for the handlers that take
    int config::*number = nullptr;          //   one: a yes/no switch, a number,
    char *config::*text = nullptr;          //   a heap string that Config owns,
    pcre2_code *config::*pattern = nullptr; //   a compiled pattern,
    addr_slot config::*addr = nullptr;      //   or an address; all NULL for the others
    int arity;                              // arguments it needs; fewer is an error
    const char *missing = nullptr;          // that error's text; NULL: "NAME takes N argument"
    const char *args;                       // its arguments, as the reference names them
    const char *defaults;                   // what holds without the directive
    const char *limits;                     // what it accepts; "" when anything goes
    const char *help;                       // what it does
};

extern const directive ConfigDirectives[];

// The levels the errorlog directive takes, most grave first: the index is the level.
constexpr int ERRORLOG_LEVEL_COUNT = 8;
extern const char *const ErrorlogLevels[ERRORLOG_LEVEL_COUNT];
extern const int ConfigDirectiveCount;

// Sets every default (with the descriptor probe), reads the file and applies its
// directives, printing every error to standard error. A pattern slot holds only what
// a directive gave; the checks' built-in texts are compiled afterwards (checks_init).
// Returns 0, or -1 when the file cannot be opened or read or any directive failed. A
// later call first gives back the strings and patterns the earlier one made, so each
// call starts afresh.
int config_init(const char *path);

// What configtest and `tarnvale -t` run: config_init with every problem explained to
// the person editing the file (file name, line counted from 1, the directive as
// written, its expected form), then the checks start-up makes later: each log file
// is opened for appending as the daemon would open it (so a missing one is created).
// Messages go to standard error. Returns 0 when the daemon would start with the
// file, -1 when not. Leaves Config loaded as config_init does.
int config_test(const char *path);

// The expected form of a directive's line ("listen ADDRESS PORT"), in a static area
// overwritten by each call.
const char *config_usage(const directive *d);

// True when the peer lies in a trusted_proxy network.
bool config_is_trusted_proxy(const addr_slot *peer);

// True when host mode may forward to the host (len bytes, no port): hostmode_allow
// is not given, or lists the name in any letter case, or lists ".suffix" where the
// host ends in it or is the suffix without its dot (".example.com" covers
// example.com and a.b.example.com).
bool config_hostmode_allows(const char *host, int len);

// Every pattern slot of Config: those the directives fill and those start-up fills
// with a check's built-in text (config_adopt_pattern). config_init gives back each
// pattern they hold.
constexpr pcre2_code *config::*CONFIG_PATTERN_SLOTS[] = {
    &config::cgi_filter,       &config::get_sqlfilter, &config::post_sqlfilter,
    &config::cookie_sqlfilter, &config::xss_filter,    &config::overflow_filter,
    &config::header_sqlfilter,
};

// True when slot is one of CONFIG_PATTERN_SLOTS.
constexpr bool config_is_pattern_slot(pcre2_code *config::*slot)
{
    for (pcre2_code *config::*s : CONFIG_PATTERN_SLOTS)
        if (s == slot)
            return true;
    return false;
}

// Compiles a NUL-terminated pattern caseless and dot-all (JIT where available);
// NULL when it does not compile.
pcre2_code *config_compile_pattern(const char *pattern);

// Puts a compiled pattern into a slot of Config that holds none, as its owner: the
// next config_init gives it back with the patterns the directives compiled.
void config_adopt_pattern(pcre2_code *config::*slot, pcre2_code *re);
