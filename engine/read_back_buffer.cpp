#include "engine/read_back_buffer.h"

#include <algorithm>

namespace q4m::engine {

std::uint8_t* ReadBackBuffer::Locked::room(std::int32_t at, std::int32_t n) {
    if (at < 0 || n < 0 || n > Size - at) return nullptr;
    // Nothing to write: no storage either (an empty read may come at Size).
    static std::uint8_t nothing[1];
    if (n == 0) return nothing;
    const auto end = static_cast<std::size_t>(at) + static_cast<std::size_t>(n);
    if (end > data_.size()) {
        // Doubling as a vector would, but never beyond the largest read.
        if (end > data_.capacity())
            data_.reserve(std::min<std::size_t>(std::max(end, 2 * data_.capacity()), Size));
        data_.resize(end);
    }
    return data_.data() + at;
}

void ReadBackBuffer::copyOut(std::int32_t offset, std::uint8_t* dst, std::int32_t n) const {
    if (n <= 0) return;
    // Positions outside what was ever written read as zero rather than past its ends.
    std::fill(dst, dst + n, std::uint8_t{0});
    std::lock_guard lock(mutex_);
    const std::int64_t from = std::max<std::int64_t>(offset, 0);
    const std::int64_t to =
        std::min<std::int64_t>(std::int64_t{offset} + n, static_cast<std::int64_t>(data_.size()));
    if (from >= to) return;
    std::copy(data_.data() + from, data_.data() + to, dst + (from - offset));
}

}  // namespace q4m::engine
