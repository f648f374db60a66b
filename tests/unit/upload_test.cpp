// The web-shell detector: names, types and content, every case judged whole and
// again in every split, and the held-out corpus against the goal.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "corpus.h"
#include "upload.h"

using namespace std::string_literals;

namespace {

// The verdict of one part fed in pieces of `step` bytes (0: whole). Each piece is
// a heap block of exactly its length, so a read past it is caught by ASan.
bool judge(const std::string &name, const std::string &type, const std::string &data,
           size_t step = 0, std::string *reason = nullptr)
{
    upload_scan s;
    upload_scan_begin(&s, name.data(), name.size(), type.data(), type.size());
    if (step == 0)
        step = data.size() ? data.size() : 1;
    for (size_t at = 0; at < data.size(); at += step) {
        size_t n = std::min(step, data.size() - at);
        char *piece = static_cast<char *>(malloc(n));
        memcpy(piece, data.data() + at, n);
        upload_scan_feed(&s, piece, n);
        free(piece);
    }
    bool hit = upload_scan_end(&s);
    if (reason)
        *reason = upload_scan_reason(&s);
    return hit;
}

// The verdict split into two pieces at every offset.
bool same_at_every_split(const std::string &name, const std::string &type, const std::string &data,
                         bool whole)
{
    for (size_t cut = 0; cut <= data.size(); cut++) {
        upload_scan s;
        upload_scan_begin(&s, name.data(), name.size(), type.data(), type.size());
        upload_scan_feed(&s, data.data(), cut);
        upload_scan_feed(&s, data.data() + cut, data.size() - cut);
        if (upload_scan_end(&s) != whole) {
            ADD_FAILURE() << "split at " << cut << " changes the verdict";
            return false;
        }
    }
    return judge(name, type, data, 1) == whole;
}

struct name_case {
    const char *name;
    std::string file;
    bool hit;
};

TEST(UploadTest, DangerousNames)
{
    const name_case cases[] = {
        {"plain image", "holiday.jpg", false},
        {"no extension", "README", false},
        {"dot file", ".profile", false},
        {"version dots", "report.v2.final.pdf", false},
        {"stem looks like a script", "php.png", false},
        {"script", "shell.php", true},
        {"letter case", "SHELL.PhP5", true},
        {"double extension, script first", "x.php.jpg", true},
        {"double extension, script last", "x.jpg.php", true},
        {"JSP", "a.jspx", true},
        {"ASP.NET handler", "h.ashx", true},
        {"certificate name IIS runs", "x.cer", true},
        {"CGI", "run.cgi", true},
        {"Python", "tool.py", true},
        {"server-side include", "page.shtml", true},
        {"phar", "x.phar", true},
        {"semicolon", "x.asp;.jpg", true},
        {"trailing dot", "x.jpg.", true},
        {"trailing space", "x.jpg ", true},
        {"NUL", std::string("x.php\0.jpg", 10), true},
        {"encoded NUL", "x.php%00.jpg", true},
        {"NTFS stream", "x.asp::$DATA", true},
        {"climbs out", "../../etc/x.png", true},
        {"htaccess", ".htaccess", true},
        {"htaccess in a path", "uploads/.HTACCESS", true},
        {"user.ini", ".user.ini", true},
        {"web.config", "Web.Config", true},
        {"Windows path", "C:\\Users\\me\\x.php", true},
    };
    for (const name_case &row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(judge(row.file, "application/octet-stream", "hello"), row.hit);
        // A name is judged before any content: an empty part is refused too.
        EXPECT_EQ(judge(row.file, "", ""), row.hit);
    }
}

TEST(UploadTest, DeclaredScriptTypes)
{
    EXPECT_TRUE(judge("a.txt", "application/x-httpd-php", "x"));
    EXPECT_TRUE(judge("a.txt", "text/x-PHP", "x"));
    EXPECT_TRUE(judge("a.txt", "application/x-sh", "x"));
    EXPECT_FALSE(judge("a.txt", "text/plain", "x"));
    EXPECT_FALSE(judge("a.png", "image/png", "x"));
}

struct content_case {
    const char *name;
    std::string data;
    bool hit;
};

// Content judged under a neutral name, so that only the bytes decide.
const content_case CONTENT_CASES[] = {
    // Script files and openings.
    {"PHP file", "<?php echo 'hello'; ?>", true},
    {"PHP file after a byte-order mark", "\xef\xbb\xbf<?php echo 1; ?>", true},
    {"short echo file", "<?=$x?>", true},
    {"ASP file", "<%Response.Write(1)%>", true},
    {"XML prolog", "<?xml version=\"1.0\"?>\n<root>text</root>\n", false},
    {"PHP mentioned in prose", "Start the file with <?php and end it with ?>.\n", false},
    {"GIF with code", "GIF89a\x01\x00\x01\x00\x80\x00\x00<?php echo 1; ?>"s, true},
    {"PNG with short echo", "\x89PNG\r\n\x1a\n\x00\x00<?=$_GET[1]?>"s, true},
    {"JPEG with JSP tag", "\xff\xd8\xff\xe0\x00\x10JFIF<jsp:scriptlet>x</jsp:scriptlet>"s, true},
    {"GIF with a weak opening", "GIF89a\x01\x00<% zz"s, false},
    {"shebang alone", "#!/bin/sh\necho hello\n", false},
    // Execution fed from the request.
    {"eval of a field", "x <?php @eval($_POST['x']); ?>", true},
    {"system of a field", "  system($_GET['c']);", true},
    {"backtick", "echo `$_GET[c]`;", true},
    {"input stream", " eval(file_get_contents('php://input'));", true},
    {"header", " $h = getallheaders(); eval($h['X']);", true},
    {"include", " include($_GET['p']);", true},
    {"variable variable", " ${'_GET'}['a'](${'_GET'}['b']);", true},
    {"globals", " eval($GLOBALS['_POST']['z']);", true},
    {"JSP runtime", " <% Runtime.getRuntime().exec(request.getParameter(\"c\")); %>", true},
    {"JSP reflection",
     " <% Class.forName(\"java.l\" + \"ang.Runtime\").getMethod(\"exec\", String.class)"
     ".invoke(r, request.getParameter(\"c\")); %>",
     true},
    {"ASPX process", " <% Process.Start(\"cmd.exe\", \"/c \" + Request[\"c\"]); %>", true},
    {"ASPX assembly", " <% Assembly.Load(Convert.FromBase64String(Request.Form[\"p\"])); %>", true},
    {"ASP eval", " <%eval request(\"c\")%>", true},
    {"Perl CGI", "#!/usr/bin/perl\nuse CGI;\nsystem(CGI->new->param('c'));\n", true},
    {"Python CGI", "import cgi, os\nos.system(cgi.FieldStorage().getvalue('c'))\n", true},
    // Obfuscations.
    {"base64 eval", " eval(base64_decode('c3lzdGVtKCRfR0VUWzFdKTs='));", true},
    {"gzinflate eval", " @eval(gzinflate(base64_decode('K64sLknNBQA=')));", true},
    {"concatenated name", " $f = 'sys' . 'tem'; echo 1; $f($_GET[1]);", true},
    {"concatenated call", " ('sys'.'tem')($_GET[1]);", true},
    {"hex escapes", " \"\\x73\\x79\\x73\\x74\\x65\\x6d\"($_GET[1]);", true},
    {"octal escapes", " \"\\163\\171\\163\\164\\145\\155\"($_GET[1]);", true},
    {"chr chain", " (chr(115).chr(121).chr(115).chr(116).chr(101).chr(109))($_GET[1]);", true},
    {"unicode escape", " \\u0052untime.getRuntime().exec(request.getParameter(\"c\"));", true},
    {"junk replaced away", " $c = str_replace('gu', '', 'crgueate_fgunction'); $d = $c('', $s);",
     true},
    {"escaped source", " system($\\x5fGET[1]);", true},
    // Server configuration.
    {"AddType", "AddType application/x-httpd-php .jpg\n", true},
    {"prepend", "php_value auto_prepend_file /tmp/a.gif\n", true},
    {"CGI handler", "Options +ExecCGI\nAddHandler cgi-script .txt\n", true},
    // Ordinary text and code.
    {"C assert", "#include <assert.h>\nint f(int *p) { assert(p); return (*fp)(p[0]); }\n", false},
    {"JavaScript eval", "function f(x) { return eval(x); }", false},
    {"prose about eval and requests",
     "The eval() function runs code. A request (GET or POST) carries fields.\n", false},
    {"PHP without request data", " <?php echo htmlspecialchars($name); ?>", false},
    {"Python without request data", "import os\nos.system('ls')\nprint(sys.argv[1])\n", false},
    {"CSV with SQL words", "date,select,union,drop\n2024-01-01,yes,no,maybe\n", false},
};

TEST(UploadTest, ContentWholeAndSplit)
{
    for (const content_case &row : CONTENT_CASES) {
        SCOPED_TRACE(row.name);
        std::string reason;
        EXPECT_EQ(judge("upload.bin", "application/octet-stream", row.data, 0, &reason), row.hit)
            << reason;
        same_at_every_split("upload.bin", "application/octet-stream", row.data, row.hit);
    }
}

// A script opening counts inside a file declared or named as an image even when
// its first bytes are not an image's.
TEST(UploadTest, ImageByNameOrTypeMakesOpeningsCount)
{
    const std::string data = "xxxx <?php echo 1; ?>";
    EXPECT_TRUE(judge("a.jpg", "application/octet-stream", data));
    EXPECT_TRUE(judge("a.bin", "image/gif", data));
    EXPECT_FALSE(judge("a.txt", "text/plain", data));
}

// Random bytes, as compressed images hold, never make a shell; the same seed gives
// the same bytes on every run.
TEST(UploadTest, RandomBinaryPasses)
{
    std::string data = "\x89PNG\r\n\x1a\n";
    uint32_t x = 2463534242u;
    for (int i = 0; i < 4 << 20; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        data.push_back(static_cast<char>(x));
    }
    std::string reason;
    EXPECT_FALSE(judge("photo.png", "image/png", data, 4096, &reason)) << reason;
}

// Long runs of the bytes that drive the automata's states end without a verdict and
// leave the detector working: a shell after them is still found.
TEST(UploadTest, StateRunsThenShell)
{
    const char *runs[] = {"\\", "\\x", "chr(", "chr(1", "$a", "str_replace(", "(", "'", "<%"};
    for (const char *r : runs) {
        SCOPED_TRACE(r);
        std::string data;
        while (data.size() < 10000)
            data += r;
        EXPECT_FALSE(judge("a.txt", "text/plain", data));
        data += " system($_GET[1]);";
        EXPECT_TRUE(judge("a.txt", "text/plain", data, 97));
    }
}

// The held-out corpus: real files of the machine and shells made by tools and by
// hand, split from the tuning part by template. The goal: at least 95% of the
// shells found and no benign file refused.
struct corpus_figure {
    int shells = 0, found = 0, benign = 0, refused = 0;
    std::vector<std::string> misses;
};

corpus_figure replay(const char *split)
{
    corpus_figure fig;
    std::string path = std::string(TARNVALE_SOURCE_DIR).append("/tests/corpus/detect/upload-");
    path.append(split).append(".jsonl");
    std::vector<corpus_record> recs;
    EXPECT_GT(corpus_load(path.c_str(), &recs), 0) << path;
    for (const corpus_record &rec : recs) {
        std::string reason;
        bool hit = judge(rec.file_name, rec.file_type, rec.body, 1000, &reason);
        if (rec.label == "shell") {
            fig.shells++;
            fig.found += hit;
            if (!hit)
                fig.misses.push_back(rec.id);
        } else {
            fig.benign++;
            fig.refused += hit;
            if (hit)
                fig.misses.push_back(rec.id + " (" + reason + ")");
        }
    }
    printf("%s: %d of %d shells found, %d of %d benign files refused\n", split, fig.found,
           fig.shells, fig.refused, fig.benign);
    for (const std::string &m : fig.misses)
        printf("  wrong: %s\n", m.c_str());
    return fig;
}

TEST(UploadTest, HeldOutCorpusMeetsTheGoal)
{
    corpus_figure fig = replay("report");
    ASSERT_GT(fig.shells, 100);
    ASSERT_GT(fig.benign, 100);
    EXPECT_GE(fig.found * 100, fig.shells * 95);
    EXPECT_EQ(fig.refused, 0);
}

} // namespace
