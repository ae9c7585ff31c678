/*
 * Builds the English and Japanese tables at compile time from the macro lists and looks texts up
 * by linear search, in a language held process-wide in an atomic. Texts with numbers are filled
 * through snprintf into a 256-byte buffer, which cuts longer results. Texts with a %s are filled
 * by plain substitution in fillText, so a long value is kept whole. The language is set once with
 * setLanguage and read by every lookup that takes no language.
 */
#include "engine/strings.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace q4m::engine {

namespace {

struct Entry {
    int id;
    std::string_view english;
    std::string_view japanese;
};

// Rows come in list order, so a duplicated id would be answered by its first row.
constexpr Entry StringTable[] = {
#define Q4M_STRING_ROW(name, id, english, japanese) {id, english, japanese},
    Q4M_STRINGS(Q4M_STRING_ROW)
#undef Q4M_STRING_ROW
};

struct ControlEntry {
    ControlText which;
    std::string_view english;
    std::string_view japanese;
};

constexpr ControlEntry ControlTable[] = {
#define Q4M_CONTROL_ROW(name) {ControlText::name, Q4M_TEXT_##name##_en, Q4M_TEXT_##name##_ja},
    Q4M_CONTROL_TEXTS(Q4M_CONTROL_ROW)
#undef Q4M_CONTROL_ROW
};

constexpr std::string_view InstanceLimitFormatJapanese =
    "このアプリケーションは同時に %d 個までしか起動できません。";

std::atomic<Language> selectedLanguage{Language::English};

template <typename T>
std::string_view inLanguage(const T& entry, Language language) {
    return language == Language::Japanese ? entry.japanese : entry.english;
}

template <typename... Args>
std::string format(std::string_view fmt, Args... args) {
    const std::string f(fmt);
    // snprintf returns the length it wanted, not what it stored; clamping to 255 keeps the string
    // within the buffer when output was cut. A negative result (a format error) gives an empty
    // string.
    char buffer[256];
    const int n = std::snprintf(buffer, sizeof buffer, f.c_str(), args...);
    return n < 0 ? std::string() : std::string(buffer, std::min<std::size_t>(n, sizeof buffer - 1));
}

}  // namespace

void setLanguage(Language language) {
    // Relaxed order: a reader sees some stored value, with no ordering against other memory.
    selectedLanguage.store(language, std::memory_order_relaxed);
}

Language currentLanguage() {
    return selectedLanguage.load(std::memory_order_relaxed);
}

Language languageOfLocale(std::string_view name) {
    // After "ja" only the end, '_', '.' or '@' may follow. So "ja_JP.UTF-8" gives Japanese, while
    // "jav" gives English.
    if (!name.starts_with("ja")) return Language::English;
    const std::string_view rest = name.substr(2);
    return rest.empty() || rest.front() == '_' || rest.front() == '.' || rest.front() == '@'
               ? Language::Japanese
               : Language::English;
}

Language languageOfEnvironment() {
    // The first non-empty variable decides, and an empty one counts as unset. With LC_ALL="" and
    // LANG=ja_JP, the result is Japanese.
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(variable);
        if (value && *value) return languageOfLocale(value);
    }
    return Language::English;
}

std::string_view loadString(int id, Language language) {
    for (const Entry& entry : StringTable)
        if (entry.id == id) return inLanguage(entry, language);
    return {};
}

std::string_view loadString(int id) {
    return loadString(id, currentLanguage());
}

std::string_view controlText(ControlText which, Language language) {
    for (const ControlEntry& entry : ControlTable)
        if (entry.which == which) return inLanguage(entry, language);
    return {};
}

std::string_view controlText(ControlText which) {
    return controlText(which, currentLanguage());
}

std::string withInstanceSuffix(std::string_view text, int n) {
    // For example, n = 3 gives "text (3)"; zero and negative n are treated like 1.
    if (n <= 1) return std::string(text);
    return std::string(text) + " (" + std::to_string(n) + ")";
}

std::string stepText(int row, int rows) {
    return format("%d/%d", row, rows);
}

std::string dataTransmitText(int offset, int total) {
    return format(loadString(StringId::DataTransmit), offset, total);
}

std::string verifyingText(int done, int total) {
    return format(loadString(StringId::Verifying), done, total);
}

std::string verifyFailedText(std::uint32_t address) {
    return verifyFailedText(address, currentLanguage());
}

std::string verifyFailedText(std::uint32_t address, Language language) {
    // The cast matches %X's unsigned argument; address 0x1A00 prints as "0x01A00" through %05X.
    return format(loadString(static_cast<int>(StringId::VerifyFailed), language),
                  static_cast<unsigned>(address));
}

std::string instanceLimitText(int limit) {
    return format(
        currentLanguage() == Language::Japanese ? InstanceLimitFormatJapanese : InstanceLimitFormat,
        limit);
}

namespace {

// A text's %s filled with value. Not through format(): a path may be longer
// than its buffer.
std::string fillText(StringId id, std::string_view value) {
    const std::string_view text = loadString(id);
    // Only the first %s is replaced, and a text without one is returned as it stands.
    const auto at = text.find("%s");
    if (at == std::string_view::npos) return std::string(text);
    return std::string(text.substr(0, at)) + std::string(value) + std::string(text.substr(at + 2));
}

}  // namespace

std::string lockDirectoryText(std::string_view directory) {
    return fillText(StringId::LockDirectoryUnusable, directory);
}

std::string noMidiSystemText(std::string_view why) {
    return fillText(StringId::NoMidiSystem, why);
}

std::string deviceInUseText(std::string_view holder) {
    return fillText(StringId::DeviceInUse, holder);
}

}  // namespace q4m::engine
