// The firmware images the updater writes, embedded read-only at build time.
#pragma once

#include <cstdint>
#include <optional>

#include "engine/device.h"

namespace q4m::engine {

struct FirmwareImage {
    const std::uint8_t* bytes;  // valid for the whole program run; never copied
    std::uint32_t size;
};

// The image with this id, or nothing when the program holds no such image.
std::optional<FirmwareImage> findImage(int id);

}  // namespace q4m::engine
