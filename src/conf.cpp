#include "conf.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <iterator>
#include <pwd.h>
#include <string_view>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "text.h"
#include "tls.h"

config Config;

const char *const ErrorlogLevels[ERRORLOG_LEVEL_COUNT] = {"emerg", "alert",  "crit", "error",
                                                          "warn",  "notice", "info", "debug"};
constexpr uint8_t DEFAULT_ERRORLOG_LEVEL = 5; // notice

constexpr int LINE_SIZE = 512;     // one read of the file: at most 511 characters
constexpr int MAX_TOKENS = 37;     // tokens of a line beyond these are ignored
constexpr int PROBE_LIMIT = 60000; // the descriptor probe stops at this many sockets
constexpr int PROBE_SPARE = 5;     // added to the probed count for max_fds
constexpr int DEFAULT_MAX_URL_LENGTH = 4096;
constexpr int MAX_URL_LENGTH_CAP = 4095;      // a configured length never goes above this
constexpr int DEFAULT_BODY_BLOCK = 64 * 1024; // max_field_length and client_body_buffer
constexpr int DEFAULT_BODY_SECONDS = 60;      // client_body_timeout
constexpr int BODY_SECONDS_MAX = 86400;
constexpr int DEFAULT_DNS_EXPIRES = 3600;
constexpr int DEFAULT_CLIENT_HEADER_TIMEOUT = 60;
constexpr int DEFAULT_TUNNEL_SECONDS = 60; // tunnel_timeout
constexpr int DEFAULT_SSL_HANDSHAKE_TIMEOUT = 10;
constexpr int DEFAULT_ATTACKLOG_MAX_DATA = 1024;
constexpr int DEFAULT_ATTACKLOG_BURST = 10;
constexpr int SECONDS_PER_HOUR = 3600;
constexpr int DEFAULT_LISTEN_PORT = 80;
constexpr int PATH_MAX_LEN = 256; // attacklog and blockurl
constexpr int WHITEURL_MAX_LEN = 2048;
constexpr int PATTERN_MAX_LEN = 511;
constexpr int PORT_MAX = 65535;
constexpr mode_t LOG_FILE_MODE = 0644; // as the daemon creates its logs
constexpr int DEFAULT_READ_SECONDS = 40;
constexpr int TIMEOUT_MAX = 86400;   // a day: longer waits are mistakes, not settings
constexpr size_t DNS_NAME_MAX = 254; // a host name's longest text form, and a byte

// The reader's state while a file is read.
static int linenumber;  // current line, counted from 0
static int configerror; // 1 once any directive failed
// For config_test's explanations: the line as an editor counts it (a line longer
// than one read is still one line), the directive being read, and the file.
static int editorline;
static const directive *current;
static const char *currentpath;
static bool explain; // config_test is reading: errors are explained, not printed raw

// What the last config_init made, given back by the next one. The daemon reads its
// configuration once; tests read many, and may have pointed fields elsewhere since.
static config previous;

static void config_release(config *c);
static void config_defaults();
static int config_probe_fds();
static int config_read(const char *path);
static void config_line(char *line);
static int config_tokenize(char *line, char **tok);
static void config_directive(char **tok, int ntok);
static bool ends_with_semicolon(char **tok, int ntok);
static void store_listen(const directive *d, char **arg, int narg);
static void store_webserver(const directive *d, char **arg, int narg);
static void store_backendip(const directive *d, char **arg, int narg);
static void store_flag(const directive *d, char **arg, int narg);
static void store_sql_flag(const directive *d, char **arg, int narg);
static void store_dns_expires(const directive *d, char **arg, int narg);
static void store_max_url_length(const directive *d, char **arg, int narg);
static void store_bounded(const directive *d, char **arg, int narg);
static void store_errorpage(const directive *d, char **arg, int narg);
static void store_user(const directive *d, char **arg, int narg);
static void store_attacklog(const directive *d, char **arg, int narg);
static void store_blockurl(const directive *d, char **arg, int narg);
static void store_whiteurl(const directive *d, char **arg, int narg);
static void store_pattern(const directive *d, char **arg, int narg);
static void store_accesslog(const directive *d, char **arg, int narg);
static void store_errorlog(const directive *d, char **arg, int narg);
static void store_status_listen(const directive *d, char **arg, int narg);
static void store_pidfile(const directive *d, char **arg, int narg);
static void store_seconds(const directive *d, char **arg, int narg);
static void store_body_size(const directive *d, char **arg, int narg);
static void store_body_seconds(const directive *d, char **arg, int narg);
static void store_ssl_certificate(const directive *d, char **arg, int narg);
static void store_ssl_certificate_key(const directive *d, char **arg, int narg);
static void store_ssl_stapling(const directive *d, char **arg, int narg);
static void store_ssl_session_ticket_key(const directive *d, char **arg, int narg);
static void store_hsts(const directive *d, char **arg, int narg);
static void store_server_tokens(const directive *d, char **arg, int narg);
static bool tls_settings_wrong();
static void store_trusted_proxy(const directive *d, char **arg, int narg);
static void store_hostmode_allow(const directive *d, char **arg, int narg);
static void store_block_status(const directive *d, char **arg, int narg);
static void flag_value(const char *value, const char *msg_name, uint8_t *field);
static void config_finish();
static bool status_listen_clashes();
static int listen_taken(const addr_slot *a);
static int log_openable(const char *path);
static void config_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static int config_port(const char *text);
static number_scan leading_number(const char *text, uint64_t limit);
static void replace_string(char **field, const char *value);
static bool word_is(const char *value, const char *word);

// The bounds of the numeric directives that store_bounded reads.
struct number_bounds {
    int config::*number; // the field the directive sets
    int min;             // the smallest value it takes
    int max;             // the largest
};
static constexpr number_bounds NUMBER_BOUNDS[] = {
    {&config::client_header_timeout, 1, 3600},
    {&config::attacklog_max_data, 16, 65536},
    {&config::attacklog_burst, 0, 100000},
    {&config::ssl_handshake_timeout, 1, 3600},
};

// Every directive, in the order the README's reference lists them. The text columns
// are that reference's, without its markup.
constexpr directive ConfigDirectives[] = {
    {.name = "listen",
     .store = store_listen,
     .arity = 2,
     .args = "address port [ssl]",
     .defaults = "0.0.0.0 80 when no listen line is given",
     .limits = "port 1-65535; at most 16 lines; no two on one address and port",
     .help = "listen for clients on this address (IPv4, or IPv6 with or without brackets); "
             "with ssl, clients speak HTTPS there (TLS 1.2 or 1.3), answered with the "
             "ssl_certificate that their server name picks"},
    {.name = "webserver",
     .store = store_webserver,
     .arity = 2,
     .missing = "webserver takes 2 arguments",
     .args = "address port [host ...]",
     .defaults = "none: host mode",
     .limits = "port 1-65535; at most 64 lines, 32 host names each",
     .help = "a back-end web server, for the hosts named (none: any host). Host names match "
             "whole names in any letter case, whatever port the request names: shop.test "
             "matches SHOP.test:8080 but not sh or www.shop.test; *.shop.test matches "
             "a.shop.test and a.b.shop.test but not shop.test. The session cookie is honoured "
             "only for a server that serves the request's host by the same rule. Its position "
             "(1, 2, ...) is its number in the session cookie"},
    {.name = "backendip",
     .store = store_backendip,
     .addr = &config::backendip,
     .arity = 1,
     .args = "address",
     .defaults = "0.0.0.0",
     .limits = "an address literal",
     .help = "local address that connections to web servers leave from"},
    {.name = "enable_sessions",
     .store = store_flag,
     .flag = &config::enable_sessions,
     .arity = 1,
     .args = "yes/no",
     .defaults = "yes",
     .limits = "only with two or more web servers (forced off otherwise)",
     .help = "sticky sessions: the cookie tarnvale holds the web server's number and brings the "
             "client back to it while it is up"},
    {.name = "enable_dns_caching",
     .store = store_flag,
     .flag = &config::enable_dns_caching,
     .arity = 1,
     .args = "yes/no",
     .defaults = "yes",
     .limits = "host mode only (forced off with web servers)",
     .help = "keep resolved names, up to 10000"},
    {.name = "dns_expires",
     .store = store_dns_expires,
     .number = &config::dns_expires,
     .arity = 1,
     .args = "hours",
     .defaults = "1",
     .limits = "digits only; 0 allowed",
     .help = "lifetime of a cached name"},
    {.name = "user",
     .store = store_user,
     .arity = 1,
     .missing = "user takes one argument",
     .args = "name",
     .defaults = "the user that starts the daemon",
     .limits = "must exist",
     .help = "after binding its ports, the daemon switches to this user and its primary group; "
             "the log must be writable by it"},
    {.name = "attacklog",
     .store = store_attacklog,
     .text = &config::attacklog,
     .arity = 1,
     .args = "path",
     .defaults = "none: nothing is logged at all",
     .limits = "at most 256 characters",
     .help = "the log file: attack records, and trace messages while tracing is on"},
    {.name = "errorpage",
     .store = store_errorpage,
     .text = &config::errorpage,
     .arity = 1,
     .args = "path",
     .defaults = "none: the 503 and 404 replies have no body",
     .limits = "a readable file",
     .help = "body of the firewall's own 503 and 404 replies, read once at start-up"},
    {.name = "blockurl",
     .store = store_blockurl,
     .text = &config::blockurl,
     .arity = 1,
     .args = "URL",
     .defaults = CONFIG_DEFAULT_BLOCKURL,
     .limits = "at most 256 characters",
     .help = "Location of the redirect that answers a blocked request"},
    {.name = "whiteurl",
     .store = store_whiteurl,
     .text = &config::whiteurl,
     .arity = 1,
     .args = "list",
     .defaults = "empty",
     .limits = "at most 2048 characters",
     .help = "paths exempt from the URL, cookie and body checks, each introduced by |: "
             "|/healthz|/search. An entry must equal the whole path (without the query), "
             "ignoring case"},
    {.name = "max_url_length",
     .store = store_max_url_length,
     .number = &config::max_url_length,
     .arity = 1,
     .args = "number",
     .defaults = "4096",
     .limits = "digits only; above 4095 becomes 4095",
     .help = "longer URLs are refused (block reply, no attack record)"},
    {.name = "enable_sec_method",
     .store = store_flag,
     .flag = &config::enable_sec_method,
     .arity = 1,
     .args = "yes/no",
     .defaults = "yes",
     .limits = "",
     .help = "refuse methods other than GET, POST, HEAD, OPTIONS"},
    {.name = "enable_sec_overflow",
     .store = store_flag,
     .flag = &config::enable_sec_overflow,
     .arity = 1,
     .args = "yes/no",
     .defaults = "no",
     .limits = "",
     .help = "refuse URLs holding %00, %u0000 or %0a"},
    {.name = "enable_sec_getsql",
     .store = store_sql_flag,
     .flag = &config::enable_sec_getsql,
     .arity = 1,
     .args = "yes/no",
     .defaults = "yes",
     .limits = "",
     .help = "SQL injection check of the decoded URL and query"},
    {.name = "enable_sec_cgi",
     .store = store_flag,
     .flag = &config::enable_sec_cgi,
     .arity = 1,
     .args = "yes/no",
     .defaults = "yes",
     .limits = "",
     .help = "probes for secret, configuration, backup and dump files and script-extension "
             "tricks in the path the web server will use"},
    {.name = "enable_sec_xss",
     .store = store_flag,
     .flag = &config::enable_sec_xss,
     .arity = 1,
     .args = "yes/no",
     .defaults = "no",
     .limits = "",
     .help = "cross-site scripting check of the decoded URL, the Cookie header and form bodies"},
    {.name = "enable_sec_cookiesql",
     .store = store_flag,
     .flag = &config::enable_sec_cookiesql,
     .arity = 1,
     .args = "yes/no",
     .defaults = "yes",
     .limits = "",
     .help = "SQL injection check of the decoded Cookie header"},
    {.name = "enable_sec_postsql",
     .store = store_sql_flag,
     .flag = &config::enable_sec_postsql,
     .arity = 1,
     .args = "yes/no",
     .defaults = "yes",
     .limits = "",
     .help = "SQL injection check of form-urlencoded bodies"},
    {.name = "enable_sec_upload",
     .store = store_flag,
     .flag = &config::enable_sec_upload,
     .arity = 1,
     .args = "yes/no",
     .defaults = "no",
     .limits = "",
     .help = "web-shell check of multipart form-data bodies"},
    {.name = "enable_sec_headersql",
     .store = store_flag,
     .flag = &config::enable_sec_headersql,
     .arity = 1,
     .args = "yes/no",
     .defaults = "yes",
     .limits = "",
     .help = "SQL injection check of the decoded User-Agent, Referer and Origin headers and of the "
             "entries of client-address headers (X-Real-IP, Forwarded, ...) that are no "
             "address"},
    {.name = "max_field_length",
     .store = store_body_size,
     .number = &config::max_field_length,
     .arity = 1,
     .args = "bytes",
     .defaults = "64k",
     .limits = "1 to 2147483647; k or m multiplies by 1024 or 1048576",
     .help = "a form field, JSON string or multipart text part taking more body bytes is "
             "refused (block reply, attack record Field Too Long Attack:); files are not "
             "bounded; a body of any other type is judged as text in windows of this size"},
    {.name = "max_body_size",
     .store = store_body_size,
     .number = &config::max_body_size,
     .arity = 1,
     .args = "bytes",
     .defaults = "0: no limit",
     .limits = "0 to 2147483647; k or m multiplies by 1024 or 1048576",
     .help = "a request declaring a longer body is refused before any of it goes on, a "
             "chunked one as soon as its decoded data grows past it (block reply, attack "
             "record Body Too Large Attack:)"},
    {.name = "client_body_buffer",
     .store = store_body_size,
     .number = &config::client_body_buffer,
     .arity = 1,
     .args = "bytes",
     .defaults = "64k",
     .limits = "1 to 2147483647; k or m multiplies by 1024 or 1048576",
     .help = "a request body is read up to this size before the web server is connected; "
             "only what exceeds it is streamed"},
    {.name = "client_body_timeout",
     .store = store_body_seconds,
     .number = &config::client_body_timeout,
     .arity = 1,
     .args = "seconds",
     .defaults = "60",
     .limits = "1 to 86400",
     .help = "longest wait for the next bytes of a request body; past this time from the "
             "body's start it must also average 512 bytes a second, or the client is closed"},
    {.name = "enable_sec_error",
     .store = store_flag,
     .flag = &config::enable_sec_error,
     .arity = 1,
     .args = "yes/no",
     .defaults = "yes",
     .limits = "",
     .help = "a web server reply with status 500 or 403 is replaced by the block redirect"},
    {.name = "get_sqlfilter",
     .store = store_pattern,
     .pattern = &config::get_sqlfilter,
     .arity = 1,
     .args = "pattern",
     .defaults = "the SQL detector",
     .limits = "1-511 characters",
     .help = "a pattern that replaces the SQL detector of the URL SQL check"},
    {.name = "post_sqlfilter",
     .store = store_pattern,
     .pattern = &config::post_sqlfilter,
     .arity = 1,
     .args = "pattern",
     .defaults = "the SQL detector",
     .limits = "1-511 characters",
     .help = "a pattern that replaces the SQL detector of the form-body SQL check"},
    {.name = "cookie_sqlfilter",
     .store = store_pattern,
     .pattern = &config::cookie_sqlfilter,
     .arity = 1,
     .args = "pattern",
     .defaults = "the SQL detector",
     .limits = "1-511 characters",
     .help = "a pattern that replaces the SQL detector of the cookie SQL check"},
    {.name = "cgi_filter",
     .store = store_pattern,
     .pattern = &config::cgi_filter,
     .arity = 1,
     .args = "pattern",
     .defaults = "built in",
     .limits = "1-511 characters",
     .help = "replaces the probe detector's list of known files (its script-extension "
             "tricks stay)"},
    {.name = "xss_filter",
     .store = store_pattern,
     .pattern = &config::xss_filter,
     .arity = 1,
     .args = "pattern",
     .defaults = "built in",
     .limits = "1-511 characters",
     .help = "replaces the XSS detector in the URL, cookie and form checks"},
    // Observation: what the daemon tells its operator beyond the attack log.
    {.name = "errorlog",
     .store = store_errorlog,
     .text = &config::errorlog,
     .arity = 1,
     .args = "path [debug|info|notice|warn|error|crit|alert|emerg]",
     .defaults = "none: reload messages and traces go to the attacklog file",
     .limits = "at most 256 characters; the level defaults to notice",
     .help = "the daemon's own messages, the attack log keeping only attack records: start-up, "
             "reload, web server failures (refused, time-out, reset, bad reply) with the server "
             "and the cause, TLS handshake failures (info), resource limits, and traces; those "
             "of the level and graver are written (debug also turns tracing on)"},
    {.name = "accesslog",
     .store = store_accesslog,
     .text = &config::accesslog,
     .arity = 1,
     .args = "path [combined|json]",
     .defaults = "none: no access log",
     .limits = "at most 256 characters",
     .help = "one line per request: the combined format followed by the verdict (passed, "
             "blocked:CHECK or error), the web server's status and its time to answer in "
             "seconds; with json, one JSON object per line with the same fields"},
    {.name = "status_listen",
     .store = store_status_listen,
     .addr = &config::status_listen,
     .arity = 2,
     .args = "address port",
     .defaults = "none: no status page",
     .limits = "port 1-65535; an address that no listen line uses; meant for loopback",
     .help = "serve counters in the Prometheus text format on GET /metrics (and /) at this "
             "address only, never on the site's listeners"},
    // Process life and time-outs.
    {.name = "pid",
     .store = store_pidfile,
     .text = &config::pidfile,
     .arity = 1,
     .args = "path",
     .defaults = "/var/run/tarnvale.pid",
     .limits = "at most 256 characters; TARNVALE_PIDFILE in the environment overrides it",
     .help = "the file that holds the daemon's pid, written at start and by the process a "
             "reload starts; several instances need one each"},
    {.name = "client_timeout",
     .store = store_seconds,
     .number = &config::client_timeout,
     .arity = 1,
     .args = "seconds",
     .defaults = "40",
     .limits = "1-86400",
     .help = "how long one read from a client may wait for bytes: the request head and "
             "body arrive in such reads. A kept-alive connection waits for its next "
             "request 20 seconds (4 when more than 99 clients are connected)"},
    {.name = "server_connect_timeout",
     .store = store_seconds,
     .number = &config::server_connect_timeout,
     .arity = 1,
     .args = "seconds",
     .defaults = "80; 10 with two or more web servers, so another is tried sooner",
     .limits = "1-86400",
     .help = "how long a connection to a web server (or a named host) may take to open"},
    {.name = "server_timeout",
     .store = store_seconds,
     .number = &config::server_timeout,
     .arity = 1,
     .args = "seconds",
     .defaults = "40",
     .limits = "1-86400",
     .help = "how long one read from a web server may wait for bytes: the reply head "
             "and each piece of its body. A server that answers Expect: 100-continue "
             "gets 5 seconds for that answer"},
    {.name = "tunnel_timeout",
     .store = store_seconds,
     .number = &config::tunnel_timeout,
     .arity = 1,
     .args = "seconds",
     .defaults = "60",
     .limits = "1-86400",
     .help = "a WebSocket tunnel (a request the web server answered with 101) in which no "
             "byte went either way for this long is closed, both sides"},
    {.name = "client_header_timeout",
     .store = store_bounded,
     .number = &config::client_header_timeout,
     .arity = 1,
     .args = "seconds",
     .defaults = "60",
     .limits = "digits only; 1-3600",
     .help = "a request head must be complete this long after the connection was accepted, or "
             "after the first byte of a kept-alive connection's next request, however slowly "
             "it trickles; the connection is closed otherwise"},
    {.name = "attacklog_max_data",
     .store = store_bounded,
     .number = &config::attacklog_max_data,
     .arity = 1,
     .args = "bytes",
     .defaults = "1024",
     .limits = "digits only; 16-65536",
     .help = "offending data written per attack record; longer data is cut and ends in "
             "\"...[cut N bytes]\""},
    {.name = "attacklog_burst",
     .store = store_bounded,
     .number = &config::attacklog_burst,
     .arity = 1,
     .args = "records",
     .defaults = "10",
     .limits = "digits only; 0-100000; 0 writes every record",
     .help = "records of one attack label from one client address written in full within a "
             "second; the rest of that second are counted and written as one record ending in "
             "\"{DenyData}:[N more in 1 s]\" once the second is over"},
    {.name = "ssl_certificate",
     .store = store_ssl_certificate,
     .arity = 1,
     .args = "path",
     .defaults = "none",
     .limits = "at most 16 lines; at most 256 characters",
     .help = "a certificate chain in PEM (the site's certificate first) for the listen lines "
             "with ssl. With several, the one whose names cover the server name a client asks "
             "for answers it; the first answers any other name. Read at start and at each "
             "reload"},
    {.name = "ssl_certificate_key",
     .store = store_ssl_certificate_key,
     .arity = 1,
     .args = "path",
     .defaults = "none",
     .limits = "one after each ssl_certificate; a PEM key without a passphrase that others "
               "may not read (mode 0600 or 0640); at most 256 characters",
     .help = "the private key of the ssl_certificate line above it. Read with the rights the "
             "daemon started with, at start and at each reload: a key that only root or the "
             "ssl-cert group may read is fine"},
    {.name = "ssl_handshake_timeout",
     .store = store_bounded,
     .number = &config::ssl_handshake_timeout,
     .arity = 1,
     .args = "seconds",
     .defaults = "10",
     .limits = "digits only; 1-3600",
     .help = "a TLS handshake must be complete this long after the connection was accepted; "
             "the connection is closed otherwise"},
    {.name = "ssl_stapling",
     .store = store_ssl_stapling,
     .arity = 1,
     .args = "path",
     .defaults = "none: no OCSP response is stapled",
     .limits = "at most one after each ssl_certificate; a DER OCSP response that reports "
               "success for that certificate, at most 65536 bytes; at most 256 characters",
     .help = "the OCSP response of the ssl_certificate line above it, sent to clients that ask "
             "for the certificate's status, until its nextUpdate time. Nothing is fetched: the "
             "file is read at start and at each reload, so renew it and reload"},
    {.name = "ssl_session_ticket_key",
     .store = store_ssl_session_ticket_key,
     .arity = 1,
     .args = "path",
     .defaults = "none: a random key that each reload replaces",
     .limits = "at most 4 lines; 48 or 80 random bytes that others may not read (mode 0600 or "
               "0640); at most 256 characters",
     .help = "the key that seals session tickets, so that clients resume their sessions after a "
             "reload. The first line's key seals new tickets, the others still open the tickets "
             "they sealed: put a new key first and keep the old one for a while"},
    {.name = "hsts",
     .store = store_hsts,
     .arity = 1,
     .args = "seconds [includeSubDomains]",
     .defaults = "none: no Strict-Transport-Security header",
     .limits = "digits only; 0-2147483647",
     .help = "every reply on an ssl listener carries Strict-Transport-Security with this max-age "
             "(and includeSubDomains when given), replacing any the web server sent; 0 tells "
             "browsers to forget it"},
    {.name = "server_tokens",
     .store = store_server_tokens,
     .arity = 1,
     .args = "on/off",
     .defaults = "on",
     .limits = "on or off",
     .help = "with off, the Server header of every reply says TarnVale without the version, and "
             "so does host mode's Via header"},
    // The edge: client addresses, host mode's reach, the block reply.
    {.name = "trusted_proxy",
     .store = store_trusted_proxy,
     .arity = 1,
     .args = "address[/prefix]",
     .defaults = "none: every peer is the client",
     .limits = "IPv4 or IPv6, prefix 0-32 or 0-128; at most 32 lines",
     .help = "a proxy in front whose word on the client's address is believed. From such a "
             "peer only, a PROXY protocol header (version 1 or 2) at the start of the "
             "connection names the client, or else the last X-Forwarded-For entry that is not "
             "itself a trusted proxy does; that address goes to the attack log, the access log "
             "and the X-Forwarded-For sent on, which keeps the proxy's list and adds the "
             "proxy. From any other peer a PROXY header is a malformed request and the "
             "client's own X-Forwarded-For is replaced by its address"},
    {.name = "hostmode_allow",
     .store = store_hostmode_allow,
     .arity = 1,
     .args = "name ...",
     .defaults = "none: host mode forwards to any host (start-up and configtest warn)",
     .limits = "at most 64 names in all; repeatable",
     .help = "host mode forwards only to these hosts, any other gets 503. A name matches "
             "whole in any letter case; .example.com matches example.com itself and any "
             "name under it. Whatever the names, host mode never connects to loopback, "
             "unspecified, link-local, multicast or broadcast addresses, IPv4-mapped forms "
             "included, after the name is resolved"},
    {.name = "block_status",
     .store = store_block_status,
     .number = &config::block_status,
     .arity = 1,
     .args = "302|403",
     .defaults = "302",
     .limits = "302 or 403",
     .help = "how a blocked request (and a server's hidden 500 or 403 reply) is answered: 302 "
             "redirects to blockurl; 403 answers 403 Forbidden with the errorpage (or a short "
             "built-in page) as its body, no redirect. The connection closes either way"},
};
const int ConfigDirectiveCount = static_cast<int>(std::size(ConfigDirectives));

// A name the reader finds twice would hide the later row.
constexpr bool directive_names_unique()
{
    for (size_t i = 0; i < std::size(ConfigDirectives); i++)
        for (size_t j = 0; j < i; j++)
            if (std::string_view(ConfigDirectives[i].name) == ConfigDirectives[j].name)
                return false;
    return true;
}
static_assert(directive_names_unique());

// Every directive that store_bounded reads has its row of NUMBER_BOUNDS, and every
// row its directive: without a row the directive would be read and ignored.
constexpr bool number_bounds_complete()
{
    for (const directive &d : ConfigDirectives) {
        if (d.store != store_bounded)
            continue;
        int rows = 0;
        for (const number_bounds &b : NUMBER_BOUNDS)
            rows += d.number && b.number == d.number && b.min <= b.max;
        if (rows != 1)
            return false;
    }
    for (const number_bounds &b : NUMBER_BOUNDS) {
        bool used = false;
        for (const directive &d : ConfigDirectives)
            used = used || (d.store == store_bounded && d.number == b.number);
        if (!used)
            return false;
    }
    return true;
}
#ifndef TARNVALE_NULL_SANITIZER // see CMakeLists.txt: the other builds prove it
static_assert(number_bounds_complete());
#endif

// A directive's pattern goes into a slot that config_init gives back.
constexpr bool directive_patterns_released()
{
    for (const directive &d : ConfigDirectives)
        if (d.pattern && !config_is_pattern_slot(d.pattern))
            return false;
    return true;
}
static_assert(directive_patterns_released());

// The editor's line of each directive's last occurrence (0: none), so that a problem
// found after the file, such as a log that cannot be opened, is still shown at its line.
static int directive_lines[std::size(ConfigDirectives)];
static int ssl_listen_line = -1; // editor line of the first listen with ssl, for errors
// The line of each listener, as its errors count lines, to name an earlier one.
static int listen_lines[MAX_LISTEN];
static_assert(MAX_CERTIFICATES <= TLS_MAX_CERTS);
static_assert(MAX_TICKET_KEYS <= TLS_MAX_TICKET_KEYS);

int config_init(const char *path)
{
    config_release(&previous);
    config_defaults();
    int result = config_read(path);
    if (result == 0)
        config_finish();
    if (result == 0 && (status_listen_clashes() || tls_settings_wrong()))
        result = -1;
    // Valid, but an open proxy to whatever a request names: said every time a good
    // file is read, so that neither start-up nor configtest lets it pass unnoticed.
    if (result == 0 && Config.nwebservers == 0 && Config.nhostmode_allow == 0)
        fprintf(stderr, "WARNING: host mode forwards to any host a request names; "
                        "hostmode_allow limits it\n");
    previous = Config;
    return result;
}

pcre2_code *config_compile_pattern(const char *pattern)
{
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code *re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                                   PCRE2_CASELESS | PCRE2_DOTALL, &error, &offset, nullptr);
    if (re)
        pcre2_jit_compile(re, PCRE2_JIT_COMPLETE); // without JIT the interpreter serves
    return re;
}

void config_adopt_pattern(pcre2_code *config::*slot, pcre2_code *re)
{
    Config.*slot = re;
    previous.*slot = re;
}

// Gives back the strings, the error page and the host names that the directives
// stored, and the compiled pattern of every slot.
static void config_release(config *c)
{
    for (const directive &d : ConfigDirectives)
        if (d.text)
            free(c->*d.text);
    for (webserver &ws : c->webservers)
        for (char *host : ws.hosts)
            free(host);
    for (int i = 0; i < MAX_CERTIFICATES; i++) {
        free(c->ssl_certificate[i]);
        free(c->ssl_certificate_key[i]);
        free(c->ssl_stapling[i]);
    }
    for (char *key : c->ssl_session_ticket_key)
        free(key);
    for (char *name : c->hostmode_allow)
        free(name);
    for (pcre2_code *config::*slot : CONFIG_PATTERN_SLOTS)
        pcre2_code_free(c->*slot);
    memset(c, 0, sizeof *c);
}

// Every field to its default, in the documented order, before the file is opened.
static void config_defaults()
{
    memset(&Config, 0, sizeof Config); // no listeners, no web servers
    Config.backendip.in4.sin_family = AF_INET;
    Config.enable_dns_caching = 1;
    Config.dns_expires = DEFAULT_DNS_EXPIRES;
    Config.uid = static_cast<int>(getuid());
    Config.gid = static_cast<int>(getgid());
    Config.max_fds = config_probe_fds();
    Config.attacklog = nullptr;
    Config.errorlog_level = DEFAULT_ERRORLOG_LEVEL;
    Config.errorpage = nullptr;
    Config.errorpage_len = 0;
    Config.enable_sessions = 1;
    Config.max_url_length = DEFAULT_MAX_URL_LENGTH;
    Config.enable_sec_error = 1;
    Config.enable_sec_method = 1;
    Config.enable_sec_cgi = 1;
    Config.enable_sec_getsql = 1;
    Config.enable_sec_postsql = 1;
    Config.enable_sec_cookiesql = 1;
    Config.enable_sec_xss = 0;
    Config.enable_sec_overflow = 0;
    Config.enable_sec_upload = 0;
    Config.enable_sec_headersql = 1;
    Config.max_field_length = DEFAULT_BODY_BLOCK;
    Config.max_body_size = 0;
    Config.client_body_buffer = DEFAULT_BODY_BLOCK;
    Config.client_body_timeout = DEFAULT_BODY_SECONDS;
    Config.client_header_timeout = DEFAULT_CLIENT_HEADER_TIMEOUT;
    Config.ssl_handshake_timeout = DEFAULT_SSL_HANDSHAKE_TIMEOUT;
    Config.hsts_max_age = -1;
    Config.server_tokens = 1;
    Config.attacklog_max_data = DEFAULT_ATTACKLOG_MAX_DATA;
    Config.attacklog_burst = DEFAULT_ATTACKLOG_BURST;
    Config.blockurl = strdup(CONFIG_DEFAULT_BLOCKURL);
    Config.whiteurl = strdup("|");
    Config.pidfile = strdup(CONFIG_DEFAULT_PIDFILE);
    Config.client_timeout = DEFAULT_READ_SECONDS;
    Config.server_timeout = DEFAULT_READ_SECONDS;
    Config.tunnel_timeout = DEFAULT_TUNNEL_SECONDS;
    Config.server_connect_timeout = 0;
    Config.block_status = 302;
    linenumber = 0;
    configerror = 0;
    memset(directive_lines, 0, sizeof directive_lines);
}

// Opens IPv4 stream sockets until the system refuses one or PROBE_LIMIT are open,
// closes them all, and returns the count plus PROBE_SPARE. Cannot fail: at worst 5.
static int config_probe_fds()
{
    int *fds = static_cast<int *>(calloc(PROBE_LIMIT, sizeof(int)));
    int count = 0;
    while (fds && count < PROBE_LIMIT) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fd > 0) // descriptor 0 stands for no socket; it is left taken
            fds[count++] = fd;
    }
    for (int i = 0; i < count; i++)
        close(fds[i]);
    free(fds);
    return count + PROBE_SPARE;
}

// Reads the file line by line. Returns -1 when it cannot be opened or read, or any
// directive failed; every error of the file has been printed by then.
static int config_read(const char *path)
{
    FILE *f = fopen(path, "r");
    if (!f) {
        fprintf(stderr, "ERROR: cannot open config file %s\n", path);
        return -1;
    }
    // Each read is one line: a longer line goes on as the next, counted apart.
    char line[LINE_SIZE];
    currentpath = path;
    editorline = 0;
    ssl_listen_line = -1;
    while (fgets(line, sizeof line, f)) {
        bool whole = strchr(line, '\n') != nullptr;
        config_line(line);
        linenumber++;
        if (whole)
            editorline++;
    }
    // A file that opens but cannot be read (a directory) must not pass for empty.
    bool failed = ferror(f) != 0;
    fclose(f);
    if (failed) {
        fprintf(stderr, "ERROR: cannot read config file %s\n", path);
        return -1;
    }
    return configerror ? -1 : 0;
}

static void config_line(char *line)
{
    if (line[0] == '#' || line[0] == '\r' || line[0] == '\n')
        return;
    char *tok[MAX_TOKENS];
    int ntok = config_tokenize(line, tok);
    if (ntok == 0 || tok[0][0] == '#')
        return;
    config_directive(tok, ntok);
}

static bool is_separator(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Cuts the line in place into at most MAX_TOKENS tokens. Either quote character
// toggles one in-quotes state in which separators are ordinary; quotes stay in the
// token, but a token that begins with a double quote then loses its first and last
// character (the last whatever it is). Returns the number of tokens.
static int config_tokenize(char *line, char **tok)
{
    int ntok = 0;
    bool quoted = false;
    bool in_token = false;
    for (char *p = line; *p; p++) {
        if (!quoted && is_separator(*p)) {
            *p = 0;
            in_token = false;
            continue;
        }
        if (*p == '"' || *p == '\'')
            quoted = !quoted;
        if (!in_token) {
            in_token = true;
            if (ntok < MAX_TOKENS)
                tok[ntok++] = p;
        }
    }
    for (int i = 0; i < ntok; i++) {
        if (tok[i][0] != '"')
            continue;
        tok[i]++;
        size_t len = strlen(tok[i]);
        if (len > 0)
            tok[i][len - 1] = 0;
    }
    return ntok;
}

// Hands the arguments to the directive named by the first token (whole name, case
// counts), once there are as many as it takes.
static void config_directive(char **tok, int ntok)
{
    const char *name = tok[0];
    current = nullptr;
    for (const directive &d : ConfigDirectives) {
        if (strcmp(name, d.name) != 0)
            continue;
        current = &d;
        directive_lines[&d - ConfigDirectives] = editorline + 1;
        if (ntok - 1 < d.arity && explain)
            return config_error("needs %d argument%s, found %d\n", d.arity, d.arity == 1 ? "" : "s",
                                ntok - 1);
        if (ntok - 1 < d.arity) {
            // The message stays singular for two arguments too ("listen takes 2
            // argument"): operators and scripts know the reader by these words.
            if (d.missing)
                return config_error("%s\n", d.missing);
            return config_error("%s takes %d argument\n", d.name, d.arity);
        }
        // nginx ends its lines with ';'; here it would become part of the last word,
        // and a number reader would drop it without a word. A pattern may end in one.
        if (!d.pattern && ends_with_semicolon(tok, ntok))
            return config_error("no ';' at the end of a line (a habit from nginx)\n");
        d.store(&d, tok + 1, ntok - 1);
        current = nullptr;
        return;
    }
    if (explain)
        return config_error("unknown directive \"%s\" (tarnvale-configtest --directives lists "
                            "them; names are case-sensitive)\n",
                            name);
    config_error("invalid directive %s\n", name);
}

// True when the last word of the directive, before any comment, ends in ';'.
static bool ends_with_semicolon(char **tok, int ntok)
{
    int last = 0;
    for (int i = 1; i < ntok && tok[i][0] != '#'; i++)
        last = i;
    size_t len = strlen(tok[last]);
    return last > 0 && len > 0 && tok[last][len - 1] == ';';
}

static void store_listen(const directive *, char **arg, int narg)
{
    if (narg > 2 && strcmp(arg[2], "ssl") != 0 && arg[2][0] != '#')
        return config_error("invalid listen option %s (only ssl)\n", arg[2]);
    const char *address = arg[0];
    const char *port = arg[1];
    int p = config_port(port);
    if (p < 0)
        return config_error("invalid port %s\n", port);
    // The count is checked before the address, so the seventeenth listen fails on it.
    if (Config.nlisten >= MAX_LISTEN)
        return config_error("Too many listen declarations, maximum is %d\n", MAX_LISTEN);
    if (parse_ip(address, static_cast<int>(strlen(address)), &Config.listen[Config.nlisten], p) < 0)
        return config_error("invalid listen IP address %s\n", address);
    // Start-up could not bind the second of two such sockets.
    int other = listen_taken(&Config.listen[Config.nlisten]);
    if (other >= 0) {
        char text[ADDR_TEXT_MAX];
        addr_format(&Config.listen[Config.nlisten], text, sizeof text, ADDR_PORT_BRACKETED);
        return config_error("listen %s: line %d listens there already\n", text,
                            listen_lines[other]);
    }
    // Counted as this reader's messages count lines, so both numbers agree.
    listen_lines[Config.nlisten] = explain ? editorline + 1 : linenumber;
    Config.listen_ssl[Config.nlisten] = narg > 2 && strcmp(arg[2], "ssl") == 0;
    if (Config.listen_ssl[Config.nlisten] && ssl_listen_line < 0)
        ssl_listen_line = editorline;
    Config.nlisten++;
}

// Address, port, then host names up to a word that begins with "#".
static void store_webserver(const directive *, char **arg, int narg)
{
    int port = config_port(arg[1]);
    if (port < 0)
        return config_error("Invalid webserver port %s\n", arg[1]);
    if (Config.nwebservers >= MAX_WEBSERVERS)
        return config_error("too many webserver directives, maximum is %d\n", MAX_WEBSERVERS);
    webserver *ws = &Config.webservers[Config.nwebservers];
    if (parse_ip(arg[0], static_cast<int>(strlen(arg[0])), &ws->addr, port) < 0)
        return config_error("Invalid webserver IP address %s\n", arg[0]);
    ws->nhosts = 0;
    for (int i = 2; i < narg && arg[i][0] != '#'; i++) {
        if (ws->nhosts == MAX_WEBSERVER_HOSTS) {
            // Nothing of a failed entry stays behind.
            for (char *&host : ws->hosts) {
                free(host);
                host = nullptr;
            }
            *ws = {};
            return config_error("Too many webserver host names specified\n");
        }
        ws->hosts[ws->nhosts++] = strdup(arg[i]);
    }
    Config.nwebservers++;
}

static void store_backendip(const directive *d, char **arg, int)
{
    if (parse_ip(arg[0], static_cast<int>(strlen(arg[0])), &(Config.*d->addr), 0) < 0)
        config_error("invalid backendip address %s\n", arg[0]);
}

static void store_flag(const directive *d, char **arg, int)
{
    flag_value(arg[0], d->name, &(Config.*d->flag));
}

// The SQL switches of the URL and of the form body share a message that names
// "enable_sec_sql".
static void store_sql_flag(const directive *d, char **arg, int)
{
    flag_value(arg[0], explain ? d->name : "enable_sec_sql", &(Config.*d->flag));
}

// Hours to seconds, read from the leading digits. The field holds 32 bits: more than
// 596523 hours saturate at INT32_MAX seconds, some 68 years.
static void store_dns_expires(const directive *d, char **arg, int)
{
    const char *value = arg[0];
    if (digit_value(value[0], 10) < 0)
        return config_error("invalid dns_expires %s\n", value);
    number_scan hours = leading_number(value, INT32_MAX / SECONDS_PER_HOUR);
    if (hours.value > INT32_MAX / SECONDS_PER_HOUR)
        Config.*d->number = INT32_MAX;
    else
        Config.*d->number = static_cast<int>(hours.value) * SECONDS_PER_HOUR;
}

static void store_max_url_length(const directive *d, char **arg, int)
{
    const char *value = arg[0];
    if (digit_value(value[0], 10) < 0)
        return config_error("invalid max_url_length size %s\n", value);
    number_scan length = leading_number(value, MAX_URL_LENGTH_CAP);
    Config.*d->number =
        length.value > MAX_URL_LENGTH_CAP ? MAX_URL_LENGTH_CAP : static_cast<int>(length.value);
}

// A byte count: digits, then k or m for KiB or MiB, nothing else, below 2^31. Only
// max_body_size may be 0 (no limit).
static void store_body_size(const directive *d, char **arg, int)
{
    const char *value = arg[0];
    number_scan n = scan_digits(value, 0, static_cast<int>(strlen(value)), 10, INT32_MAX);
    uint64_t scale = 1;
    char unit = ascii_lower(value[n.end]);
    if (n.digits > 0 && (unit == 'k' || unit == 'm')) {
        scale = unit == 'k' ? 1024 : 1024 * 1024;
        n.end++;
    }
    uint64_t bytes = n.value * scale;
    bool zero_ok = d->number == &config::max_body_size;
    if (n.digits == 0 || value[n.end] != 0 || bytes > INT32_MAX || (bytes == 0 && !zero_ok))
        return config_error("invalid %s %s\n", d->name, value);
    Config.*d->number = static_cast<int>(bytes);
}

// Whole seconds, 1 to a day.
static void store_body_seconds(const directive *d, char **arg, int)
{
    const char *value = arg[0];
    number_scan n = scan_digits(value, 0, static_cast<int>(strlen(value)), 10, BODY_SECONDS_MAX);
    if (n.digits == 0 || value[n.end] != 0 || n.value < 1 || n.value > BODY_SECONDS_MAX)
        return config_error("invalid %s %s\n", d->name, value);
    Config.*d->number = static_cast<int>(n.value);
}

// A decimal number within the bounds the field has in NUMBER_BOUNDS (every such
// field has its row: number_bounds_complete); anything else (a sign, a letter, a
// number out of bounds) is an error naming the directive.
static void store_bounded(const directive *d, char **arg, int)
{
    const char *value = arg[0];
    for (const number_bounds &b : NUMBER_BOUNDS) {
        if (b.number != d->number)
            continue;
        int len = static_cast<int>(strlen(value));
        number_scan n = scan_digits(value, 0, len, 10, static_cast<uint64_t>(b.max));
        if (n.digits == 0 || n.end != len || n.value < static_cast<uint64_t>(b.min) ||
            n.value > static_cast<uint64_t>(b.max))
            return config_error("invalid %s %s (%d to %d)\n", d->name, value, b.min, b.max);
        Config.*d->number = static_cast<int>(n.value);
        return;
    }
}

// Reads the whole file into a block of its size (from its status), kept as it is,
// without a terminator.
static void store_errorpage(const directive *d, char **arg, int)
{
    const char *path = arg[0];
    struct stat st;
    int fd = -1;
    if (stat(path, &st) < 0 || (fd = open(path, O_RDONLY | O_CLOEXEC)) < 0)
        return config_error("Unable to open errorpage %s, %s\n", path, strerror(errno));
    // The length field is an int: a page that does not fit it cannot be read.
    bool fits = st.st_size >= 0 && st.st_size <= INT32_MAX;
    size_t size = fits ? static_cast<size_t>(st.st_size) : 0;
    char *page = fits ? static_cast<char *>(malloc(size > 0 ? size : 1)) : nullptr;
    size_t got = 0;
    while (page && got < size) {
        ssize_t n = read(fd, page + got, size - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    // With nothing to read by its status, one read still tells a directory (or any
    // file that cannot be read) from an empty file.
    char probe;
    bool failed = !page || got != size || (size == 0 && read(fd, &probe, 1) < 0);
    close(fd);
    if (failed) {
        free(page);
        return config_error("Unable to read errorpage %s\n", path);
    }
    free(Config.*d->text);
    Config.*d->text = page;
    Config.errorpage_len = static_cast<int>(size);
}

// The user is looked up now; start-up switches to it later.
static void store_user(const directive *, char **arg, int)
{
    const char *name = arg[0];
    const passwd *pw = getpwnam(name);
    if (!pw)
        return config_error("user %s does not exist\n", name);
    Config.uid = static_cast<int>(pw->pw_uid);
    Config.gid = static_cast<int>(pw->pw_gid);
}

// The file itself is opened at start-up, not here.
static void store_attacklog(const directive *d, char **arg, int)
{
    const char *path = arg[0];
    if (strlen(path) > PATH_MAX_LEN)
        return config_error("invalid attacklog path %s\n", path);
    replace_string(&(Config.*d->text), path);
}

static void store_blockurl(const directive *d, char **arg, int)
{
    const char *url = arg[0];
    if (strlen(url) > PATH_MAX_LEN)
        return config_error("the max url length is 256 %s\n", url);
    replace_string(&(Config.*d->text), url);
}

// A line is shorter than the limit, so only a future longer line could reach it.
static void store_whiteurl(const directive *d, char **arg, int)
{
    const char *list = arg[0];
    if (strlen(list) > WHITEURL_MAX_LEN)
        return config_error("the max url length is 2048 %s\n", list);
    replace_string(&(Config.*d->text), list);
}

// A pattern that does not compile is an error: a daemon that started without the
// check would let through what the operator meant to block.
static void store_pattern(const directive *d, char **arg, int)
{
    const char *value = arg[0];
    size_t len = strlen(value);
    if (len == 0 || len > PATTERN_MAX_LEN)
        return config_error("%s length must less than 512, not %s\n", d->name, value);
    pcre2_code *re = config_compile_pattern(value);
    if (!re) {
        int error = 0;
        PCRE2_SIZE offset = 0;
        pcre2_code *again =
            pcre2_compile(reinterpret_cast<PCRE2_SPTR>(value), PCRE2_ZERO_TERMINATED,
                          PCRE2_CASELESS | PCRE2_DOTALL, &error, &offset, nullptr);
        pcre2_code_free(again);
        PCRE2_UCHAR why[128] = {};
        pcre2_get_error_message(error, why, sizeof why);
        return config_error("%s does not compile: %s at offset %zu of %s\n", d->name,
                            reinterpret_cast<const char *>(why), static_cast<size_t>(offset),
                            value);
    }
    pcre2_code **slot = &(Config.*d->pattern);
    pcre2_code_free(*slot);
    *slot = re;
}

// The path, then optionally the form of its lines.
static void store_accesslog(const directive *d, char **arg, int narg)
{
    const char *path = arg[0];
    if (strlen(path) > PATH_MAX_LEN)
        return config_error("invalid accesslog path %s\n", path);
    uint8_t json = 0;
    if (narg >= 2 && arg[1][0] != '#') {
        if (strcmp(arg[1], "json") == 0)
            json = 1;
        else if (strcmp(arg[1], "combined") != 0)
            return config_error("accesslog format must be combined or json, not %s\n", arg[1]);
    }
    replace_string(&(Config.*d->text), path);
    Config.accesslog_json = json;
}

// The path, then optionally the least grave level written.
static void store_errorlog(const directive *d, char **arg, int narg)
{
    const char *path = arg[0];
    if (strlen(path) > PATH_MAX_LEN)
        return config_error("invalid errorlog path %s\n", path);
    uint8_t level = DEFAULT_ERRORLOG_LEVEL;
    if (narg >= 2 && arg[1][0] != '#') {
        int found = -1;
        for (int i = 0; i < ERRORLOG_LEVEL_COUNT; i++)
            if (strcmp(arg[1], ErrorlogLevels[i]) == 0)
                found = i;
        if (found < 0)
            return config_error("errorlog level must be debug, info, notice, warn, error, crit, "
                                "alert or emerg, not %s\n",
                                arg[1]);
        level = static_cast<uint8_t>(found);
    }
    replace_string(&(Config.*d->text), path);
    Config.errorlog_level = level;
}

// Checked against the site's listeners once the whole file is read (config_finish).
static int statusline; // the status_listen line, for an error found after the file
static int status_editorline;

static void store_status_listen(const directive *d, char **arg, int)
{
    statusline = linenumber;
    status_editorline = editorline;
    int p = config_port(arg[1]);
    if (p < 0)
        return config_error("invalid status_listen port %s\n", arg[1]);
    if (parse_ip(arg[0], static_cast<int>(strlen(arg[0])), &(Config.*d->addr), p) < 0)
        return config_error("invalid status_listen IP address %s\n", arg[0]);
}

static void store_pidfile(const directive *d, char **arg, int)
{
    const char *path = arg[0];
    if (path[0] == 0 || strlen(path) > PATH_MAX_LEN)
        return config_error("invalid pid path %s\n", path);
    replace_string(&(Config.*d->text), path);
}

static void store_ssl_certificate(const directive *, char **arg, int)
{
    const char *path = arg[0];
    if (path[0] == 0 || strlen(path) > PATH_MAX_LEN)
        return config_error("invalid ssl_certificate path %s\n", path);
    if (Config.nssl_certificates >= MAX_CERTIFICATES)
        return config_error("too many ssl_certificate lines, maximum is %d\n", MAX_CERTIFICATES);
    int i = Config.nssl_certificates++;
    Config.ssl_certificate[i] = strdup(path);
    Config.ssl_certificate_lines[i] = editorline + 1;
}

static void store_ssl_certificate_key(const directive *, char **arg, int)
{
    const char *path = arg[0];
    if (path[0] == 0 || strlen(path) > PATH_MAX_LEN)
        return config_error("invalid ssl_certificate_key path %s\n", path);
    int i = Config.nssl_certificates - 1;
    if (i < 0 || Config.ssl_certificate_key[i])
        return config_error("ssl_certificate_key %s must follow its own ssl_certificate line\n",
                            path);
    Config.ssl_certificate_key[i] = strdup(path);
}

static void store_ssl_stapling(const directive *, char **arg, int)
{
    const char *path = arg[0];
    if (path[0] == 0 || strlen(path) > PATH_MAX_LEN)
        return config_error("invalid ssl_stapling path %s\n", path);
    int i = Config.nssl_certificates - 1;
    if (i < 0 || Config.ssl_stapling[i])
        return config_error("ssl_stapling %s must follow its own ssl_certificate line\n", path);
    Config.ssl_stapling[i] = strdup(path);
}

static void store_ssl_session_ticket_key(const directive *, char **arg, int)
{
    const char *path = arg[0];
    if (path[0] == 0 || strlen(path) > PATH_MAX_LEN)
        return config_error("invalid ssl_session_ticket_key path %s\n", path);
    if (Config.nssl_session_ticket_keys >= MAX_TICKET_KEYS)
        return config_error("too many ssl_session_ticket_key lines, maximum is %d\n",
                            MAX_TICKET_KEYS);
    Config.ssl_session_ticket_key[Config.nssl_session_ticket_keys++] = strdup(path);
}

// Seconds, digits only, and one optional word. The header is built from these alone,
// so nothing of the file's text can reach a reply.
static void store_hsts(const directive *, char **arg, int narg)
{
    const char *value = arg[0];
    int len = static_cast<int>(strlen(value));
    number_scan n = scan_digits(value, 0, len, 10, INT32_MAX);
    if (n.digits == 0 || n.end != len || n.value > INT32_MAX)
        return config_error("invalid hsts %s (0 to %d)\n", value, INT32_MAX);
    bool subdomains = narg > 1 && arg[1][0] != '#';
    if (subdomains && !word_is(arg[1], "includeSubDomains"))
        return config_error("invalid hsts option %s (only includeSubDomains)\n", arg[1]);
    Config.hsts_max_age = static_cast<int>(n.value);
    Config.hsts_include_subdomains = subdomains;
}

static void store_server_tokens(const directive *, char **arg, int)
{
    const char *value = arg[0];
    if (word_is(value, "on"))
        Config.server_tokens = 1;
    else if (word_is(value, "off"))
        Config.server_tokens = 0;
    else
        config_error("server_tokens must be on or off, not %s\n", value);
}

// TLS listeners need a certificate, and every certificate its key. The files
// themselves are read by start-up and by config_test.
static bool tls_settings_wrong()
{
    for (int i = 0; i < Config.nssl_certificates; i++) {
        if (Config.ssl_certificate_key[i])
            continue;
        editorline = Config.ssl_certificate_lines[i] - 1;
        linenumber = editorline;
        config_error("ssl_certificate %s has no ssl_certificate_key line after it\n",
                     Config.ssl_certificate[i]);
        return true;
    }
    if (Config.nssl_certificates > 0)
        return false;
    for (int i = 0; i < Config.nlisten; i++) {
        if (!Config.listen_ssl[i])
            continue;
        char text[ADDR_TEXT_MAX];
        addr_format(&Config.listen[i], text, sizeof text, ADDR_PORT_BRACKETED);
        editorline = ssl_listen_line;
        linenumber = editorline;
        config_error("listen %s ssl needs an ssl_certificate and its ssl_certificate_key\n", text);
        return true;
    }
    return false;
}

// Whole seconds, digits only, 1 to a day.
static void store_seconds(const directive *d, char **arg, int)
{
    const char *value = arg[0];
    size_t len = strlen(value);
    bool digits = len > 0;
    for (size_t i = 0; i < len; i++)
        digits = digits && digit_value(value[i], 10) >= 0;
    number_scan n = leading_number(value, TIMEOUT_MAX);
    if (!digits || n.value < 1 || n.value > TIMEOUT_MAX)
        return config_error("invalid %s %s, seconds from 1 to %d\n", d->name, value, TIMEOUT_MAX);
    Config.*d->number = static_cast<int>(n.value);
}

static void store_trusted_proxy(const directive *, char **arg, int)
{
    if (Config.ntrusted_proxies >= MAX_TRUSTED_PROXIES)
        return config_error("too many trusted_proxy lines, at most %d\n", MAX_TRUSTED_PROXIES);
    int i = Config.ntrusted_proxies;
    int prefix = 0;
    if (addr_parse_prefix(arg[0], &Config.trusted_proxy[i], &prefix) != 0)
        return config_error("invalid trusted_proxy address %s\n", arg[0]);
    Config.trusted_prefix[i] = static_cast<uint8_t>(prefix);
    Config.ntrusted_proxies++;
}

// Every argument is one name; a name is letters, digits, '-', '.' and '_' as host
// names are written (an IPv6 literal may be listed with its colons), and a suffix
// starts with one dot.
static void store_hostmode_allow(const directive *, char **arg, int narg)
{
    for (int i = 0; i < narg && arg[i][0] != '#'; i++) {
        const char *name = arg[i];
        size_t len = strlen(name);
        bool valid = len > 0 && len < DNS_NAME_MAX && !(name[0] == '.' && len == 1) &&
                     name[len - 1] != '.' && strstr(name, "..") == nullptr;
        for (size_t k = 0; valid && k < len; k++) {
            char ch = name[k];
            valid = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                    (ch >= '0' && ch <= '9') || ch == '-' || ch == '.' || ch == '_' || ch == ':';
        }
        if (!valid)
            return config_error("invalid hostmode_allow name %s\n", name);
        if (Config.nhostmode_allow >= MAX_HOSTMODE_ALLOW)
            return config_error("too many hostmode_allow names, at most %d\n", MAX_HOSTMODE_ALLOW);
        Config.hostmode_allow[Config.nhostmode_allow++] = strdup(name);
    }
}

static void store_block_status(const directive *d, char **arg, int)
{
    if (strcmp(arg[0], "302") != 0 && strcmp(arg[0], "403") != 0)
        return config_error("block_status must be 302 or 403, not %s\n", arg[0]);
    Config.*d->number = arg[0][0] == '3' ? 302 : 403;
}

// Yes or no in any letter case, exactly; nothing else.
static void flag_value(const char *value, const char *msg_name, uint8_t *field)
{
    size_t len = strlen(value);
    if (len == 3 && ascii_caseeq(value, "yes", 3))
        *field = 1;
    else if (len == 2 && ascii_caseeq(value, "no", 2))
        *field = 0;
    else
        config_error("%s must be yes or no, not %s\n", msg_name, value);
}

// The rules applied after a file without errors.
static void config_finish()
{
    if (Config.nlisten == 0) {
        sockaddr_in *any = &Config.listen[0].in4;
        any->sin_family = AF_INET;
        any->sin_port = htons(DEFAULT_LISTEN_PORT);
        any->sin_addr.s_addr = htonl(INADDR_ANY);
        Config.nlisten = 1;
    }
    if (Config.nwebservers > 0)
        Config.enable_dns_caching = 0; // the resolver serves host mode only
    if (Config.nwebservers <= 1)
        Config.enable_sessions = 0; // nothing to stick to
    memset(Config.hostname, 0, sizeof Config.hostname);
    gethostname(Config.hostname, sizeof Config.hostname);
    Config.hostname[sizeof Config.hostname - 1] = 0;
    const char *loopback = getenv(HOSTMODE_LOOPBACK_ENV);
    Config.hostmode_loopback = loopback && strcmp(loopback, "1") == 0;
}

bool config_is_trusted_proxy(const addr_slot *peer)
{
    for (int i = 0; i < Config.ntrusted_proxies; i++)
        if (addr_in_prefix(peer, &Config.trusted_proxy[i], Config.trusted_prefix[i]))
            return true;
    return false;
}

bool config_hostmode_allows(const char *host, int len)
{
    if (Config.nhostmode_allow == 0)
        return true;
    for (int i = 0; i < Config.nhostmode_allow; i++) {
        const char *name = Config.hostmode_allow[i];
        int n = static_cast<int>(strlen(name));
        if (n == len && ascii_caseeq(host, name, n))
            return true;
        if (name[0] != '.')
            continue;
        // ".example.com": the bare name, or a name that ends in the dotted suffix.
        if (len == n - 1 && ascii_caseeq(host, name + 1, len))
            return true;
        if (len > n && ascii_caseeq(host + len - n, name, n))
            return true;
    }
    return false;
}

// Prints one directive error and marks the file failed. The daemon's text (lines
// counted from 0) stays as scripts know it; config_test says where, in what, and what
// was expected instead.
static void config_error(const char *fmt, ...)
{
    configerror = 1;
    va_list ap;
    va_start(ap, fmt);
    if (!explain) {
        fprintf(stderr, "Config ERROR (line %d): ", linenumber);
        vfprintf(stderr, fmt, ap);
        va_end(ap);
        return;
    }
    char message[LINE_SIZE + 256] = {};
    vsnprintf(message, sizeof message, fmt, ap);
    va_end(ap);
    size_t len = strlen(message);
    if (len > 0 && message[len - 1] == '\n')
        message[len - 1] = 0;
    // "get_sqlfilter: does not compile", not "get_sqlfilter: get_sqlfilter does not ...".
    const char *text = message;
    size_t name_len = current ? strlen(current->name) : 0;
    if (current && strncmp(text, current->name, name_len) == 0 && text[name_len] == ' ')
        text += name_len + 1;
    if (current)
        fprintf(stderr, "%s:%d: %s: %s\n    expected: %s\n", currentpath, editorline + 1,
                current->name, text, config_usage(current));
    else
        fprintf(stderr, "%s:%d: %s\n", currentpath, editorline + 1, message);
}

// The status page must never answer on a port the site is served on: a status
// address that a listener also covers (the same port on the same or the wildcard
// address) is an error.
static int slot_port(const addr_slot *a)
{
    return ntohs(a->sa.sa_family == AF_INET6 ? a->in6.sin6_port : a->in4.sin_port);
}

static bool slot_is_any(const addr_slot *a)
{
    if (a->sa.sa_family == AF_INET6)
        return IN6_IS_ADDR_UNSPECIFIED(&a->in6.sin6_addr);
    return a->in4.sin_addr.s_addr == htonl(INADDR_ANY);
}

static bool slot_same_host(const addr_slot *a, const addr_slot *b)
{
    if (a->sa.sa_family != b->sa.sa_family)
        return false;
    if (a->sa.sa_family == AF_INET6)
        return memcmp(&a->in6.sin6_addr, &b->in6.sin6_addr, sizeof a->in6.sin6_addr) == 0;
    return a->in4.sin_addr.s_addr == b->in4.sin_addr.s_addr;
}

// The earlier listener whose socket the address would need too (the same port on the
// same address, or on the wildcard address of the same family), or -1.
static int listen_taken(const addr_slot *a)
{
    for (int i = 0; i < Config.nlisten; i++) {
        const addr_slot *l = &Config.listen[i];
        if (slot_port(l) != slot_port(a) || l->sa.sa_family != a->sa.sa_family)
            continue;
        if (slot_is_any(l) || slot_is_any(a) || slot_same_host(l, a))
            return i;
    }
    return -1;
}

static bool status_listen_clashes()
{
    const addr_slot *st = &Config.status_listen;
    if (st->sa.sa_family == 0)
        return false;
    for (int i = 0; i < Config.nlisten; i++) {
        const addr_slot *l = &Config.listen[i];
        if (slot_port(l) != slot_port(st))
            continue;
        if (!slot_is_any(l) && !slot_is_any(st) && !slot_same_host(l, st))
            continue;
        linenumber = statusline;
        editorline = status_editorline;
        for (const directive &d : ConfigDirectives)
            if (d.addr == &config::status_listen)
                current = &d;
        char text[ADDR_TEXT_MAX];
        addr_format(st, text, sizeof text, ADDR_PORT_BRACKETED);
        config_error("status_listen %s is served by a listen line too\n", text);
        current = nullptr;
        return true;
    }
    return false;
}

// Opens the file as start-up would: for appending, created when missing, and as the
// configured user when this process could switch to it (root testing for a daemon
// that drops to another user). Returns 0, or -1 with errno set.
static int log_openable(const char *path)
{
    bool other_user = geteuid() == 0 && static_cast<uid_t>(Config.uid) != 0;
    if (!other_user) {
        int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, LOG_FILE_MODE);
        if (fd < 0)
            return -1;
        close(fd);
        return 0;
    }
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(Config.gid)) != 0 ||
            setuid(static_cast<uid_t>(Config.uid)) != 0)
            _exit(EPERM);
        int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, LOG_FILE_MODE);
        _exit(fd < 0 ? errno : 0);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    int err = WIFEXITED(status) ? WEXITSTATUS(status) : EIO;
    if (err == 0)
        return 0;
    errno = err;
    return -1;
}

const char *config_usage(const directive *d)
{
    static char text[256];
    int n = snprintf(text, sizeof text, "%s ", d->name);
    for (const char *a = d->args; *a && n < static_cast<int>(sizeof text) - 1; a++) {
        // A switch reads as its two words; every other argument name as a placeholder.
        if (strncmp(a, "yes/no", 6) == 0) {
            n += snprintf(text + n, sizeof text - n, "yes|no");
            a += 5;
            continue;
        }
        // Words written as they stand.
        bool literal = false;
        for (const char *word :
             {"combined|json", "ssl", "debug|info|notice|warn|error|crit|alert|emerg"}) {
            size_t len = strlen(word);
            if (strncmp(a, word, len) == 0) {
                n += snprintf(text + n, sizeof text - n, "%s", word);
                a += len - 1;
                literal = true;
                break;
            }
        }
        if (literal)
            continue;
        text[n++] = *a >= 'a' && *a <= 'z' ? static_cast<char>(*a - 'a' + 'A') : *a;
    }
    text[n < static_cast<int>(sizeof text) ? n : sizeof text - 1] = 0;
    return text;
}

int config_test(const char *path)
{
    explain = true;
    int result = config_init(path);
    explain = false;
    if (result != 0)
        return -1;
    // Start-up opens the logs as the configured user, after binding; a file it cannot
    // open ends it then, so the test fails on it now.
    const struct {
        const char *name;
        const char *path;
    } logs[] = {{"attacklog", Config.attacklog},
                {"errorlog", Config.errorlog},
                {"accesslog", Config.accesslog}};
    for (const auto &log : logs) {
        if (!log.path)
            continue;
        if (log_openable(log.path) == 0)
            continue;
        int err = errno;
        int line = 0;
        for (size_t i = 0; i < std::size(ConfigDirectives); i++)
            if (strcmp(ConfigDirectives[i].name, log.name) == 0)
                line = directive_lines[i];
        fprintf(stderr, "%s:%d: %s: cannot open %s for appending: %s\n", path, line, log.name,
                log.path, strerror(err));
        result = -1;
    }
    // Start-up reads each certificate and its key as it is now; so does the test.
    for (int i = 0; i < Config.nssl_certificates; i++) {
        tls_cert_files files = {Config.ssl_certificate[i], Config.ssl_certificate_key[i],
                                Config.ssl_stapling[i]};
        tls_server srv;
        char err[512];
        if (!tls_server_load(&srv, &files, 1, err, sizeof err)) {
            fprintf(stderr, "%s:%d: ssl_certificate: %s\n", path, Config.ssl_certificate_lines[i],
                    err);
            result = -1;
        }
        tls_server_free(&srv);
    }
    tls_server keys = {};
    char err[512];
    if (!tls_server_set_ticket_keys(&keys, Config.ssl_session_ticket_key,
                                    Config.nssl_session_ticket_keys, err, sizeof err)) {
        int line = 0;
        for (size_t i = 0; i < std::size(ConfigDirectives); i++)
            if (strcmp(ConfigDirectives[i].name, "ssl_session_ticket_key") == 0)
                line = directive_lines[i];
        fprintf(stderr, "%s:%d: ssl_session_ticket_key: %s\n", path, line, err);
        result = -1;
    }
    tls_server_free(&keys);
    return result;
}

// A port read as strtol reads the start of the token (a sign, digits, anything after
// ignored); -1 outside 1 to 65535.
static int config_port(const char *text)
{
    number_scan port = leading_number(text, PORT_MAX);
    if (port.negative || port.value < 1 || port.value > PORT_MAX)
        return -1;
    return static_cast<int>(port.value);
}

// The decimal number at the start of a token, as strtol reads it, held at limit + 1.
static number_scan leading_number(const char *text, uint64_t limit)
{
    return scan_number(text, 0, static_cast<int>(strlen(text)), 10, limit);
}

// The whole of value is word, in any letter case.
static bool word_is(const char *value, const char *word)
{
    size_t len = strlen(word);
    return strlen(value) == len && ascii_caseeq(value, word, static_cast<int>(len));
}

static void replace_string(char **field, const char *value)
{
    free(*field);
    *field = strdup(value);
}
