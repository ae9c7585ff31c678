// The string table's two languages: every English text has its Japanese with
// the same printf placeholders in the same order, the language follows the
// locale, and the English stays the default and unchanged.
#include "engine/strings.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace q4m::engine {
namespace {

// The conversions of a printf format, in order ("%d", "%s", "%%"...): a
// '%', flags, width, precision, then the conversion letter. (Scanned by
// hand: GCC 12 warns inside <regex> at -O1 with sanitizers.)
std::vector<std::string> placeholders(std::string_view text) {
    // Each '%' starts a conversion: flags from "-+ #0" are skipped, then digits and dots for width
    // and precision, and the next character is taken as the letter, whatever it is. For "%-5.2f",
    // the flag '-' moves end to 2, "5.2" moves it to 5, and 'f' closes a six-character "%-5.2f".
    std::vector<std::string> found;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') continue;
        std::size_t end = i + 1;
        while (end < text.size() &&
               std::string_view("-+ #0").find(text[end]) != std::string_view::npos)
            ++end;
        while (end < text.size() &&
               (std::isdigit(static_cast<unsigned char>(text[end])) != 0 || text[end] == '.'))
            ++end;
        // A '%' followed only by flags or digits up to the end of the text records nothing, and
        // the scan goes on from the next character.
        if (end < text.size()) {
            found.emplace_back(text.substr(i, end - i + 1));
            // Resuming after the letter keeps the second '%' of "%%" from being taken as the start
            // of a new conversion.
            i = end;
        }
    }
    return found;
}

// Selects a language for one test and gives the process its default back.
class InLanguage {
  public:
    explicit InLanguage(Language language) { setLanguage(language); }
    // This restores English, not whatever language was selected before, so the default check in
    // the second test holds only because English is the process default.
    ~InLanguage() { setLanguage(Language::English); }
};

TEST(Strings, EveryTextHasItsJapaneseWithTheSamePlaceholders) {
    int ids = 0;
    // Ids whose English text is empty count as absent. The total must be exactly 34, so any text
    // added or removed fails here.
    for (int id = 1; id < 1000; ++id) {
        const std::string_view english = loadString(id, Language::English);
        if (english.empty()) continue;
        ++ids;
        SCOPED_TRACE(id);
        const std::string_view japanese = loadString(id, Language::Japanese);
        EXPECT_FALSE(japanese.empty());
        // A Japanese text equal to its English one counts as untranslated.
        EXPECT_NE(japanese, english);
        EXPECT_EQ(placeholders(japanese), placeholders(english));
    }
    EXPECT_EQ(ids, 34);
    for (ControlText which : {ControlText::Execute, ControlText::Exit, ControlText::RescanDevice,
                              ControlText::MidiIn, ControlText::MidiOut, ControlText::Ok,
                              ControlText::AboutCaption, ControlText::AboutNotice}) {
        SCOPED_TRACE(static_cast<int>(which));
        EXPECT_FALSE(controlText(which, Language::Japanese).empty());
        EXPECT_FALSE(controlText(which, Language::English).empty());
    }
    // The port labels and the error numbers are the same in both languages.
    EXPECT_EQ(controlText(ControlText::MidiIn, Language::Japanese), "MIDI IN");
    EXPECT_EQ(controlText(ControlText::MidiOut, Language::Japanese), "MIDI OUT");
    // The last three characters of each English text, the error number by the comment above, must
    // also end the Japanese text.
    for (int id : {102, 103, 104}) {
        const std::string_view english = loadString(id, Language::English);
        EXPECT_TRUE(
            loadString(id, Language::Japanese).ends_with(english.substr(english.size() - 3)))
            << id;
    }
}

TEST(Strings, TheSelectedLanguageGivesItsTextsAndEnglishStaysUnchanged) {
    // This holds only if no earlier test left another language selected.
    EXPECT_EQ(currentLanguage(), Language::English);  // the default
    {
        InLanguage japanese(Language::Japanese);
        EXPECT_EQ(loadString(StringId::ErrorCaption), "エラー");
        // The enum name and the numeric id 105 must load the same Japanese text.
        EXPECT_EQ(loadString(StringId::IllegalDevice), loadString(105, Language::Japanese));
        EXPECT_EQ(controlText(ControlText::Execute), "実行");
        // The two spaces after the label and the trailing space match the English form checked
        // further down.
        EXPECT_EQ(dataTransmitText(512, 4096), "データ送信中  512 / 4096 ");
        EXPECT_EQ(noMidiSystemText("no ALSA"), "MIDI システムが見つかりません: no ALSA。");
        EXPECT_NE(lockDirectoryText("/x").find("ロック用ディレクトリ /x "), std::string::npos);
        // Only the number with a space on each side is checked, not the Japanese wording around
        // it.
        EXPECT_NE(instanceLimitText(4).find(" 4 "), std::string::npos);
    }
    // The guard's destructor ran when the block closed, so these calls use English again.
    EXPECT_EQ(loadString(StringId::ErrorCaption), "Error");
    EXPECT_EQ(loadString(StringId::IllegalDevice), "Illegal device connected.");
    EXPECT_EQ(controlText(ControlText::Execute), "Execute");
    EXPECT_EQ(dataTransmitText(512, 4096), "Data transmit  512 / 4096 ");
    EXPECT_EQ(instanceLimitText(4),
              "It is forbidden to launch more than 4 instance of this application.");
}

TEST(Strings, LocaleNamesAndTheirPrecedenceInTheEnvironment) {
    const struct {
        std::string_view name;
        Language language;
    } names[] = {
        {"ja_JP.UTF-8", Language::Japanese},
        {"ja_JP.eucJP", Language::Japanese},
        {"ja", Language::Japanese},
        {"ja_JP@cjknarrow", Language::Japanese},
        {"ja.UTF-8", Language::Japanese},
        {"en_US.UTF-8", Language::English},
        {"C", Language::English},
        {"POSIX", Language::English},
        {"", Language::English},
        {"jv_ID", Language::English},
        {"jam", Language::English},
        {"de_DE.UTF-8", Language::English},
    };
    // "jam" and "jv_ID" show that a bare "ja" prefix is not enough. Only "ja" standing alone or
    // followed by '_', '.' or '@' counts as Japanese.
    for (const auto& [name, language] : names) EXPECT_EQ(languageOfLocale(name), language) << name;

    // LC_ALL over LC_MESSAGES over LANG; an empty variable counts as unset.
    using Value = std::optional<std::string>;
    // The row with empty LC_ALL and LC_MESSAGES shows that empty values are skipped and LANG
    // decides. The row with all three unset falls back to English.
    const struct {
        Value all, messages, lang;
        Language language;
    } environments[] = {
        {{}, {}, "ja_JP.UTF-8", Language::Japanese},
        {{}, "ja_JP.UTF-8", "en_US.UTF-8", Language::Japanese},
        {"ja_JP.UTF-8", "C", "en_US.UTF-8", Language::Japanese},
        {"C", "ja_JP.UTF-8", "ja_JP.UTF-8", Language::English},
        {{}, "en_GB.UTF-8", "ja_JP.UTF-8", Language::English},
        {"", "", "ja_JP.UTF-8", Language::Japanese},
        {{}, {}, {}, Language::English},
    };
    const char* const variables[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
    // The values are copied into strings because a later setenv may overwrite the buffer that
    // getenv returned.
    std::vector<Value> saved;
    for (const char* variable : variables) {
        const char* value = std::getenv(variable);
        saved.push_back(value ? Value(value) : Value());
    }
    const auto set = [&](int i, const Value& value) {
#ifdef _WIN32
        // On Windows an empty value removes the variable, so an unset row becomes empty here. Both
        // read as unset.
        _putenv_s(variables[i], value ? value->c_str() : "");
#else
        if (value)
            setenv(variables[i], value->c_str(), 1);
        else
            unsetenv(variables[i]);
#endif
    };
    for (const auto& e : environments) {
        set(0, e.all);
        set(1, e.messages);
        set(2, e.lang);
        EXPECT_EQ(languageOfEnvironment(), e.language)
            << e.all.value_or("-") << " " << e.messages.value_or("-") << " "
            << e.lang.value_or("-");
    }
    // EXPECT failures do not return, so this restore always runs and later tests see the original
    // environment.
    for (int i = 0; i < 3; ++i) set(i, saved[i]);
}

}  // namespace
}  // namespace q4m::engine
