// Warm memory for the genuine decoder's output. The C allocator hands a
// photo-sized block back to the system once it is freed, so a fresh output
// array for every image faults its pages in anew. Around the genuine
// cv2.imread call alone, NumPy's memory handler (held in a context variable) is
// one that serves large blocks from a small cache of the caller's and takes
// them back when the array is freed; the previous handler is back before
// anything else runs.
#pragma once

#include "module.h"

#include <utility>

// The cache of one walk, one direct call or one Decoder: at most the largest two
// blocks the decoder's arrays have freed, made at the first use and freed by
// close() or when it goes out of scope. Used by one thread at a time.
class WarmMemory {
public:
    WarmMemory() = default;
    WarmMemory(const WarmMemory&) = delete;
    WarmMemory& operator=(const WarmMemory&) = delete;
    ~WarmMemory() { close(); }

    // `call()`, with the cache's handler in force for that call only. Null with
    // an error set.
    template <class Call>
    Ref around(Call&& call) {
        Ref previous;
        if (!enter(previous)) return {};
        Ref result = std::forward<Call>(call)();
        return leave(previous) ? std::move(result) : Ref();
    }

    // Frees the cached blocks; an array still alive is later freed straight to
    // the system.
    void close() noexcept;

private:
    // Puts the cache's handler in force, keeping the one it replaces.
    bool enter(Ref& previous);
    // Puts `previous` back, keeping the error the call raised, if any.
    bool leave(Ref& previous);

    Ref handler_;  // NumPy's handler capsule; it owns the cache
};
