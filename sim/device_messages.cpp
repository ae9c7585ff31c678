/*
 * Builds the SysEx messages a simulated device sends and parses the requests it gets from a host.
 * Replies use either the universal identity format or the manufacturer format, with the model byte
 * at 3 and the command at 4. readReply packs its data into 7-bit bytes followed by a CRC, and
 * describeRequest undoes that for writes. describeRequest fills address, size and payload where
 * the command carries them, and leaves kind at its default for short or foreign messages.
 */
#include "sim/device_messages.h"

#include "engine/codec.h"
#include "engine/commands.h"

namespace q4m::sim {

using engine::Command;
using engine::ManufacturerId;

Bytes identityReply(const std::array<std::uint8_t, 4>& identity,
                    const std::array<std::uint8_t, 4>& revision) {
    Bytes m{SysexStart,         UniversalNonRealTime, 0x00,
            GeneralInformation, IdentityReplyId,      ManufacturerId};
    // Masked so that whatever the configuration holds, the message stays valid SysEx.
    for (auto b : identity) m.push_back(b & 0x7F);
    for (auto b : revision) m.push_back(b & 0x7F);
    m.push_back(SysexEnd);
    return m;
}

Bytes statusMessage(std::uint8_t model, std::uint8_t status) {
    return {SysexStart, ManufacturerId,
            0x00,       static_cast<std::uint8_t>(model & 0x7F),
            0x00,       std::uint8_t(status & 0x7F),
            SysexEnd};
}

Bytes readReply(std::uint8_t model, std::span<const std::uint8_t> data) {
    const auto n = static_cast<std::int32_t>(data.size());
    const auto packed = engine::packedLength(n);
    // Eleven header bytes, the packed data, five CRC bytes and the end byte: packed + 17 in all.
    Bytes m(static_cast<std::size_t>(packed) + 17, 0);
    m[0] = SysexStart;
    m[1] = ManufacturerId;
    m[2] = 0x00;
    m[3] = model & 0x7F;
    m[4] = static_cast<std::uint8_t>(Command::Read);
    m[5] = engine::ReadReplyFormat;
    m[6] = engine::ReadFixed;
    // Bytes 7 and 8 are not interpreted by the host; the device sends zeros.
    engine::putSeptet14(n, &m[9]);
    engine::packBytes(&m[11], data.data(), n);
    engine::putSeptet32(engine::dataCrc(data.data(), static_cast<std::uint32_t>(n)),
                        &m[11 + static_cast<std::size_t>(packed)]);
    m.back() = SysexEnd;
    return m;
}

RequestInfo describeRequest(std::span<const std::uint8_t> m) {
    RequestInfo r;
    // Byte 2, the device id, is not checked, so a request to any id is accepted.
    if (m.size() >= 6 && m[0] == SysexStart && m[1] == UniversalNonRealTime &&
        m[3] == GeneralInformation && m[4] == IdentityRequestId) {
        r.kind = RequestKind::Identity;
        return r;
    }
    // Anything short or from another manufacturer keeps the default kind.
    if (m.size() < 6 || m[0] != SysexStart || m[1] != ManufacturerId) return r;
    r.modelByte = m[3];
    switch (static_cast<Command>(m[4])) {
        case Command::BeginUpdate:
            r.kind = RequestKind::Begin;
            break;
        case Command::EndUpdate:
            r.kind = RequestKind::End;
            break;
        case Command::Erase:
            // Address at 5 and size at 10, five bytes each, then the end byte: 16 bytes at least.
            if (m.size() < 16) break;
            r.kind = RequestKind::Erase;
            r.address = engine::getSeptet32(&m[5]);
            r.size = engine::getSeptet32(&m[10]);
            break;
        case Command::Read:
            // Byte 5 is the format, address at 6 and size at 11: 17 bytes at least.
            if (m.size() < 17) break;
            r.kind = RequestKind::Read;
            r.address = engine::getSeptet32(&m[6]);
            r.size = engine::getSeptet32(&m[11]);
            // Only the format byte is checked here.
            r.wellFormed = m[5] == engine::ReadFixed;
            break;
        case Command::WriteBlock: {
            // Address at 5, a two-byte length at 10, data from 12, then five CRC bytes and the end
            // byte: 18 bytes with no data.
            if (m.size() < 18) break;
            r.kind = RequestKind::Write;
            r.address = engine::getSeptet32(&m[5]);
            const std::int32_t n = engine::getSeptet14(&m[10]);
            r.size = static_cast<std::uint32_t>(n);
            const auto packed = static_cast<std::size_t>(engine::packedLength(n));
            // The length must match exactly; otherwise no data is unpacked and both flags are
            // false.
            if (m.size() != packed + 18) {
                r.wellFormed = r.crcOk = false;
                break;
            }
            // Unpacked to the full size the packed form decodes to, then cut to the n bytes
            // stated.
            r.data.resize(
                static_cast<std::size_t>(engine::unpackedLength(engine::packedLength(n))));
            engine::unpackBytes(r.data.data(), &m[12], engine::packedLength(n));
            r.data.resize(r.size);
            // The CRC over those n bytes must equal the five bytes after the packed data.
            r.crcOk =
                engine::dataCrc(r.data.data(), r.size) == engine::getSeptet32(&m[12 + packed]);
            break;
        }
        default:
            break;
    }
    return r;
}

std::array<std::uint8_t, 4> fourChars(std::string_view text) {
    // Padded with spaces and cut to four: "AB" gives 'A', 'B', ' ', ' '.
    std::array<std::uint8_t, 4> out{' ', ' ', ' ', ' '};
    for (std::size_t i = 0; i < out.size() && i < text.size(); ++i)
        out[i] = static_cast<std::uint8_t>(text[i]);
    return out;
}

Bytes chatterMessage(ChatterKind kind, std::uint8_t model) {
    if (kind == ChatterKind::IdentityRequest)
        return {SysexStart,         UniversalNonRealTime, 0x00,
                GeneralInformation, IdentityRequestId,    SysexEnd};
    // The commands the device may send unasked: those the host answers with an
    // ACK, the notice it ignores, and one no side knows (answered with a NAK).
    constexpr std::uint8_t UnknownCommand = 0x33;
    // Any kind not listed below keeps this command.
    std::uint8_t command = UnknownCommand;
    switch (kind) {
        case ChatterKind::Command01:
            command = static_cast<std::uint8_t>(Command::BeginUpdate);
            break;
        case ChatterKind::Command03:
            command = static_cast<std::uint8_t>(Command::DeviceNotice);
            break;
        case ChatterKind::Command04:
            command = static_cast<std::uint8_t>(Command::EndUpdate);
            break;
        case ChatterKind::Command05:
            command = static_cast<std::uint8_t>(Command::DeviceRequest);
            break;
        default:
            break;
    }
    return {SysexStart, ManufacturerId, 0x00, static_cast<std::uint8_t>(model & 0x7F),
            command,    SysexEnd};
}

}  // namespace q4m::sim
