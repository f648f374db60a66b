#include "http.h"

#include <climits>
#include <cstring>
#include <string_view>

#include "text.h"

constexpr const char *const HeaderStrings[HEADER_COUNT] = {
    "",
    "Authorization",
    "Connection",
    "Content-Length",
    "Content-Range",
    "Content-Type",
    "Cookie",
    "Expect",
    "Host",
    "Server",
    "Pragma",
    "Proxy-Connection",
    "Range",
    "Referer",
    "Set-Cookie",
    "Transfer-Encoding",
    "User-Agent",
};

// The slot every known name lands in. No two share one, so a lookup needs no probing.
constexpr int HeaderSlots[HEADER_COUNT] = {0,  79, 37,  19, 75, 50, 95, 34, 76,
                                           97, 91, 100, 58, 52, 21, 74, 1};

constexpr bool header_slots_hold()
{
    for (int id = 1; id < HEADER_COUNT; id++) {
        std::string_view name = HeaderStrings[id];
        if (hash_header(name.data(), static_cast<int>(name.size())) !=
            static_cast<uint32_t>(HeaderSlots[id]))
            return false;
        for (int other = 1; other < id; other++)
            if (HeaderSlots[other] == HeaderSlots[id])
                return false;
    }
    return true;
}
static_assert(header_slots_hold());

header_map_slot HeaderMap[HEADER_MAP_SIZE];

// Set once HeaderMap holds every known name; the event thread is the only reader.
static bool init;

static void header_map_fill();
static int begins_nocase(const char *value, int len, const char *word);

void http_init_request(http_request *req, buffer *buf, http_lines *lines)
{
    memset(req, 0, sizeof *req);
    req->buffer = buf;
    memset(lines, 0, sizeof *lines);
}

void http_init_reply(http_reply *rep, buffer *buf, http_lines *lines)
{
    memset(rep, 0, sizeof *rep);
    rep->buffer = buf;
    memset(lines, 0, sizeof *lines);
}

void http_free_request(http_request *req)
{
    buffer_unref(req->key);
    buffer_unref(req->buffer);
    memset(req, 0, sizeof *req);
}

void http_free_reply(http_reply *rep)
{
    buffer_unref(rep->buffer);
    memset(rep, 0, sizeof *rep);
}

int http_get_headerid(const char *name, int len)
{
    if (len <= 0)
        return HEADER_OTHER;
    if (!init)
        header_map_fill();
    const header_map_slot &slot = HeaderMap[hash_header(name, len)];
    if (!slot.name || slot.len != len)
        return HEADER_OTHER;
    // Senders nearly always spell a name as the table does; a byte compare settles
    // that at once, and only a differing spelling is compared ignoring case.
    if (memcmp(slot.name, name, static_cast<size_t>(len)) != 0 &&
        !ascii_caseeq(slot.name, name, len))
        return HEADER_OTHER;
    return slot.id;
}

int getheaders(const char *data, const http_lines *lines, http_header *headers, int max)
{
    // Line k of the head runs from the byte after LF k - 1 up to LF k; line 0 is
    // the request or status line and nlines already excludes the closing line.
    int count = lines->nlines - 1;
    if (count > max)
        count = max;
    int filled = 0;
    for (int k = 1; k <= count; k++) {
        int start = lines->lines[k - 1] + 1;
        int lf = lines->lines[k];
        int colon = http_find_char(data, start, lf, ':');
        if (colon < 0)
            break; // a line without a colon ends the headers; later lines are dropped
        http_header *h = &headers[filled++];
        h->name = data + start;
        h->name_len = colon - start;
        h->id = http_get_headerid(h->name, h->name_len);
        int value = skipchar(data, colon + 1, lf, ' ');
        h->value = data + value;
        h->value_len = lf - value;
        if (h->value_len > 0 && data[lf - 1] == '\r')
            h->value_len--;
    }
    return filled;
}

const char *http_getheader(const http_header *headers, int count, int id, int *len)
{
    for (int i = 0; i < count; i++) {
        if (headers[i].id == id) {
            *len = headers[i].value_len;
            return headers[i].value;
        }
    }
    *len = 0;
    return nullptr;
}

unsigned long http_getheader_int(const http_header *headers, int count, int id)
{
    int len;
    const char *value = http_getheader(headers, count, id, &len);
    if (!value || len == 0)
        return 0;
    // The C library's base-10 conversion, kept inside the value: leading white
    // space and a sign, then digits. The result is held to 32 bits: a number too
    // large for them, or a negative one, gives 4294967295 instead of wrapping to
    // a small length.
    number_scan n = scan_number(value, 0, len, 10, UINT_MAX);
    if (n.value > UINT_MAX || (n.negative && n.value != 0))
        return UINT_MAX;
    return static_cast<unsigned long>(n.value);
}

const char *http_get_request_header(const http_request *req, const char *name, int *len)
{
    int id = http_get_headerid(name, static_cast<int>(strlen(name)));
    if (id == HEADER_OTHER) {
        *len = 0;
        return nullptr;
    }
    return http_getheader(req->headers, req->header_count, id, len);
}

int http_can_keepalive(const http_header *headers, int count, int version)
{
    // Connection decides first, then Proxy-Connection; a value that is neither
    // word leaves the choice to the next rule.
    static constexpr int ids[] = {HEADER_CONNECTION, HEADER_PROXY_CONNECTION};
    for (int id : ids) {
        int len;
        const char *value = http_getheader(headers, count, id, &len);
        if (!value || len == 0)
            continue;
        if (begins_nocase(value, len, "Keep-Alive"))
            return 1;
        if (begins_nocase(value, len, "close"))
            return 0;
    }
    return version == 1 ? 1 : 0;
}

bool http_is_upgrade(const http_header *h)
{
    return h->name_len == 7 && ascii_caseeq(h->name, "Upgrade", 7);
}

bool http_value_lists(const char *value, int len, const char *token)
{
    int n = static_cast<int>(strlen(token));
    int pos = 0;
    while (pos <= len) {
        int end = http_find_char(value, pos, len, ',');
        if (end < 0)
            end = len;
        int a = pos;
        int b = end;
        http_trim(value, &a, &b);
        if (b - a == n && ascii_caseeq(value + a, token, n))
            return true;
        pos = end + 1;
    }
    return false;
}

bool http_reply_upgrades_websocket(const http_reply *rep)
{
    for (int i = 0; i < rep->header_count; i++) {
        const http_header *h = &rep->headers[i];
        if (http_is_upgrade(h) && http_value_lists(h->value, h->value_len, "websocket"))
            return true;
    }
    return false;
}

int http_find_char(const char *data, int from, int to, char c)
{
    if (from < 0 || from >= to)
        return -1;
    const void *hit = memchr(data + from, c, static_cast<size_t>(to - from));
    return hit ? static_cast<int>(static_cast<const char *>(hit) - data) : -1;
}

int skipchar(const char *data, int from, int to, char c)
{
    if (from < 0)
        return -1;
    while (from < to && data[from] == c)
        from++;
    return from;
}

static void header_map_fill()
{
    init = true;
    memset(HeaderMap, 0, sizeof HeaderMap);
    for (int id = 1; id < HEADER_COUNT; id++) {
        int len = static_cast<int>(strlen(HeaderStrings[id]));
        header_map_slot &slot = HeaderMap[hash_header(HeaderStrings[id], len)];
        slot.id = id;
        slot.name = HeaderStrings[id];
        slot.len = len;
    }
}

// 1 when the value of len bytes begins with the whole of word, ignoring case.
static int begins_nocase(const char *value, int len, const char *word)
{
    int n = static_cast<int>(strlen(word));
    return len >= n && ascii_caseeq(value, word, n);
}
