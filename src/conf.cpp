#include "conf.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "filters.inc"

config Config;

static_assert(sizeof(FILTER_TEXT_A) <= FILTER_BUF_SIZE);
static_assert(sizeof(FILTER_TEXT_B) <= FILTER_BUF_SIZE);
static_assert(sizeof(FILTER_TEXT_C) <= FILTER_BUF_SIZE);

// The plain built-in patterns.
constexpr const char CGI_FILTER_TEXT[] =
    R"(\.htaccess|\bsvn\b|\.mdb|\.bak|;|\.asa|\.cer|\.cdx|\.php\.)";
constexpr const char XSS_FILTER_TEXT[] = "<.+?>|>.+?<";
constexpr const char OVERFLOW_FILTER_TEXT[] = "%00|%u0000|%0a";

constexpr int LINE_SIZE = 512;     // one read of the file: at most 511 characters
constexpr int MAX_TOKENS = 37;     // tokens of a line beyond these are ignored
constexpr int PROBE_LIMIT = 60000; // the descriptor probe stops at this many sockets
constexpr int PROBE_SPARE = 5;     // added to the probed count for max_fds
constexpr int DEFAULT_MAX_URL_LENGTH = 4096;
constexpr int MAX_URL_LENGTH_CAP = 4095; // a configured length never goes above this
constexpr int DEFAULT_DNS_EXPIRES = 3600;
constexpr int SECONDS_PER_HOUR = 3600;
constexpr int DEFAULT_LISTEN_PORT = 80;
constexpr int PATH_MAX_LEN = 256; // attacklog and blockurl
constexpr int WHITEURL_MAX_LEN = 2048;
constexpr int PATTERN_MAX_LEN = 511;
constexpr int PORT_MAX = 65535;
// Longer than any address literal worth reading; a longer text fails.
constexpr int ADDR_TEXT_SIZE = 64;

// Yes/no directives handled in place by the reader. The two SQL switches of the URL
// and the form body share a message that names "enable_sec_sql".
struct flag_directive {
    const char *name;
    const char *msg_name; // the directive as its must-be-yes-or-no message names it
    uint8_t config::*field;
};
static constexpr flag_directive FLAG_DIRECTIVES[] = {
    {"enable_sec_postsql", "enable_sec_sql", &config::enable_sec_postsql},
    {"enable_sec_cookiesql", "enable_sec_cookiesql", &config::enable_sec_cookiesql},
    {"enable_sec_xss", "enable_sec_xss", &config::enable_sec_xss},
    {"enable_sec_overflow", "enable_sec_overflow", &config::enable_sec_overflow},
    {"enable_sec_upload", "enable_sec_upload", &config::enable_sec_upload},
    {"enable_dns_caching", "enable_dns_caching", &config::enable_dns_caching},
    {"enable_sessions", "enable_sessions", &config::enable_sessions},
};

// The pattern slots a directive can replace.
struct pattern_directive {
    const char *name;
    pcre2_code *config::*slot;
};
static constexpr pattern_directive PATTERN_DIRECTIVES[] = {
    {"get_sqlfilter", &config::get_sqlfilter},
    {"post_sqlfilter", &config::post_sqlfilter},
    {"cookie_sqlfilter", &config::cookie_sqlfilter},
    {"cgi_filter", &config::cgi_filter},
};

// The reader's state while a file is read.
static int linenumber;  // current line, counted from 0
static int configerror; // 1 once any directive failed

// What the last config_init made, given back by the next one. The daemon reads its
// configuration once; tests read many, and may have pointed fields elsewhere since.
static config previous;

static void config_release(config *c);
static void config_defaults();
static int config_probe_fds();
static void config_builtin_patterns();
static int config_read(const char *path);
static void config_line(char *line);
static int config_tokenize(char *line, char **tok);
static void config_directive(char **tok, int ntok);
static void store_listen(const char *address, const char *port);
static void store_backendip(const char *address);
static void store_webserver(char **tok, int ntok);
static void store_enable_sec_method(const char *value);
static void store_enable_sec_cgi(const char *value);
static void store_enable_sec_error(const char *value);
static void store_enable_sec_getsql(const char *value);
static void store_dns_expires(const char *value);
static void store_max_url_length(const char *value);
static void store_errorpage(const char *path);
static void store_user(const char *name);
static void store_attacklog(const char *path);
static void store_blockurl(const char *url);
static void store_whiteurl(const char *list);
static void store_flag(const char *value, const char *name, const char *msg_name, uint8_t *field);
static void store_pattern(const char *value, const char *name, pcre2_code **slot);
static void config_finish();
static void config_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static int config_port(const char *text);
static void replace_string(char **field, const char *value);

int config_init(const char *path)
{
    config_release(&previous);
    config_defaults();
    int result = config_read(path);
    if (result == 0)
        config_finish();
    previous = Config;
    return result;
}

int parse_ip(const char *text, int len, addr_slot *slot, int port)
{
    // The literal is copied so that it can be terminated; a slice of a request buffer
    // goes on with other bytes. A NUL inside it means it is no literal at all.
    if (!text || len <= 0 || len >= ADDR_TEXT_SIZE || memchr(text, 0, len))
        return -1;
    char buf[ADDR_TEXT_SIZE];
    memcpy(buf, text, len);
    buf[len] = 0;

    // Built whole and stored only on success, so a slot used before keeps no stale
    // bytes of an address of the other family.
    addr_slot out = {};
    if (memchr(buf, ':', len)) {
        char *p = buf;
        int n = len;
        if (*p == '[') {
            p++;
            n--;
        }
        if (n > 0 && p[n - 1] == ']')
            p[--n] = 0;
        if (inet_pton(AF_INET6, p, &out.in6.sin6_addr) != 1)
            return -1;
        out.in6.sin6_family = AF_INET6;
        out.in6.sin6_port = htons(static_cast<uint16_t>(port));
    } else {
        in_addr_t a = inet_addr(buf);
        if (a == INADDR_NONE) // so 255.255.255.255 can never be given
            return -1;
        out.in4.sin_family = AF_INET;
        out.in4.sin_port = htons(static_cast<uint16_t>(port));
        out.in4.sin_addr.s_addr = a;
    }
    *slot = out;
    return 0;
}

// Matches stop after this many backtracking steps, so that no pattern can stall
// the event loop; a match that reaches the limit counts as no match.
constexpr uint32_t MATCH_LIMIT = 200000;
constexpr size_t JIT_STACK_MIN = 32 * 1024;
constexpr size_t JIT_STACK_MAX = 1024 * 1024;

// Shared by every match; only the event thread matches after start-up.
static pcre2_match_data *match_data;
static pcre2_match_context *match_context;
static pcre2_jit_stack *jit_stack;

pcre2_code *Getpcompile(const char *pattern)
{
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code *re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                                   PCRE2_CASELESS | PCRE2_DOTALL, &error, &offset, nullptr);
    if (re)
        pcre2_jit_compile(re, PCRE2_JIT_COMPLETE); // without JIT the interpreter serves
    return re;
}

int filter_match(const pcre2_code *re, const char *data, int len)
{
    if (!re || !data || len < 0)
        return -1;
    if (!match_data) {
        match_data = pcre2_match_data_create(1, nullptr);
        match_context = pcre2_match_context_create(nullptr);
        if (!match_data || !match_context)
            return -1;
        pcre2_set_match_limit(match_context, MATCH_LIMIT);
        jit_stack = pcre2_jit_stack_create(JIT_STACK_MIN, JIT_STACK_MAX, nullptr);
        if (jit_stack)
            pcre2_jit_stack_assign(match_context, nullptr, jit_stack);
    }
    return pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(data), static_cast<PCRE2_SIZE>(len), 0, 0,
                       match_data, match_context);
}

// The bands of printable ASCII that scrambling rotates within.
struct band {
    char lo, hi;
};
static constexpr band BANDS[] = {{'0', '9'}, {'A', 'Z'}, {'a', 'z'}};

void JVM(char *text, int key)
{
    for (char *p = text; *p; p++) {
        for (const band &b : BANDS) {
            if (*p < b.lo || *p > b.hi)
                continue;
            int n = b.hi - b.lo + 1;
            int k = ((key % n) + n) % n;
            *p = static_cast<char>(b.lo + (*p - b.lo + k) % n);
            break;
        }
    }
}

// Gives back the strings, the error page and the compiled patterns of c.
static void config_release(config *c)
{
    free(c->attacklog);
    free(c->errorpage);
    free(c->blockurl);
    free(c->whiteurl);
    for (webserver &ws : c->webservers)
        for (char *host : ws.hosts)
            free(host);
    for (const pattern_directive &d : PATTERN_DIRECTIVES)
        pcre2_code_free(c->*d.slot);
    pcre2_code_free(c->xss_filter);
    pcre2_code_free(c->overflow_filter);
    pcre2_code_free(c->upload_filter);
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
    config_builtin_patterns();
    Config.blockurl = strdup(CONFIG_DEFAULT_BLOCKURL);
    Config.whiteurl = strdup("|");
    linenumber = 0;
    configerror = 0;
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

pcre2_code *compile_scrambled(const char *text)
{
    char work[FILTER_BUF_SIZE];
    size_t n = strnlen(text, sizeof work - 1);
    memcpy(work, text, n);
    work[n] = 0;
    JVM(work, FILTER_KEY);
    return Getpcompile(work);
}

static void config_builtin_patterns()
{
    Config.get_sqlfilter = compile_scrambled(FILTER_TEXT_A);
    Config.post_sqlfilter = compile_scrambled(FILTER_TEXT_B);
    Config.cookie_sqlfilter = compile_scrambled(FILTER_TEXT_B); // a separate compiled copy
    Config.xss_filter = Getpcompile(XSS_FILTER_TEXT);
    Config.overflow_filter = Getpcompile(OVERFLOW_FILTER_TEXT);
    Config.cgi_filter = Getpcompile(CGI_FILTER_TEXT);
    Config.upload_filter = compile_scrambled(FILTER_TEXT_C);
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
    while (fgets(line, sizeof line, f)) {
        config_line(line);
        linenumber++;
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
// counts); a missing argument arrives as NULL.
static void config_directive(char **tok, int ntok)
{
    const char *name = tok[0];
    const char *arg1 = ntok > 1 ? tok[1] : nullptr;
    const char *arg2 = ntok > 2 ? tok[2] : nullptr;
    for (const flag_directive &d : FLAG_DIRECTIVES) {
        if (strcmp(name, d.name) == 0)
            return store_flag(arg1, d.name, d.msg_name, &(Config.*d.field));
    }
    for (const pattern_directive &d : PATTERN_DIRECTIVES) {
        if (strcmp(name, d.name) == 0)
            return store_pattern(arg1, d.name, &(Config.*d.slot));
    }
    if (strcmp(name, "listen") == 0)
        store_listen(arg1, arg2);
    else if (strcmp(name, "backendip") == 0)
        store_backendip(arg1);
    else if (strcmp(name, "webserver") == 0)
        store_webserver(tok, ntok);
    else if (strcmp(name, "enable_sec_method") == 0)
        store_enable_sec_method(arg1);
    else if (strcmp(name, "enable_sec_cgi") == 0)
        store_enable_sec_cgi(arg1);
    else if (strcmp(name, "enable_sec_error") == 0)
        store_enable_sec_error(arg1);
    else if (strcmp(name, "enable_sec_getsql") == 0)
        store_enable_sec_getsql(arg1);
    else if (strcmp(name, "dns_expires") == 0)
        store_dns_expires(arg1);
    else if (strcmp(name, "max_url_length") == 0)
        store_max_url_length(arg1);
    else if (strcmp(name, "errorpage") == 0)
        store_errorpage(arg1);
    else if (strcmp(name, "user") == 0)
        store_user(arg1);
    else if (strcmp(name, "attacklog") == 0)
        store_attacklog(arg1);
    else if (strcmp(name, "blockurl") == 0)
        store_blockurl(arg1);
    else if (strcmp(name, "whiteurl") == 0)
        store_whiteurl(arg1);
    else
        config_error("invalid directive %s\n", name);
}

static void store_listen(const char *address, const char *port)
{
    if (!address || !port)
        return config_error("listen takes 2 argument\n");
    int p = config_port(port);
    if (p < 0)
        return config_error("invalid port %s\n", port);
    // The count is checked before the address, so the seventeenth listen fails on it.
    if (Config.nlisten >= MAX_LISTEN)
        return config_error("Too many listen declarations, maximum is %d\n", MAX_LISTEN);
    if (parse_ip(address, static_cast<int>(strlen(address)), &Config.listen[Config.nlisten], p) < 0)
        return config_error("invalid listen IP address %s\n", address);
    Config.nlisten++;
}

static void store_backendip(const char *address)
{
    if (!address)
        return config_error("backendip takes 1 argument\n");
    if (parse_ip(address, static_cast<int>(strlen(address)), &Config.backendip, 0) < 0)
        config_error("invalid backendip address %s\n", address);
}

// tok is the whole line, tok[0] the directive: address, port, then host names up to
// a token that begins with "#".
static void store_webserver(char **tok, int ntok)
{
    if (ntok < 3)
        return config_error("webserver takes 2 arguments\n");
    int port = config_port(tok[2]);
    if (port < 0)
        return config_error("Invalid webserver port %s\n", tok[2]);
    if (Config.nwebservers >= MAX_WEBSERVERS)
        return config_error("too many webserver directives, maximum is %d\n", MAX_WEBSERVERS);
    webserver *ws = &Config.webservers[Config.nwebservers];
    if (parse_ip(tok[1], static_cast<int>(strlen(tok[1])), &ws->addr, port) < 0)
        return config_error("Invalid webserver IP address %s\n", tok[1]);
    ws->nhosts = 0;
    for (int i = 3; i < ntok && tok[i][0] != '#'; i++) {
        if (ws->nhosts == MAX_WEBSERVER_HOSTS) {
            // Nothing of a failed entry stays behind.
            for (char *&host : ws->hosts) {
                free(host);
                host = nullptr;
            }
            *ws = {};
            return config_error("Too many webserver host names specified\n");
        }
        ws->hosts[ws->nhosts++] = strdup(tok[i]);
    }
    Config.nwebservers++;
}

static void store_enable_sec_method(const char *value)
{
    store_flag(value, "enable_sec_method", "enable_sec_method", &Config.enable_sec_method);
}

static void store_enable_sec_cgi(const char *value)
{
    store_flag(value, "enable_sec_cgi", "enable_sec_cgi", &Config.enable_sec_cgi);
}

static void store_enable_sec_error(const char *value)
{
    store_flag(value, "enable_sec_error", "enable_sec_error", &Config.enable_sec_error);
}

static void store_enable_sec_getsql(const char *value)
{
    store_flag(value, "enable_sec_getsql", "enable_sec_sql", &Config.enable_sec_getsql);
}

// Hours to seconds. The field holds 32 bits: more than 596523 hours (and any number
// strtol cannot hold) saturate at INT32_MAX seconds, some 68 years.
static void store_dns_expires(const char *value)
{
    if (!value)
        return config_error("dns_expires takes 1 argument\n");
    if (!isdigit(static_cast<unsigned char>(value[0])))
        return config_error("invalid dns_expires %s\n", value);
    long hours = strtol(value, nullptr, 10);
    if (hours > INT32_MAX / SECONDS_PER_HOUR)
        Config.dns_expires = INT32_MAX;
    else
        Config.dns_expires = static_cast<int>(hours) * SECONDS_PER_HOUR;
}

static void store_max_url_length(const char *value)
{
    if (!value)
        return config_error("max_url_length takes 1 argument\n");
    if (!isdigit(static_cast<unsigned char>(value[0])))
        return config_error("invalid max_url_length size %s\n", value);
    long length = strtol(value, nullptr, 10);
    Config.max_url_length =
        length > MAX_URL_LENGTH_CAP ? MAX_URL_LENGTH_CAP : static_cast<int>(length);
}

// Reads the whole file into a block of its size (from its status), kept as it is,
// without a terminator.
static void store_errorpage(const char *path)
{
    if (!path)
        return config_error("errorpage takes 1 argument\n");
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
    free(Config.errorpage);
    Config.errorpage = page;
    Config.errorpage_len = static_cast<int>(size);
}

// The user is looked up now; start-up switches to it later.
static void store_user(const char *name)
{
    if (!name)
        return config_error("user takes one argument\n");
    const passwd *pw = getpwnam(name);
    if (!pw)
        return config_error("user %s does not exist\n", name);
    Config.uid = static_cast<int>(pw->pw_uid);
    Config.gid = static_cast<int>(pw->pw_gid);
}

// The file itself is opened at start-up, not here.
static void store_attacklog(const char *path)
{
    if (!path)
        return config_error("attacklog takes 1 argument\n");
    if (strlen(path) > PATH_MAX_LEN)
        return config_error("invalid attacklog path %s\n", path);
    replace_string(&Config.attacklog, path);
}

static void store_blockurl(const char *url)
{
    if (!url)
        return config_error("blockurl takes 1 argument\n");
    if (strlen(url) > PATH_MAX_LEN)
        return config_error("the max url length is 256 %s\n", url);
    replace_string(&Config.blockurl, url);
}

// A line is shorter than the limit, so only a future longer line could reach it.
static void store_whiteurl(const char *list)
{
    if (!list)
        return config_error("whiteurl takes 1 argument\n");
    if (strlen(list) > WHITEURL_MAX_LEN)
        return config_error("the max url length is 2048 %s\n", list);
    replace_string(&Config.whiteurl, list);
}

// Yes or no in any letter case, exactly; nothing else.
static void store_flag(const char *value, const char *name, const char *msg_name, uint8_t *field)
{
    if (!value)
        return config_error("%s takes 1 argument\n", name);
    if (strcasecmp(value, "yes") == 0)
        *field = 1;
    else if (strcasecmp(value, "no") == 0)
        *field = 0;
    else
        config_error("%s must be yes or no, not %s\n", msg_name, value);
}

// A pattern that does not compile leaves the slot empty and is no error: the filter
// then never matches.
static void store_pattern(const char *value, const char *name, pcre2_code **slot)
{
    if (!value)
        return config_error("%s takes 1 argument\n", name);
    size_t len = strlen(value);
    if (len == 0 || len > PATTERN_MAX_LEN)
        return config_error("%s length must less than 512, not %s\n", name, value);
    pcre2_code_free(*slot);
    *slot = Getpcompile(value);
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
}

// Prints one directive error with the current line number and marks the file failed.
static void config_error(const char *fmt, ...)
{
    fprintf(stderr, "Config ERROR (line %d): ", linenumber);
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    configerror = 1;
}

// A port read with strtol from the start of the token (a sign, digits, anything after
// ignored); -1 outside 1 to 65535.
static int config_port(const char *text)
{
    long port = strtol(text, nullptr, 10);
    return port >= 1 && port <= PORT_MAX ? static_cast<int>(port) : -1;
}

static void replace_string(char **field, const char *value)
{
    free(*field);
    *field = strdup(value);
}
