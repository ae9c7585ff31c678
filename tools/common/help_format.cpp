#include "tools/common/help_format.h"

#include <cctype>
#include <memory>
#include <sstream>

namespace q4m::tools {

namespace {

// Where the options' texts start: names up to this wide share their line.
constexpr std::size_t TextColumn = 26;

// A value's name without the range CLI11 appends to it (":INT in [1 - 20]");
// the option's text gives the range in words.
std::string withoutRanges(std::string type) {
    for (std::size_t at = type.find(':'); at != std::string::npos; at = type.find(':', at + 1)) {
        std::size_t word = at + 1;
        while (word < type.size() && std::isupper(static_cast<unsigned char>(type[word]))) ++word;
        if (word == at + 1 || type.compare(word, 5, " in [") != 0) continue;
        const std::size_t close = type.find(']', word);
        if (close == std::string::npos) break;
        type.erase(at, close + 1 - at);
        at = at == 0 ? 0 : at - 1;
    }
    return type;
}

}  // namespace

std::string wrapText(const std::string& text, std::size_t indent, std::size_t width) {
    std::string out, line;
    std::istringstream words(text);
    for (std::string word; words >> word;) {
        if (!line.empty() && indent + line.size() + 1 + word.size() > width) {
            out += std::string(indent, ' ') + line + '\n';
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
    }
    if (!line.empty()) out += std::string(indent, ' ') + line + '\n';
    return out;
}

HelpFormatter::HelpFormatter() {
    column_width(TextColumn);
}

// A value that may be left out is shown as "--name[=TYPE]", the only way to
// give it then.
std::string HelpFormatter::make_option_opts(const CLI::Option* opt) const {
    const std::string type = opt->get_type_size() == 0 ? "" : withoutRanges(opt->get_type_name());
    if (type.empty()) return type;
    return opt->get_expected_min() == 0 ? "[=" + type + "]" : " " + type;
}

std::string HelpFormatter::make_option(const CLI::Option* opt, bool isPositional) const {
    const std::string names = "  " + make_option_name(opt, isPositional) + make_option_opts(opt);
    std::string text = make_option_desc(opt);
    if (opt->get_type_size() != 0 && !opt->get_default_str().empty())
        text += " (default: " + opt->get_default_str() + ")";
    std::string wrapped = wrapText(text, TextColumn, HelpWidth);
    if (names.size() + 2 > TextColumn) return names + '\n' + wrapped;
    // The first line of the text goes beside the names.
    return names + std::string(TextColumn - names.size(), ' ') +
           (wrapped.empty() ? "\n" : wrapped.substr(TextColumn));
}

// Groups one blank line apart: CLI11 puts one before each group's title and
// another between groups; the first group's is kept after the usage line.
std::string HelpFormatter::make_usage(const CLI::App* app, std::string name) const {
    return CLI::Formatter::make_usage(app, std::move(name)) + "\n";
}

std::string HelpFormatter::make_group(std::string group, bool isPositional,
                                      std::vector<const CLI::Option*> opts) const {
    std::string out = CLI::Formatter::make_group(std::move(group), isPositional, std::move(opts));
    return out.starts_with('\n') ? out.substr(1) : out;
}

// The footer is written to fit; a line that does not is wrapped under its own
// indentation rather than left to the terminal.
std::string HelpFormatter::make_footer(const CLI::App* app) const {
    const std::string footer = app->get_footer();
    if (footer.empty()) return {};
    std::string out;
    std::istringstream lines(footer);
    for (std::string line; std::getline(lines, line);) {
        if (line.size() <= HelpWidth) {
            out += line + '\n';
            continue;
        }
        const std::size_t indent = line.find_first_not_of(' ');
        out += wrapText(line, indent == std::string::npos ? 0 : indent, HelpWidth);
    }
    return out;
}

void useHelpFormatter(CLI::App& app) {
    app.formatter(std::make_shared<HelpFormatter>());
}

}  // namespace q4m::tools
