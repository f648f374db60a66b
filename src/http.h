#pragma once

#include <cstdint>
#include <type_traits>

#include "buffer.h"
#include "addr.h"
#include "text.h"

// Parsed messages are never copied: every field is a pointer and a length into
// the receive buffer, valid while that buffer is not changed.

// A request head with more header lines than its table holds is refused, never
// trimmed; 64 is well above what browsers and API clients send.
constexpr int REQUEST_MAX_HEADERS = 64;
constexpr int REPLY_MAX_HEADERS = 64;
constexpr int HEAD_MAX_LINES = 128;
constexpr int HEADER_MAP_SIZE = 101;

enum header_id : int {
    HEADER_OTHER,
    HEADER_AUTHORIZATION,
    HEADER_CONNECTION,
    HEADER_CONTENT_LENGTH,
    HEADER_CONTENT_RANGE,
    HEADER_CONTENT_TYPE,
    HEADER_COOKIE,
    HEADER_EXPECT,
    HEADER_HOST,
    HEADER_SERVER,
    HEADER_PRAGMA,
    HEADER_PROXY_CONNECTION,
    HEADER_RANGE,
    HEADER_REFERER,
    HEADER_SET_COOKIE,
    HEADER_TRANSFER_ENCODING,
    HEADER_USER_AGENT,
    HEADER_COUNT
};

extern const char *const HeaderStrings[HEADER_COUNT];

enum http_parse_result : int {
    HTTP_PARSE_OK = 1,
    HTTP_PARSE_ERROR = 2,
    HTTP_PARSE_INCOMPLETE = 3,
};

// One header line.
struct http_header {
    int id;            // header_id, or HEADER_OTHER
    const char *name;  // first byte of the name
    int name_len;      // bytes up to the colon
    const char *value; // first byte after the colon and the spaces after it
    int value_len;     // up to the LF, without one CR before it
};

// How a request body is framed. The parser sets HTTP_BODY_CHUNKED for a body sent
// with Transfer-Encoding: chunked; the proxy, which decodes it, turns that into
// HTTP_BODY_CHUNKED_READ once the whole body is read before the head goes on, so
// that it goes on under Content-Length (content_length then holds its decoded size).
enum http_body_framing : uint8_t {
    HTTP_BODY_LENGTH = 0,       // Content-Length, or no body
    HTTP_BODY_CHUNKED = 1,      // chunked; goes on in chunks framed by the proxy
    HTTP_BODY_CHUNKED_READ = 2, // chunked, read whole; goes on under Content-Length
};

struct http_request {
    struct buffer *buffer;   // the head and any body bytes that came with it; owns one reference
    int line_len;            // request line including its LF
    int head_len;            // head including the empty line; offset of the first body byte
    unsigned content_length; // Content-Length, 0 when absent; once a chunked body is
                             //   read whole (HTTP_BODY_CHUNKED_READ), its decoded size
    int port;                // target port; 80 unless the target names another
    const char *method;
    int method_len;
    const char *host; // target host without IPv6 brackets
    int host_len;     // 0 when the request names none
    const char *url;  // path and query; the constant "/" when the line gives no path
    int url_len;
    const char *attack;  // the data that caused a block, for the attack log
    int attack_len;      // 0 when none
    struct buffer *key;  // request key (host, ":port" when not 80, URL); owns one ref or NULL
    int session;         // number after "tarnvale=" in a Cookie header; 0 when none
    int8_t header_count; // used entries of headers
    http_header headers[REQUEST_MAX_HEADERS]; // in order of arrival
    uint8_t version;                          // 0 for HTTP/1.0, 1 for HTTP/1.1
    uint8_t proxy_connection;                 // a non-empty Proxy-Connection header was present
    uint8_t keep_alive;                       // http_can_keepalive of the request
    uint8_t expect_continue;                  // Expect holds "100-continue"
    uint8_t https;             // came over TLS: X-Forwarded-Proto tells the server so
    uint8_t chunked;           // http_body_framing: how the body came and how it goes on
    uint8_t upgrade_websocket; // asks to switch to WebSocket: a bodiless HTTP/1.1 GET whose
                               // Upgrade lists websocket and whose Connection lists upgrade
    int8_t blocked_by;         // 1 + the row of Checks whose check blocked it; 0 when none
};
static_assert(std::is_trivially_copyable_v<http_request>);

struct http_reply {
    struct buffer *buffer;   // the head and any body bytes that came with it; owns one reference
    int line_len;            // status line including its LF
    int head_len;            // head including the empty line
    int status;              // 1 to 700 once the status line is read, even when a later
                             // line makes the head an error; 0 before
    unsigned content_length; // Content-Length; 0 when absent
    uint8_t has_length;      // a usable Content-Length was present
    uint8_t version;         // 0 for HTTP/1.0, 1 for HTTP/1.1
    int header_count;        // used entries of headers
    http_header headers[REPLY_MAX_HEADERS];
    uint8_t chunked;    // Transfer-Encoding holds "chunked"
    uint8_t keep_alive; // http_can_keepalive of the reply
    uint8_t ambiguous;  // HTTP_PARSE_ERROR came from framing a peer could read two ways,
                        // not from a line that cannot be read at all
};
static_assert(std::is_trivially_copyable_v<http_reply>);

// The line index of the head being parsed; the scan resumes at pos, so no byte
// is examined twice across calls.
struct http_lines {
    int pos;                   // where the next scan resumes
    int nlines;                // LF positions recorded
    int lines[HEAD_MAX_LINES]; // offsets of the LF bytes of the head
};

struct header_map_slot {
    int id;           // header_id
    const char *name; // name in HeaderStrings; NULL for an empty slot
    int len;          // its length
};
extern header_map_slot HeaderMap[HEADER_MAP_SIZE];

// x mod 2147483647 for any 32-bit x, which is below twice that modulus plus 2:
// subtraction instead of a division on the lookup path of every header line.
constexpr uint32_t mod_2147483647(uint32_t x)
{
    constexpr uint32_t p = 2147483647u;
    return x >= 2 * p ? x - 2 * p : x >= p ? x - p : x;
}
static_assert(mod_2147483647(0xffffffffu) == 0xffffffffu % 2147483647u);
static_assert(mod_2147483647(0xfffffffdu) == 0xfffffffdu % 2147483647u);
static_assert(mod_2147483647(2147483647u) == 0 && mod_2147483647(2147483646u) == 2147483646u);

// The HeaderMap slot of a name: three bytes (first, second-to-last, last), lower-cased
// and read as signed, folded into a small multiplicative hash.
constexpr uint32_t hash_header(const char *name, int len)
{
    if (len < 3)
        return 0;
    const char picks[3] = {name[0], name[len - 2], name[len - 1]};
    uint32_t h = 5;
    for (char c : picks) {
        c = ascii_lower(c);
        uint32_t byte = static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c)));
        h = mod_2147483647(h * 13u + byte);
    }
    return mod_2147483647(h * 13u + 31u * static_cast<uint32_t>(len)) % 101u;
}
static_assert(hash_header("Connection", 10) == 37);
static_assert(hash_header("Content-Length", 14) == 19);
static_assert(hash_header("User-Agent", 10) == 1);
static_assert(hash_header("Proxy-Connection", 16) == 100);

// Clear the record, take over the caller's reference to buf and reset lines.
void http_init_request(http_request *req, buffer *buf, http_lines *lines);
void http_init_reply(http_reply *rep, buffer *buf, http_lines *lines);
// Release key and buffer, then clear the record.
void http_free_request(http_request *req);
void http_free_reply(http_reply *rep);

// The header_id of a name of len bytes (any letter case); 0 for an unknown name or
// len <= 0. Fills HeaderMap on the first call.
int http_get_headerid(const char *name, int len);
// Fills at most max entries from the header lines recorded in lines (those after
// the first line) and returns how many; a line without a colon ends the headers.
int getheaders(const char *data, const http_lines *lines, http_header *headers, int max);
// First entry with that id: its value (and *len), or NULL and 0.
const char *http_getheader(const http_header *headers, int count, int id, int *len);
// The base-10 number of the first entry with that id as the C library reads an
// unsigned long (blanks and a sign first, stops at the first other byte), held
// to 32 bits: a negative number or one past 32 bits gives 4294967295. 0 when the
// header is absent or empty.
unsigned long http_getheader_int(const http_header *headers, int count, int id);
// http_getheader of the NUL-terminated name; NULL and 0 for a name outside the table.
const char *http_get_request_header(const http_request *req, const char *name, int *len);
// 1 when the connection may stay open: Connection, then Proxy-Connection, say
// Keep-Alive or close; otherwise HTTP/1.1 keeps it and HTTP/1.0 does not.
int http_can_keepalive(const http_header *headers, int count, int version);
// Offset of the first c in [from, to); -1 when none or from is negative or not below to.
int http_find_char(const char *data, int from, int to, char c);
// Offset of the first byte in [from, to) other than c; to when all are c, from when
// from is not below to, -1 when from is negative.
int skipchar(const char *data, int from, int to, char c);

// Parse the bytes of req->buffer so far; call again after HTTP_PARSE_INCOMPLETE
// with more bytes (or a larger buffer holding the same bytes): the scan resumes at
// lines->pos, so each byte of the head is examined once. Nothing is allocated or
// copied. Besides malformed lines, a request is HTTP_PARSE_ERROR when its head
// holds a NUL byte or a CR not followed by LF, a method that is not an upper-case
// token, a version other than exactly HTTP/1.0 or HTTP/1.1, a header line that is
// not a token name and a colon (an obs-fold among them), more header lines than
// REQUEST_MAX_HEADERS, a second Host header or none in HTTP/1.1, a
// Transfer-Encoding header other than one "chunked" on HTTP/1.1 without
// Content-Length, a Content-Length that is not a plain decimal number (digits with
// blanks around them at most, below 2^32) or Content-Length headers that disagree.
// Every header line of an accepted head is in the table. The target is a path, an
// absolute "http://" URL, or "*" for OPTIONS alone (kept as the URL "*"). In an
// absolute-form target the authority ends at "/", "?" or "#", and a query right
// after it gets the root path (the only case where the parser writes to the buffer:
// the authority moves one byte into the scheme to make room for the "/"). That
// authority and the Host header's value must each be empty or a host: a name
// (letters, digits, "-" and "_" in dot-separated labels of at most 63 bytes, 253 in
// all), a dotted-quad IPv4 address, or an IPv6 address in brackets, then at most
// ":" and a port of 1 to 65535 (no digits: 80). A name's trailing dot is dropped:
// "b.test." is "b.test". A reply is HTTP_PARSE_ERROR
// for a malformed status line or 64 header lines or more, and, with ambiguous
// set, for Content-Length values that are not plain decimal numbers or differ,
// Transfer-Encoding beside Content-Length, a CR or NUL inside a header line, or a
// line that is folded or has no colon. The parsers judge syntax only: which
// methods, URLs and hosts may pass, and which reply statuses may reach the
// client, is for inspect_head and inspect_reply to say.
http_parse_result http_parse_request(http_request *req, http_lines *lines);
http_parse_result http_parse_reply(http_reply *rep, http_lines *lines);

// True for an X-Forwarded-For header line, in any letter case.
bool http_is_forwarded_for(const http_header *h);
// True for an Upgrade header line, in any letter case.
bool http_is_upgrade(const http_header *h);
// True when one element of a comma-separated header value, blanks around it ignored,
// is token in any letter case ("Keep-Alive, Upgrade" lists "upgrade").
bool http_value_lists(const char *value, int len, const char *token);

// Narrows the bytes of text from *from up to *to past the blanks (spaces and tabs)
// at both ends, as header values and the items of their lists are read.
inline void http_trim(const char *text, int *from, int *to)
{
    while (*from < *to && (text[*from] == ' ' || text[*from] == '\t'))
        (*from)++;
    while (*to > *from && (text[*to - 1] == ' ' || text[*to - 1] == '\t'))
        (*to)--;
}
// True when a reply's Upgrade header lists websocket: the switch a 101 makes.
bool http_reply_upgrades_websocket(const http_reply *rep);

// True for a header other than X-Forwarded-For in which a client could name its own
// address to an application: X-Real-IP, Forwarded, True-Client-IP, X-Client-IP and
// CF-Connecting-IP, in any letter case.
bool http_is_client_address(const http_header *h);

// One entry of a client-address header: a comma-separated item, or in Forwarded one
// name=value pair of an element.
struct http_address_entry {
    const char *data;  // the entry as sent, without the blanks around it
    int len;           // its bytes
    uint8_t address;   // it is an IP address, with a port at most (in Forwarded, the
                       //   value of a "for" or "by" pair, quoted or not)
    uint8_t new_group; // it starts a comma-separated element (always, but in Forwarded)
};
static_assert(std::is_trivially_copyable_v<http_address_entry>);

// The next non-empty entry of the client-address header h from *pos on (0 for the
// first); *pos moves past it. False when there are no more. An address is IPv4 as
// dotted quad, IPv6 bare or in brackets, either with ":port" (IPv6 then in brackets).
bool http_next_address_entry(const http_header *h, int *pos, http_address_entry *e);

constexpr int HTTP_HOSTNAME_SIZE = 80; // a Via header's host name and its NUL

// What the head writers are told once at start-up, so that they never look at the
// configuration themselves.
struct http_write_options {
    uint8_t host_mode; // each request names its server (no web server is configured):
                       // the Host line keeps a port other than 80, and replies get Via
    uint8_t sessions;  // a reply given a session number sets the session cookie
    char hostname[HTTP_HOSTNAME_SIZE]; // this host's name in the Via header, NUL-terminated
    uint8_t hide_version;              // Server and Via name the proxy without its version
    uint8_t hsts;                      // replies over TLS carry Strict-Transport-Security,
                                       //   which replaces the server's own
    uint8_t hsts_subdomains;           // ... with includeSubDomains
    int hsts_max_age;                  // ... and this max-age, 0 or more seconds
};
static_assert(std::is_trivially_copyable_v<http_write_options>);

// Keeps a copy of the options for every later head; start-up calls it before the first
// request. Until then the writers act as with a zero record: a configured web server,
// no sessions.
void http_write_init(const http_write_options *opts);

// Append the head for the web server / for the client to an empty buffer.
// Return 0, or -1 when the buffer could not grow (its content is then incomplete).
// Upgrade and HTTP2-Settings lines never reach the server: a request that asked
// for WebSocket (upgrade_websocket) goes with "Connection: Upgrade" and
// "Upgrade: websocket" of our own, any other upgrade (h2c above all, which would take
// the connection past every later check) is dropped and the request goes as plain
// HTTP/1.1. A 101 reply goes to the client with "Connection: Upgrade".
// The request's own X-Forwarded-For lines are dropped and one of ours is written:
// without trusted_hop it names the client alone; with it (the requests come from a
// trusted proxy) it keeps the incoming list and adds trusted_hop's address. The other
// client-address headers are dropped without trusted_hop, and with it keep their
// address entries alone (a header with none is dropped). A chunked body is announced
// as the proxy sends it: its own chunks, or after it was read whole, Content-Length;
// the client's Transfer-Encoding and Trailer lines never go on.
int http_write_request(const http_request *req, buffer *out, const addr_slot *client,
                       const addr_slot *trusted_hop);
// The reply head keeps the server's headers but its Server value, which becomes
// http_server_name(); on a TLS connection (req->https) with hsts set, the server's
// Strict-Transport-Security gives way to the configured one.
int http_write_reply(const http_reply *rep, const http_request *req, buffer *out, int chunk,
                     int session);

// The Server header's value: "TarnVale/VERSION", or "TarnVale" when the options hide
// the version. A static string.
const char *http_server_name();

// Appends the headers that every reply of the proxy's own carries: "Server: ...", and
// on a TLS connection the Strict-Transport-Security line when the options ask for it.
// Returns 0, or -1 when the buffer could not grow.
int http_write_own_headers(buffer *out, bool tls);

// URL decoding and matching helpers.
// Decodes len bytes in place (room for len + 1), terminates with 0, returns the new length.
int urldecode(char *text, int len);
// 1 when the first len bytes of text equal one "|"-introduced entry of list, ignoring case.
int http_in_list(const char *list, const char *text, int len);
// Offset of the first case-insensitive occurrence of word wholly inside [from, to), or -1.
int findstring(const char *data, int from, int to, const char *word);
// Bytes of a raw URL before its first raw "?" (all of them when there is none). A
// decoded "%3F" does not end the path: the web server splits before it decodes.
int url_path_length(const char *url, int len);
