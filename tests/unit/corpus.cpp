/*
 * Loads a test corpus stored as one JSON object per line into corpus_record values, using a small
 * reader that accepts only string values plus one nested object of string pairs under "headers".
 * corpus_load hands each non-empty line to corpus_parse_line, which walks a corpus_cursor through
 * the helper readers; each helper advances the shared read position past what it consumed. A
 * single malformed line fails the whole load. Base64 fields are decoded into the record's body by
 * corpus_base64, and corpus_header finds a header by name, ignoring case.
 */
#include "corpus.h"

#include <cstring>
#include <fstream>
#include <strings.h>

// A cursor over one line of JSON; only objects, strings and the escapes a
// string may carry are understood, which is all a corpus record holds.
struct corpus_cursor {
    // A reference to the line being read, so the cursor must not outlive it; each reader moves i
    // past what it consumed.
    const std::string &s;
    size_t i;
};

static void corpus_skip_blank(corpus_cursor &c)
{
    // getline keeps a trailing '\r' from CRLF files, so '\r' counts as blank; '\n' never occurs
    // because getline splits on it.
    while (c.i < c.s.size() && (c.s[c.i] == ' ' || c.s[c.i] == '\t' || c.s[c.i] == '\r'))
        c.i++;
}

static bool corpus_expect(corpus_cursor &c, char ch)
{
    // Consumes ch only when it is the next non-blank character; otherwise i rests on that
    // character, so callers can probe for '}' or ',' and try something else.
    corpus_skip_blank(c);
    if (c.i >= c.s.size() || c.s[c.i] != ch)
        return false;
    c.i++;
    return true;
}

static int corpus_hex(char ch)
{
    if (ch >= '0' && ch <= '9')
        return ch - '0';
    if (ch >= 'a' && ch <= 'f')
        return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F')
        return ch - 'A' + 10;
    return -1;
}

// Appends the UTF-8 form of one code point (surrogate pairs are not joined:
// the corpus holds none, and a lone one is kept as its three bytes).
static void corpus_put_utf8(std::string *out, unsigned cp)
{
    if (cp < 0x80) {
        out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out->push_back(static_cast<char>(0xc0 | (cp >> 6)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else {
        out->push_back(static_cast<char>(0xe0 | (cp >> 12)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    }
}

static bool corpus_string(corpus_cursor &c, std::string *out)
{
    if (!corpus_expect(c, '"'))
        return false;
    out->clear();
    while (c.i < c.s.size()) {
        char ch = c.s[c.i++];
        if (ch == '"')
            return true;
        if (ch != '\\') {
            out->push_back(ch);
            continue;
        }
        if (c.i >= c.s.size())
            return false;
        char e = c.s[c.i++];
        switch (e) {
        case 'n':
            out->push_back('\n');
            break;
        case 'r':
            out->push_back('\r');
            break;
        case 't':
            out->push_back('\t');
            break;
        case 'b':
            out->push_back('\b');
            break;
        case 'f':
            out->push_back('\f');
            break;
        case 'u': {
            unsigned cp = 0;
            for (int k = 0; k < 4; k++) {
                int v = c.i < c.s.size() ? corpus_hex(c.s[c.i++]) : -1;
                if (v < 0)
                    return false;
                cp = cp * 16 + static_cast<unsigned>(v);
            }
            corpus_put_utf8(out, cp);
            break;
        }
        default:
            out->push_back(e);
            break; // \" \\ \/
        }
    }
    return false;
}

// An empty {} is accepted; pairs are kept in order with duplicates, and corpus_header returns the
// first match.
static bool corpus_headers(corpus_cursor &c, corpus_record *rec)
{
    if (!corpus_expect(c, '{'))
        return false;
    if (corpus_expect(c, '}'))
        return true;
    do {
        std::string name, value;
        if (!corpus_string(c, &name) || !corpus_expect(c, ':') || !corpus_string(c, &value))
            return false;
        rec->headers.emplace_back(name, value);
    } while (corpus_expect(c, ','));
    return corpus_expect(c, '}');
}

static bool corpus_parse_line(const std::string &line, corpus_record *rec)
{
    corpus_cursor c{line, 0};
    if (!corpus_expect(c, '{'))
        return false;
    do {
        std::string key, value;
        if (!corpus_string(c, &key) || !corpus_expect(c, ':'))
            return false;
        if (key == "headers") {
            if (!corpus_headers(c, rec))
                return false;
            // continue inside a do-while jumps to the condition, so a comma is still required
            // before the next pair.
            continue;
        }
        if (!corpus_string(c, &value))
            return false;
        // A repeated key overwrites the earlier one, and unknown keys are read and dropped.
        // body_b64 and data_b64 both fill body, so the later one wins.
        if (key == "id")
            rec->id = value;
        else if (key == "label")
            rec->label = value;
        else if (key == "category")
            rec->category = value;
        else if (key == "method")
            rec->method = value;
        else if (key == "target")
            rec->target = value;
        else if (key == "body_b64" && !corpus_base64(value, &rec->body))
            return false;
        else if (key == "name")
            rec->file_name = value;
        else if (key == "type")
            rec->file_type = value;
        else if (key == "data_b64" && !corpus_base64(value, &rec->body))
            return false;
    } while (corpus_expect(c, ','));
    return corpus_expect(c, '}') && !rec->id.empty();
}

// Returns the number of records appended, or -1 if the file cannot be opened or any line fails;
// records appended before a failing line stay in out. A line holding only "\r" is not empty and
// fails.
int corpus_load(const char *path, std::vector<corpus_record> *out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return -1;
    int n = 0;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty())
            continue;
        corpus_record rec;
        if (!corpus_parse_line(line, &rec))
            return -1;
        out->push_back(std::move(rec));
        n++;
    }
    return n;
}

std::string corpus_header(const corpus_record &rec, const char *name)
{
    // The first match wins, ignoring case; an absent header returns "", which cannot be told apart
    // from a header that is present with an empty value.
    for (const auto &[key, value] : rec.headers)
        if (strcasecmp(key.c_str(), name) == 0)
            return value;
    return {};
}

bool corpus_base64(const std::string &text, std::string *out)
{
    static const char ALPHABET[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    out->clear();
    // Each character adds 6 bits, and every time 8 have built up the top byte is emitted. For
    // "TWE=", T (19) and W (22) give 12 bits and emit 77 ('M'); E (4) brings the count to 10 and
    // emits 97 ('a'); '=' then stops the loop. Left-over bits are dropped, and anything after the
    // first '=' is ignored.
    unsigned acc = 0;
    int bits = 0;
    for (char ch : text) {
        if (ch == '=')
            break;
        // strchr finds the terminator when searching for '\0', which would decode as 64, so a NUL
        // byte is rejected explicitly.
        const char *p = ch ? strchr(ALPHABET, ch) : nullptr;
        if (!p)
            return false;
        acc = (acc << 6) | static_cast<unsigned>(p - ALPHABET);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out->push_back(static_cast<char>((acc >> bits) & 0xff));
        }
    }
    return true;
}
