// The SysEx joiner every backend that receives bytes uses: whatever pieces
// the stream comes in, whole messages come out, and every message lost is
// reported once, with its reason.
#include "midi/sysex_joiner.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

#include "tests/midi/midi_test_support.h"

namespace q4m::midi {
namespace {

using test::Bytes;

Bytes sysex(std::size_t length, std::uint8_t seed = 0) {
    Bytes bytes(length);
    // Data bytes count up from the seed and wrap below 0x80, so none of them reads as a status
    // byte, and different seeds give different payloads. For example, length 4 with seed 1 gives
    // F0 02 03 F7.
    for (std::size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<std::uint8_t>((i + seed) % 0x80);
    // The ends are written after the fill so they replace it; the length must be at least 2 to
    // hold both.
    bytes.front() = 0xF0;
    bytes.back() = 0xF7;
    return bytes;
}

// Puts the parts end to end in the order given, making one stream out of several messages.
Bytes join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Keeps every delivered message and every drop reason in arrival order, so a case can compare the
// whole sequence at once.
struct Recorder final : InputSink {
    void received(std::span<const std::uint8_t> message) override {
        // Copies the bytes, so the recorded message does not depend on the span after the call
        // returns.
        messages.emplace_back(message.begin(), message.end());
    }
    void dropped(DropReason reason) override { drops.push_back(reason); }
    std::vector<Bytes> messages;
    std::vector<DropReason> drops;
};

// Feeds the stream in pieces of pieceSize.
Recorder run(const Bytes& stream, std::size_t pieceSize) {
    // Each run gets a fresh joiner, so no partial message carries over from one case to the next.
    SysexJoiner joiner;
    Recorder sink;
    // The last piece may be shorter than the rest. A 4700-byte block in 256-byte pieces goes in as
    // 18 full pieces and one of 92.
    for (std::size_t at = 0; at < stream.size(); at += pieceSize)
        joiner.feed(std::span(stream).subspan(at, std::min(pieceSize, stream.size() - at)), sink);
    return sink;
}

TEST(SysexJoiner, WholeMessagesOutOfAnyPiecesAndEachLossWithItsReason) {
    using enum DropReason;
    const Bytes block = sysex(4700);
    const Bytes a = sysex(20, 1);
    const Bytes b = sysex(30, 2);
    // Exactly MaxMessageSize bytes must still come out whole; the case after it adds one byte and
    // expects TooLong instead.
    const Bytes longest = sysex(SysexJoiner::MaxMessageSize);
    struct Case {
        const char* what;
        Bytes stream;
        std::size_t pieceSize;
        std::vector<Bytes> messages;
        std::vector<DropReason> drops;
    };
    // Expected messages and drops are listed in order, and each loss should be reported exactly
    // once.
    const std::vector<Case> cases = {
        {"a data block in 256-byte pieces", block, 256, {block}, {}},
        {"a block in one piece", block, 8192, {block}, {}},
        {"two messages in one piece", join({a, b}), 1000, {a, b}, {}},
        {"a message split across pieces of one byte", a, 1, {a}, {}},
        {"real-time bytes inside a message are left out",
         {0xF0, 0x01, 0xF8, 0x02, 0xFE, 0xF7},
         3,
         {{0xF0, 0x01, 0x02, 0xF7}},
         {}},
        {"notes and sensing between messages are passed over",
         join({{0x90, 0x40, 0x7F, 0xFE}, a, {0xB0, 0x07, 0x64}, b}),
         7,
         {a, b},
         {}},
        {"a message cut by a new F0",
         {0xF0, 0x01, 0x02, 0xF0, 0x03, 0xF7},
         256,
         {{0xF0, 0x03, 0xF7}},
         {Cut}},
        {"a message cut by another status byte",
         {0xF0, 0x01, 0x90, 0x40, 0xF0, 0x02, 0xF7},
         2,
         {{0xF0, 0x02, 0xF7}},
         {Cut}},
        {"the end of a message whose start was lost, once",
         join({{0x05, 0x06, 0xF7}, a}),
         4,
         {a},
         {StartLost}},
        {"a stray F7 outside a message", join({{0xF7}, a}), 4, {a}, {StartLost}},
        {"as long as the joiner keeps", longest, 4096, {longest}, {}},
        {"longer than the joiner keeps, then the next",
         join({sysex(SysexJoiner::MaxMessageSize + 1), a}),
         4096,
         {a},
         {TooLong}},
    };
    for (const Case& c : cases) {
        // Names the case in any failure message from the two checks below.
        SCOPED_TRACE(c.what);
        const Recorder got = run(c.stream, c.pieceSize);
        EXPECT_EQ(got.messages, c.messages);
        EXPECT_EQ(got.drops, c.drops);
    }
}

// The platform gives up on a message (WinMM's broken-off buffer): it is
// reported, and the rest of it is skipped; a reset forgets one silently.
TEST(SysexJoiner, BreakOffAndResetSkipTheRestOfAMessage) {
    const Bytes head{0xF0, 0x01, 0x02};
    const Bytes rest{0x03, 0x04, 0xF7, 0xF0, 0x05, 0xF7};
    {
        SysexJoiner joiner;
        Recorder sink;
        joiner.feed(head, sink);
        // Giving up partway through a message reports BrokenOff. The following 03 04 F7 is then
        // skipped as the rest of that message, not reported as StartLost.
        joiner.breakOff(sink);
        joiner.feed(rest, sink);
        EXPECT_EQ(sink.messages, (std::vector<Bytes>{{0xF0, 0x05, 0xF7}}));
        EXPECT_EQ(sink.drops, std::vector<DropReason>{DropReason::BrokenOff});
    }
    {
        SysexJoiner joiner;
        Recorder sink;
        joiner.feed(head, sink);
        // Unlike breakOff, reset throws away the partial message without reporting anything.
        joiner.reset();
        joiner.feed(Bytes{0xF0, 0x05, 0xF7}, sink);
        EXPECT_EQ(sink.messages, (std::vector<Bytes>{{0xF0, 0x05, 0xF7}}));
        EXPECT_TRUE(sink.drops.empty());
    }
}

}  // namespace
}  // namespace q4m::midi
