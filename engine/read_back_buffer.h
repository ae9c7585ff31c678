// Where the dispatcher decodes verified ReadReply data for the flash plan.
//
// Storage grows to what has been decoded (a few KB for the reads the plan
// makes); Size is the largest read there can be, checked, never allocated.
// Positions never written read as zero.
//
// Sharing: the bytes and the fill count are guarded by mutex_. The dispatcher
// (timer thread) decodes under the lock; the worker resets the fill count and
// copies bytes out under it. Nothing is ever written past Size.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

namespace q4m::engine {

class ReadBackBuffer {
  public:
    static constexpr std::int32_t Size = 5824512;

    // What withLocked hands the dispatcher: the fill count, and room to write.
    class Locked {
      public:
        std::int32_t& fill;
        // n bytes at position at, storage grown (zeroed) to hold them; null
        // when they would not fit below Size.
        std::uint8_t* room(std::int32_t at, std::int32_t n);

      private:
        friend class ReadBackBuffer;
        Locked(std::int32_t& f, std::vector<std::uint8_t>& d) : fill(f), data_(d) {}
        std::vector<std::uint8_t>& data_;
    };

    void resetFill() {
        std::lock_guard lock(mutex_);
        fill_ = 0;
    }

    std::int32_t fill() const {
        std::lock_guard lock(mutex_);
        return fill_;
    }

    // Copies n bytes from position offset as they are (fill count not consulted).
    void copyOut(std::int32_t offset, std::uint8_t* dst, std::int32_t n) const;

    // Bytes of storage held now (for tests of what a read costs).
    std::size_t capacity() const {
        std::lock_guard lock(mutex_);
        return data_.capacity();
    }

    // Dispatcher access: f(Locked&) runs under the lock; fill may be advanced.
    template <typename F>
    auto withLocked(F&& f) {
        std::lock_guard lock(mutex_);
        Locked locked(fill_, data_);
        return f(locked);
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::uint8_t> data_;
    std::int32_t fill_ = 0;
};

}  // namespace q4m::engine
