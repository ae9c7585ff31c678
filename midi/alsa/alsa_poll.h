// Waiting on ALSA's file descriptors with a way to be woken: the input,
// output and port-watch threads all block in poll() until ALSA or the host
// has something for them.
#pragma once

#include <alsa/asoundlib.h>
#include <poll.h>

#include <vector>

namespace q4m::midi::alsa {

// A counter file descriptor that wakes a thread blocked in poll().
class Waker {
  public:
    Waker();
    ~Waker();
    Waker(const Waker&) = delete;
    Waker& operator=(const Waker&) = delete;
    bool valid() const { return fd_ >= 0; }
    void wake();
    // Waits for one of fds or a wake, at most timeoutMs (-1: no limit).
    void waitFor(std::vector<pollfd>& fds, int timeoutMs);

  private:
    int fd_;
};

std::vector<pollfd> rawPollFds(snd_rawmidi_t* raw);
std::vector<pollfd> sequencerPollFds(snd_seq_t* seq, short events);

}  // namespace q4m::midi::alsa
