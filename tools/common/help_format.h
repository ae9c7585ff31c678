// The programs' --help for an 80-column terminal: each option as its names and
// value's name, then its text wrapped beside it; none of the library's own
// notes (requirements between options, value ranges), which the texts and the
// group titles say in words where they matter.
#pragma once

#include <CLI/CLI.hpp>
#include <cstddef>
#include <string>

namespace q4m::tools {

inline constexpr std::size_t HelpWidth = 80;

class HelpFormatter : public CLI::Formatter {
  public:
    HelpFormatter();
    std::string make_option(const CLI::Option* opt, bool isPositional) const override;
    std::string make_option_opts(const CLI::Option* opt) const override;
    std::string make_footer(const CLI::App* app) const override;
    std::string make_usage(const CLI::App* app, std::string name) const override;
    std::string make_group(std::string group, bool isPositional,
                           std::vector<const CLI::Option*> opts) const override;
};

// Gives app (and its help) the formatter above.
void useHelpFormatter(CLI::App& app);

// text's words in lines of at most width bytes after indent (a longer word
// stands alone), each line indented and ended with '\n'.
std::string wrapText(const std::string& text, std::size_t indent, std::size_t width);

}  // namespace q4m::tools
