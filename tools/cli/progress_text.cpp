/*
 * Measures and formats text for a terminal progress display. decode reads one UTF-8 character, or
 * one stray byte, at a time, and columnsOf gives its column count. displayWidth, cutToWidth and
 * wrapToWidth all measure through these two, so they agree on widths. Throughput keeps the first
 * and latest (bytes, seconds) pair of a run and derives the average rate and the time left from
 * them. terminalWidth and terminalHeight ask the platform about a stream and fall back to COLUMNS
 * or LINES.
 */
#include "tools/cli/progress_text.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace q4m::cli {

namespace {

// code is the code point, or the lone byte's own value when the bytes form no valid sequence;
// length is the bytes consumed, always at least 1, so callers always advance.
struct Decoded {
    char32_t code;
    std::size_t length;
};

// One character at text[i]; a byte that starts no valid sequence counts as
// one character of its own, so any bytes can be measured and cut.
Decoded decode(std::string_view text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    // The lead byte's high bits give the sequence length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx
    // is 3 and 11110xxx is 4; a continuation byte or 0xF8 and above gives 0 and is taken as a lone
    // byte.
    std::size_t length = lead < 0x80       ? 1
                         : lead >> 5 == 6  ? 2
                         : lead >> 4 == 14 ? 3
                         : lead >> 3 == 30 ? 4
                                           : 0;
    if (length == 0 || i + length > text.size()) return {lead, 1};
    // 0x7F >> length keeps the lead's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for
    // four. Example: 0xC3 0xA9 gives (0x03 << 6) | 0x29 = 0xE9.
    char32_t code = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
        if (byte(i + k) >> 6 != 2) return {lead, 1};
        code = (code << 6) | (byte(i + k) & 0x3F);
    }
    return {code, length};
}

// Zero for the listed combining and zero-width points, two for the wide ranges, one for everything
// else, control characters and decode's lone bytes included.
int columnsOf(char32_t c) {
    if (c >= 0x300 && c <= 0x36F) return 0;  // combining marks
    if (c == 0x200B || (c >= 0x3099 && c <= 0x309A)) return 0;
    const bool wide = (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0x303E) ||
                      (c >= 0x3041 && c <= 0x33FF) || (c >= 0x3400 && c <= 0x4DBF) ||
                      (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xA000 && c <= 0xA4CF) ||
                      (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
                      (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
                      (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1FAFF) ||
                      (c >= 0x20000 && c <= 0x3FFFD);
    return wide ? 2 : 1;
}

}  // namespace

int displayWidth(std::string_view utf8) {
    int width = 0;
    for (std::size_t i = 0; i < utf8.size();) {
        const Decoded d = decode(utf8, i);
        width += columnsOf(d.code);
        i += d.length;
    }
    return width;
}

// Stops at the first character that would pass width, so no later, narrower character is taken
// either. Example: "日本語" at width 5 takes 日 (2) and 本 (4), stops before 語 (6), and returns those
// six bytes.
std::string cutToWidth(std::string_view utf8, int width) {
    int used = 0;
    std::size_t end = 0;
    while (end < utf8.size()) {
        const Decoded d = decode(utf8, end);
        const int columns = columnsOf(d.code);
        if (used + columns > width) break;
        used += columns;
        end += d.length;
    }
    return std::string(utf8.substr(0, end));
}

std::vector<std::string> wrapToWidth(std::string_view utf8, int width) {
    std::vector<std::string> lines;
    std::string line;
    auto flush = [&] {
        if (!line.empty()) lines.push_back(std::move(line));
        line.clear();
    };
    std::size_t at = 0;
    while (at < utf8.size()) {
        // npos when no space is left, clamped to the end; runs of spaces give empty words, which
        // are skipped, so they collapse into one.
        const std::size_t space = std::min(utf8.find(' ', at), utf8.size());
        std::string word(utf8.substr(at, space - at));
        at = space + 1;
        if (word.empty()) continue;
        const int needed = displayWidth(word) + (line.empty() ? 0 : 1);
        if (!line.empty() && displayWidth(line) + needed > width) flush();
        // Reached only with line empty, since such a word also overflows any started line. Its
        // heads of at most width columns (at least one) become lines of their own, and the rest
        // starts the next line. Example at width 10: "abc defghijklmnop" gives "abc",
        // "defghijklm", "nop".
        while (displayWidth(word) > width) {  // a word wider than a line
            const std::string head = cutToWidth(word, std::max(1, width));
            // A first character wider than width, such as a wide one at width 1, cannot be cut;
            // the rest of the word is then kept whole on a line.
            if (head.empty()) break;
            lines.push_back(head);
            word.erase(0, head.size());
        }
        if (word.empty()) continue;
        if (!line.empty()) line += ' ';
        line += word;
    }
    flush();
    if (lines.empty()) lines.emplace_back();
    return lines;
}

std::string withoutDigits(std::string_view text) {
    std::string shape;
    for (char c : text)
        if (c < '0' || c > '9') shape += c;
    return shape;
}

std::string formatDuration(double seconds) {
    // Rounds to whole seconds; zero, negative and NaN all show as 0:00. Example: 3723.4 s rounds
    // to 3723, which is 1 h 2 min 3 s, "1:02:03"; 7 s gives "0:07".
    const long long total = seconds > 0 ? std::llround(seconds) : 0;
    const long long h = total / 3600, m = total / 60 % 60, s = total % 60;
    char text[32];
    if (h > 0)
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", h, m, s);
    else
        std::snprintf(text, sizeof text, "%lld:%02lld", m, s);
    return text;
}

std::string formatRate(double bytesPerSecond) {
    char text[32];
    if (bytesPerSecond < 1000)
        std::snprintf(text, sizeof text, "%.0f B/s", bytesPerSecond);
    else if (bytesPerSecond < 1e6)
        std::snprintf(text, sizeof text, "%.1f KB/s", bytesPerSecond / 1e3);
    else
        std::snprintf(text, sizeof text, "%.1f MB/s", bytesPerSecond / 1e6);
    return text;
}

void Throughput::add(long long done, double seconds) {
    if (!started_ || done < lastDone_) {
        // The first figure, or the run went back over ground: measure anew.
        started_ = true;
        firstDone_ = done;
        firstSeconds_ = seconds;
    }
    lastDone_ = done;
    lastSeconds_ = seconds;
}

std::optional<double> Throughput::bytesPerSecond() const {
    const double elapsed = lastSeconds_ - firstSeconds_;
    // Less than a quarter second of data says more about the pause before
    // the first block than about the link.
    if (!started_ || elapsed < 0.25 || lastDone_ <= firstDone_) return std::nullopt;
    // Example: first (0 bytes, 1.0 s) and last (50000 bytes, 2.0 s) give 50000 B/s.
    return static_cast<double>(lastDone_ - firstDone_) / elapsed;
}

std::optional<double> Throughput::secondsLeft(long long total) const {
    const auto rate = bytesPerSecond();
    if (!rate) return std::nullopt;
    return static_cast<double>(std::max(0LL, total - lastDone_)) / *rate;
}

std::optional<int> terminalWidth(std::FILE* out) {
#ifdef _WIN32
    if (!_isatty(_fileno(out))) return std::nullopt;
    // Lines are redrawn with escape sequences, which a console takes only
    // in its terminal mode; one that has none gets plain lines.
    const HANDLE console = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (!GetConsoleMode(console, &mode) ||
        !SetConsoleMode(console, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING))
        return std::nullopt;
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (GetConsoleScreenBufferInfo(console, &info))
        return info.srWindow.Right - info.srWindow.Left + 1;
#else
    if (!::isatty(::fileno(out))) return std::nullopt;
    struct winsize size {};
    if (::ioctl(::fileno(out), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
#endif
    // A terminal that does not say: COLUMNS when set, else the classic width.
    if (const char* columns = std::getenv("COLUMNS")) {
        const int n = std::atoi(columns);
        if (n > 0) return n;
    }
    return 80;
}

std::optional<int> terminalHeight(std::FILE* out) {
#ifdef _WIN32
    if (!_isatty(_fileno(out))) return std::nullopt;
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info))
        return info.srWindow.Bottom - info.srWindow.Top + 1;
#else
    if (!::isatty(::fileno(out))) return std::nullopt;
    struct winsize size {};
    if (::ioctl(::fileno(out), TIOCGWINSZ, &size) == 0 && size.ws_row > 0) return size.ws_row;
#endif
    if (const char* lines = std::getenv("LINES")) {
        const int n = std::atoi(lines);
        if (n > 0) return n;
    }
    // Unlike the width, the height has no default: callers get nullopt when neither the terminal
    // nor LINES gives it.
    return std::nullopt;
}

}  // namespace q4m::cli
