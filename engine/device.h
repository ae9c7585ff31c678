// The device's facts, each defined here once: the names its MIDI ports go by,
// the identities the updater accepts, the firmware images and the plan that
// writes them, the boot stamp, and how many copies of the updater may run at
// once. Every layer reads them from here: engine, simulator, front ends, tools.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace q4m::engine {

// --- Ports --------------------------------------------------------------------

// The name of the device's own ports (the simulator's as well).
inline constexpr std::string_view DevicePortName = "VEXA Q Series";

// Base names of the device's ports, in comparison order. The first is the
// Japanese name of a generic USB audio device ("USB オーディオ デバイス"), in
// the encoding the platform reports port names in: the Shift-JIS code page of a
// Japanese Windows system, UTF-8 elsewhere.
#ifdef _WIN32
inline constexpr std::string_view GenericJapanesePortName =
    "USB \x83\x49\x81\x5B\x83\x66\x83\x42\x83\x49 \x83\x66\x83\x6F\x83\x43\x83\x58";
#else
inline constexpr std::string_view GenericJapanesePortName =
    "USB \xE3\x82\xAA\xE3\x83\xBC\xE3\x83\x87\xE3\x82\xA3\xE3\x82\xAA "
    "\xE3\x83\x87\xE3\x83\x90\xE3\x82\xA4\xE3\x82\xB9";
#endif
inline constexpr std::array<std::string_view, 3> DevicePortNames{
    GenericJapanesePortName, "USB Audio Device", DevicePortName};

// Copies of the updater that may run at once, each taking the ports whose
// names carry its number.
inline constexpr int MaxInstances = 20;

// --- Identity -----------------------------------------------------------------

// Model byte, family and member as the IdentityReply carries them.
using DeviceIdentity = std::array<std::uint8_t, 4>;

inline constexpr std::array<DeviceIdentity, 2> AcceptedIdentities{{
    {0x3C, 0x00, 0x02, 0x00},
    {0x3C, 0x00, 0x01, 0x00},
}};

// --- Firmware images and the flash plan ---------------------------------------

// The images the updater carries: X(name, id) for each. The build embeds the
// file <id>.bin of engine/firmware for each; make_images.py writes them.
#define Q4M_FIRMWARE_IMAGES(X) \
    X(AppImage, 129)           \
    X(MainImage, 133)          \
    X(SectorImage, 139)        \
    X(BootImage, 142)

#define Q4M_IMAGE_ID(name, id) inline constexpr std::uint32_t name##Id = id;
Q4M_FIRMWARE_IMAGES(Q4M_IMAGE_ID)
#undef Q4M_IMAGE_ID

// The four characters the boot image ends with: the last four bytes of the
// boot region. The device's copy decides whether the boot rows are written.
inline constexpr std::uint32_t BootStampAddress = 0x22FFC;
inline constexpr std::uint32_t BootStampLength = 4;

enum class StepKind : std::uint32_t { Erase = 1, Write = 2 };

struct FlashStep {
    StepKind kind;
    std::uint32_t address;
    std::uint32_t size;  // erase: bytes; write: bytes of the image, 0 = the whole image
    std::uint32_t imageId;
};

// The plan, in order. Rows 4 and 5 (the boot region) are left out when the
// device's boot stamp equals the boot image's.
inline constexpr std::array<FlashStep, 8> FlashPlan{{
    {StepKind::Erase, 0xDF000, 0x1000, 0},
    {StepKind::Erase, 0x23000, 0x1D000, 0},
    {StepKind::Write, 0x23000, 0, MainImageId},
    {StepKind::Erase, 0x00000, 0x23000, 0},
    {StepKind::Write, 0x00000, 0, BootImageId},
    {StepKind::Erase, 0x40000, 0x9F000, 0},
    {StepKind::Write, 0x40000, 0, AppImageId},
    {StepKind::Write, 0xDF000, 0, SectorImageId},
}};

}  // namespace q4m::engine
