#pragma once

// The README's directive reference as rows of cells, for the tests that hold the
// reader's table, the README and the manual pages to one another.
#include <fstream>
#include <string>
#include <vector>

// The cells of one row of a Markdown table, trimmed and without their markup: code
// quotes go and escaped bars are plain bars.
inline std::vector<std::string> table_cells(const std::string &line)
{
    std::vector<std::string> cells;
    std::string cell;
    for (size_t i = 1; i < line.size(); i++) {
        if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '|') {
            cell += '|';
            i++;
        } else if (line[i] == '|') {
            size_t from = cell.find_first_not_of(' ');
            size_t to = cell.find_last_not_of(' ');
            cells.push_back(from == std::string::npos ? "" : cell.substr(from, to - from + 1));
            cell.clear();
        } else if (line[i] != '`') {
            cell += line[i];
        }
    }
    return cells;
}

// The rows of the README's directive reference, in their order.
inline std::vector<std::vector<std::string>> readme_directives()
{
    std::ifstream in(TARNVALE_SOURCE_DIR "/README.md");
    std::vector<std::vector<std::string>> rows;
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("#", 0) == 0)
            inside = line == "### Directives";
        else if (inside && line.rfind("| `", 0) == 0)
            rows.push_back(table_cells(line));
    }
    return rows;
}
