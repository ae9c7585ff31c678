#include "midi/winmm/winmm_output.h"

namespace q4m::midi::winmm {

MmResult WinMmOutput::open(int index, std::unique_ptr<WinMmOutput>& opened) {
    HMIDIOUT handle = nullptr;
    const MMRESULT result = midiOutOpen(&handle, deviceId(index), 0, 0, CALLBACK_NULL);
    if (result == MMSYSERR_NOERROR) opened.reset(new WinMmOutput(handle));
    return result;
}

WinMmOutput::~WinMmOutput() {
    if (!handle_) return;
    midiOutReset(handle_);
    midiOutClose(handle_);
}

MmResult WinMmOutput::prepare(MidiHeader* header) {
    return midiOutPrepareHeader(handle_, native(header), sizeof(MIDIHDR));
}

MmResult WinMmOutput::unprepare(MidiHeader* header) {
    return midiOutUnprepareHeader(handle_, native(header), sizeof(MIDIHDR));
}

MmResult WinMmOutput::send(MidiHeader* header) {
    return midiOutLongMsg(handle_, native(header), sizeof(MIDIHDR));
}

MmResult WinMmOutput::reset() {
    return midiOutReset(handle_);
}

MmResult WinMmOutput::close() {
    const MMRESULT result = midiOutClose(handle_);
    if (result == MMSYSERR_NOERROR) handle_ = nullptr;
    return result;
}

}  // namespace q4m::midi::winmm
