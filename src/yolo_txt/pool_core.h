// The decode pool's core, behind the DecodePool type (pool.cpp): the workers,
// the ring of slots through which each image's size and facts reach the walk,
// the calling thread's own decodes, the engine's facts read in batches, and
// the stop that joins every thread. Its objects are touched only with the
// interpreter lock held; what it shares with the workers, only under `mu`.
#pragma once

#include "facts.h"
#include "module.h"
#include "warm_memory.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace decode_pool {

// One image's hand-over. Its objects are touched only with the lock held.
struct Slot {
    enum State { Free, Claimed, Done };
    Py_ssize_t index = -1;
    State state = Free;
    bool discard = false;  // the walk went past it: whoever finishes it frees it
    Ref result;            // (width, height) or None, when the decode returned
    Ref error;             // what the decode raised
    Ref facts;             // what facts(path) returned, or raised
    bool facts_raised = false;
    bool facts_native = false;  // the engine's own facts, read into `read` by the thread that decoded
    bool facts_queued = false;  // ... or to be read by the worker once the size is handed over
    FileFacts read;
    PixelHash pixels;  // the decoded image's hash, when the pool computes them

    // Moves a finished decode's outcome (result, error and facts) here from `from`.
    void take_outcome(Slot& from) {
        result = std::move(from.result);
        error = std::move(from.error);
        facts = std::move(from.facts);
        facts_raised = from.facts_raised;
        facts_native = from.facts_native;
        facts_queued = from.facts_queued;
        read = from.read;
        pixels = from.pixels;
    }
};

// One decoder: the genuine one through a warm cache, or a stand-in object's
// size() when the pool was given a factory.
struct Decoding {
    WarmMemory warm;
    Ref decoder;
};

struct Worker {
    Decoding decoding;
    std::thread thread;
};

// What the lock-wait figures are made of; read by stats(). The workers' under
// the pool's mutex; the walk's own (the calling thread's) under the
// interpreter lock alone.
struct Counters {
    Py_ssize_t worker_decodes = 0, give_backs = 0;
    int64_t call_wall = 0, call_cpu = 0;  // the workers' decoder calls
    int64_t lock_wait = 0;                // workers taking the lock back after waiting for work
};
struct WalkCounters {
    Py_ssize_t caller_decodes = 0, takes = 0, starts = 0, retries = 0;
    int64_t walk_wait = 0;  // the walk waiting for a size
    int64_t walk_own = 0;   // the walk between one take and the next
};

// One pool: set up by DecodePool's constructor and start(), then driven by
// take() on the calling thread and by the workers it starts.
struct Core {
    State* st = nullptr;
    Py_ssize_t workers = 1;
    Ref factory, facts, size_name;
    bool native_facts = false;  // facts is the engine's image_facts: read without the interpreter lock
    bool phash = false;         // ... and each genuine decode's image is hashed into them
    double slow_seconds = 200e-6;
    Py_ssize_t slow_to_start = 3, cheap_to_give_back = 16, ahead = 2;

    Ref paths;
    Py_ssize_t count = 0;
    bool started = false;
    Ref facts_taken;  // {index: (raised, value)}, when facts is given
    // The engine's own facts of each image, kept natively: the walk holds the
    // interpreter lock that every worker waits for, so facts_of() makes their
    // objects once it asks, not the hand-over. Under `mu`.
    enum : uint8_t { NoFacts, Reading, Read };
    std::vector<FileFacts> native_facts_of;
    std::vector<uint8_t> native_state;
    std::condition_variable facts_read_cv;
    // Each taken image's hash, when the pool computes them: touched only by
    // the calling thread.
    std::vector<PixelHash> pixels_of;
    // Image i's native facts, read (under `mu`).
    void keep_facts(Py_ssize_t i, const FileFacts& read) {
        native_facts_of[size_t(i)] = read;
        native_state[size_t(i)] = Read;
    }

    // The calling thread's side.
    std::unique_ptr<Decoding> here;  // while it decodes
    Ref interrupt;                   // a KeyboardInterrupt met while closing decoders
    Py_ssize_t slow_run = 0;
    bool measure_cpu = true;  // the last decode here took long enough to be slow
    WalkCounters walk_counters;
    int64_t last_take = 0;

    // Shared with the workers, under `mu`.
    std::mutex mu;
    std::condition_variable work_cv, done_cv;
    std::vector<Slot> ring;
    std::vector<std::unique_ptr<Worker>> threads;
    bool on = false;      // workers claim images
    bool paused = false;  // ... nor read facts, while the calling thread does something alone
    bool stopping = false;
    Py_ssize_t next_claim = 0, next_take = 0, cheap_run = 0, parked = 0;
    Py_ssize_t reading = 0;  // workers reading a batch of facts
    Counters counters;
    std::atomic<Py_ssize_t> start_after{0};  // slow decodes in a row that start the workers

    Slot& slot(Py_ssize_t i) { return ring[size_t(i) % ring.size()]; }

    bool claimable() {
        return on && !paused && next_claim < count && next_claim < next_take + Py_ssize_t(ring.size()) &&
               slot(next_claim).state == Slot::Free;
    }

    // Runs with the lock held, which it releases only inside the decode, while
    // it has nothing to claim, and to read a batch of the engine's own facts.
    void work(Worker& self);
    // Image i's native facts once read (the lock held, `mu` not). False when
    // it has none, or with an error set.
    bool wait_for_facts(Py_ssize_t i, FileFacts& out);
    // The decode of image `i` into `s` (the lock held), with facts after it.
    // Given `later`, the engine's own facts are left for the caller to read
    // from that file, without the lock, after the size is handed over.
    void decode_into(Decoding& d, Py_ssize_t i, Slot& s, std::string* later = nullptr);
    // The facts of `path` into `s`, as decode_into reads them after a decode.
    void facts_into(PyObject* path, Slot& s, std::string* later = nullptr);
    // A slot's facts kept for facts_of(i), unless a worker reads them later
    // (the lock held). False with an error set.
    bool keep_slot_facts(Py_ssize_t i, Slot& s);
    // Image i's facts, which failed for want of a descriptor, read again alone
    // and kept in place of the failure (the lock held). False with an error set.
    bool facts_again(Py_ssize_t i);

    // Runs `fn()` on the calling thread (the lock held) while no worker holds
    // a descriptor: none claims an image or reads facts, and those in flight
    // are waited for. What failed for want of a descriptor while the workers
    // held theirs is done again so, as the serial walk does it.
    template <class Fn>
    void alone(Fn&& fn) {
        pause();
        fn();
        resume();
    }
    void pause();
    void resume();
    // Frees a finished slot's objects (the lock held) and the slot.
    static void free_slot(Slot& s) {
        s.result = Ref();
        s.error = Ref();
        s.facts = Ref();
        s.facts_native = false;
        s.facts_queued = false;
        s.pixels = {};
        s.state = Slot::Free;
        s.discard = false;
    }
    // Starts the workers from image `first` on. False with an error set; none
    // able to start is no error, the calling thread going on alone.
    bool start_workers(Py_ssize_t first);
    // Image i's size, as DecodePool.take(i) returns it (the lock held): a new
    // reference, or null with an error set.
    PyObject* take(Py_ssize_t i);
    PyObject* decode_here(Py_ssize_t i);
    PyObject* hand_over(Py_ssize_t i, Slot& s);
    // Ends the workers, waiting for the decodes in flight, and closes every
    // decoder. False with an error set: an interrupt met while closing them.
    bool stop();
    bool new_decoding(Decoding& d);
    void close_decoding(Decoding& d);
};

}  // namespace decode_pool
