/*
 * Lets a thread blocked in poll() on ALSA's descriptors be woken from another thread: wake adds
 * one to an eventfd counter, and waitFor polls that counter alongside the caller's descriptors.
 * The two helpers fetch the descriptors ALSA wants polled.
 */
#include "midi/alsa/alsa_poll.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace q4m::midi::alsa {

Waker::Waker() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

Waker::~Waker() {
    if (fd_ >= 0) ::close(fd_);
}

void Waker::wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd_, &one, sizeof one);
}

void Waker::waitFor(std::vector<pollfd>& fds, int timeoutMs) {
    fds.push_back({fd_, POLLIN, 0});
    // Reading resets the counter to zero, so several wakes before a wait end only that one wait.
    if (::poll(fds.data(), fds.size(), timeoutMs) > 0 && (fds.back().revents & POLLIN)) {
        std::uint64_t value = 0;
        [[maybe_unused]] auto n = ::read(fd_, &value, sizeof value);
    }
    // The caller's vector is handed back as it came, ready for the next wait.
    fds.pop_back();
}

std::vector<pollfd> rawPollFds(snd_rawmidi_t* raw) {
    std::vector<pollfd> fds(static_cast<std::size_t>(snd_rawmidi_poll_descriptors_count(raw)));
    const int n = snd_rawmidi_poll_descriptors(raw, fds.data(), static_cast<unsigned>(fds.size()));
    fds.resize(static_cast<std::size_t>(std::max(n, 0)));
    return fds;
}

std::vector<pollfd> sequencerPollFds(snd_seq_t* seq, short events) {
    std::vector<pollfd> fds(static_cast<std::size_t>(snd_seq_poll_descriptors_count(seq, events)));
    const int n =
        snd_seq_poll_descriptors(seq, fds.data(), static_cast<unsigned>(fds.size()), events);
    fds.resize(static_cast<std::size_t>(std::max(n, 0)));
    return fds;
}

}  // namespace q4m::midi::alsa
