/*
 * Checks how CommandSet lays out each host SysEx message, using a FakeHost that records every
 * message sent and can be told to refuse sends. Each test calls send methods and reads the result
 * back through lastSent, which also clears the record so the next check starts empty. The tests
 * cover byte-exact layouts and model-byte versus reply-identity bookkeeping. They also take a
 * 4096-byte block apart with the codec's own decoders, check which lengths are refused, and check
 * that device bytes with a top bit are masked to 7 bits. A refused send's -1 must pass through.
 */
#include "engine/commands.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/codec.h"
#include "tests/engine/fake_host.h"

namespace q4m::engine {
namespace {

using test::Bytes;

// Its first byte becomes the model byte at index 3 of every 7D message once it is made active.
constexpr DeviceIdentity Q4m = {0x3C, 0x00, 0x02, 0x00};

class CommandSetTest : public ::testing::Test {
  protected:
    // The one message sent since the last call.
    Bytes lastSent() {
        const auto sent = host.sent();
        // Each call is expected to send exactly one message; when nothing was sent, an empty Bytes
        // is returned so the comparison fails instead of indexing an empty list.
        EXPECT_EQ(sent.size(), 1u);
        host.clearSent();
        return sent.empty() ? Bytes{} : sent.back();
    }

    test::FakeHost host;
    CommandSet commands{host};
};

// Byte-exact layouts of every host message, with ModelByte 0x3C.
TEST_F(CommandSetTest, SendsEachMessageByteExactly) {
    commands.setActiveIdentity(Q4m);
    const std::uint8_t three[] = {0x01, 0x02, 0x03};
    const std::uint8_t two[] = {0x80, 0xFF};
    struct Case {
        std::string name;
        std::function<int()> send;
        Bytes expected;
    };
    // Multi-byte fields are 7-bit groups, lowest first: erase address 00 60 37 is 0x60<<7 +
    // 0x37<<14 = 0xDF000, and write length 03 00 is 3. Write data is packed behind a leading byte
    // that holds the top bits, so 80 FF becomes 60 00 7F, with 0x40 marking the first byte and
    // 0x20 the second.
    const Case cases[] = {
        {"identity request",
         [&] { return commands.sendIdentityRequest(); },
         {0xF0, 0x7E, 0x00, 0x06, 0x01, 0xF7}},
        {"ack", [&] { return commands.sendAck(); }, {0xF0, 0x7D, 0x00, 0x3C, 0x00, 0x00, 0xF7}},
        {"nak", [&] { return commands.sendNak(1); }, {0xF0, 0x7D, 0x00, 0x3C, 0x00, 0x01, 0xF7}},
        {"begin", [&] { return commands.sendBeginUpdate(); }, {0xF0, 0x7D, 0x00, 0x3C, 0x01, 0xF7}},
        {"end", [&] { return commands.sendEndUpdate(); }, {0xF0, 0x7D, 0x00, 0x3C, 0x04, 0xF7}},
        {"read request",
         [&] { return commands.sendReadRequest(0x22FFC, 4); },
         {0xF0, 0x7D, 0x00, 0x3C, 0x60, 0x30, 0x7C, 0x5F, 0x08, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00,
          0x00, 0xF7}},
        {"erase",
         [&] { return commands.sendErase(0x3C, 0xDF000, 0x1000); },
         {0xF0, 0x7D, 0x00, 0x3C, 0x0A, 0x00, 0x60, 0x37, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00,
          0xF7}},
        {"write 01 02 03",
         [&] { return commands.sendWriteBlock(0x3C, three, 0x40000, 3); },
         {0xF0, 0x7D, 0x00, 0x3C, 0x02, 0x00, 0x00, 0x10, 0x00, 0x00, 0x03,
          0x00, 0x00, 0x01, 0x02, 0x03, 0x62, 0x7F, 0x0D, 0x52, 0x0A, 0xF7}},
        {"write 80 FF",
         [&] { return commands.sendWriteBlock(0x3C, two, 0x23000, 2); },
         {0xF0, 0x7D, 0x00, 0x3C, 0x02, 0x00, 0x60, 0x08, 0x00, 0x00, 0x02,
          0x00, 0x60, 0x00, 0x7F, 0x46, 0x35, 0x1E, 0x45, 0x0A, 0xF7}},
        {"write nothing",
         [&] { return commands.sendWriteBlock(0x3C, nullptr, 0, 0); },
         {0xF0, 0x7D, 0x00, 0x3C, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x7F, 0x7F, 0x7F,
          0x7F, 0x0F, 0xF7}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.send(), 0) << c.name;
        EXPECT_EQ(lastSent(), c.expected) << c.name;
    }
}

// With no identity set, the model byte and the four identity bytes of the reply are all zero.
TEST_F(CommandSetTest, BeforeAnyHandshakeModelAndIdentityAreZero) {
    EXPECT_EQ(commands.sendAck(), 0);
    EXPECT_EQ(lastSent(), (Bytes{0xF0, 0x7D, 0x00, 0x00, 0x00, 0x00, 0xF7}));
    EXPECT_EQ(commands.sendIdentityReply(), 0);
    EXPECT_EQ(lastSent(), (Bytes{0xF0, 0x7E, 0x00, 0x06, 0x02, 0x7D, 0x00, 0x00, 0x00, 0x00, 0x31,
                                 0x30, 0x30, 0x30, 0xF7}));
}

// The ActiveIdentity and the host's IdentityReply are separate: the reply
// names the last accepted device, the model byte follows the last handshake.
TEST_F(CommandSetTest, ReplyIdentityAndActiveIdentityAreIndependent) {
    commands.setReplyIdentity(Q4m);
    commands.setActiveIdentity({0x11, 0x22, 0x33, 0x44});
    EXPECT_EQ(commands.modelByte(), 0x11);

    commands.sendIdentityReply();
    EXPECT_EQ(lastSent(), (Bytes{0xF0, 0x7E, 0x00, 0x06, 0x02, 0x7D, 0x3C, 0x00, 0x02, 0x00, 0x31,
                                 0x30, 0x30, 0x30, 0xF7}));
    // Begin and end messages take the model byte from the active identity (0x11 here), not from
    // the reply identity.
    commands.sendBeginUpdate();
    EXPECT_EQ(lastSent()[3], 0x11);
    // Block writes and erases carry the model byte their caller passes.
    const std::uint8_t one = 0;
    commands.sendWriteBlock(0x3C, &one, 0, 1);
    EXPECT_EQ(lastSent()[3], 0x3C);
    commands.sendErase(0x3C, 0, 1);
    EXPECT_EQ(lastSent()[3], 0x3C);
}

// A 4096-byte block, taken apart field by field as the device would.
TEST_F(CommandSetTest, FullBlockDecodesToItsAddressDataAndCrc) {
    std::vector<std::uint8_t> block(4096);
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<std::uint8_t>(i * 37 + 11);

    // 4096 bytes pack into 585 groups of 7 plus one leftover byte, so 585*8 + 2 = 4682 packed
    // bytes. Adding 18 framing bytes (5 header, 5 address, 2 length, 5 CRC, 1 end) gives 4700.
    ASSERT_EQ(commands.sendWriteBlock(0x3C, block.data(), 0xB7000, 4096), 0);
    const Bytes m = lastSent();
    ASSERT_EQ(m.size(), 4700u);
    EXPECT_EQ(m.front(), 0xF0);
    EXPECT_EQ(m.back(), 0xF7);
    for (std::size_t i = 1; i + 1 < m.size(); ++i) ASSERT_LT(m[i], 0x80) << i;
    EXPECT_EQ(getSeptet32(&m[5]), 0xB7000u);
    EXPECT_EQ(getSeptet14(&m[10]), 4096);
    std::vector<std::uint8_t> data(unpackedLength(4682));
    EXPECT_EQ(unpackBytes(data.data(), &m[12], 4682), 4096);
    EXPECT_EQ(data, block);
    // The CRC is taken over the unpacked data, not over the packed bytes, and sits right after the
    // data.
    EXPECT_EQ(getSeptet32(&m[12 + 4682]), dataCrc(block.data(), 4096));
}

// A length the 14-bit field cannot carry would go out mislabelled (or overrun
// the SendBuffer), so such blocks are refused and nothing is sent.
TEST_F(CommandSetTest, RefusesBlocksItCannotDescribe) {
    std::vector<std::uint8_t> big(CommandSet::MaxBlockLength + 1, 0x55);
    // A negative length, one byte past MaxBlockLength, and null data with a nonzero length are
    // each refused with -1.
    EXPECT_EQ(commands.sendWriteBlock(0x3C, big.data(), 0, -1), -1);
    EXPECT_EQ(commands.sendWriteBlock(0x3C, big.data(), 0, CommandSet::MaxBlockLength + 1), -1);
    EXPECT_EQ(commands.sendWriteBlock(0x3C, nullptr, 0, 4), -1);
    // An empty record proves that none of the three refused calls reached the host.
    EXPECT_TRUE(host.sent().empty());

    // MaxBlockLength itself is still accepted and fits the 14-bit length field exactly.
    EXPECT_EQ(commands.sendWriteBlock(0x3C, big.data(), 0, CommandSet::MaxBlockLength), 0);
    const Bytes m = lastSent();
    EXPECT_EQ(m.size(), static_cast<std::size_t>(packedLength(CommandSet::MaxBlockLength) + 18));
    EXPECT_EQ(getSeptet14(&m[10]), CommandSet::MaxBlockLength);
}

// The model and identity bytes come from the device; a top bit in them must
// not leave the host as a non-data byte inside a SysEx message.
TEST_F(CommandSetTest, NeverSendsATopBitBetweenStartAndEnd) {
    // Every byte here has its top bit set, and the all-ones addresses and lengths below stress
    // every field at once.
    commands.setActiveIdentity({0xBC, 0x80, 0x81, 0xFF});
    commands.setReplyIdentity({0xBC, 0x80, 0x81, 0xFF});
    const std::uint8_t data[] = {0xFF, 0x80};
    commands.sendAck();
    commands.sendNak(0x81);
    commands.sendBeginUpdate();
    commands.sendEndUpdate();
    commands.sendReadRequest(0xFFFFFFFF, 0xFFFFFFFF);
    commands.sendErase(0xFF, -1, -1);
    commands.sendWriteBlock(0xFF, data, -1, 2);
    commands.sendIdentityReply();
    const auto sent = host.sent();
    // All eight calls still send, so masking replaces the top bits rather than causing a refusal.
    ASSERT_EQ(sent.size(), 8u);
    for (const auto& m : sent) {
        EXPECT_EQ(m.front(), 0xF0);
        EXPECT_EQ(m.back(), 0xF7);
        for (std::size_t i = 1; i + 1 < m.size(); ++i) EXPECT_LT(m[i], 0x80);
    }
    // 0xBC masked to 7 bits gives 0x3C, and the NAK code 0x81 gives 0x01.
    EXPECT_EQ(sent[0][3], 0x3C);
    EXPECT_EQ(sent[1][5], 0x01);
}

TEST_F(CommandSetTest, PassesAFailedSendOnUnchanged) {
    // With sends refused, every method must return the host's -1 as it stands, whatever it built.
    host.setRefuseSends(true);
    const std::uint8_t data[] = {1, 2, 3};
    EXPECT_EQ(commands.sendIdentityRequest(), -1);
    EXPECT_EQ(commands.sendIdentityReply(), -1);
    EXPECT_EQ(commands.sendAck(), -1);
    EXPECT_EQ(commands.sendNak(1), -1);
    EXPECT_EQ(commands.sendBeginUpdate(), -1);
    EXPECT_EQ(commands.sendEndUpdate(), -1);
    EXPECT_EQ(commands.sendErase(0x3C, 0, 4096), -1);
    EXPECT_EQ(commands.sendReadRequest(0x22FFC, 4), -1);
    EXPECT_EQ(commands.sendWriteBlock(0x3C, data, 0, 3), -1);
}

}  // namespace
}  // namespace q4m::engine
