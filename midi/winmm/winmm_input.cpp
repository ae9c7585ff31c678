#include "midi/winmm/winmm_input.h"

namespace q4m::midi::winmm {

MmResult WinMmInput::open(int index, MidiInCallback callback, std::uintptr_t instance,
                          std::unique_ptr<WinMmInput>& opened) {
    std::unique_ptr<WinMmInput> input(new WinMmInput());
    HMIDIIN handle = nullptr;
    const MMRESULT result =
        midiInOpen(&handle, deviceId(index), reinterpret_cast<DWORD_PTR>(&WinMmInput::trampoline),
                   reinterpret_cast<DWORD_PTR>(input.get()), CALLBACK_FUNCTION);
    if (result != MMSYSERR_NOERROR) return result;
    input->handle_ = handle;
    // Data comes only after midiInStart, which the port calls after this returns.
    input->instance_ = instance;
    input->callback_ = callback;
    opened = std::move(input);
    return MmOk;
}

WinMmInput::~WinMmInput() {
    if (!handle_) return;
    callback_ = nullptr;
    midiInReset(handle_);
    midiInClose(handle_);
}

void CALLBACK WinMmInput::trampoline(HMIDIIN, UINT message, DWORD_PTR self, DWORD_PTR param1,
                                     DWORD_PTR param2) {
    auto* input = reinterpret_cast<WinMmInput*>(self);
    // Before midiInOpen returns, MIM_OPEN may come while the record is still
    // being filled: nothing of it is needed then.
    const MidiInCallback callback = input->callback_.load();
    if (message == MIM_OPEN || !callback) return;
    callback(input, message, input->instance_, param1, param2);
}

MmResult WinMmInput::prepare(MidiHeader* header) {
    return midiInPrepareHeader(handle_, native(header), sizeof(MIDIHDR));
}

MmResult WinMmInput::unprepare(MidiHeader* header) {
    return midiInUnprepareHeader(handle_, native(header), sizeof(MIDIHDR));
}

MmResult WinMmInput::addBuffer(MidiHeader* header) {
    return midiInAddBuffer(handle_, native(header), sizeof(MIDIHDR));
}

MmResult WinMmInput::start() {
    return midiInStart(handle_);
}

MmResult WinMmInput::stop() {
    return midiInStop(handle_);
}

MmResult WinMmInput::reset() {
    return midiInReset(handle_);
}

MmResult WinMmInput::close() {
    const MMRESULT result = midiInClose(handle_);
    if (result == MMSYSERR_NOERROR) handle_ = nullptr;
    return result;
}

}  // namespace q4m::midi::winmm
