#pragma once

#include <cstdint>
#include <type_traits>

#include "buffer.h"

// Streaming readers of request bodies: form-urlencoded, multipart/form-data and
// JSON, and any other body as text. They take the body in reads of any size and
// hand over, through callbacks, each field the application will read, whole and
// decoded; file parts of a multipart body go out as a stream of pieces. They never
// judge: the callbacks do.
//
// Many applications parse a body whatever its Content-Type says, so a body of any
// other type (or of none) is read twice over: as text, in windows of field_max
// bytes that overlap by TEXT_OVERLAP, and field by field as JSON when it starts
// with "{" or "[" (after a UTF-8 byte-order mark and blanks), else as a form. Those
// field views are a best effort: a sniffed body that stops parsing as JSON, or a
// form field longer than field_max, is left to the windows. Such a body whose first
// SNIFF_BYTES bytes are binary (a control byte other than tab, CR, LF and FF, or a
// PDF header), as those of images, archives, PDFs and executables are, is a file
// and passes as it comes, whatever type it declares.
// A body gives the same calls, with the same bytes, however it is split into reads
// (file pieces only join up to the same bytes).
//
// Only the field being read is held, in a buffer the caller provides; its body
// bytes are bounded by field_max. `judged` tells the caller how much of the body
// belongs to fields already handed over (and accepted): only those bytes may go on.

enum body_kind : int {
    BODY_NONE,      // not a body the readers know: nothing is handed over
    BODY_FORM,      // application/x-www-form-urlencoded
    BODY_MULTIPART, // multipart/form-data with a boundary
    BODY_JSON,      // application/json or any type ending in +json
    BODY_TEXT,      // any other type, or none: read as text, and as JSON or a form
};

enum body_status : int {
    BODY_MORE = 0,      // every byte was taken: feed more, or end the body
    BODY_STOPPED = 1,   // a callback returned false
    BODY_TOO_LONG = 2,  // a field's body bytes passed field_max
    BODY_MALFORMED = 3, // bytes no server would read as a body of this kind
    BODY_NO_MEMORY = 4, // the field buffer could not grow
    BODY_CHARSET = 5,   // a multipart part declares a charset body_charset_known refuses;
                        //   the field holds the charset
};

// What the reader hands over. Each callback returns false to stop the reader.
struct body_callbacks {
    // One whole field: a form field ("name=value", decoded), the name or the content
    // of a multipart part that is not a file, a JSON string (keys too, unescaped).
    bool (*field_cb)(void *data, const char *text, int len);
    // A file part starts. name is the part's name, file_name the decoded filename
    // (filename* wins over filename), type the declared Content-Type (each cut to
    // the reader's room for it), head the part's header block as sent.
    bool (*file_begin_cb)(void *data, const char *name, int name_len, const char *file_name,
                          int file_name_len, const char *type, int type_len, const char *head,
                          int head_len);
    // The next bytes of the file's content.
    bool (*file_piece_cb)(void *data, const char *piece, int len);
    // The file's content is complete.
    bool (*file_end_cb)(void *data);
    // A window of a body read as text: up to field_max bytes as sent, the first of
    // them (up to TEXT_OVERLAP) the end of the window before.
    bool (*text_cb)(void *data, const char *text, int len);
    void *data; // handed to every callback
};

constexpr int BOUNDARY_MAX = 200;   // longest multipart boundary taken
constexpr int PART_HEAD_MAX = 4096; // a part's header block must fit this
constexpr int FILE_NAME_MAX = 256;  // room for a file part's name, decoded
constexpr int FILE_TYPE_MAX = 128;  // room for a file part's declared type
constexpr int JSON_DEPTH_MAX = 64;  // deepest nesting of JSON arrays and objects
constexpr int TEXT_OVERLAP = 1024;  // bytes a text window shares with the one before
constexpr int BODY_VIEW_FORM = 1;   // body_reader::view of a text body read as a form
constexpr int SNIFF_BYTES = 16;     // first bytes of a text body that tell whether it is binary

// The state of one body. Clear it with body_reader_init; it holds no heap memory
// of its own (the field buffer is the caller's).
struct body_reader {
    int kind;                 // body_kind
    int status;               // body_status; sticky once not BODY_MORE
    uint64_t pos;             // body bytes taken so far
    uint64_t judged;          // body bytes before this offset are handed over and accepted
                              //   (of a text body: by its field view; see body_reader_judged)
    struct buffer *field;     // the field being read; not owned
    int field_max;            // most body bytes one field may take
    int file_hold;            // bytes at the end of a file's pieces that stay unjudged
    int raw;                  // body bytes of the field being read
    const body_callbacks *cb; // where fields go; not owned
    uint8_t bom;              // bytes of a leading UTF-8 byte-order mark taken; 3: past it
    // a body read as text (BODY_TEXT)
    struct buffer *window; // the text window being filled; not owned
    uint64_t text_pos;     // body bytes the windows have taken
    int kept;              // bytes at the front of window judged with the window before
    uint8_t view;          // the field view: lead (BOM and blanks), form, JSON or none
    uint8_t skip_field;    // the form field being read is too long: the windows judge it
    uint8_t sniffing;      // the body's first SNIFF_BYTES bytes are not all in yet
    // form-urlencoded and multipart
    int state;          // the reader's position in the grammar
    int delim_len;      // bytes of delim
    int matched;        // bytes of delim matched so far
    int head_len;       // bytes of head
    uint8_t is_file;    // the part being read is a file
    uint8_t ended;      // the final delimiter was read
    int name_len;       // a part's name, at the front of field
    int file_name_len;  // bytes of file_name
    int file_type_len;  // bytes of file_type
    uint64_t delivered; // body offset past the last file byte handed over
    uint8_t encoding;   // the part's Content-Transfer-Encoding (PART_ENC_*)
    uint8_t enc_state;  // its decoder's state
    uint8_t enc_bits;   // base64: bits held in enc_acc
    uint32_t enc_acc;   // base64 bits, or a quoted-printable escape's first digit
    // JSON
    int depth;           // used entries of stack
    uint8_t in_key;      // the string being read is an object key
    uint32_t code;       // a \u escape's value so far
    int code_digits;     // its hexadecimal digits read
    uint32_t high;       // a high surrogate waiting for its low half; 0 none
    const char *literal; // true, false or null being matched; NULL: a number
    int literal_len;     // bytes of the literal or number read
    // Room, read only up to the counts above; body_reader_init leaves it as it is.
    char delim[BOUNDARY_MAX + 4]; // CR LF "--" boundary
    char head[PART_HEAD_MAX];     // the part's header block being read; a text body's
                                  //   first SNIFF_BYTES bytes
    char file_name[FILE_NAME_MAX];
    char file_type[FILE_TYPE_MAX];
    uint8_t stack[JSON_DEPTH_MAX]; // open containers: '{' or '['
};
static_assert(std::is_trivially_copyable_v<body_reader>);

// The kind of body a Content-Type value announces; for multipart the boundary
// (quoted or not) is returned in *boundary and *boundary_len. A multipart type
// without a usable boundary (none, empty, longer than BOUNDARY_MAX, holding CR,
// LF or NUL) gives BODY_MALFORMED's kind BODY_MULTIPART with *boundary_len 0.
body_kind body_kind_of(const char *type, int len, const char **boundary, int *boundary_len);

// The charset parameter of a Content-Type value (quotes removed); NULL and 0 when
// there is none.
const char *body_charset(const char *type, int len, int *charset_len);

// Whether a charset name is one every server decodes a body in the same way:
// UTF-8, US-ASCII or ISO-8859-1, by any of their usual names (utf8, ascii, latin1,
// iso_8859-1, ...), in any letter case.
bool body_charset_known(const char *cs, int len);

// Sets the reader up for one body. field is an empty buffer the reader fills and
// empties; field_max bounds a field's body bytes; file_hold is how many bytes at
// the end of a file's pieces `judged` keeps behind. window is a second empty buffer
// for the text windows of BODY_TEXT (NULL for the other kinds). A
// multipart reader without a boundary starts as BODY_MALFORMED.
void body_reader_init(body_reader *r, body_kind kind, const char *boundary, int boundary_len,
                      buffer *field, buffer *window, int field_max, int file_hold,
                      const body_callbacks *cb);

// Takes len more body bytes. Returns the reader's status.
body_status body_reader_feed(body_reader *r, const char *data, int len);

// The body is complete: hands over the field being read, if any. Returns the
// status; once it is BODY_MORE the whole body has been judged.
body_status body_reader_end(body_reader *r);

// How much of the body belongs to fields and windows already handed over (and
// accepted): only those bytes may go on. Never more than pos.
uint64_t body_reader_judged(const body_reader *r);

// Whether the field field_cb is being given is a form field, name=value as sent
// before decoding (rather than one text: a JSON string, a part, a part's name).
// Inline: it is asked for every field.
inline bool body_field_is_pair(const body_reader *r)
{
    return r->kind == BODY_FORM || (r->kind == BODY_TEXT && r->view == BODY_VIEW_FORM);
}
