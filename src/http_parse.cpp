#include "http.h"

#include <arpa/inet.h>

#include <cctype>
#include <climits>
#include <cstring>

#include "text.h"

constexpr int PORT_MAX = 65535;
constexpr int STATUS_MAX = 700;
// A host name's limits: a label, and the whole name without its trailing dot.
constexpr int HOST_LABEL_MAX = 63;
constexpr int HOST_NAME_MAX_LEN = 253;
// Room for the text of an IPv6 address, for inet_pton.
constexpr int IPV6_TEXT_MAX = 46;
// The path of a request line that names none.
constexpr const char ROOT_PATH[] = "/";
constexpr const char SESSION_COOKIE[] = "tarnvale=";
constexpr int SESSION_COOKIE_LEN = sizeof SESSION_COOKIE - 1;

static http_parse_result head_scan(const buffer *buf, http_lines *lines, bool request,
                                   int *head_len);
static bool bad_bytes(const char *p, int n);
static int parse_request_line(http_request *req, char *d, int end);
static int request_version(http_request *req, const char *d, int p, int end);
static int check_headers(http_request *req, unsigned *length);
static bool is_chunked(const char *value, int len);
static bool is_token(const char *p, int n);
static void parse_session(http_request *req);
static bool wants_websocket(const http_request *req);
static int parse_host_header(http_request *req);
static int parse_authority(const char *v, int len, const char **host, int *host_len, int *port);
static bool is_host_name(const char *p, int len);
static bool is_ipv4(const char *p, int len);
static bool is_ipv6_literal(const char *p, int len);
static bool is_address(const char *p, int len);
static int port_of(const char *p, int from, int to, int *port);
static int version_of(const char *d, int at, int end, bool ignore_case);
static int reply_framing(const http_reply *rep, const http_lines *lines);
static int to_int(const char *data, int from, int to);
static int plain_decimal(const char *value, int len, unsigned *number);

http_parse_result http_parse_request(http_request *req, http_lines *lines)
{
    int head_len;
    http_parse_result scan = head_scan(req->buffer, lines, true, &head_len);
    if (scan != HTTP_PARSE_OK)
        return scan;

    char *d = req->buffer->data;
    req->head_len = head_len;
    req->line_len = lines->lines[0] + 1;
    if (parse_request_line(req, d, lines->lines[0]) < 0)
        return HTTP_PARSE_ERROR;

    // The head goes to the web server rebuilt from the header entries, so every
    // line must become one: a line past the table or without a colon (obs-fold
    // among them) would otherwise vanish unseen by the checks.
    int nheaders = lines->nlines - 1;
    if (nheaders > REQUEST_MAX_HEADERS)
        return HTTP_PARSE_ERROR;
    req->header_count =
        static_cast<int8_t>(getheaders(d, lines, req->headers, REQUEST_MAX_HEADERS));
    if (req->header_count != nheaders)
        return HTTP_PARSE_ERROR;
    // The body goes with the head by this parser's idea of its length; anything
    // the server could frame or route differently is refused here.
    if (check_headers(req, &req->content_length) < 0)
        return HTTP_PARSE_ERROR;
    req->keep_alive =
        static_cast<uint8_t>(http_can_keepalive(req->headers, req->header_count, req->version));
    parse_session(req);

    int len;
    http_getheader(req->headers, req->header_count, HEADER_PROXY_CONNECTION, &len);
    req->proxy_connection = len > 0;
    const char *expect = http_getheader(req->headers, req->header_count, HEADER_EXPECT, &len);
    req->expect_continue = expect && findstring(expect, 0, len, "100-continue") >= 0;
    req->upgrade_websocket = wants_websocket(req);

    if (parse_host_header(req) < 0)
        return HTTP_PARSE_ERROR;
    if (req->host_len > 1 && req->host[0] == '[') {
        req->host++; // an IPv6 literal is kept without its brackets
        req->host_len -= 2;
    }
    return HTTP_PARSE_OK;
}

http_parse_result http_parse_reply(http_reply *rep, http_lines *lines)
{
    int head_len;
    http_parse_result scan = head_scan(rep->buffer, lines, false, &head_len);
    if (scan != HTTP_PARSE_OK)
        return scan;

    const char *d = rep->buffer->data;
    int end = lines->lines[0];
    rep->head_len = head_len;
    rep->line_len = end + 1;

    int a = skipchar(d, 0, end, ' ');
    if (a == end)
        return HTTP_PARSE_ERROR;
    int version = version_of(d, a, end, false);
    if (version < 0)
        return HTTP_PARSE_ERROR;
    rep->version = static_cast<uint8_t>(version);
    int b = http_find_char(d, a, end, ' ');
    if (b < 0)
        return HTTP_PARSE_ERROR;
    int c = skipchar(d, b, end, ' ');
    if (c == end)
        return HTTP_PARSE_ERROR;
    int status = to_int(d, c, end);
    if (status < 1 || status > STATUS_MAX)
        return HTTP_PARSE_ERROR;
    rep->status = status;

    rep->header_count = getheaders(d, lines, rep->headers, REPLY_MAX_HEADERS);
    int len;
    rep->has_length =
        http_getheader(rep->headers, rep->header_count, HEADER_CONTENT_LENGTH, &len) != nullptr;
    rep->content_length = 0;
    if (rep->has_length) {
        unsigned long n =
            http_getheader_int(rep->headers, rep->header_count, HEADER_CONTENT_LENGTH);
        // -1 and numbers past 32 bits leave the reply without a usable length.
        if (n >= UINT_MAX)
            rep->has_length = 0;
        else
            rep->content_length = static_cast<unsigned>(n);
    }
    const char *te =
        http_getheader(rep->headers, rep->header_count, HEADER_TRANSFER_ENCODING, &len);
    rep->chunked = te && findstring(te, 0, len, "chunked") >= 0;
    rep->keep_alive =
        static_cast<uint8_t>(http_can_keepalive(rep->headers, rep->header_count, rep->version));
    // The first 64 header lines were parsed, but a head that has that many is refused.
    if (rep->header_count == REPLY_MAX_HEADERS)
        return HTTP_PARSE_ERROR;
    if (reply_framing(rep, lines) < 0) {
        rep->ambiguous = 1;
        return HTTP_PARSE_ERROR;
    }
    return HTTP_PARSE_OK;
}

// Records the LF positions from lines->pos on, so that no byte is examined twice
// across calls. A head ends at the first line that is empty or holds one byte
// (normally the CR of CR LF). In a request, a NUL byte or a CR that is not
// followed by LF is refused as soon as it is met: a server might end a line or
// the text there, and the proxy would then forward a head read differently.
// Returns HTTP_PARSE_OK with *head_len for a complete head, HTTP_PARSE_INCOMPLETE,
// or HTTP_PARSE_ERROR.
static http_parse_result head_scan(const buffer *buf, http_lines *lines, bool request,
                                   int *head_len)
{
    const char *d = buf->data;
    int len = buf->len;
    int i = lines->pos;
    // A CR that ended the bytes of the previous call is judged by the byte after it.
    if (request && i > 0 && i < len && d[i - 1] == '\r' && d[i] != '\n')
        return HTTP_PARSE_ERROR;
    while (i < len) {
        const char *hit = static_cast<const char *>(memchr(d + i, '\n', len - i));
        int lf = hit ? static_cast<int>(hit - d) : len;
        if (request && lf > i && bad_bytes(d + i, lf - i))
            return HTTP_PARSE_ERROR;
        if (!hit)
            break;
        if (lines->nlines == HEAD_MAX_LINES)
            return HTTP_PARSE_ERROR;
        lines->lines[lines->nlines++] = lf;
        if (lf > 1 && (d[lf - 1] == '\n' || d[lf - 2] == '\n')) {
            lines->nlines--; // the closing line is no header line
            lines->pos = lf + 1;
            *head_len = lf + 1;
            return HTTP_PARSE_OK;
        }
        i = lf + 1;
    }
    if (len > lines->pos)
        lines->pos = len;
    return HTTP_PARSE_INCOMPLETE;
}

// True when the n bytes at p, which hold no LF, hold a NUL or a CR anywhere but
// in the last place (where only the byte after it can tell).
static bool bad_bytes(const char *p, int n)
{
    const void *cr = memchr(p, '\r', n);
    if (cr && static_cast<const char *>(cr) != p + n - 1)
        return true;
    return memchr(p, 0, n) != nullptr;
}

// Method, target and version of the request line, which ends at the LF at `end`.
// Returns 0, or -1 for a malformed line. An absolute-form target whose query follows
// its authority ("http://a?q") is rewritten in place to "http:/a/?q": the authority
// moves one byte left, into the scheme's bytes, so that the URL is "/?q", a path and
// a query like any other, for every check and for the server.
static int parse_request_line(http_request *req, char *d, int end)
{
    int a = skipchar(d, 0, end, ' ');
    if (a == end)
        return -1;
    int b = http_find_char(d, a, end, ' ');
    if (b < 0)
        return -1;
    req->method = d + a;
    req->method_len = b - a;
    // Methods are case-sensitive tokens and every one in use is upper case: "get"
    // is no GET, and a server that folded it would serve what was judged otherwise.
    if (!is_token(req->method, req->method_len))
        return -1;
    for (int i = 0; i < req->method_len; i++)
        if (req->method[i] >= 'a' && req->method[i] <= 'z')
            return -1;

    int t = skipchar(d, b, end, ' ');
    if (t == end)
        return -1;
    req->port = HTTP_DEFAULT_PORT;
    req->host = nullptr;
    req->host_len = 0;
    if (end - t >= 7 && memcmp(d + t, "http://", 7) == 0) {
        // Absolute form: the authority ends at the path's "/", the query's "?" or
        // the fragment's "#", all before the space that ends the target; a "?" right
        // after the authority starts the request's query.
        int h = t + 7;
        int space = http_find_char(d, h, end, ' ');
        int target_end = space < 0 ? end : space;
        int s = h;
        while (s < target_end && d[s] != '/' && d[s] != '?' && d[s] != '#')
            s++;
        if (parse_authority(d + h, s - h, &req->host, &req->host_len, &req->port) < 0)
            return -1;
        t = s;
        if (t < end && d[t] == '?') {
            memmove(d + h - 1, d + h, static_cast<size_t>(t - h));
            d[--t] = '/';
            req->host--;
        }
    } else if (end - t >= 2 && d[t] == '*' && d[t + 1] == ' ') {
        // "*" names the server itself, and only for OPTIONS.
        if (req->method_len != 7 || memcmp(req->method, "OPTIONS", 7) != 0)
            return -1;
        int p = t + 1;
        req->url = d + t;
        req->url_len = 1;
        return request_version(req, d, p, end);
    }

    int p;
    if (t < end && d[t] == '#') {
        // A fragment never reaches a server: the target is the root.
        p = http_find_char(d, t, end, ' ');
        if (p < 0)
            return -1;
        req->url = ROOT_PATH;
        req->url_len = 1;
    } else if (t < end && d[t] == '/') {
        p = http_find_char(d, t, end, ' ');
        if (p < 0)
            return -1;
        req->url = d + t;
        req->url_len = p - t;
    } else {
        req->url = ROOT_PATH;
        req->url_len = 1;
        p = t;
    }

    return request_version(req, d, p, end);
}

// The version after the target, which ends at p; the line ends at the LF at `end`.
// The version ends the line exactly: "HTTP/1.1x" or "http/1.1" is not HTTP/1.1.
static int request_version(http_request *req, const char *d, int p, int end)
{
    int v = skipchar(d, p, end, ' ');
    int line_end = end > 0 && d[end - 1] == '\r' ? end - 1 : end;
    int version = line_end - v == 8 ? version_of(d, v, line_end, false) : -1;
    if (version < 0)
        return -1;
    req->version = static_cast<uint8_t>(version);
    return 0;
}

// Refuses what would let the web server find another body or another host than
// the proxy: a Transfer-Encoding other than a single "chunked" (the one coding the
// proxy decodes) on HTTP/1.1, Transfer-Encoding beside Content-Length,
// Content-Length values that are not plain decimal numbers or that disagree, a name
// that is empty or not a token (white space before the colon, which some servers
// trim and then obey, among them), a second Host, and an HTTP/1.1 head without one.
// Stores the agreed length (0 without the header) and whether the body is chunked.
static int check_headers(http_request *req, unsigned *length)
{
    bool seen = false;
    int hosts = 0;
    int codings = 0;
    *length = 0;
    for (int i = 0; i < req->header_count; i++) {
        const http_header *h = &req->headers[i];
        if (!is_token(h->name, h->name_len))
            return -1;
        if (h->id == HEADER_HOST && ++hosts > 1)
            return -1;
        if (h->id == HEADER_TRANSFER_ENCODING &&
            (++codings > 1 || !is_chunked(h->value, h->value_len)))
            return -1;
        if (h->id != HEADER_CONTENT_LENGTH)
            continue;
        unsigned n;
        if (plain_decimal(h->value, h->value_len, &n) < 0 || (seen && n != *length))
            return -1;
        *length = n;
        seen = true;
    }
    if (req->version == 1 && hosts == 0)
        return -1;
    // An HTTP/1.0 peer cannot be told a body's end by chunks, and a length beside
    // them is the classic way to make two readers disagree.
    if (codings > 0 && (seen || req->version != 1))
        return -1;
    req->chunked = codings > 0 ? HTTP_BODY_CHUNKED : HTTP_BODY_LENGTH;
    return 0;
}

// The value "chunked" in any letter case, blanks around it at most.
static bool is_chunked(const char *value, int len)
{
    int a = 0;
    http_trim(value, &a, &len);
    return len - a == 7 && ascii_caseeq(value + a, "chunked", 7);
}

// True for n >= 1 bytes that are all token characters (TokenBytes).
static bool is_token(const char *p, int n)
{
    if (n < 1)
        return false;
    for (int i = 0; i < n; i++)
        if (!TokenBytes(static_cast<unsigned char>(p[i])))
            return false;
    return true;
}

// The reply framing that the proxy and the client could read two ways: Content-Length
// values that are not plain decimal numbers or that differ, Transfer-Encoding beside
// Content-Length, a CR or NUL inside a header line, a folded line (it starts with a
// blank, or carries no colon, where the header table stopped), and a name that is not
// a token: "Content-Length : 5" is a length to a server that trims the name and no
// length to one that does not. -1 for such a head.
static int reply_framing(const http_reply *rep, const http_lines *lines)
{
    if (rep->header_count < lines->nlines - 1)
        return -1;
    bool length = false;
    unsigned first = 0;
    for (int i = 0; i < rep->header_count; i++) {
        const http_header *h = &rep->headers[i];
        if (!is_token(h->name, h->name_len))
            return -1;
        // The value ends before the CR of its CR LF; any other CR or NUL is inside it.
        if (memchr(h->name, '\r', h->name_len) || memchr(h->value, '\r', h->value_len) ||
            memchr(h->name, 0, h->name_len) || memchr(h->value, 0, h->value_len))
            return -1;
        if (h->id != HEADER_CONTENT_LENGTH)
            continue;
        unsigned n;
        if (plain_decimal(h->value, h->value_len, &n) < 0 || (length && n != first))
            return -1;
        first = n;
        length = true;
    }
    int len;
    if (length && http_getheader(rep->headers, rep->header_count, HEADER_TRANSFER_ENCODING, &len))
        return -1;
    return 0;
}

// The session id: the number after "tarnvale=" in the first Cookie header that
// holds that text anywhere, ignoring case.
static void parse_session(http_request *req)
{
    req->session = 0;
    for (int i = 0; i < req->header_count; i++) {
        const http_header *h = &req->headers[i];
        if (h->id != HEADER_COOKIE)
            continue;
        int at = findstring(h->value, 0, h->value_len, SESSION_COOKIE);
        if (at >= 0) {
            req->session = to_int(h->value, at + SESSION_COOKIE_LEN, h->value_len);
            return;
        }
    }
}

// A switch to WebSocket is asked by a GET without a body, in HTTP/1.1, whose
// Upgrade lists websocket and whose Connection lists upgrade; any other upgrade is
// none the proxy makes.
static bool wants_websocket(const http_request *req)
{
    if (req->version != 1 || req->content_length != 0 || req->chunked != HTTP_BODY_LENGTH ||
        req->method_len != 3 || memcmp(req->method, "GET", 3) != 0)
        return false;
    bool upgrade = false;
    bool connection = false;
    for (int i = 0; i < req->header_count; i++) {
        const http_header *h = &req->headers[i];
        if (http_is_upgrade(h))
            upgrade = upgrade || http_value_lists(h->value, h->value_len, "websocket");
        else if (h->id == HEADER_CONNECTION)
            connection = connection || http_value_lists(h->value, h->value_len, "upgrade");
    }
    return upgrade && connection;
}

// The Host header must be empty or a host (see parse_authority) even when the
// target names its own host; when it does not, the header's host and port are the
// request's. Returns 0, or -1 for a value that is no host.
static int parse_host_header(http_request *req)
{
    int len;
    const char *v = http_getheader(req->headers, req->header_count, HEADER_HOST, &len);
    if (!v)
        return 0;
    const char *host;
    int host_len;
    int port;
    if (parse_authority(v, len, &host, &host_len, &port) < 0)
        return -1;
    if (req->host_len == 0 && host_len > 0) {
        req->host = host;
        req->host_len = host_len;
        req->port = port;
    }
    return 0;
}

// An authority as a request names it: empty, or a host name, a dotted-quad IPv4
// address or an IPv6 address in brackets, then at most ":" and a port (none or no
// digits: 80). The host is given as sent with its brackets, without a name's
// trailing dot. Returns 0, or -1 for anything else: a server or a resolver could
// read such bytes as another host than the one judged, or a log as something else.
static int parse_authority(const char *v, int len, const char **host, int *host_len, int *port)
{
    *host = v;
    *host_len = 0;
    *port = HTTP_DEFAULT_PORT;
    if (len == 0)
        return 0;
    int end;
    if (v[0] == '[') {
        int bracket = http_find_char(v, 0, len, ']');
        if (bracket < 0 || !is_ipv6_literal(v + 1, bracket - 1))
            return -1;
        end = bracket + 1;
    } else {
        int colon = http_find_char(v, 0, len, ':');
        end = colon < 0 ? len : colon;
        int name = end > 1 && v[end - 1] == '.' ? end - 1 : end;
        if (!is_host_name(v, name))
            return -1;
        *host_len = name;
    }
    if (v[0] == '[')
        *host_len = end;
    if (end == len)
        return 0;
    if (v[end] != ':')
        return -1;
    if (end + 1 == len)
        return 0;
    return port_of(v, end + 1, len, port);
}

// The bytes of a host name's labels: letters, digits, "-" and "_".
constexpr byte_set HostNameBytes([](int c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
           c == '_';
});

// A host name of dot-separated labels (letters, digits, "-", "_"; 1 to 63 bytes each,
// 253 in all). A name whose last label starts with a digit is an IPv4 address, and
// must be one as dotted quad: "127.1", "0x7f.0.0.0x1" or "2130706433" would reach
// another host through a resolver that reads the older forms.
static bool is_host_name(const char *p, int len)
{
    if (len < 1 || len > HOST_NAME_MAX_LEN)
        return false;
    int label = 0;
    bool numeric = false; // the current label starts with a digit
    for (int i = 0; i < len; i++) {
        unsigned char c = static_cast<unsigned char>(p[i]);
        if (c == '.') {
            if (label == 0)
                return false;
            label = 0;
            continue;
        }
        if (!HostNameBytes(c))
            return false;
        if (label == 0)
            numeric = c >= '0' && c <= '9';
        if (++label > HOST_LABEL_MAX)
            return false;
    }
    if (label == 0)
        return false;
    return !numeric || is_ipv4(p, len);
}

// Four decimal numbers of 0 to 255 between dots, without leading zeros (which some
// readers take as octal).
static bool is_ipv4(const char *p, int len)
{
    int parts = 0;
    int i = 0;
    while (i <= len && parts < 4) {
        int start = i;
        int value = 0;
        while (i < len && i - start < 4 && p[i] >= '0' && p[i] <= '9')
            value = value * 10 + (p[i++] - '0');
        int digits = i - start;
        if (digits < 1 || digits > 3 || value > 255 || (digits > 1 && p[start] == '0'))
            return false;
        parts++;
        if (i == len)
            break;
        if (p[i] != '.')
            return false;
        i++;
    }
    return parts == 4 && i == len;
}

// The bytes inside an IPv6 literal's brackets: an address inet_pton takes, and at most
// a zone after "%" of letters, digits and "-._~".
static bool is_ipv6_literal(const char *p, int len)
{
    int pct = http_find_char(p, 0, len, '%');
    int addr_len = pct < 0 ? len : pct;
    if (addr_len < 2 || addr_len >= IPV6_TEXT_MAX)
        return false;
    for (int i = pct < 0 ? len : pct + 1; i < len; i++) {
        unsigned char c = static_cast<unsigned char>(p[i]);
        if (!isalnum(c) && !strchr("-._~", c))
            return false;
    }
    if (pct >= 0 && pct + 1 == len)
        return false;
    char text[IPV6_TEXT_MAX];
    memcpy(text, p, static_cast<size_t>(addr_len));
    text[addr_len] = 0;
    in6_addr a;
    return inet_pton(AF_INET6, text, &a) == 1;
}

bool http_next_address_entry(const http_header *h, int *pos, http_address_entry *e)
{
    const char *v = h->value;
    int len = h->value_len;
    // Forwarded: elements between commas, name=value pairs between semicolons. A
    // quoted value may hold either; it ends at its closing quote.
    bool forwarded = h->name_len == 9 && ascii_caseeq(h->name, "forwarded", 9);
    int i = *pos;
    while (i < len) {
        bool new_group = i == 0 || v[i - 1] == ',';
        int end = i;
        bool quoted = false;
        while (end < len && (quoted || (v[end] != ',' && (!forwarded || v[end] != ';')))) {
            if (v[end] == '"')
                quoted = !quoted;
            end++;
        }
        int a = i;
        int b = end;
        *pos = end < len ? end + 1 : len;
        i = *pos;
        http_trim(v, &a, &b);
        if (a == b)
            continue;
        e->data = v + a;
        e->len = b - a;
        e->new_group = !forwarded || new_group;
        if (!forwarded) {
            e->address = is_address(v + a, b - a);
            return true;
        }
        int eq = http_find_char(v, a, b, '=');
        int name = eq < 0 ? 0 : eq - a;
        bool node = (name == 3 && ascii_caseeq(v + a, "for", 3)) ||
                    (name == 2 && ascii_caseeq(v + a, "by", 2));
        int va = eq + 1;
        int vb = b;
        if (vb - va >= 2 && v[va] == '"' && v[vb - 1] == '"') {
            va++;
            vb--;
        }
        e->address = node && is_address(v + va, vb - va);
        return true;
    }
    *pos = len;
    return false;
}

// An IP address with at most a port: dotted-quad IPv4 or "IPv4:port", IPv6 bare, or in
// brackets with or without ":port".
static bool is_address(const char *p, int len)
{
    if (len < 1)
        return false;
    int host_end;
    if (p[0] == '[') {
        int bracket = http_find_char(p, 0, len, ']');
        if (bracket < 0 || !is_ipv6_literal(p + 1, bracket - 1))
            return false;
        host_end = bracket + 1;
    } else {
        int colon = http_find_char(p, 0, len, ':');
        if (colon >= 0 && http_find_char(p, colon + 1, len, ':') >= 0)
            return is_ipv6_literal(p, len); // two colons: IPv6 without brackets or port
        host_end = colon < 0 ? len : colon;
        if (!is_ipv4(p, host_end))
            return false;
    }
    int port;
    return host_end == len || (p[host_end] == ':' && port_of(p, host_end + 1, len, &port) == 0);
}

// The port in the bytes from `from` up to `to`: decimal digits only, 1 to 65535.
// Returns 0 with *port, or -1.
static int port_of(const char *p, int from, int to, int *port)
{
    int value = 0;
    int i = from;
    while (i < to && i - from < 6 && p[i] >= '0' && p[i] <= '9')
        value = value * 10 + (p[i++] - '0');
    if (i == from || i != to || value < 1 || value > PORT_MAX)
        return -1;
    *port = value;
    return 0;
}

// 0 for HTTP/1.0 and 1 for HTTP/1.1 in the 8 bytes at `at` (bytes after them are
// not looked at), -1 for anything else or when the line ends first.
static int version_of(const char *d, int at, int end, bool ignore_case)
{
    if (end - at < 8)
        return -1;
    static constexpr const char *versions[] = {"HTTP/1.0", "HTTP/1.1"};
    for (int v = 0; v < 2; v++) {
        // The versions hold no NUL, so a NUL in the head stops the compare as a difference.
        bool same = ignore_case ? ascii_caseeq(d + at, versions[v], 8)
                                : memcmp(d + at, versions[v], 8) == 0;
        if (same)
            return v;
    }
    return -1;
}

// The C library's signed base-10 conversion of the bytes from `from` up to `to`:
// leading white space, a sign, then digits up to the first other byte; 0 without
// digits. Held to the int range instead of overflowing.
static int to_int(const char *data, int from, int to)
{
    number_scan n = scan_number(data, from, to, 10, INT_MAX);
    if (n.value > INT_MAX)
        return n.negative ? INT_MIN : INT_MAX;
    int v = static_cast<int>(n.value);
    return n.negative ? -v : v;
}

// A Content-Length value that no reader can take two ways: decimal digits only,
// with spaces or tabs around them at most, and a number that fits in 32 bits.
static int plain_decimal(const char *value, int len, unsigned *number)
{
    int i = 0;
    while (i < len && (value[i] == ' ' || value[i] == '\t'))
        i++;
    number_scan n = scan_digits(value, i, len, 10, UINT_MAX);
    if (n.digits == 0 || n.value > UINT_MAX)
        return -1;
    i = n.end;
    while (i < len && (value[i] == ' ' || value[i] == '\t'))
        i++;
    if (i != len)
        return -1;
    *number = static_cast<unsigned>(n.value);
    return 0;
}
