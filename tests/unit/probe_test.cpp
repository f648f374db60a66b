// The probe detector over resolved paths: what it knows by name, the script-extension
// tricks, and the ordinary paths of real sites that must pass.
#include "probe.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

// One expectation per path. known says probe_known_file must flag it, trick says
// probe_script_trick must, and probe_detect is expected to flag it when either is set.
struct probe_row {
    const char *path;
    bool known;
    bool trick;
};

// Copies the path into a heap block of exactly its length with no terminator, so the detector has
// only the length it is given to stop at. An empty path still gets a one-byte block, which the
// length 0 keeps out of reach. The finding is passed as nullptr, so only the verdict is checked.
bool run(bool (*f)(const char *, size_t, probe_finding *), const std::string &path)
{
    std::unique_ptr<char[]> block(new char[path.size() ? path.size() : 1]);
    memcpy(block.get(), path.data(), path.size());
    return f(block.get(), path.size(), nullptr);
}

// Each row is checked against all three entry points. This pins the combined detector to the OR of
// the other two, so a path such as "/wp-config.php.bak", set for both, must be flagged once by
// probe_detect.
void expect_rows(std::initializer_list<probe_row> rows)
{
    for (const probe_row &r : rows) {
        SCOPED_TRACE(r.path);
        EXPECT_EQ(run(probe_known_file, r.path), r.known);
        EXPECT_EQ(run(probe_script_trick, r.path), r.trick);
        EXPECT_EQ(run(probe_detect, r.path), r.known || r.trick);
    }
}

// The last two rows hide a traversal to /etc/passwd behind percent escapes and behind overlong
// two-byte slashes. Each is still expected as a known file.
TEST(ProbeTest, KnownFiles)
{
    expect_rows({
        {"/.htaccess", true, false},
        {"/admin/.HTPASSWD", true, false},
        {"/.env", true, false},
        {"/.env.production", true, false},
        {"/web.config", true, false},
        {"/.user.ini", true, false},
        {"/.git/config", true, false},
        {"/.git/", true, false},
        {"/.svn/entries", true, false},
        {"/.hg/store", true, false},
        {"/.bzr/branch-format", true, false},
        {"/.DS_Store", true, false},
        {"/home/.ssh/id_rsa", true, false},
        {"/.bash_history", true, false},
        {"/wp-config.php.bak", true, true},
        {"/etc/passwd", true, false},
        {"/WINDOWS/system32/cmd.exe", true, false},
        {"/index.php~", true, true},
        {"/index.html.old", true, false},
        {"/.index.php.swp", true, true},
        {"/#index.php#", true, false},
        {"/Copy of index.php", true, false},
        {"/backup.sql", true, false},
        {"/db/dump.sql.gz", true, false},
        {"/site.tar.gz", true, false},
        {"/backup.zip", true, false},
        {"/data/users.sqlite", true, false},
        {"/db.mdb", true, false},
        {"/a.cer", true, false},
        {"/CVS/Entries", true, false},
        // A second round of escapes and overlong slashes hide nothing.
        {"/%2e%2e%2fetc%2fpasswd", true, false},
        {"/..\xc0\xaf..\xc0\xaf"
         "etc/passwd",
         true, false},
    });
}

// Every row here is a script extension hidden behind a suffix, separator or stream name.
// "/index.php_old" is also a known backup name, so both flags are set for it.
TEST(ProbeTest, ScriptExtensionTricks)
{
    expect_rows({
        {"/x.php.txt", false, true},
        {"/x.PHP.jpg", false, true},
        {"/x.asp;.jpg", false, true},
        {"/x.asp;1.jpg", false, true},
        {"/x.php/1.jpg", false, true},
        {"/a/x.asp/1.jpg", false, true},
        {"/uploads/1.jpg/x.php", false, true},
        {"/x.asp::$DATA", false, true},
        {"/index.php.1", false, true},
        {"/index.php_old", true, true},
        {"/x.cer.1", false, true},
        {"/x.php.", false, true},
    });
    // A NUL ends the name for the file system, not for the server's mapping.
    EXPECT_TRUE(run(probe_script_trick, std::string("/x.php\0.jpg", 11)));
}

// Routes of CMSs and APIs, Java session ids, and names that only contain the words.
TEST(ProbeTest, OrdinaryPathsPass)
{
    // Each of these rows must come out false for both detectors. Some contain the words or
    // extensions the detectors look for, only inside ordinary routes, session ids or names.
    expect_rows({
        {"/", false, false},
        {"/index.php", false, false},
        {"/index.php/blog/2024/post", false, false},
        {"/index.php/catalog/product.html", false, false},
        {"/Service.asmx/GetItems", false, false},
        {"/app/login.jsp;jsessionid=0A1B2C3D4E.node1", false, false},
        {"/shop/cart;jsessionid=ABC/item", false, false},
        {"/svn/trunk/readme", false, false},
        {"/docs/svnbook/index.html", false, false},
        {"/blog/asp.net-core-tips", false, false},
        {"/manual/index.pl.html", false, false},
        {"/a.phtml", false, false},
        {"/downloads/release-1.2.tar.gz", false, false},
        {"/static/app.min.js", false, false},
        {"/.well-known/acme-challenge/x", false, false},
        {"/images/photo.jpg", false, false},
        {"/api/v1/users/42/orders", false, false},
        {"/environment/settings", false, false},
        {"/en/old-town/history", false, false},
    });
}

// A long path is judged in windows; a name near a window's edge is still seen.
TEST(ProbeTest, LongPaths)
{
    // The 11-byte name is placed near the start, across byte offset 8192 (bytes 8186 to 8196), and
    // deep inside a 30000-byte path.
    for (size_t at : {size_t(10), size_t(8192 - 6), size_t(20000)}) {
        SCOPED_TRACE(at);
        std::string path(30000, 'a');
        // Slashes every 9 bytes make the path a long chain of short segments. replace then
        // overwrites 11 bytes at the chosen offset, slashes included.
        for (size_t i = 0; i < path.size(); i += 9)
            path[i] = '/';
        path.replace(at, 11, "/.htpasswd/");
        EXPECT_TRUE(run(probe_known_file, path));
    }
    // A 65536-byte path of dots alone, with no slash, must pass probe_detect as a whole.
    std::string dots(65536, '.');
    EXPECT_FALSE(run(probe_detect, dots));
}

} // namespace
