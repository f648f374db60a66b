// tarnvale-manpage: writes a manual page from its template, with the version and, in
// place of the line `.\" @DIRECTIVES@`, the reference of every directive drawn from
// the reader's own table, the table the README's reference is checked against. So the
// manual, the README and the reader cannot tell different stories.
//
// Usage: tarnvale-manpage TEMPLATE OUTPUT. Exit status 0, or 1 when a file cannot be
// read or written.

#include "conf.h"

#include <cstdio>
#include <cstring>
#include <span>

constexpr const char DIRECTIVES_MARK[] = ".\\\" @DIRECTIVES@";
constexpr const char VERSION_MARK[] = "@VERSION@";

// Text for a line of roff: a backslash becomes \e, and a line that starts with a dot
// or a quote would be read as a request, so a \& goes before it.
static void put_text(FILE *out, const char *text)
{
    if (text[0] == '.' || text[0] == '\'')
        fputs("\\&", out);
    for (const char *p = text; *p; p++) {
        if (*p == '\\')
            fputs("\\e", out);
        else
            fputc(*p, out);
    }
}

static void put_directives(FILE *out)
{
    for (const directive &d : std::span(ConfigDirectives, ConfigDirectiveCount)) {
        fprintf(out, ".TP\n\\fB%s\\fR \\fI", d.name);
        put_text(out, d.args);
        fputs("\\fR\n", out);
        put_text(out, d.help);
        fputs("\n.br\nDefault: ", out);
        put_text(out, d.defaults);
        fputs("\n", out);
        if (d.limits[0]) {
            fputs(".br\nLimits: ", out);
            put_text(out, d.limits);
            fputs("\n", out);
        }
    }
}

// Copies a template line, the version put in place of its mark.
static void put_line(FILE *out, const char *line)
{
    const char *mark = strstr(line, VERSION_MARK);
    if (!mark) {
        fputs(line, out);
        return;
    }
    fwrite(line, 1, static_cast<size_t>(mark - line), out);
    fputs(TARNVALE_VERSION, out);
    fputs(mark + sizeof VERSION_MARK - 1, out);
}

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "Usage: tarnvale-manpage TEMPLATE OUTPUT\n");
        return 1;
    }
    FILE *in = fopen(argv[1], "r");
    if (!in) {
        fprintf(stderr, "tarnvale-manpage: cannot open %s\n", argv[1]);
        return 1;
    }
    FILE *out = fopen(argv[2], "w");
    if (!out) {
        fprintf(stderr, "tarnvale-manpage: cannot write %s\n", argv[2]);
        fclose(in);
        return 1;
    }
    char line[1024];
    while (fgets(line, sizeof line, in)) {
        if (strncmp(line, DIRECTIVES_MARK, sizeof DIRECTIVES_MARK - 1) == 0)
            put_directives(out);
        else
            put_line(out, line);
    }
    bool failed = ferror(in) != 0;
    fclose(in);
    failed |= fclose(out) != 0;
    if (failed)
        fprintf(stderr, "tarnvale-manpage: cannot write %s\n", argv[2]);
    return failed ? 1 : 0;
}
