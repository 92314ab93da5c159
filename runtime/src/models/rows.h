#pragma once

// Work spread over the rows of a piece: fn(row) for each, in parallel when the rows are worth it.

#include "core/buffer.h"
#include "core/thread_pool.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

namespace orvik {

// Runs fn(row) for `rows` rows of about `width` values each.
template <class Fn> void eachRow(ThreadPool* pool, int64_t rows, int64_t width, Fn&& fn) {
    pool->parallelFor(
        rows,
        [&](int64_t b, int64_t e) {
            for (int64_t r = b; r < e; ++r)
                fn(r);
        },
        std::max<int64_t>(1, 32768 / std::max<int64_t>(width, 1)));
}

// A counted buffer of `count` floats (at least one).
inline std::shared_ptr<Buffer> floats(int64_t count) {
    return Buffer::allocate(size_t(std::max<int64_t>(count, 1)) * 4);
}

// The buffers of one piece of a step, from the counted blocks: rows(count) gives `count` floats,
// held until the piece ends.
class PieceBuffers {
public:
    float* operator()(int64_t count) {
        held_.push_back(floats(count));
        return held_.back()->as<float>();
    }

private:
    std::vector<std::shared_ptr<Buffer>> held_;
};

} // namespace orvik
