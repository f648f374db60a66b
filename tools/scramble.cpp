// tarnvale-scramble: turns a plain pattern into the scrambled C string literal that
// src/filters.inc stores, or back.
//
//   tarnvale-scramble < pattern.txt            prints "...scrambled..."
//   tarnvale-scramble --unscramble < line      prints the plain pattern
//
// The whole of standard input is the text, less one trailing line end. With
// --unscramble the input may be a line of filters.inc: its first string literal is
// read (escapes undone); input without a double quote is taken as it is.
#include <cstdio>
#include <cstring>
#include <string>

#include "checks.h"

static std::string read_all(FILE *f)
{
    std::string text;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0)
        text.append(chunk, n);
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    if (!text.empty() && text.back() == '\r')
        text.pop_back();
    return text;
}

// Undoes the escapes this tool writes (\\ \" \n \r \t and three octal digits) in the
// first string literal of text. Returns false when the literal is not closed.
static bool read_literal(const std::string &text, std::string *out)
{
    size_t i = text.find('"');
    if (i == std::string::npos) {
        *out = text;
        return true;
    }
    out->clear();
    for (i++; i < text.size(); i++) {
        char c = text[i];
        if (c == '"')
            return true;
        if (c != '\\' || i + 1 >= text.size()) {
            out->push_back(c);
            continue;
        }
        char e = text[++i];
        if (e >= '0' && e <= '7') {
            int v = 0;
            for (int k = 0; k < 3 && i < text.size() && text[i] >= '0' && text[i] <= '7'; k++, i++)
                v = v * 8 + (text[i] - '0');
            i--;
            out->push_back(static_cast<char>(v));
        } else {
            out->push_back(e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e);
        }
    }
    return false;
}

static void print_literal(const std::string &text)
{
    putchar('"');
    for (unsigned char c : text) {
        if (c == '\\' || c == '"')
            printf("\\%c", c);
        else if (c == '\n')
            fputs("\\n", stdout);
        else if (c == '\t')
            fputs("\\t", stdout);
        else if (c < 32 || c > 126)
            printf("\\%03o", c); // three digits, so a following digit cannot join it
        else
            putchar(c);
    }
    puts("\"");
}

// The plain text must compile the way start-up compiles it.
static bool check_pattern(const std::string &plain)
{
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code *re =
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(plain.c_str()), PCRE2_ZERO_TERMINATED,
                      PCRE2_CASELESS | PCRE2_DOTALL, &error, &offset, nullptr);
    if (re) {
        pcre2_code_free(re);
        return true;
    }
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    fprintf(stderr, "tarnvale-scramble: the pattern does not compile at offset %zu: %s\n",
            static_cast<size_t>(offset), reinterpret_cast<char *>(message));
    return false;
}

int main(int argc, char **argv)
{
    bool unscramble = argc == 2 && strcmp(argv[1], "--unscramble") == 0;
    if (argc > 2 || (argc == 2 && !unscramble)) {
        fprintf(stderr, "Usage: tarnvale-scramble [--unscramble] < text\n");
        return 2;
    }
    std::string text = read_all(stdin);
    std::string input = text;
    if (unscramble && !read_literal(input, &text)) {
        fprintf(stderr, "tarnvale-scramble: the string literal is not closed\n");
        return 1;
    }
    // The texts are NUL-terminated at start-up: a NUL would cut the pattern short.
    if (text.find('\0') != std::string::npos) {
        fprintf(stderr, "tarnvale-scramble: the text holds a NUL byte\n");
        return 1;
    }
    if (text.size() + 1 > static_cast<size_t>(FILTER_BUF_SIZE)) {
        fprintf(stderr, "tarnvale-scramble: %zu bytes do not fit the %d-byte work buffer\n",
                text.size() + 1, FILTER_BUF_SIZE);
        return 1;
    }
    checks_unscramble(text.data(), unscramble ? FILTER_KEY : -FILTER_KEY);
    if (unscramble) {
        fwrite(text.data(), 1, text.size(), stdout);
        putchar('\n');
        return check_pattern(text) ? 0 : 1;
    }
    std::string plain = text;
    checks_unscramble(plain.data(), FILTER_KEY);
    if (!check_pattern(plain))
        return 1;
    print_literal(text);
    return 0;
}
