// Text for people watching a run in a terminal: widths of UTF-8 text as a
// terminal shows it, lines cut to fit, durations, rates and the time left.
// Pure functions, so that what is drawn can be tested without a terminal.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace q4m::cli {

// Columns the text takes on a terminal: East Asian wide characters take two,
// combining marks none, everything else one.
int displayWidth(std::string_view utf8);

// The longest start of text that fits width columns, never splitting a character.
std::string cutToWidth(std::string_view utf8, int width);

// text broken at spaces into lines of at most width columns; a word longer
// than that is cut. No line is empty unless text is.
std::vector<std::string> wrapToWidth(std::string_view utf8, int width);

// A status text's kind: the text without its digits (per-block statuses
// differ only in their numbers).
std::string withoutDigits(std::string_view text);

// "0:07", "12:34", "1:02:03".
std::string formatDuration(double seconds);

// "812 B/s", "40.9 KB/s", "1.2 MB/s" (powers of 1000).
std::string formatRate(double bytesPerSecond);

// The rate of a run so far and the time it needs for the rest, from the
// bytes done at two moments. Empty until there is something to go by.
struct Throughput {
    void add(long long done, double seconds);  // seconds: since any fixed moment
    std::optional<double> bytesPerSecond() const;
    std::optional<double> secondsLeft(long long total) const;

  private:
    bool started_ = false;
    long long firstDone_ = 0, lastDone_ = 0;
    double firstSeconds_ = 0, lastSeconds_ = 0;
};

// The terminal's width in columns when out is one, else nullopt.
std::optional<int> terminalWidth(std::FILE* out);

// The terminal's height in lines when out is one and says it, else nullopt.
std::optional<int> terminalHeight(std::FILE* out);

}  // namespace q4m::cli
