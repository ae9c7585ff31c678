#include "midi/alsa/alsa_port_watch.h"

#include <atomic>
#include <cerrno>
#include <functional>
#include <thread>
#include <vector>

#include "midi/alsa/alsa_devices.h"
#include "midi/alsa/alsa_poll.h"

namespace q4m::midi::alsa {

namespace {

// One plug-in announces a client and then each of its ports; the watch
// waits for this much quiet so that a burst gives one notice.
constexpr int AnnounceSettleMs = 100;

}  // namespace

// Listens to the sequencer's announce port and calls notify, on its own
// thread, once a burst of client or port announcements has settled.
struct AlsaPortWatch::Listener {
    Sequencer seq;
    Waker waker;
    std::atomic<bool> closing{false};
    std::thread thread;
    std::function<void()> notify;  // set before the thread starts, never changed

    bool open() {
        if (!waker.valid()) return false;
        seq = openSequencer(SND_SEQ_OPEN_INPUT);
        if (!seq) return false;
        // Takes events only, so nobody else can subscribe and it is listed nowhere.
        const int port = snd_seq_create_simple_port(
            seq.get(), "announce", SND_SEQ_PORT_CAP_WRITE,
            SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
        return port >= 0 && snd_seq_connect_from(seq.get(), port, SND_SEQ_CLIENT_SYSTEM,
                                                 SND_SEQ_PORT_SYSTEM_ANNOUNCE) >= 0;
    }

    // Reads what has arrived; true when a client or port came, went or changed.
    bool drain() {
        bool changed = false;
        for (;;) {
            snd_seq_event_t* ev = nullptr;
            const int r = snd_seq_event_input(seq.get(), &ev);
            if (r == -EAGAIN || (r < 0 && r != -ENOSPC)) return changed;
            if (r == -ENOSPC) {  // announcements lost: something changed
                changed = true;
                continue;
            }
            if (!ev) continue;
            switch (ev->type) {
                case SND_SEQ_EVENT_CLIENT_START:
                case SND_SEQ_EVENT_CLIENT_EXIT:
                case SND_SEQ_EVENT_CLIENT_CHANGE:
                case SND_SEQ_EVENT_PORT_START:
                case SND_SEQ_EVENT_PORT_EXIT:
                case SND_SEQ_EVENT_PORT_CHANGE:
                    changed = true;
                    break;
                default:
                    break;
            }
        }
    }

    void run() {
        std::vector<pollfd> fds = sequencerPollFds(seq.get(), POLLIN);
        while (!closing) {
            waker.waitFor(fds, -1);
            if (closing || !drain()) continue;
            while (!closing) {
                waker.waitFor(fds, AnnounceSettleMs);
                if (!drain()) break;
            }
            if (!closing) notify();
        }
    }

    void stop() {
        closing = true;
        waker.wake();
        if (thread.joinable()) thread.join();
    }
};

AlsaPortWatch::AlsaPortWatch() = default;

AlsaPortWatch::~AlsaPortWatch() {
    watch({});
}

bool AlsaPortWatch::watch(MidiService::PortsChangedFn changed) {
    std::unique_ptr<Listener> stopped;
    {
        std::lock_guard lock(mutex_);
        watcher_ = std::move(changed);
        if (watcher_ && !listener_) {
            auto listener = std::make_unique<Listener>();
            if (!listener->open()) {
                watcher_ = {};
                return false;
            }
            listener->notify = [this] {
                std::lock_guard watcherLock(mutex_);
                if (watcher_) watcher_();
            };
            Listener* l = listener.get();
            listener->thread = std::thread([l] { l->run(); });
            listener_ = std::move(listener);
        } else if (!watcher_) {
            stopped = std::move(listener_);
        }
    }
    // Joined outside the lock: the thread may be waiting for it to notify.
    if (stopped) stopped->stop();
    return true;
}

}  // namespace q4m::midi::alsa
