// The buffer lending the ALSA and virtual backends share, driven from one
// thread step by step, for the orders of events their threads rarely hit.
#include "midi/buffer_lending.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/midi/midi_test_support.h"

namespace q4m::midi {
namespace {

using test::Bytes;

struct Buffer {
    explicit Buffer(std::size_t size = 8) : bytes(size) {
        header.data = bytes.data();
        header.bufferLength = static_cast<std::uint32_t>(bytes.size());
    }
    std::uint32_t flags() const { return header.flags.load(); }
    Bytes bytes;
    MidiHeader header;
};

TEST(HeaderRules, PrepareTakeAndGiveBack) {
    Buffer buffer;
    MidiHeader empty;
    EXPECT_EQ(prepareHeader(nullptr), MmInvalidParam);
    EXPECT_EQ(prepareHeader(&empty), MmInvalidParam) << "no bytes to lend";
    EXPECT_EQ(takeHeader(&buffer.header), MidiUnprepared);

    ASSERT_EQ(prepareHeader(&buffer.header), MmOk);
    buffer.header.bytesRecorded = 5;
    buffer.header.flags.fetch_or(MhdrDone | MhdrError);  // left from an earlier send
    ASSERT_EQ(takeHeader(&buffer.header), MmOk);
    EXPECT_EQ(buffer.flags(), MhdrPrepared | MhdrInQueue);
    EXPECT_EQ(buffer.header.bytesRecorded, 0u);
    EXPECT_EQ(takeHeader(&buffer.header), MidiStillPlaying);
    EXPECT_EQ(unprepareHeader(&buffer.header), MidiStillPlaying);

    giveBack(&buffer.header, MhdrError);
    EXPECT_EQ(buffer.flags(), MhdrPrepared | MhdrDone | MhdrError);
    EXPECT_EQ(unprepareHeader(&buffer.header), MmOk);
    EXPECT_EQ(buffer.flags(), MhdrDone | MhdrError);
}

// A reset gives the message back while the device's thread still sends it;
// the host may send the same header again before that send ends. The old
// send's end must leave the new one queued.
TEST(OutputLendingTest, AResetMessageSentAgainIsNotGivenBackByTheOldSendsEnd) {
    std::mutex mutex;
    std::condition_variable changed;
    OutputLending lending(changed);
    Buffer buffer;
    MidiHeader* header = &buffer.header;
    std::unique_lock lock(mutex);
    ASSERT_EQ(prepareHeader(header), MmOk);
    ASSERT_EQ(lending.add(header), MmOk);
    ASSERT_EQ(lending.next(lock), header);
    EXPECT_FALSE(lending.abandoned());

    const auto abandoned = lending.abandonAll();
    ASSERT_EQ(abandoned.size(), 1u);
    EXPECT_TRUE(lending.abandoned());
    giveBack(abandoned.front());
    ASSERT_EQ(lending.add(header), MmOk);  // sent again at once

    lending.finish(header, true);  // the old send ends
    EXPECT_EQ(buffer.flags() & (MhdrInQueue | MhdrDone), MhdrInQueue);
    lending.waitUntilIdle(lock);

    ASSERT_EQ(lending.next(lock), header);
    lending.finish(header, false);
    EXPECT_EQ(buffer.flags() & (MhdrInQueue | MhdrDone | MhdrError), MhdrDone | MhdrError);
    EXPECT_FALSE(lending.holdsMessages());

    lending.close();
    EXPECT_EQ(lending.next(lock), nullptr);
}

// Records the callbacks of one input device.
struct CallbackLog {
    struct Call {
        std::uint32_t message;
        MidiHeader* header;
        std::uint32_t bytesRecorded;
    };
    std::vector<Call> calls;

    static void callback(MidiHandle, std::uint32_t message, std::uintptr_t instance,
                         std::uintptr_t param1, std::uintptr_t) {
        auto* header = reinterpret_cast<MidiHeader*>(param1);
        reinterpret_cast<CallbackLog*>(instance)->calls.push_back(
            {message, header, header ? header->bytesRecorded : 0});
    }
};

class InputLendingTest : public ::testing::Test {
  protected:
    std::mutex mutex;
    std::condition_variable changed;
    CallbackLog log;
    InputLending lending{changed, nullptr, &CallbackLog::callback,
                         reinterpret_cast<std::uintptr_t>(&log)};
    std::unique_lock<std::mutex> lock{mutex};
};

TEST_F(InputLendingTest, BuffersComeBackInTheOrderLentAndAResetEmptiesThem) {
    Buffer first, second, third;
    for (Buffer* b : {&first, &second, &third}) {
        ASSERT_EQ(prepareHeader(&b->header), MmOk);
        ASSERT_EQ(lending.add(&b->header), MmOk);
    }
    lending.announceOpen(lock);

    lending.front()->bytesRecorded = 3;  // a message ended in the first buffer
    lending.returnFront(lock);
    lending.front()->bytesRecorded = 2;  // the start of one cut by a stop
    lending.forgetPartial();
    lending.reset(lock, true, [] {});  // from inside the callback: at once
    EXPECT_FALSE(lending.holdsBuffers());

    lending.close(true);
    lending.announceClose(lock);
    const std::vector<std::uint32_t> expected = {MimOpen, MimLongData, MimLongData, MimLongData,
                                                 MimClose};
    ASSERT_EQ(log.calls.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(log.calls[i].message, expected[i]);
    EXPECT_EQ(log.calls[1].header, &first.header);
    EXPECT_EQ(log.calls[1].bytesRecorded, 3u);
    EXPECT_EQ(log.calls[2].header, &second.header);
    EXPECT_EQ(log.calls[3].header, &third.header);
    for (Buffer* b : {&second, &third}) {
        EXPECT_EQ(b->header.bytesRecorded, 0u);
        EXPECT_EQ(b->flags() & (MhdrInQueue | MhdrDone), MhdrDone);
    }
}

TEST_F(InputLendingTest, ADeviceTheServiceTearsDownCallsNobody) {
    lending.close(false);
    lending.announceClose(lock);
    EXPECT_TRUE(lending.closing());
    EXPECT_TRUE(log.calls.empty());
}

}  // namespace
}  // namespace q4m::midi
