// The runs a history file's text holds, each as its fields, in file order;
// comment lines (the header) left out. For tests that read what the product
// wrote.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace q4m::test {

std::vector<std::vector<std::string>> historyRecords(std::string_view text);

}  // namespace q4m::test
