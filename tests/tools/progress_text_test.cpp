// What the terminal tool draws for people: widths of text as a terminal
// shows it, lines cut to fit, rates and times, and the progress line itself.
#include "tools/cli/progress_text.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "engine/strings.h"
#include "tools/cli/terminal_view.h"

namespace q4m::cli {
namespace {

const std::string Japanese = "データ送信中";  // six wide characters

TEST(ProgressText, WidthsAndCutsCountColumnsNotBytes) {
    struct Case {
        std::string text;
        int width;
        int cutTo;
        std::string cut;
    } cases[] = {
        {"", 0, 5, ""},
        {"abcdef", 6, 4, "abcd"},
        {Japanese, 12, 5, "デー"},  // a wide character is never split in half
        {Japanese, 12, 6, "データ"},
        {"a" + Japanese, 13, 5, "aデー"},
        {"e\xCC\x81t\xC3\xA9", 3, 2, "e\xCC\x81t"},  // a combining accent takes no column
        {"ab\xFF"
         "cd",
         5, 3, "ab\xFF"},  // a stray byte is one column
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(displayWidth(c.text), c.width);
        EXPECT_EQ(cutToWidth(c.text, c.cutTo), c.cut);
        EXPECT_LE(displayWidth(cutToWidth(c.text, c.cutTo)), c.cutTo);
    }
}

TEST(ProgressText, DurationsAndRates) {
    EXPECT_EQ(formatDuration(0), "0:00");
    EXPECT_EQ(formatDuration(7.4), "0:07");
    EXPECT_EQ(formatDuration(754), "12:34");
    EXPECT_EQ(formatDuration(3723), "1:02:03");
    EXPECT_EQ(formatDuration(-5), "0:00");
    EXPECT_EQ(formatRate(812), "812 B/s");
    EXPECT_EQ(formatRate(40900), "40.9 KB/s");
    EXPECT_EQ(formatRate(1.25e6), "1.2 MB/s");
}

TEST(ProgressText, RateAndTimeLeftComeFromTheBytesDoneSinceTheFirstFigure) {
    Throughput t;
    EXPECT_FALSE(t.bytesPerSecond());
    t.add(0, 10.0);  // the pause before the first block is not counted
    t.add(1000, 10.1);
    EXPECT_FALSE(t.bytesPerSecond()) << "too short a time to go by";
    t.add(5000, 11.0);
    ASSERT_TRUE(t.bytesPerSecond());
    EXPECT_DOUBLE_EQ(*t.bytesPerSecond(), 5000.0);
    EXPECT_DOUBLE_EQ(*t.secondsLeft(15000), 2.0);
    // Ground covered again: measured anew from there.
    t.add(2000, 12.0);
    EXPECT_FALSE(t.bytesPerSecond());
}

// The line drawn in place fits every width, however long the status (here
// Japanese, two columns a character), and shows the numbers of the
// position, not those of the block still on its way.
// The status as the line shows it: without its trailing blanks.
std::string shown(std::string text) {
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

TEST(ProgressText, TheDrawnLineFitsAnyWidthAndShowsThePositionsNumbers) {
    engine::setLanguage(engine::Language::Japanese);
    TerminalView view(stdout, stderr, TerminalLayout{false, 80, "12", nullptr, 0});
    view.setStepText("3/8");
    view.setProgressRange(0, 29 * 4096);
    view.setOverallProgress(4096, 29 * 4096);
    view.setProgressPos(4096);
    view.setStatusText(engine::dataTransmitText(4096, 29 * 4096));  // the next block, sent
    for (int width = 1; width <= 160; ++width)
        EXPECT_LE(displayWidth(view.render(width)), width) << width;
    const std::string wide = view.render(200);
    EXPECT_NE(wide.find(shown(engine::dataTransmitText(4096, 29 * 4096))), std::string::npos)
        << wide;
    view.setProgressPos(8192);
    EXPECT_NE(view.render(200).find(shown(engine::dataTransmitText(8192, 29 * 4096))),
              std::string::npos)
        << "the numbers follow the position, not the status that named the block sent";
    EXPECT_EQ(view.render(200).rfind("[12] 3/8 [", 0), 0u) << view.render(200);
    // Reading back after the last write: the bar is the read's, not a full one.
    view.setOverallProgress(29 * 4096, 29 * 4096);
    view.setProgressRange(0, 100);
    view.setProgressPos(40);
    view.setStatusText(engine::verifyingText(40, 100));
    EXPECT_NE(view.render(200).find(" 40% "), std::string::npos) << view.render(200);
    engine::setLanguage(engine::Language::English);
}

// Devices drawing their lines of one board from threads of their own: every
// drawing stays whole (up to its line, the text, back below the board).
TEST(ProgressText, BoardLinesFromManyThreadsStayWhole) {
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    constexpr int Devices = 4;
    {
        Board board(out, Devices, 100);
        std::vector<std::unique_ptr<TerminalView>> views;
        for (int i = 0; i < Devices; ++i)
            views.push_back(std::make_unique<TerminalView>(
                out, out, TerminalLayout{true, 100, std::to_string(i + 1), &board, i}));
        std::vector<std::thread> threads;
        for (auto& view : views)
            threads.emplace_back([&view] {
                view->setStepText("3/8");
                view->setProgressRange(0, 29 * 4096);
                for (int block = 0; block < 29; ++block) {
                    view->setStatusText(engine::dataTransmitText(block * 4096, 29 * 4096));
                    view->setProgressPos((block + 1) * 4096);
                    view->setOverallProgress((block + 1) * 4096, 29 * 4096);
                }
                view->showError(engine::StringId::TimeOutBlock);
            });
        for (auto& t : threads) t.join();
    }
    std::rewind(out);
    std::string text;
    for (int c; (c = std::fgetc(out)) != EOF;) text += static_cast<char>(c);
    std::fclose(out);
    ASSERT_EQ(text.substr(0, Devices), std::string(Devices, '\n'));
    // Each drawing: ESC[nA CR "[n] ..." ESC[K ESC[nB CR, for the same n.
    int drawings = 0;
    for (std::size_t at = Devices; at < text.size(); ++drawings) {
        const std::size_t end = text.find("\x1b[K", at);
        ASSERT_NE(end, std::string::npos) << text.substr(at, 80);
        const std::string head = text.substr(at, 5);
        const char n = head.size() == 5 ? head[2] : '?';
        ASSERT_TRUE(head[0] == '\x1b' && head[1] == '[' && n >= '1' && n <= '4' && head[3] == 'A' &&
                    head[4] == '\r')
            << text.substr(at, 80);
        const std::string line = text.substr(at + 5, end - at - 5);
        const char label[] = {'[', static_cast<char>('1' + ('4' - n)), ']', ' ', '\0'};
        EXPECT_EQ(line.rfind(label, 0), 0u) << line;
        EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
        const std::string tail = std::string("\x1b[K\x1b[") + n + "B\r";
        ASSERT_EQ(text.compare(end, tail.size(), tail), 0) << text.substr(end, 20);
        at = end + tail.size();
    }
    EXPECT_GT(drawings, Devices * 29);
    EXPECT_NE(text.find("Error: Time out error(2)"), std::string::npos) << "on the device's line";
}

}  // namespace
}  // namespace q4m::cli
