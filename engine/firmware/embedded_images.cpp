// Pulls the image files into the object as read-only data: those the device's
// list names, from the folder the build gives as Q4M_FIRMWARE_DIR. Nothing is
// read at run time.
#include "engine/firmware/embedded_images.h"

#include <array>

#include "engine/device.h"

// One labelled, 16-byte aligned blob per image of the device's list, read
// from <id>.bin in Q4M_FIRMWARE_DIR. Each object format wants its own
// wrapping: PE/COFF assemblers know no section stack, so there the blobs go
// to .rdata and the assembler is put back into .text, where the compiler
// expects it. WebAssembly's has neither a section stack nor one data section
// for several symbols: each blob is a section of its own, and the labels are
// data objects with a size, the end label an empty one.
#define Q4M_STRINGIZE2(x) #x
#define Q4M_STRINGIZE(x) Q4M_STRINGIZE2(x)
// clang-format off
#if defined(_WIN32)
#define Q4M_RODATA_BEGIN ".section .rdata,\"dr\"\n"
#define Q4M_RODATA_END ".text\n"
#define Q4M_BLOB_BEGIN(id) ""
#define Q4M_BLOB_END(id) ""
#elif defined(__wasm__)
#define Q4M_RODATA_BEGIN ""
#define Q4M_RODATA_END ""
#define Q4M_BLOB_BEGIN(id)                                   \
    ".section .rodata.q4m_image_" #id ",\"\",@\n"            \
    ".type q4m_image_" #id "_begin,@object\n"                \
    ".type q4m_image_" #id "_end,@object\n"
#define Q4M_BLOB_END(id)                                     \
    ".size q4m_image_" #id "_begin, "                        \
    "q4m_image_" #id "_end - q4m_image_" #id "_begin\n"      \
    ".size q4m_image_" #id "_end, 0\n"
#else
#define Q4M_RODATA_BEGIN ".pushsection .rodata\n"
#define Q4M_RODATA_END ".popsection\n"
#define Q4M_BLOB_BEGIN(id) ""
#define Q4M_BLOB_END(id) ""
#endif

#define Q4M_EMBED(name, id)                                  \
    Q4M_BLOB_BEGIN(id)                                       \
    ".globl q4m_image_" #id "_begin\n"                       \
    ".globl q4m_image_" #id "_end\n"                         \
    ".balign 16\n"                                           \
    "q4m_image_" #id "_begin:\n"                             \
    ".incbin \"" Q4M_FIRMWARE_DIR "/" #id ".bin\"\n"         \
    "q4m_image_" #id "_end:\n"                               \
    Q4M_BLOB_END(id)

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
