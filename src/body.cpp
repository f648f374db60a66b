// The body readers. Each walks its grammar one byte at a time (runs of plain
// content are taken whole), so a state is all that survives between reads and no
// split of the body can change what is handed over.
#include "body.h"

#include <cstddef>
#include <cstring>
#include <string_view>

#include "http.h"
#include "text.h"

// Positions in the form-urlencoded and multipart grammars.
enum reader_state : int {
    FORM_FIELD,        // inside a field (or before one)
    PART_PREAMBLE,     // before the first delimiter: ignored by every server
    PART_AFTER,        // just past a delimiter: "--", or padding and the line end
    PART_AFTER_DASH,   // one "-" of the closing "--" read
    PART_AFTER_PAD,    // padding after a delimiter, before its CR LF
    PART_AFTER_CR,     // the CR after a delimiter
    PART_HEAD,         // a part's header lines
    PART_CONTENT,      // a part's content
    PART_EPILOGUE,     // after the closing delimiter: ignored by every server
    JSON_VALUE,        // a value must come (top level, after ':' or ',' in an array)
    JSON_VALUE_OR_END, // after '[': a value or ']'
    JSON_KEY,          // after ',' in an object: a key
    JSON_KEY_OR_END,   // after '{': a key or '}'
    JSON_COLON,        // after a key
    JSON_NEXT,         // after a value inside a container: ',' or its end
    JSON_STRING,       // inside a string
    JSON_ESCAPE,       // after a backslash in a string
    JSON_UNICODE,      // inside the four digits of \u
    JSON_LITERAL,      // inside a number, true, false or null
    JSON_DONE,         // after the top-level value: only blanks may follow
};

static body_status fail(body_reader *r, body_status status);
static void form_feed(body_reader *r, const char *data, int len);
static void form_field_end(body_reader *r);
static void part_feed(body_reader *r, const char *data, int len);
static int part_content(body_reader *r, const char *data, int len);
static void part_head_byte(body_reader *r, char c);
static void part_head_end(body_reader *r);
static void part_content_bytes(body_reader *r, const char *data, int len);
static void part_end(body_reader *r);
static void json_feed(body_reader *r, const char *data, int len);
static void json_byte(body_reader *r, char c);
static void json_string_byte(body_reader *r, char c);
static void json_unicode_end(body_reader *r);
static void json_value_start(body_reader *r, char c);
static void json_value_end(body_reader *r);
static bool json_literal_byte(body_reader *r, char c);
static bool json_literal_end(body_reader *r);
static bool count_raw(body_reader *r, int len);
static void field_take(body_reader *r, const char *data, int len);
static void field_add(body_reader *r, const char *data, int len);
static bool hand_over(body_reader *r, const char *text, int len);
static std::string_view media_param(const char *type, int len, std::string_view name);
static int unquote(const char *src, int len, char *dst, int room);
static std::string_view strip_quotes(std::string_view v);

body_kind body_kind_of(const char *type, int len, const char **boundary, int *boundary_len)
{
    *boundary = nullptr;
    *boundary_len = 0;
    if (!type)
        return BODY_NONE;
    int end = http_find_char(type, 0, len, ';');
    if (end < 0)
        end = len;
    while (end > 0 && ascii_isspace(type[end - 1]))
        end--;
    int start = 0;
    while (start < end && ascii_isspace(type[start]))
        start++;
    std::string_view media(type + start, static_cast<size_t>(end - start));
    auto ends_with = [media](std::string_view tail) {
        return media.size() >= tail.size() &&
               ascii_caseeq(media.data() + media.size() - tail.size(), tail.data(),
                            static_cast<int>(tail.size()));
    };
    // Applications that look for the words anywhere in the type are many; so the
    // form and multipart readers take any type that holds them.
    if (findstring(media.data(), 0, static_cast<int>(media.size()), "form-urlencoded") >= 0)
        return BODY_FORM;
    if (findstring(media.data(), 0, static_cast<int>(media.size()), "form-data") >= 0) {
        std::string_view b = strip_quotes(media_param(type, len, "boundary"));
        bool usable = !b.empty() && b.size() <= BOUNDARY_MAX &&
                      b.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
        if (usable) {
            *boundary = b.data();
            *boundary_len = static_cast<int>(b.size());
        }
        return BODY_MULTIPART;
    }
    if (ends_with("/json") || ends_with("+json"))
        return BODY_JSON;
    return BODY_NONE;
}

const char *body_charset(const char *type, int len, int *charset_len)
{
    std::string_view cs = strip_quotes(media_param(type, len, "charset"));
    *charset_len = static_cast<int>(cs.size());
    return cs.data() && !cs.empty() ? cs.data() : nullptr;
}

void body_reader_init(body_reader *r, body_kind kind, const char *boundary, int boundary_len,
                      buffer *field, int field_max, int file_hold, const body_callbacks *cb)
{
    memset(r, 0, offsetof(body_reader, delim));
    r->kind = kind;
    r->field = field;
    r->field_max = field_max;
    r->file_hold = file_hold;
    r->cb = cb;
    switch (kind) {
    case BODY_FORM:
        r->state = FORM_FIELD;
        break;
    case BODY_MULTIPART:
        if (boundary_len < 1 || boundary_len > BOUNDARY_MAX) {
            r->status = BODY_MALFORMED;
            break;
        }
        memcpy(r->delim, "\r\n--", 4);
        memcpy(r->delim + 4, boundary, static_cast<size_t>(boundary_len));
        r->delim_len = boundary_len + 4;
        // The first delimiter may open the body without a line end before it.
        r->matched = 2;
        r->state = PART_PREAMBLE;
        break;
    case BODY_JSON:
        r->state = JSON_VALUE;
        break;
    default:
        break;
    }
}

body_status body_reader_feed(body_reader *r, const char *data, int len)
{
    if (r->status != BODY_MORE || len <= 0)
        return static_cast<body_status>(r->status);
    switch (r->kind) {
    case BODY_FORM:
        form_feed(r, data, len);
        break;
    case BODY_MULTIPART:
        part_feed(r, data, len);
        break;
    case BODY_JSON:
        json_feed(r, data, len);
        break;
    default:
        r->pos += static_cast<uint64_t>(len);
        r->judged = r->pos;
        break;
    }
    return static_cast<body_status>(r->status);
}

body_status body_reader_end(body_reader *r)
{
    if (r->status != BODY_MORE)
        return static_cast<body_status>(r->status);
    switch (r->kind) {
    case BODY_FORM:
        form_field_end(r);
        break;
    case BODY_MULTIPART:
        // A body cut before its closing delimiter still ends its last part: the
        // bytes of a delimiter begun are content after all.
        if (r->state == PART_CONTENT) {
            if (r->matched > 0)
                part_content_bytes(r, r->delim, r->matched);
            r->matched = 0;
            if (r->status == BODY_MORE)
                part_end(r);
        } else if (r->state == PART_PREAMBLE || r->state == PART_HEAD) {
            fail(r, BODY_MALFORMED);
        }
        break;
    case BODY_JSON:
        if (r->state == JSON_LITERAL && json_literal_end(r) && r->depth == 0)
            r->state = JSON_DONE;
        if (r->state != JSON_DONE)
            fail(r, BODY_MALFORMED);
        break;
    default:
        break;
    }
    if (r->status == BODY_MORE)
        r->judged = r->pos;
    return static_cast<body_status>(r->status);
}

static body_status fail(body_reader *r, body_status status)
{
    if (r->status == BODY_MORE)
        r->status = status;
    return static_cast<body_status>(r->status);
}

// Form fields end at "&"; a field is decoded alone, as the application decodes it.
static void form_feed(body_reader *r, const char *data, int len)
{
    int i = 0;
    while (i < len && r->status == BODY_MORE) {
        const void *amp = memchr(data + i, '&', static_cast<size_t>(len - i));
        int end = amp ? static_cast<int>(static_cast<const char *>(amp) - data) : len;
        field_take(r, data + i, end - i);
        r->pos += static_cast<uint64_t>(end - i);
        i = end;
        if (amp && r->status == BODY_MORE) {
            r->pos++;
            i++;
            form_field_end(r);
        }
    }
}

static void form_field_end(body_reader *r)
{
    buffer *f = r->field;
    if (r->status == BODY_MORE && f->len > 0) {
        // urldecode writes its terminator at the end: keep a byte of room for it.
        if (f->len >= f->size && !buffer_grow(f, f->size * 2)) {
            fail(r, BODY_NO_MEMORY);
            return;
        }
        int n = urldecode(f->data, f->len);
        if (!hand_over(r, f->data, n))
            return;
    }
    buffer_reset(f);
    r->raw = 0;
    r->judged = r->pos;
}

static void part_feed(body_reader *r, const char *data, int len)
{
    int i = 0;
    while (i < len && r->status == BODY_MORE) {
        char c = data[i];
        // The bytes between a delimiter and the next part's head are judged as they
        // come: they carry nothing a server hands to the application.
        bool between = r->state >= PART_AFTER && r->state <= PART_AFTER_CR;
        switch (r->state) {
        case PART_PREAMBLE:
        case PART_CONTENT:
            i += part_content(r, data + i, len - i);
            // Servers skip the preamble: it goes on as it comes, except for what may
            // begin the first delimiter.
            if (r->state == PART_PREAMBLE && r->pos >= static_cast<uint64_t>(r->matched))
                r->judged = r->pos - static_cast<uint64_t>(r->matched);
            continue;
        case PART_AFTER:
            if (c == '-')
                r->state = PART_AFTER_DASH;
            else if (c == ' ' || c == '\t')
                r->state = PART_AFTER_PAD;
            else if (c == '\r')
                r->state = PART_AFTER_CR;
            else if (c == '\n')
                r->state = PART_HEAD;
            else
                fail(r, BODY_MALFORMED); // a longer boundary than the declared one
            break;
        case PART_AFTER_DASH:
            if (c != '-') {
                fail(r, BODY_MALFORMED);
                break;
            }
            r->ended = 1;
            r->state = PART_EPILOGUE;
            break;
        case PART_AFTER_PAD:
            if (c == '\r')
                r->state = PART_AFTER_CR;
            else if (c == '\n')
                r->state = PART_HEAD;
            else if (c != ' ' && c != '\t')
                fail(r, BODY_MALFORMED);
            break;
        case PART_AFTER_CR:
            if (c == '\n')
                r->state = PART_HEAD;
            else
                fail(r, BODY_MALFORMED);
            break;
        case PART_HEAD:
            part_head_byte(r, c);
            break;
        case PART_EPILOGUE:
            break;
        default:
            fail(r, BODY_MALFORMED);
            break;
        }
        i++;
        r->pos++;
        if (between || r->state == PART_EPILOGUE)
            r->judged = r->pos;
    }
}

// Content (or preamble) bytes up to the next delimiter; returns how many were
// taken. Bytes that may begin a delimiter are held in `matched` until the next byte
// tells; as CR never occurs in a boundary, a failed match can only restart at the
// byte that broke it.
static int part_content(body_reader *r, const char *data, int len)
{
    int i = 0;
    while (i < len && r->status == BODY_MORE) {
        if (r->matched == 0) {
            const void *cr = memchr(data + i, '\r', static_cast<size_t>(len - i));
            int end = cr ? static_cast<int>(static_cast<const char *>(cr) - data) : len;
            if (end > i) {
                part_content_bytes(r, data + i, end - i);
                r->pos += static_cast<uint64_t>(end - i);
                i = end;
                continue;
            }
        }
        char c = data[i];
        if (c == r->delim[r->matched]) {
            r->matched++;
            i++;
            r->pos++;
            if (r->matched == r->delim_len) {
                r->matched = 0;
                part_end(r);
                r->state = PART_AFTER;
                return i;
            }
            continue;
        }
        // Not a delimiter after all: the bytes held are content.
        part_content_bytes(r, r->delim, r->matched);
        r->matched = 0;
        if (c == r->delim[0]) {
            r->matched = 1;
            i++;
            r->pos++;
        }
    }
    return i;
}

// The header block ends at an empty line (CR LF, or a bare LF, as servers accept).
static void part_head_byte(body_reader *r, char c)
{
    if (r->head_len >= PART_HEAD_MAX) {
        fail(r, BODY_MALFORMED);
        return;
    }
    r->head[r->head_len++] = c;
    int n = r->head_len;
    bool empty_line =
        c == '\n' && (n == 1 || r->head[n - 2] == '\n' ||
                      (n >= 2 && r->head[n - 2] == '\r' && (n == 2 || r->head[n - 3] == '\n')));
    if (empty_line)
        part_head_end(r);
}

// The part's name, file name and type from its header block. A part is a file when
// its Content-Disposition names a filename (filename or filename*, even empty).
static void part_head_end(body_reader *r)
{
    r->state = PART_CONTENT;
    r->is_file = 0;
    r->name_len = 0;
    r->file_name_len = 0;
    r->file_type_len = 0;
    buffer_reset(r->field);
    r->raw = 0;
    const char *h = r->head;
    int pos = 0;
    while (pos < r->head_len) {
        int lf = http_find_char(h, pos, r->head_len, '\n');
        int end = lf < 0 ? r->head_len : lf;
        int line_end = end > pos && h[end - 1] == '\r' ? end - 1 : end;
        int colon = http_find_char(h, pos, line_end, ':');
        if (colon > pos) {
            std::string_view name(h + pos, static_cast<size_t>(colon - pos));
            const char *value = h + colon + 1;
            int value_len = line_end - colon - 1;
            if (name.size() == 19 && ascii_caseeq(name.data(), "Content-Disposition", 19)) {
                std::string_view n = media_param(value, value_len, "name");
                std::string_view fn = media_param(value, value_len, "filename");
                std::string_view fs = media_param(value, value_len, "filename*");
                if (n.data()) {
                    // The name is judged as a field of its own: it goes whole into field.
                    int room = static_cast<int>(n.size()) + 1;
                    if (r->field->size < room && !buffer_grow(r->field, room)) {
                        fail(r, BODY_NO_MEMORY);
                        return;
                    }
                    r->name_len = unquote(n.data(), room - 1, r->field->data, room);
                    r->field->len = r->name_len;
                }
                if (fn.data() || fs.data())
                    r->is_file = 1;
                if (fn.data())
                    r->file_name_len = unquote(fn.data(), static_cast<int>(fn.size()), r->file_name,
                                               FILE_NAME_MAX);
                if (fs.data()) {
                    // charset'language'percent-encoded: the encoded text after the
                    // second quote.
                    int q = 0, at = 0;
                    while (at < static_cast<int>(fs.size()) && q < 2)
                        q += fs[static_cast<size_t>(at++)] == '\'';
                    int n2 = static_cast<int>(fs.size()) - at;
                    if (n2 > FILE_NAME_MAX - 1)
                        n2 = FILE_NAME_MAX - 1;
                    memcpy(r->file_name, fs.data() + at, static_cast<size_t>(n2));
                    r->file_name[n2] = 0;
                    r->file_name_len = urldecode(r->file_name, n2);
                }
            } else if (name.size() == 12 && ascii_caseeq(name.data(), "Content-Type", 12)) {
                int s = 0;
                while (s < value_len && ascii_isspace(value[s]))
                    s++;
                int n2 = value_len - s < FILE_TYPE_MAX ? value_len - s : FILE_TYPE_MAX;
                memcpy(r->file_type, value + s, static_cast<size_t>(n2));
                r->file_type_len = n2;
            }
        }
        pos = end + 1;
    }
    if (r->is_file) {
        const char *name = r->field->data;
        bool go =
            r->cb->file_begin_cb(r->cb->data, name, r->name_len, r->file_name, r->file_name_len,
                                 r->file_type, r->file_type_len, r->head, r->head_len);
        buffer_reset(r->field);
        if (!go)
            fail(r, BODY_STOPPED);
        r->delivered = r->pos + 1; // the content starts after this line feed
    } else if (r->name_len > 0 && !hand_over(r, r->field->data, r->name_len)) {
        return;
    }
    buffer_reset(r->field);
    r->head_len = 0;
}

// Content goes to the file stream, or into the field; preamble bytes nowhere.
static void part_content_bytes(body_reader *r, const char *data, int len)
{
    if (len <= 0 || r->state != PART_CONTENT || r->status != BODY_MORE)
        return;
    if (r->is_file) {
        if (!r->cb->file_piece_cb(r->cb->data, data, len)) {
            fail(r, BODY_STOPPED);
            return;
        }
        // Held delimiter bytes (len == matched) end where the body stands; a run of
        // content (matched == 0) ends len bytes further.
        r->delivered = r->pos + static_cast<uint64_t>(len) - static_cast<uint64_t>(r->matched);
        uint64_t safe = r->delivered > static_cast<uint64_t>(r->file_hold)
                            ? r->delivered - static_cast<uint64_t>(r->file_hold)
                            : 0;
        if (safe > r->judged)
            r->judged = safe;
        return;
    }
    field_take(r, data, len);
}

// The delimiter after a part (or after the preamble) was read.
static void part_end(body_reader *r)
{
    if (r->state == PART_CONTENT) {
        if (r->is_file) {
            if (!r->cb->file_end_cb(r->cb->data)) {
                fail(r, BODY_STOPPED);
                return;
            }
        } else if (!hand_over(r, r->field->data, r->field->len)) {
            return;
        }
    }
    buffer_reset(r->field);
    r->raw = 0;
    r->is_file = 0;
    r->judged = r->pos;
}

static void json_feed(body_reader *r, const char *data, int len)
{
    for (int i = 0; i < len && r->status == BODY_MORE; i++) {
        // A run of plain string bytes is taken whole.
        if (r->state == JSON_STRING) {
            int j = i;
            while (j < len && data[j] != '"' && data[j] != '\\' &&
                   static_cast<unsigned char>(data[j]) >= 0x20)
                j++;
            if (j > i) {
                field_take(r, data + i, j - i);
                r->pos += static_cast<uint64_t>(j - i);
                i = j - 1;
                continue;
            }
        }
        bool in_string =
            r->state == JSON_STRING || r->state == JSON_ESCAPE || r->state == JSON_UNICODE;
        if (!in_string || count_raw(r, 1))
            json_byte(r, data[i]);
        r->pos++;
        if (r->state != JSON_STRING && r->state != JSON_ESCAPE && r->state != JSON_UNICODE)
            r->judged = r->pos;
    }
}

static bool json_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

static void json_byte(body_reader *r, char c)
{
    switch (r->state) {
    case JSON_STRING:
    case JSON_ESCAPE:
    case JSON_UNICODE:
        json_string_byte(r, c);
        return;
    case JSON_LITERAL:
        if (json_literal_byte(r, c))
            return;
        if (!json_literal_end(r))
            return;
        json_value_end(r);
        if (r->status == BODY_MORE)
            json_byte(r, c); // the byte after the literal belongs to what follows
        return;
    default:
        break;
    }
    if (json_blank(c))
        return;
    switch (r->state) {
    case JSON_VALUE:
        json_value_start(r, c);
        return;
    case JSON_VALUE_OR_END:
        if (c == ']') {
            r->depth--;
            json_value_end(r);
            return;
        }
        json_value_start(r, c);
        return;
    case JSON_KEY_OR_END:
        if (c == '}') {
            r->depth--;
            json_value_end(r);
            return;
        }
        [[fallthrough]];
    case JSON_KEY:
        if (c != '"') {
            fail(r, BODY_MALFORMED);
            return;
        }
        r->in_key = 1;
        r->state = JSON_STRING;
        return;
    case JSON_COLON:
        if (c != ':')
            fail(r, BODY_MALFORMED);
        else
            r->state = JSON_VALUE;
        return;
    case JSON_NEXT: {
        char open = static_cast<char>(r->stack[r->depth - 1]);
        if (c == ',')
            r->state = open == '{' ? JSON_KEY : JSON_VALUE;
        else if ((c == '}' && open == '{') || (c == ']' && open == '['))
            r->depth--, json_value_end(r);
        else
            fail(r, BODY_MALFORMED);
        return;
    }
    default:
        fail(r, BODY_MALFORMED); // JSON_DONE: a second top-level value
        return;
    }
}

static void json_value_start(body_reader *r, char c)
{
    if (c == '{' || c == '[') {
        if (r->depth >= JSON_DEPTH_MAX) {
            fail(r, BODY_MALFORMED);
            return;
        }
        r->stack[r->depth++] = static_cast<uint8_t>(c);
        r->state = c == '{' ? JSON_KEY_OR_END : JSON_VALUE_OR_END;
        return;
    }
    if (c == '"') {
        r->in_key = 0;
        r->state = JSON_STRING;
        return;
    }
    r->literal = c == 't' ? "true" : c == 'f' ? "false" : c == 'n' ? "null" : nullptr;
    r->literal_len = 0;
    r->state = JSON_LITERAL;
    if (!json_literal_byte(r, c))
        fail(r, BODY_MALFORMED);
}

// After a value: the end of the body's value, or of one inside a container.
static void json_value_end(body_reader *r) { r->state = r->depth == 0 ? JSON_DONE : JSON_NEXT; }

// Whether c continues the literal; a byte that cannot is left to the caller.
static bool json_literal_byte(body_reader *r, char c)
{
    if (r->literal) {
        if (r->literal[r->literal_len] == 0 || r->literal[r->literal_len] != c)
            return false;
        r->literal_len++;
        return true;
    }
    bool number =
        (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
    if (!number)
        return false;
    r->literal_len++;
    return true;
}

// A literal ends well when its word is complete, or when a number has digits.
static bool json_literal_end(body_reader *r)
{
    bool whole = r->literal ? r->literal[r->literal_len] == 0 : r->literal_len > 0;
    if (!whole)
        fail(r, BODY_MALFORMED);
    return whole;
}

static void json_string_byte(body_reader *r, char c)
{
    unsigned char u = static_cast<unsigned char>(c);
    if (r->state == JSON_UNICODE) {
        int d = digit_value(c, 16);
        if (d < 0) {
            fail(r, BODY_MALFORMED);
            return;
        }
        r->code = r->code * 16 + static_cast<uint32_t>(d);
        if (++r->code_digits == 4)
            json_unicode_end(r);
        return;
    }
    if (r->state == JSON_ESCAPE) {
        static constexpr char from[] = "\"\\/bfnrt";
        static constexpr char to[] = "\"\\/\b\f\n\r\t";
        const char *hit = c ? strchr(from, c) : nullptr;
        if (c == 'u') {
            r->state = JSON_UNICODE;
            r->code = 0;
            r->code_digits = 0;
        } else if (hit && !r->high) {
            char out = to[hit - from];
            field_add(r, &out, 1);
            r->state = JSON_STRING;
        } else {
            fail(r, BODY_MALFORMED);
        }
        return;
    }
    // A high surrogate must be followed by the escape of its low half.
    if (r->high && c != '\\') {
        fail(r, BODY_MALFORMED);
        return;
    }
    if (c == '\\') {
        r->state = JSON_ESCAPE;
        return;
    }
    if (u < 0x20) {
        fail(r, BODY_MALFORMED);
        return;
    }
    if (c != '"') {
        field_add(r, &c, 1);
        return;
    }
    r->state = JSON_STRING; // the closing quote
    if (!hand_over(r, r->field->data, r->field->len))
        return;
    buffer_reset(r->field);
    r->raw = 0;
    r->state = r->in_key ? JSON_COLON : JSON_NEXT;
    if (!r->in_key)
        json_value_end(r);
}

// A \u escape is complete: the code point goes into the field as UTF-8, a
// surrogate pair as one code point. A lone half is refused, as strict decoders do.
static void json_unicode_end(body_reader *r)
{
    uint32_t cp = r->code;
    r->state = JSON_STRING;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (r->high) {
            fail(r, BODY_MALFORMED);
            return;
        }
        r->high = cp;
        return;
    }
    if (cp >= 0xDC00 && cp <= 0xDFFF) {
        if (!r->high) {
            fail(r, BODY_MALFORMED);
            return;
        }
        cp = 0x10000 + ((r->high - 0xD800) << 10) + (cp - 0xDC00);
        r->high = 0;
    } else if (r->high) {
        fail(r, BODY_MALFORMED);
        return;
    }
    char out[4];
    int n;
    if (cp < 0x80) {
        out[0] = static_cast<char>(cp);
        n = 1;
    } else if (cp < 0x800) {
        out[0] = static_cast<char>(0xC0 | (cp >> 6));
        out[1] = static_cast<char>(0x80 | (cp & 0x3F));
        n = 2;
    } else if (cp < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (cp >> 12));
        out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (cp & 0x3F));
        n = 3;
    } else {
        out[0] = static_cast<char>(0xF0 | (cp >> 18));
        out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out[3] = static_cast<char>(0x80 | (cp & 0x3F));
        n = 4;
    }
    field_add(r, out, n);
}

// Counts body bytes of the field being read against field_max.
static bool count_raw(body_reader *r, int len)
{
    r->raw += len;
    if (r->raw <= r->field_max)
        return true;
    fail(r, BODY_TOO_LONG);
    return false;
}

// Appends body bytes to the field being read, as far as field_max lets them: a
// field refused as too long keeps its first field_max bytes for the record.
static void field_take(body_reader *r, const char *data, int len)
{
    int room = r->field_max - r->raw;
    if (room > 0 && buffer_add(r->field, data, len < room ? len : room) != 0) {
        fail(r, BODY_NO_MEMORY);
        return;
    }
    count_raw(r, len);
}

// Appends bytes of the field being read.
static void field_add(body_reader *r, const char *data, int len)
{
    if (len <= 0 || r->status != BODY_MORE)
        return;
    if (buffer_add(r->field, data, len) != 0)
        fail(r, BODY_NO_MEMORY);
}

static bool hand_over(body_reader *r, const char *text, int len)
{
    if (r->cb->field_cb(r->cb->data, text, len))
        return true;
    fail(r, BODY_STOPPED);
    return false;
}

// The value of a parameter of a header value (`; name=value`, the name in any
// letter case, the value quoted or a token), quotes included; a null view when the
// parameter is absent. The first word of the value is never a parameter.
static std::string_view media_param(const char *type, int len, std::string_view name)
{
    int pos = http_find_char(type, 0, len, ';');
    while (pos >= 0 && pos < len) {
        pos++;
        while (pos < len && ascii_isspace(type[pos]))
            pos++;
        int eq = pos;
        while (eq < len && type[eq] != '=' && type[eq] != ';')
            eq++;
        int name_end = eq;
        while (name_end > pos && ascii_isspace(type[name_end - 1]))
            name_end--;
        int vstart = eq < len && type[eq] == '=' ? eq + 1 : eq;
        while (vstart < len && ascii_isspace(type[vstart]))
            vstart++;
        int vend = vstart;
        if (vstart < len && type[vstart] == '"') {
            vend++;
            while (vend < len && type[vend] != '"')
                vend += type[vend] == '\\' && vend + 1 < len ? 2 : 1;
            if (vend < len)
                vend++;
        } else {
            while (vend < len && type[vend] != ';')
                vend++;
            while (vend > vstart && ascii_isspace(type[vend - 1]))
                vend--;
        }
        bool same = static_cast<size_t>(name_end - pos) == name.size() &&
                    ascii_caseeq(type + pos, name.data(), static_cast<int>(name.size()));
        if (same && type[eq] == '=')
            return std::string_view(type + vstart, static_cast<size_t>(vend - vstart));
        pos = http_find_char(type, vend, len, ';');
    }
    return {};
}

// Copies a parameter value without its quotes and backslash escapes; returns the
// bytes written (at most room - 1, then a terminator when room allows).
static int unquote(const char *src, int len, char *dst, int room)
{
    int out = 0;
    bool quoted = len >= 1 && src[0] == '"';
    int i = quoted ? 1 : 0;
    int end = quoted && len >= 2 && src[len - 1] == '"' ? len - 1 : len;
    while (i < end && out < room - 1) {
        if (quoted && src[i] == '\\' && i + 1 < end)
            i++;
        dst[out++] = src[i++];
    }
    if (out < room)
        dst[out] = 0;
    return out;
}

// A parameter value without the quotes around it (boundaries and charsets hold no
// escapes worth keeping).
static std::string_view strip_quotes(std::string_view v)
{
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"')
        return v.substr(1, v.size() - 2);
    return v;
}
