/*
 * Runs each byte through a four-state machine: a start byte opens message_, data bytes grow it,
 * and the end byte hands it whole to the sink. A stray status, an overlong message or data without
 * a start reports one drop, and the state it moves to decides what later bytes mean.
 */
#include "midi/sysex_joiner.h"

#include "midi/sysex.h"

namespace q4m::midi {

namespace {
constexpr std::uint8_t FirstRealTime = 0xF8;
constexpr std::uint8_t FirstStatus = 0x80;
}  // namespace

void SysexJoiner::drop(InputSink& sink, DropReason reason, State next) {
    message_.clear();
    state_ = next;
    sink.dropped(reason);
}

void SysexJoiner::feed(std::span<const std::uint8_t> bytes, InputSink& sink) {
    for (const std::uint8_t byte : bytes) {
        // Skipped without touching the state, so a message split by real-time bytes still joins.
        if (byte >= FirstRealTime) continue;
        if (byte == SysexStart) {
            if (state_ == State::InSysex) sink.dropped(DropReason::Cut);  // its end never came
            message_.assign(1, byte);
            state_ = State::InSysex;
        } else if (state_ == State::InSysex) {
            if (byte >= FirstStatus && byte != SysexEnd) {
                drop(sink, DropReason::Cut, State::InOther);
            } else if (message_.size() >= MaxMessageSize) {
                // With 131072 bytes held, a data byte reports TooLong and skips the rest; an end
                // byte reports it and returns to Idle.
                drop(sink, DropReason::TooLong, byte == SysexEnd ? State::Idle : State::Skipping);
            } else {
                message_.push_back(byte);
                if (byte == SysexEnd) {
                    state_ = State::Idle;
                    sink.received(message_);
                    message_.clear();
                }
            }
        } else if (byte >= FirstStatus && byte != SysexEnd) {
            state_ = State::InOther;  // another kind of message: not ours
        } else if (state_ == State::Idle) {
            // Bytes of a message whose start was lost: counted once, skipped.
            drop(sink, DropReason::StartLost, State::Skipping);
        }
    }
}

void SysexJoiner::breakOff(InputSink& sink) {
    drop(sink, DropReason::BrokenOff, State::Skipping);
}

void SysexJoiner::reset() {
    message_.clear();
    state_ = State::Idle;
}

}  // namespace q4m::midi
