/*
 * Chooses the text a service reports for a result. The backend's own table is searched first, then
 * the shared table of interface misuse results, and then the caller's fallback is used.
 */
#include "midi/error_texts.h"

#include <algorithm>

namespace q4m::midi {

namespace {

constexpr ErrorText SharedTexts[] = {
    {MmOk, "The operation succeeded."},
    {MmInvalidHandle, "The handle is not an open MIDI device."},
    {MmNoMemory, "Not enough memory."},
    {MmInvalidParam, "A parameter is not valid."},
    {MidiUnprepared, "The buffer is not prepared."},
    {MidiStillPlaying, "Buffers are still in use."},
};

// This is a linear search, and the first entry that matches wins.
const char* find(std::span<const ErrorText> table, MmResult result) {
    const auto hit = std::find_if(table.begin(), table.end(),
                                  [&](const ErrorText& entry) { return entry.result == result; });
    return hit == table.end() ? nullptr : hit->text;
}

}  // namespace

std::string errorTextFrom(std::span<const ErrorText> own, MmResult result, const char* otherwise) {
    // Because the backend's table is searched first, it can reword a shared result. For example,
    // MidiStillPlaying that is missing from the backend's table gets the shared text.
    if (const char* text = find(own, result)) return text;
    if (const char* text = find(SharedTexts, result)) return text;
    return otherwise;
}

}  // namespace q4m::midi
