// The simulator's answers to each request, byte for byte, and its flash model.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/sim/harness.h"

namespace q4m::sim::test {
namespace {

// Checks the device simulator through a Rig, which is built from a SimConfig: send passes one wire
// message and returns the replies, while flashCopy and counters show the device's state
// afterwards. The reply table compares exact answers, with setup messages sent first whose answers
// are not checked. The flash tests cover NOR programming, refused out-of-range requests, long
// reads split over several replies, and saving and loading the flash to a file. Ack, the Ok
// status, is the expected answer to every accepted request.
const Bytes Ack = status(Status::Ok);

// One row of the reply table. updateMode goes into the device config, and the before messages are
// sent first. The replies to request must then equal expected; an empty expected means the device
// must stay silent.
struct ReplyCase {
    const char* name;
    bool updateMode;
    std::vector<Bytes> before;  // sent first, answers not checked
    Bytes request;
    std::vector<Bytes> expected;
};

TEST(DeviceSimulatorReplies, EachRequestIsAnsweredByteForByte) {
    // A write and an erase as they appear on the wire, taken literally.
    const Bytes writeOf010203 = {0xF0, 0x7D, 0x00, 0x3C, 0x02, 0x00, 0x00, 0x10, 0x00, 0x00, 0x03,
                                 0x00, 0x00, 0x01, 0x02, 0x03, 0x62, 0x7F, 0x0D, 0x52, 0x0A, 0xF7};
    // Byte 17 lies among the five bytes between the data 01 02 03 and the closing F7. Flipping its
    // low bit keeps it below 0x80, so the message is still well-formed and must be answered with
    // CrcMismatch rather than Ack.
    Bytes badCrc = writeOf010203;
    badCrc[17] ^= 0x01;
    const Bytes eraseLiteral = {0xF0, 0x7D, 0x00, 0x3C, 0x0A, 0x00, 0x60, 0x37,
                                0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0xF7};
    // Dropping byte 14 leaves the erase one byte short, which must be answered with Malformed.
    Bytes shortErase = erase(0xDF000, 0x1000);
    shortErase.erase(shortErase.begin() + 14);
    // Setting the top bit on a body byte makes it an invalid SysEx data byte, so the answer is
    // Malformed rather than an erase.
    Bytes highBit = erase(0xDF000, 0x1000);
    highBit[7] |= 0x80;
    // Every message for this device carries 0x3C at byte 3; with 0x3D the table expects no answer
    // at all.
    Bytes otherModel = beginUpdate();
    otherModel[3] = 0x3D;

    // Host-side messages, other models, other manufacturers and non-SysEx bytes all expect an
    // empty reply list. A device not in update mode answers status 11 to begin, erase and write,
    // even after a begin.
    const std::vector<ReplyCase> cases = {
        {"identity",
         true,
         {},
         identityRequest(),
         {{0xF0, 0x7E, 0x00, 0x06, 0x02, 0x7D, 0x3C, 0x00, 0x02, 0x00, 0x31, 0x2E, 0x30, 0x30,
           0xF7}}},
        {"identity with all-call device id",
         true,
         {},
         {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7},
         {{0xF0, 0x7E, 0x00, 0x06, 0x02, 0x7D, 0x3C, 0x00, 0x02, 0x00, 0x31, 0x2E, 0x30, 0x30,
           0xF7}}},
        {"begin in update mode", true, {}, beginUpdate(), {Ack}},
        {"begin in normal mode", false, {}, beginUpdate(), {status(11)}},
        {"erase after begin", true, {beginUpdate()}, eraseLiteral, {Ack}},
        {"erase before begin", true, {}, eraseLiteral, {status(Status::NotBegun)}},
        {"erase in normal mode", false, {beginUpdate()}, eraseLiteral, {status(11)}},
        {"write after begin", true, {beginUpdate()}, writeOf010203, {Ack}},
        {"write with a bad CRC", true, {beginUpdate()}, badCrc, {status(Status::CrcMismatch)}},
        {"write before begin", true, {}, writeOf010203, {status(Status::NotBegun)}},
        {"write after end",
         true,
         {beginUpdate(), endUpdate()},
         writeOf010203,
         {status(Status::NotBegun)}},
        {"write in normal mode", false, {beginUpdate()}, writeOf010203, {status(11)}},
        {"end", true, {beginUpdate()}, endUpdate(), {Ack}},
        {"boot stamp read", true, {}, readRequest(0x22FFC, 4), {{0xF0, 0x7D, 0x00, 0x3C, 0x60, 0x04,
                                                                 0x30, 0x00, 0x00, 0x04, 0x00, 0x00,
                                                                 0x31, 0x2E, 0x30, 0x30, 0x12, 0x25,
                                                                 0x03, 0x6B, 0x05, 0xF7}}},
        {"empty read",
         true,
         {},
         readRequest(0, 0),
         {{0xF0, 0x7D, 0x00, 0x3C, 0x60, 0x04, 0x30, 0x00, 0x00, 0x00, 0x00, 0x7F, 0x7F, 0x7F, 0x7F,
           0x0F, 0xF7}}},
        {"unknown command", true, {}, {0xF0, 0x7D, 0x00, 0x3C, 0x33, 0xF7}, {status(1)}},
        {"erase one byte short", true, {beginUpdate()}, shortErase, {status(Status::Malformed)}},
        {"erase with a top bit set", true, {beginUpdate()}, highBit, {status(Status::Malformed)}},
        {"host ACK", true, {}, Ack, {}},
        {"host NAK", true, {}, status(1), {}},
        {"host IdentityReply", true, {}, host([](auto& c) { return c.sendIdentityReply(); }), {}},
        {"another model", true, {}, otherModel, {}},
        {"another manufacturer", true, {}, {0xF0, 0x41, 0x10, 0x42, 0x12, 0xF7}, {}},
        {"not SysEx", true, {}, {0x90, 0x40, 0x7F}, {}},
    };
    // Each row gets a fresh Rig, so no begin or end carries over from one row to the next. The
    // stamp "1.00" set here is what the boot stamp read row expects back.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimConfig config;
        config.device.bootStamp = "1.00";
        config.device.updateMode = c.updateMode;
        Rig rig(config);
        for (const auto& m : c.before) rig.send(m);
        EXPECT_EQ(rig.send(c.request), c.expected);
    }
}

TEST(DeviceSimulatorReplies, BootStampIsWrittenAtConstructionAndOnRequest) {
    Rig rig;  // default stamp "0.90"
    auto flash = rig.sim.flashCopy();
    ASSERT_EQ(flash.size(), DeviceSimulator::FlashSize);
    EXPECT_EQ(Bytes(flash.begin() + 0x22FFC, flash.begin() + 0x23000), Bytes({'0', '.', '9', '0'}));
    // Apart from the four stamp bytes at 0x22FFC, the whole 0x100000-byte flash starts erased at
    // 0xFF.
    EXPECT_EQ(std::count(flash.begin(), flash.end(), 0xFF), 0x100000 - 4);

    // A loaded flash image can be stamped afterwards.
    rig.sim.setFlash(Bytes(DeviceSimulator::FlashSize, 0x00));
    // The stamp is written over a flash that has just been replaced, and it is then read back
    // through the wire protocol rather than through flashCopy.
    rig.sim.writeBootStamp("1.00");
    Bytes stamp;
    ASSERT_TRUE(decodeReadReply(rig.send(readRequest(0x22FFC, 4)).at(0), stamp));
    EXPECT_EQ(stamp, Bytes({'1', '.', '0', '0'}));
}

// Blocks land where they are addressed; programming without an erase can only
// clear bits, so stale data shows through.
TEST(DeviceSimulatorFlash, WritesFollowNorRules) {
    Rig rig;
    rig.send(beginUpdate());
    const Bytes first = {0xAA, 0xF0, 0x80, 0x00, 0x7F, 0xFF, 0x12, 0x34};
    ASSERT_EQ(rig.send(writeBlock(0x40000, first)), std::vector<Bytes>{Ack});
    // Programming can only clear bits, so each byte becomes old & new: 0xAA & 0x0F = 0x0A and 0xF0
    // & 0x0F = 0x00. Bytes past the second block keep the first write's values.
    ASSERT_EQ(rig.send(writeBlock(0x40000, {0x0F, 0x0F})), std::vector<Bytes>{Ack});
    auto flash = rig.sim.flashCopy();
    EXPECT_EQ(Bytes(flash.begin() + 0x40000, flash.begin() + 0x40008),
              Bytes({0x0A, 0x00, 0x80, 0x00, 0x7F, 0xFF, 0x12, 0x34}));
    // The byte just before the block address stays erased, so the write began exactly at 0x40000.
    EXPECT_EQ(flash[0x3FFFF], 0xFF);
    EXPECT_EQ(rig.sim.counters().blocksOverUnerased, 1);
    EXPECT_EQ(rig.sim.counters().blocksWritten, 2);

    // After the sector erase the same two bytes land exactly as sent and the next bytes stay 0xFF.
    // The over-unerased counter stays at 1 because the block went onto erased flash.
    ASSERT_EQ(rig.send(erase(0x40000, 0x1000)), std::vector<Bytes>{Ack});
    ASSERT_EQ(rig.send(writeBlock(0x40000, {0x0F, 0x0F})), std::vector<Bytes>{Ack});
    flash = rig.sim.flashCopy();
    EXPECT_EQ(Bytes(flash.begin() + 0x40000, flash.begin() + 0x40004),
              Bytes({0x0F, 0x0F, 0xFF, 0xFF}));
    EXPECT_EQ(rig.sim.counters().blocksOverUnerased, 1);
}

// A range that leaves the flash, or wraps around 4 GiB, is refused whole.
TEST(DeviceSimulatorFlash, RangesOutsideTheFlashChangeNothing) {
    struct Case {
        const char* name;
        Bytes request;
        Bytes expected;
    };
    // 0xFF000 + 0x1000 ends exactly at 0x100000 and is accepted, but 0x1001 goes one byte past.
    // 0xFFFFFFFF + 2 wraps to 1 in 32 bits and must still be refused. A zero-length erase at the
    // very end is accepted.
    const std::vector<Case> cases = {
        {"erase the last sector", erase(0xFF000, 0x1000), Ack},
        {"erase the whole flash", erase(0, 0x100000), Ack},
        {"erase nothing at the end", erase(0x100000, 0), Ack},
        {"erase one byte past the end", erase(0xFF000, 0x1001), status(Status::OutOfRange)},
        {"erase from past the end", erase(0x100000, 1), status(Status::OutOfRange)},
        {"erase wrapping around", erase(0xFFFFFFFF, 2), status(Status::OutOfRange)},
        {"write the last bytes", writeBlock(0xFFFFE, {1, 2}), Ack},
        {"write one byte past the end", writeBlock(0xFFFFE, {1, 2, 3}), status(Status::OutOfRange)},
        {"write wrapping around", writeBlock(0xFFFFFFFF, {1, 2}), status(Status::OutOfRange)},
        {"read one byte past the end", readRequest(0xFFFFF, 2), status(Status::OutOfRange)},
        {"read wrapping around", readRequest(0xFFFFFFFF, 2), status(Status::OutOfRange)},
    };
    // The flash is all zeros, so any byte erased or written by a refused request would show. Only
    // refused requests are checked for leaving the flash unchanged.
    const Bytes zeros(DeviceSimulator::FlashSize, 0x00);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.sim.setFlash(zeros);
        rig.send(beginUpdate());
        EXPECT_EQ(rig.send(c.request), std::vector<Bytes>{c.expected});
        if (c.expected != Ack) {
            EXPECT_EQ(rig.sim.flashCopy(), zeros);
        }
    }
}

TEST(DeviceSimulatorFlash, LongReadsComeInSeveralReplies) {
    Rig rig;
    // i * 7 + (i >> 9) keeps neighbouring bytes and 512-byte regions different, so a shifted or
    // repeated chunk would not match.
    Bytes pattern(DeviceSimulator::FlashSize);
    for (std::size_t i = 0; i < pattern.size(); ++i)
        pattern[i] = static_cast<std::uint8_t>(i * 7 + (i >> 9));
    rig.sim.setFlash(pattern);

    // 2 * 16383 + 100 = 32866 bytes comes back as replies of 16383, 16383 and 100 bytes. 16383 is
    // the largest count that fits in the 14-bit field at byte 9 of each reply.
    const std::uint32_t address = 0x1234, length = 2 * 16383 + 100;
    const auto replies = rig.send(readRequest(address, length));
    ASSERT_EQ(replies.size(), 3u);
    Bytes data;
    for (const auto& r : replies) ASSERT_TRUE(decodeReadReply(r, data));
    EXPECT_EQ(engine::getSeptet14(&replies[0][9]), 16383);
    EXPECT_EQ(engine::getSeptet14(&replies[2][9]), 100);
    EXPECT_EQ(data, Bytes(pattern.begin() + address, pattern.begin() + address + length));

    // The whole flash reads back too.
    data.clear();
    // decodeReadReply appends to data, so the whole flash is read across many replies and compared
    // in one piece.
    for (const auto& r : rig.send(readRequest(0, DeviceSimulator::FlashSize)))
        ASSERT_TRUE(decodeReadReply(r, data));
    EXPECT_EQ(data, pattern);
}

class FlashFile : public ::testing::Test {
  protected:
    void TearDown() override { std::filesystem::remove(path_); }
    // The path carries the run's random seed and the test's name, so parallel runs and the two
    // tests do not share a file; TearDown removes it afterwards.
    std::string path_ =
        (std::filesystem::temp_directory_path() /
         ("q4m_devsim_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
          ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".bin"))
            .string();
};

TEST_F(FlashFile, FlashSurvivesSaveAndLoad) {
    Bytes written;
    {
        // The first Rig is destroyed before the file is loaded, so only the file carries the flash
        // from one Rig to the next.
        Rig rig;
        rig.send(beginUpdate());
        rig.send(erase(0x23000, 0x1000));
        rig.send(writeBlock(0x23000, {1, 2, 3, 4, 5}));
        written = rig.sim.flashCopy();
        std::string error;
        ASSERT_TRUE(rig.sim.saveFlash(path_, &error)) << error;
    }
    ASSERT_EQ(std::filesystem::file_size(path_), DeviceSimulator::FlashSize);
    SimConfig config;
    config.device.bootStamp = "9.99";
    // The new device is stamped "9.99" at construction, so the comparison with written shows that
    // the load replaced the whole flash, stamp included.
    Rig next(config);
    std::string error;
    ASSERT_TRUE(next.sim.loadFlash(path_, &error)) << error;
    EXPECT_EQ(next.sim.flashCopy(), written);
}

TEST_F(FlashFile, FilesOfTheWrongSizeAreRefused) {
    // Zero bytes and one byte short of or over FlashSize are each refused. The error text must be
    // filled in and the flash left as it was.
    for (std::size_t size : {std::size_t{0}, std::size_t{DeviceSimulator::FlashSize - 1},
                             std::size_t{DeviceSimulator::FlashSize + 1}}) {
        SCOPED_TRACE(size);
        std::ofstream(path_, std::ios::binary | std::ios::trunc) << std::string(size, '\0');
        Rig rig;
        const auto before = rig.sim.flashCopy();
        std::string error;
        EXPECT_FALSE(rig.sim.loadFlash(path_, &error));
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(rig.sim.flashCopy(), before);
    }
    Rig rig;
    std::string error;
    // A missing file fails to load, and a path in a directory that does not exist fails to save.
    EXPECT_FALSE(rig.sim.loadFlash(path_ + ".missing", &error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(rig.sim.saveFlash("/nonexistent-dir/flash.bin", &error));
}

}  // namespace
}  // namespace q4m::sim::test
