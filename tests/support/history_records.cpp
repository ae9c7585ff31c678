/*
 * Splits a history file's text into lines, skips empty lines and those starting with '#', and
 * splits each other line at tabs into its fields.
 */
#include "tests/support/history_records.h"

#include <sstream>

namespace q4m::test {

std::vector<std::vector<std::string>> historyRecords(std::string_view text) {
    std::vector<std::vector<std::string>> records;
    std::istringstream lines{std::string(text)};
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line.front() == '#') continue;
        std::vector<std::string> fields;
        std::istringstream split(line);
        // An empty field between two tabs is kept, but a trailing tab adds no empty last field.
        for (std::string field; std::getline(split, field, '\t');) fields.push_back(field);
        records.push_back(std::move(fields));
    }
    return records;
}

}  // namespace q4m::test
