// Pulls the image files into the object as read-only data: those the device's
// list names, from the folder the build gives as Q4M_FIRMWARE_DIR. Nothing is
// read at run time.
#include "engine/firmware/embedded_images.h"

#include <array>

#include "engine/device.h"

// PE/COFF assemblers know no section stack: there the blobs go to .rdata and
// the assembler is put back into .text, where the compiler expects it.
#ifdef _WIN32
#define Q4M_RODATA_BEGIN ".section .rdata,\"dr\"\n"
#define Q4M_RODATA_END ".text\n"
#else
#define Q4M_RODATA_BEGIN ".pushsection .rodata\n"
#define Q4M_RODATA_END ".popsection\n"
#endif

// One labelled, 16-byte aligned blob per image of the device's list, read
// from <id>.bin in Q4M_FIRMWARE_DIR.
#define Q4M_STRINGIZE2(x) #x
#define Q4M_STRINGIZE(x) Q4M_STRINGIZE2(x)
// clang-format off
#define Q4M_EMBED(name, id)                                  \
    ".globl q4m_image_" #id "_begin\n"                       \
    ".globl q4m_image_" #id "_end\n"                         \
    ".balign 16\n"                                           \
    "q4m_image_" #id "_begin:\n"                             \
    ".incbin \"" Q4M_FIRMWARE_DIR "/" #id ".bin\"\n"         \
    "q4m_image_" #id "_end:\n"

__asm__(Q4M_RODATA_BEGIN Q4M_FIRMWARE_IMAGES(Q4M_EMBED) Q4M_RODATA_END);
// clang-format on

#define Q4M_DECLARE(name, id) \
    extern const std::uint8_t q4m_image_##id##_begin[], q4m_image_##id##_end[];
extern "C" {
Q4M_FIRMWARE_IMAGES(Q4M_DECLARE)
}

namespace q4m::firmware {

#define Q4M_ROW(name, id) {id, q4m_image_##id##_begin, q4m_image_##id##_end},
#define Q4M_COUNT(name, id) +1

std::span<const EmbeddedImage> embeddedImages() {
    // Constant-initialised: safe to use from any static initialiser.
    static constexpr std::array<EmbeddedImage, 0 Q4M_FIRMWARE_IMAGES(Q4M_COUNT)> table{
        {Q4M_FIRMWARE_IMAGES(Q4M_ROW)}};
    return table;
}

}  // namespace q4m::firmware
