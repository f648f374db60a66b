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

// The field view of a body read as text.
enum text_view : int {
    VIEW_LEAD = 0,              // a byte-order mark and blanks: the first other byte
                                //   chooses the view
    VIEW_FORM = BODY_VIEW_FORM, // fields at "&", decoded
    VIEW_JSON,                  // JSON strings, until the body stops parsing as JSON
    VIEW_NONE,                  // the windows alone
};

// A part's Content-Transfer-Encoding, undone before the part is handed over.
enum part_encoding : int {
    PART_ENC_NONE,   // 7bit, 8bit, binary or none
    PART_ENC_BASE64, // base64; blanks and line ends skipped
    PART_ENC_QP,     // quoted-printable
};

constexpr char BOM[] = "\xEF\xBB\xBF";
constexpr int BOM_LEN = 3;

// Charsets every server decodes in the same way, by their usual names.
static constexpr std::string_view KNOWN_CHARSETS[] = {
    "utf-8",  "utf8",       "us-ascii",  "ascii",   "iso-8859-1",
    "latin1", "iso_8859-1", "iso8859-1", "latin-1", "iso-latin-1",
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
static bool json_bom(body_reader *r, char c);
static void text_feed(body_reader *r, const char *data, int len);
static void text_views(body_reader *r, const char *data, int len);
static void text_window_take(body_reader *r, const char *data, int len);
static void text_window_end(body_reader *r);
static int text_lead(body_reader *r, const char *data, int len);
static void text_field_view(body_reader *r, const char *data, int len);
static void text_end(body_reader *r);
static bool is_binary(const char *head, int len);
static bool part_params(body_reader *r, const char *value, int value_len);
static bool part_file_name_ext(body_reader *r, std::string_view fs);
static bool part_encoding_of(body_reader *r, const char *value, int len);
static int part_decode(body_reader *r, const char *in, int len, char *out, bool *bad);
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
static int param_find(const char *type, int len, std::string_view name, bool single,
                      std::string_view *value);
static int param_next(const char *type, int len, int pos, bool single, std::string_view *name,
                      std::string_view *value);
static int unquote(const char *src, int len, char *dst, int room);
static std::string_view trimmed(const char *text, int len);
static std::string_view strip_quotes(std::string_view v);

body_kind body_kind_of(const char *type, int len, const char **boundary, int *boundary_len)
{
    *boundary = nullptr;
    *boundary_len = 0;
    if (!type)
        return BODY_TEXT;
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
    return BODY_TEXT;
}

const char *body_charset(const char *type, int len, int *charset_len)
{
    std::string_view cs = strip_quotes(media_param(type, len, "charset"));
    *charset_len = static_cast<int>(cs.size());
    return cs.data() && !cs.empty() ? cs.data() : nullptr;
}

bool body_charset_known(const char *cs, int len)
{
    for (std::string_view name : KNOWN_CHARSETS)
        if (static_cast<int>(name.size()) == len &&
            ascii_caseeq(cs, name.data(), static_cast<int>(name.size())))
            return true;
    return false;
}

void body_reader_init(body_reader *r, body_kind kind, const char *boundary, int boundary_len,
                      buffer *field, buffer *window, int field_max, int file_hold,
                      const body_callbacks *cb)
{
    memset(r, 0, offsetof(body_reader, delim));
    r->kind = kind;
    r->field = field;
    r->window = window;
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
    case BODY_TEXT:
        r->sniffing = 1;
        r->view = VIEW_LEAD;
        if (!window)
            r->status = BODY_NO_MEMORY;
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
    case BODY_TEXT:
        text_feed(r, data, len);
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
    case BODY_TEXT:
        text_end(r);
        break;
    default:
        break;
    }
    if (r->status == BODY_MORE)
        r->judged = r->pos;
    return static_cast<body_status>(r->status);
}

uint64_t body_reader_judged(const body_reader *r)
{
    if (r->kind != BODY_TEXT)
        return r->judged;
    // The body is held until its first bytes tell whether it is a file.
    if (r->sniffing)
        return 0;
    uint64_t text = r->text_pos - static_cast<uint64_t>(r->window->len);
    return text < r->judged ? text : r->judged;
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
    if (r->status == BODY_MORE && f->len > 0 && !r->skip_field) {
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
    r->skip_field = 0;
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

// The part's name, file name, type and transfer encoding from its header block. A
// part is a file when its Content-Disposition names a filename (filename or
// filename*, even empty). A header block that servers read in different ways is
// refused: a header or a parameter given twice (servers keep either the first or
// the last), a parameter in pieces or extended other than filename*, an encoding no
// server undoes alike; so is a charset that is not known.
static void part_head_end(body_reader *r)
{
    r->state = PART_CONTENT;
    r->is_file = 0;
    r->name_len = 0;
    r->file_name_len = 0;
    r->file_type_len = 0;
    r->encoding = PART_ENC_NONE;
    r->enc_state = 0;
    r->enc_bits = 0;
    r->enc_acc = 0;
    buffer_reset(r->field);
    r->raw = 0;
    const char *h = r->head;
    int pos = 0;
    int dispositions = 0, types = 0, encodings = 0;
    while (pos < r->head_len && r->status == BODY_MORE) {
        int lf = http_find_char(h, pos, r->head_len, '\n');
        int end = lf < 0 ? r->head_len : lf;
        int line_end = end > pos && h[end - 1] == '\r' ? end - 1 : end;
        int colon = http_find_char(h, pos, line_end, ':');
        bool ok = true;
        if (colon > pos) {
            std::string_view name(h + pos, static_cast<size_t>(colon - pos));
            const char *value = h + colon + 1;
            int value_len = line_end - colon - 1;
            if (name.size() == 19 && ascii_caseeq(name.data(), "Content-Disposition", 19)) {
                ok = ++dispositions == 1 && part_params(r, value, value_len);
            } else if (name.size() == 12 && ascii_caseeq(name.data(), "Content-Type", 12)) {
                ok = ++types == 1;
                std::string_view t = trimmed(value, value_len);
                int n2 = t.size() < FILE_TYPE_MAX ? static_cast<int>(t.size()) : FILE_TYPE_MAX;
                memcpy(r->file_type, t.data(), static_cast<size_t>(n2));
                r->file_type_len = n2;
                std::string_view cs;
                param_find(value, value_len, "charset", true, &cs);
                cs = strip_quotes(cs);
                if (cs.size() >= 2 && cs.front() == '\'' && cs.back() == '\'')
                    cs = cs.substr(1, cs.size() - 2);
                if (cs.data() && !body_charset_known(cs.data(), static_cast<int>(cs.size()))) {
                    buffer_reset(r->field);
                    if (buffer_add(r->field, cs.data(), static_cast<int>(cs.size())) != 0)
                        fail(r, BODY_NO_MEMORY);
                    fail(r, BODY_CHARSET);
                    return;
                }
            } else if (name.size() == 25 &&
                       ascii_caseeq(name.data(), "Content-Transfer-Encoding", 25)) {
                ok = ++encodings == 1 && part_encoding_of(r, value, value_len);
            }
        }
        if (!ok)
            fail(r, BODY_MALFORMED);
        pos = end + 1;
    }
    if (r->status != BODY_MORE)
        return;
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
        // Held delimiter bytes (len == matched) end where the body stands; a run of
        // content (matched == 0) ends len bytes further.
        uint64_t upto = r->pos + static_cast<uint64_t>(len) - static_cast<uint64_t>(r->matched);
        // An encoded file goes out decoded, through a small room on the stack.
        char out[1024];
        int step = r->encoding == PART_ENC_NONE ? len : static_cast<int>(sizeof out);
        for (int at = 0; at < len;) {
            int n = len - at < step ? len - at : step;
            const char *piece = data + at;
            int m = n;
            bool bad = false;
            if (r->encoding != PART_ENC_NONE) {
                m = part_decode(r, piece, n, out, &bad);
                piece = out;
            }
            // What was decoded before a bad byte goes on, wherever the body was cut.
            if (m > 0 && !r->cb->file_piece_cb(r->cb->data, piece, m)) {
                fail(r, BODY_STOPPED);
                return;
            }
            if (bad) {
                fail(r, BODY_MALFORMED);
                return;
            }
            at += n;
        }
        r->delivered = upto;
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
        // A quoted-printable escape cut by the part's end is no byte at all.
        if (r->encoding == PART_ENC_QP && r->enc_state != 0) {
            fail(r, BODY_MALFORMED);
            return;
        }
        if (r->is_file) {
            if (!r->cb->file_end_cb(r->cb->data)) {
                fail(r, BODY_STOPPED);
                return;
            }
        } else {
            int n = r->field->len;
            if (r->encoding != PART_ENC_NONE) {
                // Decoding never lengthens: it runs in place. The length counted
                // against field_max is the encoded one.
                bool bad = false;
                n = part_decode(r, r->field->data, r->field->len, r->field->data, &bad);
                if (bad || (r->encoding == PART_ENC_QP && r->enc_state != 0)) {
                    fail(r, BODY_MALFORMED);
                    return;
                }
            }
            if (!hand_over(r, r->field->data, n))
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
        if (r->bom < BOM_LEN && json_bom(r, data[i])) {
            r->pos++;
            r->judged = r->pos;
            continue;
        }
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

// A UTF-8 byte-order mark may open a JSON body. True when c is one of its bytes
// (taken); a mark begun and not finished is no JSON.
static bool json_bom(body_reader *r, char c)
{
    if (r->pos == static_cast<uint64_t>(r->bom) && c == BOM[r->bom]) {
        r->bom++;
        return true;
    }
    bool broken = r->bom > 0;
    r->bom = BOM_LEN;
    if (broken)
        fail(r, BODY_MALFORMED);
    return broken;
}

// A body read as text. Its first bytes are kept until they tell whether it is a
// file, which then passes as it comes.
static void text_feed(body_reader *r, const char *data, int len)
{
    if (r->sniffing) {
        int n = len < SNIFF_BYTES - r->head_len ? len : SNIFF_BYTES - r->head_len;
        memcpy(r->head + r->head_len, data, static_cast<size_t>(n));
        r->head_len += n;
        text_views(r, data, n);
        data += n;
        len -= n;
        if (r->head_len < SNIFF_BYTES || r->status != BODY_MORE)
            return;
        r->sniffing = 0;
        if (is_binary(r->head, r->head_len)) {
            r->kind = BODY_NONE;
            r->pos += static_cast<uint64_t>(len);
            r->judged = r->pos;
            return;
        }
    }
    text_views(r, data, len);
}

// The same bytes go to the field view and to the windows, a window's room at a
// time, so that fields and windows are handed over in the order their ends come
// in the body, however it is split.
static void text_views(body_reader *r, const char *data, int len)
{
    while (len > 0 && r->status == BODY_MORE) {
        int room = r->field_max - r->window->len;
        int n = len < room ? len : room;
        uint64_t end = r->pos + static_cast<uint64_t>(n);
        text_field_view(r, data, n);
        if (r->status != BODY_MORE)
            return;
        r->pos = end;
        // With no field view, or a form field left to the windows, the windows
        // alone hold bytes back.
        if (r->view == VIEW_NONE || r->skip_field)
            r->judged = r->pos;
        text_window_take(r, data, n);
        data += n;
        len -= n;
    }
}

// Fills the window; a full one is handed over and keeps its end for the next.
static void text_window_take(body_reader *r, const char *data, int len)
{
    while (len > 0 && r->status == BODY_MORE) {
        int room = r->field_max - r->window->len;
        int n = len < room ? len : room;
        if (buffer_add(r->window, data, n) != 0) {
            fail(r, BODY_NO_MEMORY);
            return;
        }
        r->text_pos += static_cast<uint64_t>(n);
        data += n;
        len -= n;
        if (r->window->len >= r->field_max)
            text_window_end(r);
    }
}

// Hands the window over unless it holds only bytes judged already, then keeps its
// last bytes (TEXT_OVERLAP, at most half a window) at its front: an attack that
// spans two windows is whole in the second.
static void text_window_end(body_reader *r)
{
    buffer *w = r->window;
    if (w->len <= r->kept)
        return;
    if (!r->cb->text_cb(r->cb->data, w->data, w->len)) {
        fail(r, BODY_STOPPED);
        return;
    }
    int keep = r->field_max / 2 < TEXT_OVERLAP ? r->field_max / 2 : TEXT_OVERLAP;
    if (keep > w->len)
        keep = w->len; // the last window, at the body's end
    memmove(w->data, w->data + w->len - keep, static_cast<size_t>(keep));
    w->len = keep;
    r->kept = keep;
}

// Skips a byte-order mark and blanks; the first other byte chooses the field view:
// JSON for "{" or "[", a form otherwise. Returns the bytes skipped.
static int text_lead(body_reader *r, const char *data, int len)
{
    int i = 0;
    for (; i < len; i++) {
        char c = data[i];
        if (r->bom < BOM_LEN && r->pos == static_cast<uint64_t>(r->bom) && c == BOM[r->bom]) {
            r->bom++;
            r->pos++;
            continue;
        }
        if (json_blank(c)) {
            r->pos++;
            continue;
        }
        r->bom = BOM_LEN;
        r->view = c == '{' || c == '[' ? VIEW_JSON : VIEW_FORM;
        r->state = r->view == VIEW_JSON ? JSON_VALUE : FORM_FIELD;
        break;
    }
    r->judged = r->pos;
    return i;
}

// The field view over the next bytes. A body that stops parsing as JSON was not
// JSON after all: the windows judge it alone.
static void text_field_view(body_reader *r, const char *data, int len)
{
    int i = r->view == VIEW_LEAD ? text_lead(r, data, len) : 0;
    if (i >= len)
        return;
    if (r->view == VIEW_FORM) {
        form_feed(r, data + i, len - i);
    } else if (r->view == VIEW_JSON) {
        json_feed(r, data + i, len - i);
        if (r->status == BODY_MALFORMED)
            r->status = BODY_MORE, r->view = VIEW_NONE;
    }
    if (r->view == VIEW_NONE) {
        buffer_reset(r->field);
        r->raw = 0;
    }
}

// The body is complete: the field view ends (JSON that is not whole is left to
// the windows), then the last window is judged.
static void text_end(body_reader *r)
{
    if (r->sniffing) {
        r->sniffing = 0;
        if (is_binary(r->head, r->head_len)) {
            r->kind = BODY_NONE;
            return;
        }
    }
    if (r->view == VIEW_FORM) {
        form_field_end(r);
    } else if (r->view == VIEW_JSON) {
        if (r->state == JSON_LITERAL && json_literal_end(r) && r->depth == 0)
            r->state = JSON_DONE;
        if (r->status == BODY_MALFORMED)
            r->status = BODY_MORE;
    }
    if (r->status != BODY_MORE)
        return;
    text_window_end(r);
    if (r->status != BODY_MORE)
        return;
    buffer_reset(r->window);
    r->kept = 0;
}

// Every image, audio, video, font, archive and executable format has a control
// byte among its first bytes (a NUL, or the 0x1A of PNG); a PDF has its header.
// Text has neither, and no JSON parser takes a body that opens with them.
static bool is_binary(const char *head, int len)
{
    if (len >= 5 && memcmp(head, "%PDF-", 5) == 0)
        return true;
    for (int i = 0; i < len; i++) {
        unsigned char c = static_cast<unsigned char>(head[i]);
        if ((c < 0x20 && c != '\t' && c != '\r' && c != '\n' && c != '\f') || c == 0x7f)
            return true;
    }
    return false;
}

// The name and the file name of a part from its Content-Disposition value. False
// for what servers read in different ways: a parameter given twice, one given in
// pieces (filename*0=) or extended other than filename* (name*=), an extended file
// name without its charset.
static bool part_params(body_reader *r, const char *value, int value_len)
{
    std::string_view n, fn, fs;
    if (param_find(value, value_len, "name", true, &n) > 1 ||
        param_find(value, value_len, "filename", true, &fn) > 1 ||
        param_find(value, value_len, "filename*", true, &fs) > 1)
        return false;
    std::string_view pname, pvalue;
    for (int pos = http_find_char(value, 0, value_len, ';'); pos >= 0 && pos < value_len;) {
        pos = param_next(value, value_len, pos, true, &pname, &pvalue);
        bool ext = pname.size() == 9 && ascii_caseeq(pname.data(), "filename*", 9);
        if (!ext && pname.find('*') != std::string_view::npos)
            return false;
    }
    if (n.data()) {
        // The name is judged as a field of its own: it goes whole into field.
        int room = static_cast<int>(n.size()) + 1;
        if (r->field->size < room && !buffer_grow(r->field, room)) {
            fail(r, BODY_NO_MEMORY);
            return true;
        }
        r->name_len = unquote(n.data(), room - 1, r->field->data, room);
        r->field->len = r->name_len;
    }
    if (fn.data() || fs.data())
        r->is_file = 1;
    if (fn.data())
        r->file_name_len =
            unquote(fn.data(), static_cast<int>(fn.size()), r->file_name, FILE_NAME_MAX);
    return !fs.data() || part_file_name_ext(r, fs);
}
// An extended file name: charset'language'percent-encoded text (quotes around it
// are dropped, as some servers do). One without its charset is refused as
// malformed, one in a charset that is not known as the body's charset would be.
static bool part_file_name_ext(body_reader *r, std::string_view fs)
{
    fs = strip_quotes(fs);
    size_t q1 = fs.find('\'');
    size_t q2 = q1 == std::string_view::npos ? q1 : fs.find('\'', q1 + 1);
    if (q1 == 0 || q2 == std::string_view::npos)
        return false;
    if (!body_charset_known(fs.data(), static_cast<int>(q1))) {
        buffer_reset(r->field);
        if (buffer_add(r->field, fs.data(), static_cast<int>(q1)) != 0)
            fail(r, BODY_NO_MEMORY);
        fail(r, BODY_CHARSET);
        return true;
    }
    std::string_view text = fs.substr(q2 + 1);
    int n = text.size() < FILE_NAME_MAX - 1 ? static_cast<int>(text.size()) : FILE_NAME_MAX - 1;
    memcpy(r->file_name, text.data(), static_cast<size_t>(n));
    r->file_name[n] = 0;
    r->file_name_len = urldecode(r->file_name, n);
    return true;
}

// The part's Content-Transfer-Encoding; false for one no server undoes alike.
static bool part_encoding_of(body_reader *r, const char *value, int len)
{
    std::string_view v = trimmed(value, len);
    auto is = [v](std::string_view name) {
        return v.size() == name.size() &&
               ascii_caseeq(v.data(), name.data(), static_cast<int>(name.size()));
    };
    if (is("base64"))
        r->encoding = PART_ENC_BASE64;
    else if (is("quoted-printable"))
        r->encoding = PART_ENC_QP;
    else if (!is("7bit") && !is("8bit") && !is("binary"))
        return false;
    return true;
}

// Undoes the part's transfer encoding over the next len bytes of its content; out
// may be in, as no byte of output comes before the input that makes it. Returns
// the bytes written; at a byte the encoding does not allow, *bad is set and the
// bytes decoded before it are returned.
static int part_decode(body_reader *r, const char *in, int len, char *out, bool *bad)
{
    int o = 0;
    for (int i = 0; i < len; i++) {
        char c = in[i];
        if (r->encoding == PART_ENC_BASE64) {
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n')
                continue;
            if (c == '=') {
                r->enc_state = 1; // padding: only more of it may follow
                continue;
            }
            int d = c >= 'A' && c <= 'Z'   ? c - 'A'
                    : c >= 'a' && c <= 'z' ? c - 'a' + 26
                    : c >= '0' && c <= '9' ? c - '0' + 52
                    : c == '+'             ? 62
                    : c == '/'             ? 63
                                           : -1;
            if (d < 0 || r->enc_state)
                return *bad = true, o;
            r->enc_acc = (r->enc_acc << 6) | static_cast<uint32_t>(d);
            r->enc_bits += 6;
            if (r->enc_bits >= 8) {
                r->enc_bits -= 8;
                out[o++] = static_cast<char>(r->enc_acc >> r->enc_bits);
                r->enc_acc &= (1u << r->enc_bits) - 1;
            }
            continue;
        }
        // Quoted-printable: "=" and two hex digits, or "=" at a line's end (a soft
        // line break, nothing).
        switch (r->enc_state) {
        case 0:
            if (c == '=')
                r->enc_state = 1;
            else
                out[o++] = c;
            break;
        case 1:
            if (c == '\r') {
                r->enc_state = 3;
            } else if (c == '\n') {
                r->enc_state = 0;
            } else {
                int d = digit_value(c, 16);
                if (d < 0)
                    return *bad = true, o;
                r->enc_acc = static_cast<uint32_t>(d);
                r->enc_state = 2;
            }
            break;
        case 2: {
            int d = digit_value(c, 16);
            if (d < 0)
                return *bad = true, o;
            out[o++] = static_cast<char>(r->enc_acc * 16 + static_cast<uint32_t>(d));
            r->enc_state = 0;
            break;
        }
        default:
            if (c != '\n')
                return *bad = true, o;
            r->enc_state = 0;
            break;
        }
    }
    return o;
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
    // A form field of a sniffed body that is too long is no form field: the windows
    // judge it, and the form view goes on at the next field.
    if (r->skip_field)
        return;
    if (r->view == VIEW_FORM && r->raw + len > r->field_max) {
        r->skip_field = 1;
        buffer_reset(r->field);
        return;
    }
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
    std::string_view value;
    param_find(type, len, name, false, &value);
    return value;
}

// How many times a parameter is given a value; *value is the first, quotes
// included (a null view when none). With `single`, a value may be single-quoted
// too, as some servers read a Content-Disposition.
static int param_find(const char *type, int len, std::string_view name, bool single,
                      std::string_view *value)
{
    *value = {};
    int count = 0;
    std::string_view pname, pvalue;
    for (int pos = http_find_char(type, 0, len, ';'); pos >= 0 && pos < len;) {
        pos = param_next(type, len, pos, single, &pname, &pvalue);
        bool same = pname.size() == name.size() &&
                    ascii_caseeq(pname.data(), name.data(), static_cast<int>(name.size()));
        if (same && pvalue.data() && count++ == 0)
            *value = pvalue;
    }
    return count;
}

// The parameter after the ";" at pos: its name, and its value as sent, quotes
// included (a null view when it has no "="). Returns the offset of the next ";",
// or len.
static int param_next(const char *type, int len, int pos, bool single, std::string_view *name,
                      std::string_view *value)
{
    pos++;
    while (pos < len && ascii_isspace(type[pos]))
        pos++;
    int eq = pos;
    while (eq < len && type[eq] != '=' && type[eq] != ';')
        eq++;
    int name_end = eq;
    while (name_end > pos && ascii_isspace(type[name_end - 1]))
        name_end--;
    bool has_value = eq < len && type[eq] == '=';
    int vstart = has_value ? eq + 1 : eq;
    while (vstart < len && ascii_isspace(type[vstart]))
        vstart++;
    int vend = vstart;
    char quote = vstart < len ? type[vstart] : 0;
    if (quote == '"' || (single && quote == '\'')) {
        vend++;
        while (vend < len && type[vend] != quote)
            vend += quote == '"' && type[vend] == '\\' && vend + 1 < len ? 2 : 1;
        if (vend < len)
            vend++;
    } else {
        while (vend < len && type[vend] != ';')
            vend++;
        while (vend > vstart && ascii_isspace(type[vend - 1]))
            vend--;
    }
    *name = std::string_view(type + pos, static_cast<size_t>(name_end - pos));
    *value = has_value ? std::string_view(type + vstart, static_cast<size_t>(vend - vstart))
                       : std::string_view();
    int next = http_find_char(type, vend < len ? vend : len, len, ';');
    return next < 0 ? len : next;
}

// Copies a parameter value without its quotes (double, with backslash escapes, or
// single) ; returns the bytes written (at most room - 1, then a terminator when room
// allows).
static int unquote(const char *src, int len, char *dst, int room)
{
    int out = 0;
    char quote = len >= 1 && (src[0] == '"' || src[0] == '\'') ? src[0] : 0;
    int i = quote ? 1 : 0;
    int end = quote && len >= 2 && src[len - 1] == quote ? len - 1 : len;
    while (i < end && out < room - 1) {
        if (quote == '"' && src[i] == '\\' && i + 1 < end)
            i++;
        dst[out++] = src[i++];
    }
    if (out < room)
        dst[out] = 0;
    return out;
}

// The bytes without the blanks around them.
static std::string_view trimmed(const char *text, int len)
{
    int from = 0;
    while (from < len && ascii_isspace(text[from]))
        from++;
    while (len > from && ascii_isspace(text[len - 1]))
        len--;
    return std::string_view(text + from, static_cast<size_t>(len - from));
}

// A parameter value without the quotes around it (boundaries and charsets hold no
// escapes worth keeping).
static std::string_view strip_quotes(std::string_view v)
{
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"')
        return v.substr(1, v.size() - 2);
    return v;
}
