#pragma once

#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>
#include <type_traits>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

// The version announced in the usage text, the Server and Via headers.
constexpr const char TARNVALE_VERSION[] = "4.5.5";

// Where a blocked request is redirected unless `blockurl` says otherwise: a page
// that explains the block.
constexpr const char CONFIG_DEFAULT_BLOCKURL[] = "http://www.example.com/blocked.html";

constexpr int MAX_LISTEN = 16;
constexpr int MAX_WEBSERVERS = 64;
constexpr int MAX_WEBSERVER_HOSTS = 32;
constexpr int HOSTNAME_SIZE = 80;

// The socket address slot used for every address in the system: an IPv4 or IPv6
// socket address, port in network byte order; unused bytes stay zero.
union addr_slot {
    sockaddr sa;
    sockaddr_in in4;
    sockaddr_in6 in6;
};
static_assert(sizeof(addr_slot) == 28);

// One back-end web server.
struct webserver {
    addr_slot addr;                    // address and port of the server
    char *hosts[MAX_WEBSERVER_HOSTS];  // host names it serves (heap copies); none = any
    int nhosts;                        // used slots of hosts
};

// Every setting of the daemon; filled once by config_init, read-only afterwards.
struct config {
    addr_slot listen[MAX_LISTEN];          // addresses to listen on
    int nlisten;                           // used entries of listen
    webserver webservers[MAX_WEBSERVERS];  // back-end web servers
    int nwebservers;                       // used entries; 0 means host mode
    addr_slot backendip;                   // local address of outgoing server sockets
    uint8_t enable_dns_caching;            // keep resolved names in the resolver cache
    int dns_expires;                       // lifetime of a cache entry, seconds
    int uid;                               // user id that start-up switches to
    int gid;                               // group id that start-up switches to
    char *attacklog;                       // log file path, or NULL for no log at all
    char *errorpage;                       // body of the 404 and 503 replies, or NULL
    char *blockurl;                        // Location of the block redirect
    char *whiteurl;                        // "|"-introduced list of exempt URLs
    int errorpage_len;                     // bytes of errorpage
    uint8_t enable_sessions;               // sticky sessions by the tarnvale cookie
    int max_fds;                           // descriptor capacity found by the probe
    char hostname[HOSTNAME_SIZE];          // local host name, for the Via header
    uint8_t enable_sec_error;              // hide the servers' 500 and 403 replies
    uint8_t enable_sec_method;             // only GET, POST, HEAD, OPTIONS
    uint8_t enable_sec_cgi;                // script, config and backup file probes
    uint8_t enable_sec_getsql;             // SQL injection in the URL
    uint8_t enable_sec_postsql;            // SQL injection in form bodies
    uint8_t enable_sec_cookiesql;          // SQL injection in the Cookie header
    uint8_t enable_sec_xss;                // cross-site scripting in the URL
    uint8_t enable_sec_overflow;           // overflow / special characters in the URL
    uint8_t enable_sec_upload;             // web-shell uploads in multipart bodies
    int max_url_length;                    // longest URL the request parser accepts
    pcre2_code *cgi_filter;                // compiled patterns; NULL never matches
    pcre2_code *get_sqlfilter;
    pcre2_code *post_sqlfilter;
    pcre2_code *cookie_sqlfilter;
    pcre2_code *xss_filter;
    pcre2_code *overflow_filter;
    pcre2_code *upload_filter;
};
static_assert(std::is_trivially_copyable_v<config>);

extern config Config;

// Sets every default (with the descriptor probe), reads the file and applies its
// directives, printing every error to standard error. Returns 0, or -1 when the
// file cannot be opened or read or any directive failed. A later call first gives
// back the strings and patterns the earlier one made, so each call starts afresh.
int config_init(const char *path);

// Fills `slot` from the first len characters of an address literal (IPv6 with or
// without brackets, or IPv4 in any form inet_addr takes) and a host-order port.
// Returns 0, or -1 with the slot unchanged.
int parse_ip(const char *text, int len, addr_slot *slot, int port);

// Compiles a NUL-terminated pattern caseless and dot-all (JIT where available);
// NULL when it does not compile.
pcre2_code *Getpcompile(const char *pattern);

// Unscrambles a built-in pattern text in place (key) or scrambles one (-key).
void JVM(char *text, int key);

// The key the built-in texts are scrambled with.
constexpr int FILTER_KEY = 11;

// A built-in text is unscrambled in a work buffer of this many bytes, terminator
// included, so no scrambled text may be longer than FILTER_BUF_SIZE - 1.
constexpr int FILTER_BUF_SIZE = 2048;

// Unscrambles a built-in text in a work buffer and compiles it; nullptr when the
// pattern does not compile.
pcre2_code *compile_scrambled(const char *text);

// One match of a compiled pattern over len bytes, without captures and under a
// match limit. Returns >= 0 for a hit; any negative value (no match, an error, the
// limit reached, or a NULL pattern) is a miss.
int filter_match(const pcre2_code *re, const char *data, int len);
