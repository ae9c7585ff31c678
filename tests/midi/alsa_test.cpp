// The ALSA backend on a machine without sound support, and its pure helpers
// (port names, addresses), which need no ALSA at all. The paths through
// a real kernel run in the VM test (tests/e2e/vm).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "midi/alsa/alsa_devices.h"
#include "midi/alsa/alsa_service.h"
#include "midi/alsa/port_names.h"
#include "midi/in_port.h"
#include "midi/out_port.h"

namespace q4m::midi {
namespace {

using Bytes = std::vector<std::uint8_t>;

// ---- No sound service ------------------------------------------------------

TEST(AlsaWithoutSound, HasNoDevicesRefusesOpensAndPrintsNothing) {
    if (::access("/dev/snd", F_OK) == 0) GTEST_SKIP() << "this machine has sound devices";
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    {
        AlsaMidiService service;
        EXPECT_TRUE(service.listPorts(PortDirection::In).empty());
        EXPECT_TRUE(service.listPorts(PortDirection::Out).empty());
        struct Sink final : InputSink {
            void received(std::span<const std::uint8_t>) override {}
            void dropped(DropReason) override {}
        } sink;
        for (int index : {-1, 0, 3}) {
            std::unique_ptr<MidiOutput> output;
            std::unique_ptr<MidiInput> input;
            EXPECT_EQ(service.openOutput(index, output), MidiResult::NoDevice);
            EXPECT_EQ(service.openInput(index, sink, input), MidiResult::NoDevice);
            EXPECT_FALSE(output || input);
        }
        // No sequencer to listen to: the window falls back to Rescan Device.
        EXPECT_FALSE(service.watchPorts([] {}));

        // The ports on top fail cleanly, so the window shows its own texts.
        MidiOutPort out(service, std::chrono::milliseconds(100), std::chrono::milliseconds(100));
        EXPECT_EQ(out.deviceCount(), 0);
        EXPECT_EQ(out.open(0), MidiResult::NoDevice);
        EXPECT_FALSE(out.isOpen());
        // The terminal tool prints the reason under its own text.
        EXPECT_EQ(out.lastError(), "The MIDI device is not there (any more).");
        const Bytes message{0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7};
        EXPECT_EQ(out.send(message), MidiResult::NotOpen);
        MidiInPort in(service);
        char name[MidiInPort::NameCapacity] = "x";
        in.deviceName(0, name);
        EXPECT_STREQ(name, "");
        in.setDeviceIndex(0);
        EXPECT_EQ(in.start(), MidiResult::NoDevice);
        EXPECT_FALSE(in.isStarted());
        EXPECT_EQ(in.lastError(), out.lastError());
        in.stop();
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// ---- Port names ------------------------------------------------------------

bool validUtf8(const std::string& s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        const std::size_t n = c < 0x80         ? 1
                              : (c >> 5) == 6  ? 2
                              : (c >> 4) == 14 ? 3
                              : (c >> 3) == 30 ? 4
                                               : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (std::size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

// A raw port's sequencer address is its card's bridge port numbered after
// its device and subdevice, and only one that carries the direction asked for.
TEST(AlsaAddresses, ARawPortHasItsCardsBridgePortNumberedByDeviceAndSubdevice) {
    using alsa::CardPort;
    const unsigned in = SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ;
    const unsigned out = SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE;
    const std::vector<CardPort> ports{
        {1, 20, 0, in | out},
        {1, 20, 1, in | out},
        {1, 20, 32, out},  // card 1: device 1 out only
        {2, 24, 0, in | out},
    };
    struct Case {
        int card, device, subdevice;
        alsa::Direction direction;
        const char* address;
    };
    const Case cases[] = {
        {1, 0, 0, alsa::Direction::Out, "20:0"},  {1, 0, 1, alsa::Direction::In, "20:1"},
        {1, 1, 0, alsa::Direction::Out, "20:32"}, {1, 1, 0, alsa::Direction::In, ""},
        {2, 0, 0, alsa::Direction::In, "24:0"},   {2, 0, 1, alsa::Direction::In, ""},
        {3, 0, 0, alsa::Direction::Out, ""},
    };
    for (const auto& c : cases) {
        alsa::Endpoint raw;
        raw.card = c.card;
        raw.device = c.device;
        raw.subdevice = c.subdevice;
        EXPECT_EQ(alsa::rawDeviceName(raw), "hw:" + std::to_string(c.card) + "," +
                                                std::to_string(c.device) + "," +
                                                std::to_string(c.subdevice));
        EXPECT_EQ(alsa::sequencerAddress(raw, c.direction, ports), c.address)
            << alsa::rawDeviceName(raw);
    }
}

TEST(AlsaPortNames, OnePortShowsAsTheClientSeveralByPortName) {
    struct Case {
        const char* client;
        const char* port;
        int count;
        const char* expected;
    };
    const Case cases[] = {
        {"VEXA Q Series", "VEXA Q Series MIDI 1", 1, "VEXA Q Series"},
        {"VEXA Q Series", "VEXA Q Series MIDI 2", 2, "VEXA Q Series MIDI 2"},
        {"Synth", "Port B", 2, "Synth Port B"},
        {"Synth", "", 2, "Synth"},
        {"", "Port A", 1, "Port A"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(alsa::portDisplayName(c.client, c.port, c.count), c.expected) << c.port;
}

TEST(AlsaPortNames, RepeatsAreNumberedAndEveryNameFits) {
    EXPECT_EQ(alsa::makeDistinctNames({"VEXA Q Series", "Midi Through", "VEXA Q Series",
                                       "VEXA Q Series (2)", "VEXA Q Series"}),
              (std::vector<std::string>{"VEXA Q Series", "Midi Through", "VEXA Q Series (2)",
                                        "VEXA Q Series (2) (2)", "VEXA Q Series (3)"}));

    // Long names, multibyte characters right at the limit, and names that are
    // equal only up to the limit: all distinct, all whole characters.
    constexpr std::size_t L = alsa::MaxPortName;
    const std::string japanese = "USB \u30aa\u30fc\u30c7\u30a3\u30aa \u30c7\u30d0\u30a4\u30b9";
    const std::string longJapanese = std::string(L - 31, 'j') + japanese;  // L + 1 bytes
    const std::vector<std::string> input = {
        japanese,
        japanese,
        std::string(L - 1, 'a') + "\u00e9 first",
        std::string(L - 1, 'a') + "\u00e9 second",
        std::string(L - 2, 'b') + "\u20ac",
        std::string(L + 9, 'c'),
        std::string(L + 9, 'c'),
        longJapanese,
    };
    const auto names = alsa::makeDistinctNames(input);
    ASSERT_EQ(names.size(), input.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_LE(names[i].size(), L);
        EXPECT_TRUE(validUtf8(names[i]));
        for (std::size_t k = 0; k < i; ++k) EXPECT_NE(names[i], names[k]);
    }
    EXPECT_EQ(names[0], japanese);  // 32 bytes of UTF-8: kept whole
    EXPECT_EQ(names[1].substr(names[1].size() - 4), " (2)");
    EXPECT_EQ(names[4], std::string(L - 2, 'b'));        // the euro sign would not fit whole
    EXPECT_EQ(names[7], longJapanese.substr(0, L - 2));  // cut before the last character
}

}  // namespace
}  // namespace q4m::midi
