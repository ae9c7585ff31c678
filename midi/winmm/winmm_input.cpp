#include "midi/winmm/winmm_input.h"

#include <algorithm>
#include <mutex>
#include <new>
#include <vector>

#include "midi/sysex_joiner.h"
#include "midi/winmm/winmm_errors.h"

namespace q4m::midi::winmm {

struct WinMmInput::Link {
    Link(const Driver& d, InputSink& s) : driver(d), sink(s) {}

    static void CALLBACK callback(HMIDIIN, UINT message, DWORD_PTR self, DWORD_PTR param1,
                                  DWORD_PTR param2);
    void returned(MIDIHDR* header, bool broken);

    const Driver& driver;
    InputSink& sink;
    HMIDIIN handle = nullptr;
    MIDIHDR headers[ReceiveBufferCount]{};
    std::vector<std::uint8_t> buffers;
    SysexJoiner joiner;  // the callback's
    // Set by close under lendMutex before the reset, so that a callback that
    // runs meanwhile cannot lend a buffer again behind the reset's back.
    std::mutex lendMutex;
    bool closing = false;
};

void CALLBACK WinMmInput::Link::callback(HMIDIIN, UINT message, DWORD_PTR self, DWORD_PTR param1,
                                         DWORD_PTR) {
    auto* link = reinterpret_cast<Link*>(self);
    if (!link || (message != MIM_LONGDATA && message != MIM_LONGERROR)) return;
    auto* header = reinterpret_cast<MIDIHDR*>(param1);
    if (!(flagsOf(*header) & MHDR_DONE)) return;
    link->returned(header, message == MIM_LONGERROR);
}

void WinMmInput::Link::returned(MIDIHDR* header, bool broken) {
    // A reset hands the buffers back empty: nothing to keep, and they must
    // not be lent again.
    if (!broken && header->dwBytesRecorded == 0) return;
    const DWORD count = broken ? 0 : std::min(header->dwBytesRecorded, header->dwBufferLength);
    const auto* data = reinterpret_cast<const std::uint8_t*>(header->lpData);
    std::vector<std::uint8_t> piece(data, data + count);
    // Lent again before anything else, so that the device's next bytes find
    // a buffer even while this message is still being handed on.
    {
        std::lock_guard lock(lendMutex);
        if (!closing) {
            driver.inPrepareHeader(handle, header, sizeof(MIDIHDR));
            driver.inAddBuffer(handle, header, sizeof(MIDIHDR));
        }
    }
    if (broken)
        joiner.breakOff(sink);
    else
        joiner.feed(piece, sink);
}

WinMmInput::WinMmInput(std::unique_ptr<Link> link) : link_(std::move(link)) {}

MidiResult WinMmInput::open(const Driver& driver, int index, InputSink& sink,
                            std::unique_ptr<MidiInput>& opened) {
    std::unique_ptr<Link> link(new (std::nothrow) Link(driver, sink));
    if (!link) return MidiResult::NoMemory;
    try {
        link->buffers.resize(std::size_t{ReceiveBufferSize} * ReceiveBufferCount);
    } catch (const std::bad_alloc&) {
        return MidiResult::NoMemory;
    }
    for (int i = 0; i < ReceiveBufferCount; ++i) {
        link->headers[i].lpData =
            reinterpret_cast<LPSTR>(link->buffers.data() + std::size_t{ReceiveBufferSize} * i);
        link->headers[i].dwBufferLength = ReceiveBufferSize;
    }
    HMIDIIN handle = nullptr;
    MMRESULT result =
        driver.inOpen(&handle, deviceId(index), reinterpret_cast<DWORD_PTR>(&Link::callback),
                      reinterpret_cast<DWORD_PTR>(link.get()), CALLBACK_FUNCTION);
    if (result != MMSYSERR_NOERROR) return resultOf(driver, result);
    link->handle = handle;
    std::unique_ptr<WinMmInput> input(new WinMmInput(std::move(link)));
    Link& l = *input->link_;
    result = driver.inReset(handle);
    for (int i = 0; i < ReceiveBufferCount && result == MMSYSERR_NOERROR; ++i) {
        result = driver.inPrepareHeader(handle, &l.headers[i], sizeof(MIDIHDR));
        if (result == MMSYSERR_NOERROR)
            result = driver.inAddBuffer(handle, &l.headers[i], sizeof(MIDIHDR));
    }
    if (result == MMSYSERR_NOERROR) result = driver.inStart(handle);
    if (result != MMSYSERR_NOERROR) return resultOf(driver, result);  // closed as it goes
    opened = std::move(input);
    return MidiResult::Ok;
}

WinMmInput::~WinMmInput() {
    // WinMM still holds the buffers and may write into them, and may still
    // call back: leaking them is the only safe choice left.
    if (!close().ok()) (void)link_.release();
}

MidiResult WinMmInput::close() {
    if (!link_ || !link_->handle) return MidiResult::Ok;
    Link& l = *link_;
    {
        std::lock_guard lock(l.lendMutex);
        l.closing = true;
    }
    MMRESULT result = l.driver.inStop(l.handle);
    if (result == MMSYSERR_NOERROR) result = l.driver.inReset(l.handle);
    for (int i = 0; i < ReceiveBufferCount && result == MMSYSERR_NOERROR; ++i)
        if (flagsOf(l.headers[i]) & MHDR_PREPARED)
            result = l.driver.inUnprepareHeader(l.handle, &l.headers[i], sizeof(MIDIHDR));
    if (result == MMSYSERR_NOERROR) result = l.driver.inClose(l.handle);
    if (result != MMSYSERR_NOERROR) return resultOf(l.driver, result);
    l.handle = nullptr;
    return MidiResult::Ok;
}

}  // namespace q4m::midi::winmm
