#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

// The web-shell detector: judges one uploaded file (a file part of a multipart body)
// by its name, its declared type and its content. The content arrives in pieces of
// any size and is judged as a whole: every byte goes through the same small
// automata whatever the split, so any split gives the verdict of the whole. Pure
// code: no allocation, no Config, constant work per byte.
//
// What counts as a shell:
// - a dangerous name: a server configuration file, a script extension of any server
//   family in any position (x.php, x.php.jpg, x.jpg.php), a name that servers cut
//   (x.asp;.jpg, NUL, "%00", ":", trailing dots or spaces) or that climbs out ("../");
// - a declared script type;
// - server configuration directives that make files executable;
// - a script opening inside an image, a PDF or an archive, or at the start of any file;
// - in code, the capabilities a shell needs: command or code execution together with
//   input from the request, an eval of decoded data, a call through a name that was
//   built at run time, reflection or class loading fed from the request. Before the
//   code is matched it is folded: letter case, white space, quotes, "." and "+"
//   concatenation, "\x", "\u" and octal escapes and chr(N) calls are undone.

// Why a part was judged a shell; UPLOAD_NONE while nothing was found.
enum upload_reason : uint8_t {
    UPLOAD_NONE,
    UPLOAD_NAME_CONFIG,    // the name of a server configuration file
    UPLOAD_NAME_SCRIPT,    // a script extension somewhere in the name
    UPLOAD_NAME_TRICK,     // a name that servers cut or that leaves the directory
    UPLOAD_TYPE_SCRIPT,    // a declared script type
    UPLOAD_SERVER_CONFIG,  // configuration that makes files run as scripts
    UPLOAD_CODE_IN_BINARY, // a script opening inside an image, PDF or archive
    UPLOAD_SCRIPT_FILE,    // the file starts with a script opening
    UPLOAD_EXEC_REQUEST,   // execution together with input from the request
    UPLOAD_EXEC_DECODED,   // code execution of decoded data
    UPLOAD_DYNAMIC_CALL,   // a call through a name built at run time
    UPLOAD_CLASS_LOADING,  // reflection or class loading with request input or decoding
    UPLOAD_EXEC_OPEN,      // eval of a variable or a shell object inside a script block
    UPLOAD_FILE_WRITE,     // script code that writes files from request input
};

// Bytes of folded code kept for matching; longer than the longest token.
constexpr int UPLOAD_FOLD_KEEP = 64;

// All state of one file part. Clear it with upload_scan_begin; it holds no pointers,
// so it may be copied or moved between buffers.
struct upload_scan {
    uint64_t pos;                // content bytes fed so far
    uint32_t features;           // capabilities seen so far (bits of upload.cpp)
    uint32_t folded;             // bytes written to fold so far
    upload_reason reason;        // the first reason found, or UPLOAD_NONE
    uint8_t binary;              // image, PDF or archive by type, name or magic
    uint8_t head[4];             // the first content bytes, for the magic
    uint8_t raw[8];              // the last raw bytes, lower case, for openings
    uint8_t lt_age;              // raw bytes since the last "<", up to 6
    uint8_t esc;                 // escape decoder state
    uint8_t esc_digits;          // digits of the escape read so far
    uint16_t esc_value;          // value of those digits
    uint8_t chr_digits;          // digits inside chr( so far; 0xff: not inside
    uint16_t chr_value;          // value of those digits
    uint8_t junk_watch;          // folded bytes left to find str_replace's "" argument
    char fold[UPLOAD_FOLD_KEEP]; // ring of the last folded bytes
};
static_assert(std::is_trivially_copyable_v<upload_scan>);
static_assert(sizeof(upload_scan) <= 1024);

// Starts a part: the file name (any bytes, a path allowed) and the declared type
// as the part's headers gave them; either may be NULL with length 0. A dangerous
// name or type is judged here, and the next feed or end reports it.
void upload_scan_begin(upload_scan *s, const char *name, size_t name_len, const char *type,
                       size_t type_len);

// Feeds the next len bytes of the part's content. True when the part is a shell;
// once true it stays true, and further bytes need not be fed.
bool upload_scan_feed(upload_scan *s, const char *data, size_t len);

// The judgement at the end of the part: true when it is a shell.
bool upload_scan_end(upload_scan *s);

// What was found, as a short text ("none" while nothing was); static storage.
const char *upload_scan_reason(const upload_scan *s);
