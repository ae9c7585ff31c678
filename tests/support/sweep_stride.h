// How much of a long sweep a run takes. By default every case; with
// Q4M_SWEEP_STRIDE=N in the environment every Nth (the first always), so that
// builds where each run costs many times more (sanitizers, Wine) can run the
// sweeps for their checks without repeating the whole length CI already ran
// once. The cases taken keep their seeds, so a failure reproduces in a whole run.
#pragma once

#include <cstdlib>

namespace q4m::test {

inline int sweepStride(int fallback = 1) {
    const char* text = std::getenv("Q4M_SWEEP_STRIDE");
    const int stride = text ? std::atoi(text) : 0;
    return stride > 0 ? stride : fallback;
}

}  // namespace q4m::test
