#include "http.h"

#include <arpa/inet.h>
#include <array>
#include <cstdio>
#include <cstring>

#include "text.h"
#include "version.h"

// Appends to one output buffer and remembers the first refusal, after which
// nothing more is appended.
struct writer {
    buffer *out;
    int failed;
};

// Set once at start-up; read by every head written after.
static http_write_options Options;
// Made from Options by http_write_init: the whole Strict-Transport-Security line ("" for
// none), built from a number and fixed words only.
static char HstsLine[80];
// The Server value that names the version, "TarnVale/4.5.5".
static constexpr auto SERVER_WITH_VERSION = [] {
    constexpr char NAME[] = "TarnVale/";
    std::array<char, sizeof NAME + sizeof TARNVALE_VERSION - 1> text = {};
    size_t n = 0;
    for (size_t i = 0; i + 1 < sizeof NAME; i++)
        text[n++] = NAME[i];
    for (size_t i = 0; i + 1 < sizeof TARNVALE_VERSION; i++)
        text[n++] = TARNVALE_VERSION[i];
    return text;
}();

static void put(writer *w, const char *data, int n);
static void put_text(writer *w, const char *text);
static void put_int(writer *w, int value);
static void put_header(writer *w, const http_header *h);
static void put_host(writer *w, const http_request *req);
static void put_client(writer *w, const http_request *req, const addr_slot *client,
                       const addr_slot *trusted_hop);
static void put_address(writer *w, const addr_slot *addr);
static void put_address_entries(writer *w, const http_header *h);
static bool is_named(const http_header *h, const char *name);
static bool is_forwarded_proto(const http_header *h);
static bool is_hsts(const http_header *h);
static bool is_http2_settings(const http_header *h);

void http_write_init(const http_write_options *opts)
{
    Options = *opts;
    Options.hostname[HTTP_HOSTNAME_SIZE - 1] = '\0';
    HstsLine[0] = '\0';
    if (Options.hsts && Options.hsts_max_age >= 0)
        snprintf(HstsLine, sizeof HstsLine, "Strict-Transport-Security: max-age=%d%s\r\n",
                 Options.hsts_max_age, Options.hsts_subdomains ? "; includeSubDomains" : "");
}

const char *http_server_name()
{
    return Options.hide_version ? "TarnVale" : SERVER_WITH_VERSION.data();
}

int http_write_own_headers(buffer *out, bool tls)
{
    writer w = {out, 0};
    put_text(&w, "Server: ");
    put_text(&w, http_server_name());
    put_text(&w, "\r\n");
    if (tls)
        put_text(&w, HstsLine);
    return w.failed ? -1 : 0;
}

int http_write_request(const http_request *req, buffer *out, const addr_slot *client,
                       const addr_slot *trusted_hop)
{
    writer w = {out, 0};
    bool proto_given = false;
    // Origin form, whatever form the client used.
    put(&w, req->method, req->method_len);
    put_text(&w, " ");
    put(&w, req->url, req->url_len);
    put_text(&w, req->version == 1 ? " HTTP/1.1\r\n" : " HTTP/1.0\r\n");
    for (int i = 0; i < req->header_count; i++) {
        const http_header *h = &req->headers[i];
        if (h->id == HEADER_CONNECTION || h->id == HEADER_PROXY_CONNECTION ||
            h->id == HEADER_HOST || http_is_forwarded_for(h))
            continue;
        // The body's framing is the proxy's own; trailers are never passed on.
        if (req->chunked != HTTP_BODY_LENGTH &&
            (h->id == HEADER_TRANSFER_ENCODING || is_named(h, "trailer")))
            continue;
        // A client names its own address here as easily as in X-Forwarded-For: only a
        // trusted proxy is believed, and only its addresses go on.
        if (http_is_client_address(h)) {
            if (trusted_hop)
                put_address_entries(&w, h);
            continue;
        }
        // The upgrade is ours to ask for: a server that took h2c from the client would
        // speak HTTP/2 on a connection whose later requests nobody here reads.
        if (h->id == HEADER_OTHER && (http_is_upgrade(h) || is_http2_settings(h)))
            continue;
        // Only the proxy, or a trusted proxy in front, says how the client came: a
        // client's own X-Forwarded-Proto would tell a server that plain HTTP was HTTPS.
        if (is_forwarded_proto(h)) {
            if (!trusted_hop)
                continue;
            proto_given = true;
        }
        put_header(&w, h);
    }
    if (req->upgrade_websocket)
        put_text(&w, "Connection: Upgrade\r\nUpgrade: websocket\r\n");
    else
        put_text(&w, req->keep_alive ? "Connection: Keep-Alive\r\n" : "Connection: close\r\n");
    if (req->chunked == HTTP_BODY_CHUNKED) {
        put_text(&w, "Transfer-Encoding: chunked\r\n");
    } else if (req->chunked == HTTP_BODY_CHUNKED_READ) {
        put_text(&w, "Content-Length: ");
        put_int(&w, static_cast<int>(req->content_length));
        put_text(&w, "\r\n");
    }
    if (req->https && !proto_given)
        put_text(&w, "X-Forwarded-Proto: https\r\n");
    if (req->host_len > 0)
        put_host(&w, req);
    put_client(&w, req, client, trusted_hop);
    put_text(&w, "\r\n");
    return w.failed ? -1 : 0;
}

int http_write_reply(const http_reply *rep, const http_request *req, buffer *out, int chunk,
                     int session)
{
    writer w = {out, 0};
    // The status line as received, announcing HTTP/1.1 whatever the server spoke:
    // the minor version digit becomes 1. It is found after any spaces that lead
    // the line, so that such a line is not turned into "HTTP/11".
    put(&w, rep->buffer->data, rep->line_len);
    int version = skipchar(rep->buffer->data, 0, rep->line_len, ' ');
    if (!w.failed && version + 8 <= out->len)
        out->data[version + 7] = '1';
    bool hsts = req->https && HstsLine[0] != '\0';
    for (int i = 0; i < rep->header_count; i++) {
        const http_header *h = &rep->headers[i];
        if (h->id == HEADER_CONNECTION || h->id == HEADER_PROXY_CONNECTION ||
            (chunk && h->id == HEADER_TRANSFER_ENCODING) || (hsts && is_hsts(h)))
            continue;
        if (h->id == HEADER_SERVER) {
            put(&w, h->name, h->name_len); // the name as received, the value our own
            put_text(&w, ": ");
            put_text(&w, http_server_name());
            put_text(&w, "\r\n");
        } else {
            put_header(&w, h);
        }
    }
    // The client connection may stay only when the reply's own framing tells
    // where its body ends; a body we re-frame in chunks still ends at the close.
    bool keep = req->keep_alive && (rep->has_length || rep->chunked);
    if (rep->status == 101) {
        // From here the connection speaks what the Upgrade line (passed on) names.
        put_text(&w, "Connection: Upgrade\r\n");
    } else {
        put_text(&w, req->proxy_connection ? "Proxy-Connection: " : "Connection: ");
        put_text(&w, keep ? "Keep-Alive\r\n" : "Close\r\n");
    }
    if (chunk)
        put_text(&w, "Transfer-Encoding: chunked\r\n");
    if (hsts)
        put_text(&w, HstsLine);
    if (Options.host_mode) {
        put_text(&w, "Via: 1.1 ");
        put_text(&w, Options.hostname);
        put_text(&w, Options.hide_version ? " (tarnvale" : " (tarnvale/");
        put_text(&w, Options.hide_version ? "" : TARNVALE_VERSION);
        put_text(&w, ")\r\n");
    }
    if (Options.sessions && session != 0) {
        put_text(&w, "Set-Cookie: tarnvale=");
        put_int(&w, session);
        put_text(&w, "; path=/\r\n");
    }
    put_text(&w, "\r\n");
    return w.failed ? -1 : 0;
}

static void put(writer *w, const char *data, int n)
{
    if (!w->failed && buffer_add(w->out, data, n) < 0)
        w->failed = 1;
}

static void put_text(writer *w, const char *text) { put(w, text, static_cast<int>(strlen(text))); }

static void put_int(writer *w, int value)
{
    if (!w->failed && buffer_add_int(w->out, value) < 0)
        w->failed = 1;
}

// One space after the colon and CR LF at the end, whatever the sender used. A line
// that fits the room left is copied straight in, with one check instead of four
// appends; otherwise it is appended piece by piece, which grows the buffer.
static void put_header(writer *w, const http_header *h)
{
    buffer *out = w->out;
    int n = h->name_len + 2 + h->value_len + 2;
    if (!w->failed && n < out->size - out->len) {
        char *p = out->data + out->len;
        memcpy(p, h->name, static_cast<size_t>(h->name_len));
        p += h->name_len;
        *p++ = ':';
        *p++ = ' ';
        memcpy(p, h->value, static_cast<size_t>(h->value_len));
        p += h->value_len;
        *p++ = '\r';
        *p++ = '\n';
        *p = '\0'; // the room was checked with the terminator counted
        out->len += n;
        return;
    }
    put(w, h->name, h->name_len);
    put_text(w, ": ");
    put(w, h->value, h->value_len);
    put_text(w, "\r\n");
}

// The Host line rebuilt from the parsed target. The port is named only in host
// mode: a configured web server is reached on its own port whatever the client
// named. An IPv6 literal, kept without brackets after parsing, gets them back so
// that its colons are not read as a port.
static void put_host(writer *w, const http_request *req)
{
    bool literal = memchr(req->host, ':', static_cast<size_t>(req->host_len)) != nullptr;
    put_text(w, "Host: ");
    if (literal)
        put_text(w, "[");
    put(w, req->host, req->host_len);
    if (literal)
        put_text(w, "]");
    if (req->port != HTTP_DEFAULT_PORT && Options.host_mode) {
        put_text(w, ":");
        put_int(w, req->port);
    }
    put_text(w, "\r\n");
}

bool http_is_forwarded_for(const http_header *h)
{
    return h->name_len == 15 && ascii_caseeq(h->name, "X-Forwarded-For", 15);
}

// The X-Forwarded-For line. A client's own list is never passed on: servers that
// believe its first entry would believe whatever the client wrote there. A trusted
// proxy's list is, in its order, with the proxy added as the hop it came from.
static void put_client(writer *w, const http_request *req, const addr_slot *client,
                       const addr_slot *trusted_hop)
{
    const addr_slot *last = trusted_hop ? trusted_hop : client;
    if (last->sa.sa_family != AF_INET && last->sa.sa_family != AF_INET6)
        return; // no address to name
    put_text(w, "X-Forwarded-For: ");
    for (int i = 0; trusted_hop && i < req->header_count; i++) {
        const http_header *h = &req->headers[i];
        if (!http_is_forwarded_for(h) || h->value_len == 0)
            continue;
        put(w, h->value, h->value_len);
        put_text(w, ", ");
    }
    put_address(w, last);
    put_text(w, "\r\n");
}

static void put_address(writer *w, const addr_slot *addr)
{
    char text[ADDR_TEXT_MAX];
    int n = addr_format(addr, text, sizeof text, ADDR_NO_PORT);
    put(w, text, n);
}

// The header with its address entries alone, joined as they were (", " between
// elements, ";" between a Forwarded element's pairs); nothing when it has none.
static void put_address_entries(writer *w, const http_header *h)
{
    int pos = 0;
    http_address_entry e;
    bool any = false;
    while (http_next_address_entry(h, &pos, &e)) {
        if (!e.address)
            continue;
        if (!any) {
            put(w, h->name, h->name_len);
            put_text(w, ": ");
        } else {
            put_text(w, e.new_group ? ", " : ";");
        }
        put(w, e.data, e.len);
        any = true;
    }
    if (any)
        put_text(w, "\r\n");
}

// Every header line of every forwarded request is looked up here: most are let go
// by their length alone.
bool http_is_client_address(const http_header *h)
{
    switch (h->name_len) {
    case 9:
        return is_named(h, "x-real-ip") || is_named(h, "forwarded");
    case 11:
        return is_named(h, "x-client-ip");
    case 14:
        return is_named(h, "true-client-ip");
    case 16:
        return is_named(h, "cf-connecting-ip");
    default:
        return false;
    }
}

// The header's name is the lower-case name, in any letter case.
static bool is_named(const http_header *h, const char *name)
{
    int n = static_cast<int>(strlen(name));
    return h->name_len == n && ascii_caseeq(h->name, name, n);
}

static bool is_forwarded_proto(const http_header *h)
{
    constexpr char NAME[] = "x-forwarded-proto";
    constexpr int NAME_LEN = sizeof NAME - 1;
    return h->name_len == NAME_LEN && ascii_caseeq(h->name, NAME, NAME_LEN);
}

static bool is_hsts(const http_header *h)
{
    constexpr char NAME[] = "strict-transport-security";
    constexpr int NAME_LEN = sizeof NAME - 1;
    return h->name_len == NAME_LEN && ascii_caseeq(h->name, NAME, NAME_LEN);
}

static bool is_http2_settings(const http_header *h)
{
    constexpr char NAME[] = "HTTP2-Settings";
    constexpr int NAME_LEN = sizeof NAME - 1;
    return h->name_len == NAME_LEN && ascii_caseeq(h->name, NAME, NAME_LEN);
}
