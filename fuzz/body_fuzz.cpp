// The body readers: whatever the bytes, a body read whole and the same body read
// in pieces hand over the same fields, the same file bytes and the same end; no
// byte past what was fed ever counts as judged, and nothing is read outside the
// pieces (each lives in a heap block of exactly its length).
//
// Input: one byte for the kind (form, multipart with boundary "XyZ", JSON, text,
// a media type), one
// byte that seeds where the pieces are cut, then the body.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "body.h"
#include "fuzz_support.h"

namespace {

constexpr int FIELD_MAX = 256;
constexpr int HOLD = 16;
constexpr const char *TYPES[] = {"application/x-www-form-urlencoded",
                                 "multipart/form-data; boundary=XyZ", "application/json",
                                 "text/plain", "image/png"};

// Everything handed over, as one text: a tag byte and the length before each item.
struct trace {
    std::string text;
};

void note(trace *t, char tag, const char *data, int len)
{
    t->text.push_back(tag);
    t->text.append(std::to_string(len)).push_back(':');
    t->text.append(data, static_cast<size_t>(len));
}

bool field_cb(void *data, const char *text, int len)
{
    note(static_cast<trace *>(data), 'F', text, len);
    return true;
}

bool begin_cb(void *data, const char *name, int name_len, const char *file, int file_len,
              const char *type, int type_len, const char *head, int head_len)
{
    trace *t = static_cast<trace *>(data);
    note(t, 'N', name, name_len);
    note(t, 'B', file, file_len);
    note(t, 'T', type, type_len);
    note(t, 'H', head, head_len);
    return true;
}

// File pieces are joined: only their bytes must agree, not where they were cut.
bool piece_cb(void *data, const char *piece, int len)
{
    trace *t = static_cast<trace *>(data);
    t->text.append(piece, static_cast<size_t>(len));
    return true;
}

bool end_cb(void *data)
{
    static_cast<trace *>(data)->text.append("<end>");
    return true;
}

bool text_cb(void *data, const char *text, int len)
{
    note(static_cast<trace *>(data), 'W', text, len);
    return true;
}

bufferpool *field_pool()
{
    static bufferpool pool;
    if (pool.size == 0)
        bufferpool_init(&pool, 64, 4);
    return &pool;
}

// Reads the body cut after every `step`-th byte (0: whole); returns the trace and
// the status.
std::string read_body(int kind_index, const uint8_t *body, size_t size, unsigned step)
{
    const char *type = TYPES[kind_index];
    const char *boundary = nullptr;
    int boundary_len = 0;
    body_kind kind = body_kind_of(type, static_cast<int>(strlen(type)), &boundary, &boundary_len);
    buffer *field = buffer_alloc(field_pool());
    buffer *window = buffer_alloc(field_pool());
    FUZZ_CHECK(field != nullptr && window != nullptr);
    trace t;
    body_callbacks cb = {field_cb, begin_cb, piece_cb, end_cb, text_cb, &t};
    body_reader *r = static_cast<body_reader *>(malloc(sizeof(body_reader)));
    FUZZ_CHECK(r != nullptr);
    body_reader_init(r, kind, boundary, boundary_len, field, window, FIELD_MAX, HOLD, &cb);
    size_t from = 0;
    while (from < size) {
        size_t n = step == 0 ? size - from : (from % step) + 1;
        if (n > size - from)
            n = size - from;
        char *piece = static_cast<char *>(malloc(n));
        FUZZ_CHECK(piece != nullptr);
        memcpy(piece, body + from, n);
        body_reader_feed(r, piece, static_cast<int>(n));
        free(piece);
        from += n;
        FUZZ_CHECK(body_reader_judged(r) <= r->pos);
        FUZZ_CHECK(r->status != BODY_MORE || r->pos == from);
    }
    int status = body_reader_end(r);
    if (status == BODY_MORE)
        FUZZ_CHECK(body_reader_judged(r) == size);
    t.text.append("|status=").append(std::to_string(status));
    free(r);
    buffer_unref(field);
    buffer_unref(window);
    return t.text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    int kind = data[0] % 5;
    unsigned step = data[1] % 17 + 1;
    std::string whole = read_body(kind, data + 2, size - 2, 0);
    FUZZ_CHECK(whole == read_body(kind, data + 2, size - 2, step));
    FUZZ_CHECK(whole == read_body(kind, data + 2, size - 2, 1));
    return 0;
}
