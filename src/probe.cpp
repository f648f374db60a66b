// The probe detector. What it knows lives in one table, PROBE_TABLE; the tricks with
// script extensions are code, over the lists of script and image extensions below.
// The path is judged once more decoded, folded to lower case and resolved, so that
// a second round of escapes ("%252e%252e%252f") or an overlong slash cannot hide a
// name that some application behind the server would still find.
#include "probe.h"

#include <cstring>
#include <iterator>
#include <string_view>

#include "text.h"

// Paths longer than a window are judged in windows that overlap by OVERLAP bytes.
constexpr size_t WINDOW = 8192;
constexpr size_t OVERLAP = 1024;
static_assert(OVERLAP < WINDOW);

// How a table entry meets the path. A segment is the text between two slashes.
enum probe_match : int {
    MATCH_SEGMENT,      // some segment is exactly the entry
    MATCH_PREFIX,       // the last segment begins with the entry and is longer
    MATCH_SUFFIX,       // the last segment ends with the entry and is longer
    MATCH_SEQUENCE,     // the entry's segments ("cvs/entries") follow each other in the path
    MATCH_ANYWHERE,     // the entry ends a word anywhere in the path: a traversal target
                        //   keeps its name whatever junk the climb left in front of it
    MATCH_ARCHIVE_STEM, // the last segment is this name plus an archive extension
    MATCH_ARCHIVE_EXT,  // an archive extension, for the stems above
};

struct probe_entry {
    std::string_view text; // lower case
    probe_match match;
    const char *reason; // what a hit reports
};

constexpr const char SECRET[] = "secret or configuration file";
constexpr const char REPOSITORY[] = "version control data";
constexpr const char BACKUP[] = "backup or editor leftover";
constexpr const char DUMP[] = "database dump or archive";
constexpr const char SYSTEM[] = "system file";
constexpr const char SCRIPT_MAP[] = "script mapped extension";

// Everything the detector knows by name.
static constexpr probe_entry PROBE_TABLE[] = {
    // Server configuration, credentials and shell leftovers.
    {".htaccess", MATCH_SEGMENT, SECRET},
    {".htpasswd", MATCH_SEGMENT, SECRET},
    {".htdigest", MATCH_SEGMENT, SECRET},
    {".env", MATCH_SEGMENT, SECRET},
    {".env.", MATCH_PREFIX, SECRET},
    {"web.config", MATCH_SEGMENT, SECRET},
    {"web.config", MATCH_PREFIX, SECRET},
    {".htaccess", MATCH_PREFIX, SECRET},
    {"database.yml", MATCH_SEGMENT, SECRET},
    {"database.yml", MATCH_PREFIX, SECRET},
    {".user.ini", MATCH_SEGMENT, SECRET},
    {"php.ini", MATCH_SEGMENT, SECRET},
    {"phpinfo.php", MATCH_SEGMENT, SECRET},
    {".ds_store", MATCH_SEGMENT, SECRET},
    {"id_rsa", MATCH_SEGMENT, SECRET},
    {"id_dsa", MATCH_SEGMENT, SECRET},
    {"id_ecdsa", MATCH_SEGMENT, SECRET},
    {"id_ed25519", MATCH_SEGMENT, SECRET},
    {"id_rsa.pub", MATCH_SEGMENT, SECRET},
    {"authorized_keys", MATCH_SEGMENT, SECRET},
    {"known_hosts", MATCH_SEGMENT, SECRET},
    {".ssh", MATCH_SEGMENT, SECRET},
    {".aws", MATCH_SEGMENT, SECRET},
    {".kube", MATCH_SEGMENT, SECRET},
    {".docker", MATCH_SEGMENT, SECRET},
    {".dockercfg", MATCH_SEGMENT, SECRET},
    {".netrc", MATCH_SEGMENT, SECRET},
    {".pgpass", MATCH_SEGMENT, SECRET},
    {".my.cnf", MATCH_SEGMENT, SECRET},
    {".npmrc", MATCH_SEGMENT, SECRET},
    {".pypirc", MATCH_SEGMENT, SECRET},
    {".gitconfig", MATCH_SEGMENT, SECRET},
    {".git-credentials", MATCH_SEGMENT, SECRET},
    {"sftp-config.json", MATCH_SEGMENT, SECRET},
    {".ftpconfig", MATCH_SEGMENT, SECRET},
    {".bash_history", MATCH_SEGMENT, SECRET},
    {".zsh_history", MATCH_SEGMENT, SECRET},
    {".sh_history", MATCH_SEGMENT, SECRET},
    {".mysql_history", MATCH_SEGMENT, SECRET},
    {".psql_history", MATCH_SEGMENT, SECRET},
    {".bashrc", MATCH_SEGMENT, SECRET},
    {".profile", MATCH_SEGMENT, SECRET},
    {"web-inf", MATCH_SEGMENT, SECRET},
    {"meta-inf", MATCH_SEGMENT, SECRET},
    {".idea", MATCH_SEGMENT, SECRET},
    {".inc", MATCH_SUFFIX, SECRET},
    {".ppk", MATCH_SUFFIX, SECRET},
    {".kdbx", MATCH_SUFFIX, SECRET},
    // Version control.
    {".git", MATCH_SEGMENT, REPOSITORY},
    {".gitignore", MATCH_SEGMENT, REPOSITORY},
    {".svn", MATCH_SEGMENT, REPOSITORY},
    {".hg", MATCH_SEGMENT, REPOSITORY},
    {".hgignore", MATCH_SEGMENT, REPOSITORY},
    {".bzr", MATCH_SEGMENT, REPOSITORY},
    {"_darcs", MATCH_SEGMENT, REPOSITORY},
    {"cvs/entries", MATCH_SEQUENCE, REPOSITORY},
    {"cvs/root", MATCH_SEQUENCE, REPOSITORY},
    // Backups and editor leftovers.
    {"~", MATCH_SUFFIX, BACKUP},
    {".bak", MATCH_SUFFIX, BACKUP},
    {".bkp", MATCH_SUFFIX, BACKUP},
    {".backup", MATCH_SUFFIX, BACKUP},
    {".old", MATCH_SUFFIX, BACKUP},
    {".orig", MATCH_SUFFIX, BACKUP},
    {".rej", MATCH_SUFFIX, BACKUP},
    {".save", MATCH_SUFFIX, BACKUP},
    {".swp", MATCH_SUFFIX, BACKUP},
    {".swo", MATCH_SUFFIX, BACKUP},
    {".swn", MATCH_SUFFIX, BACKUP},
    {".tmp", MATCH_SUFFIX, BACKUP},
    {".temp", MATCH_SUFFIX, BACKUP},
    {".copy", MATCH_SUFFIX, BACKUP},
    {"_bak", MATCH_SUFFIX, BACKUP},
    {"_old", MATCH_SUFFIX, BACKUP},
    {"_backup", MATCH_SUFFIX, BACKUP},
    {".un~", MATCH_SUFFIX, BACKUP},
    {".#", MATCH_PREFIX, BACKUP},
    {"~$", MATCH_PREFIX, BACKUP},
    {"copy of ", MATCH_PREFIX, BACKUP},
    {"copy_of_", MATCH_PREFIX, BACKUP},
    {"copy (", MATCH_PREFIX, BACKUP},
    // Database dumps and files.
    {".sql", MATCH_SUFFIX, DUMP},
    {".sql.gz", MATCH_SUFFIX, DUMP},
    {".sql.bz2", MATCH_SUFFIX, DUMP},
    {".sql.xz", MATCH_SUFFIX, DUMP},
    {".sql.zip", MATCH_SUFFIX, DUMP},
    {".sql.tar.gz", MATCH_SUFFIX, DUMP},
    {".dump", MATCH_SUFFIX, DUMP},
    {".db", MATCH_SUFFIX, DUMP},
    {".sqlite", MATCH_SUFFIX, DUMP},
    {".sqlite3", MATCH_SUFFIX, DUMP},
    {".mdb", MATCH_SUFFIX, DUMP},
    {".accdb", MATCH_SUFFIX, DUMP},
    // Archives of a site: the names people give them, with any archive extension.
    {"backup", MATCH_ARCHIVE_STEM, DUMP},
    {"backups", MATCH_ARCHIVE_STEM, DUMP},
    {"bak", MATCH_ARCHIVE_STEM, DUMP},
    {"site", MATCH_ARCHIVE_STEM, DUMP},
    {"website", MATCH_ARCHIVE_STEM, DUMP},
    {"www", MATCH_ARCHIVE_STEM, DUMP},
    {"wwwroot", MATCH_ARCHIVE_STEM, DUMP},
    {"web", MATCH_ARCHIVE_STEM, DUMP},
    {"public_html", MATCH_ARCHIVE_STEM, DUMP},
    {"htdocs", MATCH_ARCHIVE_STEM, DUMP},
    {"html", MATCH_ARCHIVE_STEM, DUMP},
    {"db", MATCH_ARCHIVE_STEM, DUMP},
    {"database", MATCH_ARCHIVE_STEM, DUMP},
    {"dump", MATCH_ARCHIVE_STEM, DUMP},
    {"data", MATCH_ARCHIVE_STEM, DUMP},
    {"sql", MATCH_ARCHIVE_STEM, DUMP},
    {"mysql", MATCH_ARCHIVE_STEM, DUMP},
    {"old", MATCH_ARCHIVE_STEM, DUMP},
    {"src", MATCH_ARCHIVE_STEM, DUMP},
    {"source", MATCH_ARCHIVE_STEM, DUMP},
    {"home", MATCH_ARCHIVE_STEM, DUMP},
    {"root", MATCH_ARCHIVE_STEM, DUMP},
    {"archive", MATCH_ARCHIVE_STEM, DUMP},
    {"files", MATCH_ARCHIVE_STEM, DUMP},
    {"wp-content", MATCH_ARCHIVE_STEM, DUMP},
    {".zip", MATCH_ARCHIVE_EXT, DUMP},
    {".tar", MATCH_ARCHIVE_EXT, DUMP},
    {".tar.gz", MATCH_ARCHIVE_EXT, DUMP},
    {".tgz", MATCH_ARCHIVE_EXT, DUMP},
    {".tar.bz2", MATCH_ARCHIVE_EXT, DUMP},
    {".tbz2", MATCH_ARCHIVE_EXT, DUMP},
    {".tar.xz", MATCH_ARCHIVE_EXT, DUMP},
    {".gz", MATCH_ARCHIVE_EXT, DUMP},
    {".bz2", MATCH_ARCHIVE_EXT, DUMP},
    {".xz", MATCH_ARCHIVE_EXT, DUMP},
    {".rar", MATCH_ARCHIVE_EXT, DUMP},
    {".7z", MATCH_ARCHIVE_EXT, DUMP},
    {".war", MATCH_ARCHIVE_EXT, DUMP},
    // System files reached by climbing out of the web root.
    {"etc/passwd", MATCH_ANYWHERE, SYSTEM},
    {"etc/shadow", MATCH_ANYWHERE, SYSTEM},
    {"etc/group", MATCH_ANYWHERE, SYSTEM},
    {"etc/hosts", MATCH_ANYWHERE, SYSTEM},
    {"etc/issue", MATCH_ANYWHERE, SYSTEM},
    {"proc/self", MATCH_ANYWHERE, SYSTEM},
    {"proc/version", MATCH_ANYWHERE, SYSTEM},
    {"win.ini", MATCH_ANYWHERE, SYSTEM},
    {"boot.ini", MATCH_ANYWHERE, SYSTEM},
    {"windows/system32", MATCH_ANYWHERE, SYSTEM},
    {"winnt/system32", MATCH_ANYWHERE, SYSTEM},
    // Extensions the Windows web server maps to its script engine.
    {".asa", MATCH_SUFFIX, SCRIPT_MAP},
    {".cer", MATCH_SUFFIX, SCRIPT_MAP},
    {".cdx", MATCH_SUFFIX, SCRIPT_MAP},
};

// Script extensions. `strict` ones also count when something follows them inside
// the file name ("x.php.txt", "index.php_old"); the others are common words in names
// ("manual.pl.html" is a language variant, "setup.py.txt" a listing).
struct script_ext {
    std::string_view ext;
    bool strict;
};
static constexpr script_ext SCRIPT_EXTS[] = {
    {"php", true},   {"php3", true},  {"php4", true},  {"php5", true}, {"php7", true},
    {"php8", true},  {"phtml", true}, {"pht", true},   {"phar", true}, {"phps", true},
    {"asp", true},   {"aspx", true},  {"asa", true},   {"asax", true}, {"ascx", true},
    {"ashx", true},  {"asmx", true},  {"axd", true},   {"cer", true},  {"cdx", true},
    {"jsp", true},   {"jspx", true},  {"jspf", true},  {"cfm", true},  {"cfml", true},
    {"shtml", true}, {"cgi", false},  {"pl", false},   {"py", false},  {"rb", false},
    {"sh", false},   {"stm", false},  {"shtm", false},
};

// Extensions of files that are served as they are: a script followed by extra path
// ending in one of these, or one of these followed by a script, is a disguise.
static constexpr std::string_view STATIC_EXTS[] = {
    "jpg", "jpeg", "png", "gif", "bmp", "ico", "webp", "tif", "tiff", "txt",
};

struct span {
    const char *p;
    size_t n;
};

static size_t normalise(const char *in, size_t n, char *out);
static bool known(span path, probe_finding *why);
static bool trick(span path, probe_finding *why);

template <typename Judge> static bool judge_windows(const char *path, size_t len, Judge j)
{
    char work[WINDOW];
    size_t start = 0;
    for (;;) {
        size_t n = len - start < WINDOW ? len - start : WINDOW;
        if (j(span{work, normalise(path + start, n, work)}))
            return true;
        if (start + n >= len)
            return false;
        start += WINDOW - OVERLAP;
    }
}

bool probe_known_file(const char *path, size_t len, probe_finding *why)
{
    return judge_windows(path, len, [why](span s) { return known(s, why); });
}

bool probe_script_trick(const char *path, size_t len, probe_finding *why)
{
    return judge_windows(path, len, [why](span s) { return trick(s, why); });
}

bool probe_detect(const char *path, size_t len, probe_finding *why)
{
    return probe_known_file(path, len, why) || probe_script_trick(path, len, why);
}

// One more round of percent escapes, overlong UTF-8 slashes, dots and backslashes
// read as what they stand for, lower case, then resolved again.
static size_t normalise(const char *in, size_t n, char *out)
{
    size_t o = 0;
    for (size_t i = 0; i < n;) {
        unsigned char c = static_cast<unsigned char>(in[i]);
        if (c == '%' && i + 2 < n && hex_digit(in[i + 1]) >= 0 && hex_digit(in[i + 2]) >= 0) {
            c = static_cast<unsigned char>(hex_digit(in[i + 1]) * 16 + hex_digit(in[i + 2]));
            i += 3;
        } else {
            i++;
        }
        out[o++] = ascii_lower(static_cast<char>(c));
    }
    // Overlong forms of "/", "." and "\" (0xc0 0xaf, 0xc0 0xae, 0xc1 0x9c).
    size_t m = 0;
    for (size_t i = 0; i < o; i++) {
        unsigned char c = static_cast<unsigned char>(out[i]);
        if ((c == 0xc0 || c == 0xc1) && i + 1 < o &&
            (static_cast<unsigned char>(out[i + 1]) & 0xc0) == 0x80) {
            c = static_cast<unsigned char>(((c & 1) << 6) | (out[i + 1] & 0x3f));
            i++;
        }
        out[m++] = static_cast<char>(c);
    }
    return static_cast<size_t>(path_resolve(out, static_cast<int>(m)));
}

static bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

static bool same(span s, std::string_view text)
{
    return s.n == text.size() && memcmp(s.p, text.data(), s.n) == 0;
}

// Longer than the entry, and its last bytes are the entry's.
static bool ends_with(span s, std::string_view text)
{
    size_t k = text.size();
    return s.n > k && s.p[s.n - 1] == text[k - 1] && memcmp(s.p + s.n - k, text.data(), k) == 0;
}

static bool begins_with(span s, std::string_view text)
{
    size_t k = text.size();
    return s.n > k && s.p[0] == text[0] && memcmp(s.p, text.data(), k) == 0;
}

// The segment that begins at offset i (after any slash).
static span segment_at(span path, size_t i)
{
    size_t e = i;
    while (e < path.n && path.p[e] != '/')
        e++;
    return span{path.p + i, e - i};
}

// The last segment: after the last slash; empty when the path ends with one.
static span last_segment(span path)
{
    size_t i = path.n;
    while (i > 0 && path.p[i - 1] != '/')
        i--;
    return span{path.p + i, path.n - i};
}

// The entry's text as whole segments somewhere in the path.
static bool has_sequence(span path, std::string_view text)
{
    size_t k = text.size();
    for (size_t i = 0; i + k <= path.n; i++) {
        if ((i > 0 && path.p[i - 1] != '/') || memcmp(path.p + i, text.data(), k) != 0)
            continue;
        if (i + k == path.n || path.p[i + k] == '/')
            return true;
    }
    return false;
}

// The entry anywhere, not followed by a letter or digit.
static bool has_word_end(span path, std::string_view text)
{
    size_t k = text.size();
    for (size_t i = 0; i + k <= path.n; i++)
        if (path.p[i] == text[0] && memcmp(path.p + i, text.data(), k) == 0 &&
            (i + k == path.n || !is_alnum(path.p[i + k])))
            return true;
    return false;
}

// The first MATCH_SEGMENT row of the table that some segment of the path is, without
// the segment's ";name=value" parameters; the table's size when none is. One walk
// over the path for all the rows.
static size_t first_segment_row(span path)
{
    size_t first = std::size(PROBE_TABLE);
    for (size_t i = 0; i < path.n; i++) {
        if (path.p[i] == '/')
            continue;
        span seg = segment_at(path, i);
        i += seg.n;
        const void *semi = memchr(seg.p, ';', seg.n);
        if (semi)
            seg.n = static_cast<size_t>(static_cast<const char *>(semi) - seg.p);
        for (size_t row = 0; row < first; row++)
            if (PROBE_TABLE[row].match == MATCH_SEGMENT && same(seg, PROBE_TABLE[row].text))
                first = row;
    }
    return first;
}

// An archive of a site: a known stem, then an archive extension and nothing more.
static bool is_site_archive(span name, std::string_view stem)
{
    size_t k = stem.size();
    if (name.n <= k || name.p[k] != '.' || memcmp(name.p, stem.data(), k) != 0)
        return false;
    span ext = {name.p + k, name.n - k};
    for (const probe_entry &e : PROBE_TABLE)
        if (e.match == MATCH_ARCHIVE_EXT && same(ext, e.text))
            return true;
    return false;
}

static bool found(probe_finding *why, const char *reason, const char *what)
{
    if (why)
        *why = {reason, what};
    return true;
}

static bool known(span path, probe_finding *why)
{
    span last = last_segment(path);
    size_t segment_row = first_segment_row(path);
    for (size_t row = 0; row < std::size(PROBE_TABLE); row++) {
        const probe_entry &e = PROBE_TABLE[row];
        bool hit = false;
        switch (e.match) {
        case MATCH_SEGMENT:
            hit = row == segment_row;
            break;
        case MATCH_PREFIX:
            hit = begins_with(last, e.text);
            break;
        case MATCH_SUFFIX:
            hit = ends_with(last, e.text);
            break;
        case MATCH_SEQUENCE:
            hit = has_sequence(path, e.text);
            break;
        case MATCH_ANYWHERE:
            hit = has_word_end(path, e.text);
            break;
        case MATCH_ARCHIVE_STEM:
            hit = is_site_archive(last, e.text);
            break;
        case MATCH_ARCHIVE_EXT:
            break;
        }
        if (hit)
            return found(why, e.reason, e.text.data()); // a literal: ends with a NUL
    }
    // Emacs keeps unsaved work in "#name#".
    if (last.n > 2 && last.p[0] == '#' && last.p[last.n - 1] == '#')
        return found(why, BACKUP, "#file#");
    return false;
}

static const script_ext *script_extension(span ext)
{
    for (const script_ext &s : SCRIPT_EXTS)
        if (same(ext, s.ext))
            return &s;
    return nullptr;
}

// The extension of a name (after its last dot) is an image or text one.
static bool is_static(span name)
{
    size_t i = name.n;
    while (i > 0 && name.p[i - 1] != '.')
        i--;
    if (i == 0)
        return false;
    span ext = {name.p + i, name.n - i};
    for (std::string_view s : STATIC_EXTS)
        if (same(ext, s))
            return true;
    return false;
}

// The extension of a name is one of the PHP family's.
static bool is_php(span name)
{
    size_t i = name.n;
    while (i > 0 && name.p[i - 1] != '.')
        i--;
    if (i == 0)
        return false;
    span ext = {name.p + i, name.n - i};
    const script_ext *s = script_extension(ext);
    return s && (ext.p[0] == 'p');
}

// The tricks within one segment; sets *script_end when the segment ends with a
// script extension.
static bool segment_trick(span seg, bool *script_end, probe_finding *why)
{
    const char *semi = static_cast<const char *>(memchr(seg.p, ';', seg.n));
    if (semi) {
        // "x.asp;.jpg" is a trick; "login.jsp;jsessionid=A1" a parameter.
        span after = {semi + 1, seg.n - static_cast<size_t>(semi + 1 - seg.p)};
        span before = {seg.p, static_cast<size_t>(semi - seg.p)};
        if (!memchr(after.p, '=', after.n) && memchr(before.p, '.', before.n))
            return found(why, "script extension trick", "name;.ext");
        seg = before;
    }
    *script_end = false;
    for (size_t d = 0; d < seg.n; d++) {
        if (seg.p[d] != '.')
            continue;
        size_t e = d + 1;
        while (e < seg.n && is_alnum(seg.p[e]))
            e++;
        const script_ext *s = script_extension(span{seg.p + d + 1, e - d - 1});
        if (!s)
            continue;
        if (e == seg.n) {
            *script_end = true;
            continue;
        }
        char next = seg.p[e];
        if (!s->strict) {
            // Even these names are copies when a number or "_old" follows.
            bool numbered = next == '.' && e + 1 < seg.n;
            for (size_t k = e + 1; numbered && k < seg.n; k++)
                numbered = seg.p[k] >= '0' && seg.p[k] <= '9';
            if (numbered || next == '_' || next == '~')
                return found(why, "script extension trick", "copy of a script");
            continue;
        }
        if (next == '.' && !(seg.n - e >= 4 && memcmp(seg.p + e, ".net", 4) == 0 &&
                             (seg.n - e == 4 || !is_alnum(seg.p[e + 4]))))
            return found(why, "script extension trick", "script.ext.other");
        if (next == '_' || next == '~' || next == ' ')
            return found(why, "script extension trick", "copy of a script");
    }
    return false;
}

static bool trick(span path, probe_finding *why)
{
    if (memchr(path.p, 0, path.n))
        return found(why, "script extension trick", "NUL byte");
    for (size_t i = 0; i + 2 < path.n; i++)
        if (path.p[i] == ':' && path.p[i + 1] == ':' && path.p[i + 2] == '$')
            return found(why, "script extension trick", "::$DATA");
    span last = last_segment(path);
    bool script_before = false; // a segment before the last ends in a script extension
    bool static_before = false; // a segment before the last ends in an image extension
    for (size_t i = 0; i < path.n;) {
        if (path.p[i] == '/') {
            i++;
            continue;
        }
        span seg = segment_at(path, i);
        bool script_end = false;
        if (segment_trick(seg, &script_end, why))
            return true;
        bool is_last = seg.p + seg.n == path.p + path.n;
        if (!is_last) {
            script_before = script_before || script_end;
            static_before = static_before || is_static(seg);
        }
        i += seg.n;
    }
    if (script_before && is_static(last))
        return found(why, "script extension trick", "script/extra.jpg");
    if (static_before && is_php(last))
        return found(why, "script extension trick", "image.jpg/x.php");
    return false;
}
