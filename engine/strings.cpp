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

// The string table: id, the exact English text (the source, and the default),
// and its Japanese. The Windows STRINGTABLEs are generated from this table
// (cmake/string_table_rc.cmake), so it keeps its simple shape: {id, "..."
// "...", "..." "..."}, no ';' and no '}' in a text.
constexpr std::array<Entry, 25> StringTable{{
    {101, "About VEXA Q Series Updater(&A)...", "VEXA Q Series Updater のバージョン情報(&A)..."},
    {102, "Time out error(1)", "タイムアウトエラー(1)"},
    {103, "Time out error(2)", "タイムアウトエラー(2)"},
    {104, "Time out error(3)", "タイムアウトエラー(3)"},
    {105, "Illegal device connected.", "対応していないデバイスが接続されています。"},
    {106, "Please use the firmware update mode.",
     "デバイスをファームウェア更新モードにしてから実行してください。"},
    {107, "Transfer error occurred.", "転送エラーが発生しました。"},
    {108, "Version update completed.", "バージョンアップが完了しました。"},
    {109, "In Progress.", "処理中です。"},
    {110, "Can't open MIDI In device.", "MIDI IN デバイスを開けません。"},
    {111, "Error", "エラー"},
    {113, "Can't open MIDI Out device.", "MIDI OUT デバイスを開けません。"},
    {114, "Erasing Flash memory.", "フラッシュメモリを消去しています。"},
    {115, "Data transmit  %d / %d ", "データ送信中  %d / %d "},
    {116,
     "The firmware update is still running.\n"
     "If you stop it now, the device will not work until the update has been run again "
     "to the end.\n\n"
     "Stop the update?",
     "ファームウェアの更新を実行中です。\n"
     "ここで中止すると、更新を最後までやり直すまでデバイスは動作しません。\n\n"
     "更新を中止しますか？"},
    {117, "Stop Update", "更新の中止"},
    {118, "No MIDI device found. Please connect the device.",
     "MIDI デバイスが見つかりません。デバイスを接続してください。"},
    {119,
     "Cannot use the lock directory %s: it must be a directory of your own that only you "
     "can write to.",
     "ロック用ディレクトリ %s は使用できません。ご自身が所有し、ご自身だけが書き込める"
     "ディレクトリである必要があります。"},
    {120, "A firmware update is running.", "ファームウェアを更新しています。"},
    {121, "Status", "状態"},
    {122, "Step", "ステップ"},
    {123, "Progress", "進行状況"},
    {124, "No MIDI system found: %s.", "MIDI システムが見つかりません: %s。"},
    {125, "Program icon", "プログラムのアイコン"},
    {126, "Program name", "プログラム名"},
}};

struct ControlEntry {
    ControlText which;
    std::string_view english;
    std::string_view japanese;
};

// The controls' texts, in the same shape: the Windows dialog templates take
// them as Q4M_TEXT_<name> macros generated from here.
constexpr std::array<ControlEntry, 8> ControlTable{{
    {ControlText::Execute, "Execute", "実行"},
    {ControlText::Exit, "Exit", "終了"},
    {ControlText::RescanDevice, "Rescan Device", "デバイスを再検索"},
    {ControlText::MidiIn, "MIDI IN", "MIDI IN"},
    {ControlText::MidiOut, "MIDI OUT", "MIDI OUT"},
    {ControlText::Ok, "OK", "OK"},
    {ControlText::AboutCaption, "About Q Series Updater", "Q Series Updater のバージョン情報"},
    {ControlText::AboutNotice, "Copyright (C) Vexa. All rights reserved.",
     "Copyright (C) Vexa. 無断複製・転載を禁じます。"},
}};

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
    char buffer[256];
    const int n = std::snprintf(buffer, sizeof buffer, f.c_str(), args...);
    return n < 0 ? std::string() : std::string(buffer, std::min<std::size_t>(n, sizeof buffer - 1));
}

}  // namespace

void setLanguage(Language language) {
    selectedLanguage.store(language, std::memory_order_relaxed);
}

Language currentLanguage() {
    return selectedLanguage.load(std::memory_order_relaxed);
}

Language languageOfLocale(std::string_view name) {
    if (!name.starts_with("ja")) return Language::English;
    const std::string_view rest = name.substr(2);
    return rest.empty() || rest.front() == '_' || rest.front() == '.' || rest.front() == '@'
               ? Language::Japanese
               : Language::English;
}

Language languageOfEnvironment() {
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
    if (n <= 1) return std::string(text);
    return std::string(text) + " (" + std::to_string(n) + ")";
}

std::string stepText(int row, int rows) {
    return format("%d/%d", row, rows);
}

std::string dataTransmitText(int offset, int total) {
    return format(loadString(StringId::DataTransmit), offset, total);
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

}  // namespace q4m::engine
