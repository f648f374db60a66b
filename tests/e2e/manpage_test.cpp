// The manual pages agree with the README: the directive reference of
// tarnvale.conf(5) shows the README's rows, in their order, and both pages render
// without a warning.
#include "../readme_table.h"
#include "harness.h"

#include <fstream>

namespace {

std::string build_dir()
{
    std::string binary = TARNVALE_BINARY;
    return binary.substr(0, binary.rfind('/'));
}

// Roff text back to plain text: \e is a backslash, \& nothing, \fB \fI \fR fonts.
std::string plain(const std::string &roff)
{
    std::string out;
    for (size_t i = 0; i < roff.size(); i++) {
        if (roff[i] != '\\' || i + 1 >= roff.size()) {
            out += roff[i];
            continue;
        }
        char c = roff[++i];
        if (c == 'e')
            out += '\\';
        else if (c == '-')
            out += '-';
        else if (c == 'f' && i + 1 < roff.size())
            i++;
        // \& and anything else unknown: nothing
    }
    return out;
}

// The entries of the DIRECTIVES section as README rows: name, arguments, default,
// limits, effect.
std::vector<std::vector<std::string>> manual_directives(const std::string &path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    std::vector<std::vector<std::string>> rows;
    bool inside = false;
    for (size_t i = 0; i < lines.size(); i++) {
        if (lines[i].rfind(".SH", 0) == 0)
            inside = lines[i] == ".SH DIRECTIVES";
        if (!inside || lines[i] != ".TP" || i + 4 >= lines.size())
            continue;
        std::string head = plain(lines[i + 1]);
        size_t space = head.find(' ');
        std::vector<std::string> row = {head.substr(0, space), head.substr(space + 1), "", "",
                                        plain(lines[i + 2])};
        for (size_t j = i + 3; j < lines.size() && lines[j] != ".TP"; j++) {
            if (lines[j].rfind(".SH", 0) == 0)
                break;
            std::string text = plain(lines[j]);
            if (text.rfind("Default: ", 0) == 0)
                row[2] = text.substr(9);
            else if (text.rfind("Limits: ", 0) == 0)
                row[3] = text.substr(8);
        }
        rows.push_back(row);
    }
    return rows;
}

TEST(ManpageTest, DirectiveReferenceAgreesWithTheReadme)
{
    std::vector<std::vector<std::string>> readme = readme_directives();
    std::vector<std::vector<std::string>> manual =
        manual_directives(build_dir() + "/man/tarnvale.conf.5");
    ASSERT_FALSE(readme.empty());
    ASSERT_EQ(manual.size(), readme.size());
    for (size_t i = 0; i < readme.size(); i++) {
        SCOPED_TRACE(readme[i][0]);
        EXPECT_EQ(manual[i], readme[i]);
    }
}

TEST(ManpageTest, PagesRenderWithoutWarnings)
{
    if (!file_exists("/usr/bin/groff"))
        GTEST_SKIP() << "groff is not installed";
    for (const char *page : {"tarnvale.8", "tarnvale.conf.5"}) {
        SCOPED_TRACE(page);
        std::string path = build_dir() + "/man/" + page;
        ASSERT_TRUE(file_exists(path));
        run_result r = run_program({"/usr/bin/groff", "-man", "-Tutf8", "-ww", "-z", path});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(read_file(path).find("@VERSION@"), std::string::npos);
    }
}

} // namespace
