// The decode pool: native threads decode the images ahead of the walk and hand
// each size over through a ring of slots the walk reads natively.
//
// The decoder is the genuine one, called through its Python binding, so a worker
// holds the interpreter lock to enter and leave each call. It keeps the lock from
// leaving one call to entering the next (handing the size over and claiming the
// next image are a native mutex's work), and lets it go only inside the decode,
// while it has nothing to claim, and to read the engine's own image facts of
// a batch of images after their sizes went to the walk. The walk waits for a
// size without the lock.
//
// Until decodes prove slow (thread CPU time, which other work on the machine
// does not inflate), the calling thread decodes; when the workers' decodes
// prove cheap, the work goes back to it.
#include "pool.h"

#include "facts.h"
#include "guarded.h"
#include "images.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <time.h>

namespace {

// Image facts a worker reads in one stretch without the interpreter lock: the
// rounds of the lock this costs the walk are rare, and the files read are its
// last few megabytes of decodes, still in the page cache.
constexpr size_t kFactsBatch = 64;

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int64_t cpu_ns() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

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

    // Moves a finished decode's outcome (result, error and facts) here from `from`.
    void take_outcome(Slot& from) {
        result = std::move(from.result);
        error = std::move(from.error);
        facts = std::move(from.facts);
        facts_raised = from.facts_raised;
        facts_native = from.facts_native;
        facts_queued = from.facts_queued;
        read = from.read;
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

struct Core {
    State* st = nullptr;
    Py_ssize_t workers = 1;
    Ref factory, facts, size_name;
    bool native_facts = false;  // facts is the engine's image_facts: read without the interpreter lock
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
    bool paused = false;  // ... but not while the walk decodes an image again alone
    bool stopping = false;
    Py_ssize_t next_claim = 0, next_take = 0, cheap_run = 0, parked = 0;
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
    // Frees a finished slot's objects (the lock held) and the slot.
    static void free_slot(Slot& s) {
        s.result = Ref();
        s.error = Ref();
        s.facts = Ref();
        s.facts_native = false;
        s.facts_queued = false;
        s.state = Slot::Free;
        s.discard = false;
    }
    bool start_workers(Py_ssize_t first);
    PyObject* take(Py_ssize_t i);
    PyObject* decode_here(Py_ssize_t i);
    PyObject* hand_over(Py_ssize_t i, Slot& s);
    bool stop();
    bool new_decoding(Decoding& d);
    void close_decoding(Decoding& d);
};

bool Core::new_decoding(Decoding& d) {
    if (!factory) return true;
    d.decoder = Ref::steal(PyObject_CallNoArgs(factory.get()));
    return bool(d.decoder);
}

void Core::close_decoding(Decoding& d) {
    d.warm.close();
    if (!d.decoder) return;
    PyObject* pending = PyErr_GetRaisedException();
    if (!call_method(d.decoder.get(), st->s_close, {})) {
        // Ctrl-C handled inside a stand-in's close() is the caller's to have,
        // once every decoder is closed.
        if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) && !interrupt)
            interrupt = Ref::steal(PyErr_GetRaisedException());
        else
            PyErr_WriteUnraisable(d.decoder.get());
    }
    d.decoder = Ref();
    PyErr_SetRaisedException(pending);
}

void Core::decode_into(Decoding& d, Py_ssize_t i, Slot& s, std::string* later) {
    PyObject* path = PyList_GET_ITEM(paths.get(), i);
    s.result = d.decoder ? call_method(d.decoder.get(), size_name.get(), {path})
                         : Ref::steal(guarded([&] { return genuine_size(st, path, d.warm); }));
    if (!s.result) s.error = Ref::steal(PyErr_GetRaisedException());
    if (!facts) return;
    // An image the decoder read nothing of has no facts: it is the walk's problem.
    s.facts_raised = false;
    if (!s.result || s.result.get() == Py_None) {
        s.facts = Ref::borrow(Py_None);
        return;
    }
    if (native_facts) {
        Ref name = facts_path(path);
        if (name && later) {
            *later = PyBytes_AS_STRING(name.get());
            s.facts_queued = true;
            return;
        }
        if (name) {
            PyThreadState* thread = PyEval_SaveThread();
            s.read = read_file_facts(PyBytes_AS_STRING(name.get()));
            PyEval_RestoreThread(thread);
            s.facts_native = true;
            return;
        }
    } else {
        s.facts = call(facts.get(), {path});
    }
    s.facts_raised = !s.facts;
    if (s.facts_raised) s.facts = Ref::steal(PyErr_GetRaisedException());
}

void Core::work(Worker& self) {
    PyGILState_STATE gil = PyGILState_Ensure();
    // The engine's own facts are read without the lock, which is then taken
    // back only to decode the next image: a worker with nothing to claim goes
    // on to wait without it. Never taken back with `mu` held, which the walk
    // takes with the lock.
    PyThreadState* released = nullptr;
    auto hold = [&] {
        if (released) PyEval_RestoreThread(std::exchange(released, nullptr));
    };
    std::string file;
    // Images whose sizes went to the walk and whose facts this worker has yet
    // to read: read in one stretch without the lock, one round of it for the
    // batch (a round per image cost the walk more than the reads), once the
    // batch is full, the worker has nothing to claim or the pool stops.
    // Called and returning with `mu` held.
    std::array<std::pair<Py_ssize_t, std::string>, kFactsBatch> pending;
    size_t pending_count = 0;
    auto read_pending = [&](std::unique_lock<std::mutex>& lock) {
        if (!pending_count) return;
        lock.unlock();
        if (!released) released = PyEval_SaveThread();
        std::array<FileFacts, kFactsBatch> read;
        for (size_t k = 0; k < pending_count; ++k) read[k] = read_file_facts(pending[k].second.c_str());
        lock.lock();
        for (size_t k = 0; k < pending_count; ++k) keep_facts(pending[k].first, read[k]);
        pending_count = 0;
        facts_read_cv.notify_all();
    };
    for (;;) {
        std::unique_lock lock(mu);
        if (stopping) {
            read_pending(lock);
            break;
        }
        if (!claimable()) {
            read_pending(lock);
            ++parked;
            lock.unlock();
            PyThreadState* ts = released ? std::exchange(released, nullptr) : PyEval_SaveThread();
            lock.lock();
            work_cv.wait(lock, [&] { return stopping || claimable(); });
            --parked;
            lock.unlock();
            int64_t t0 = now_ns();
            PyEval_RestoreThread(ts);
            lock.lock();
            counters.lock_wait += now_ns() - t0;
            continue;
        }
        Py_ssize_t i = next_claim++;
        Slot& s = slot(i);
        s.index = i;
        s.state = Slot::Claimed;
        lock.unlock();
        hold();

        int64_t w0 = now_ns(), c0 = cpu_ns();
        Slot done;
        file.clear();
        decode_into(self.decoding, i, done, &file);
        int64_t cpu = cpu_ns() - c0, wall = now_ns() - w0;

        lock.lock();
        counters.call_wall += wall;
        counters.call_cpu += cpu;
        ++counters.worker_decodes;
        cheap_run = cpu < int64_t(slow_seconds * 1e9) ? cheap_run + 1 : 0;
        if (cheap_to_give_back && cheap_run >= cheap_to_give_back && on) {
            // Handing sizes over costs the walk more than such decodes: the
            // calling thread decodes from the next unclaimed image on, and
            // takes the workers back only after twice as many slow ones as
            // before (at least six), so that a mixed split cannot make them
            // come and go at every image.
            on = false;
            ++counters.give_backs;
            start_after.store(std::max<Py_ssize_t>(6, 2 * start_after.load()));
        }
        bool read_facts = done.facts_queued && !s.discard;
        if (s.discard) {
            free_slot(s);
            lock.unlock();
            hold();
            done = Slot();  // freed with the lock held, outside the mutex
            lock.lock();
            if (parked) work_cv.notify_one();
        } else {
            s.take_outcome(done);
            s.state = Slot::Done;
            if (read_facts) native_state[size_t(i)] = Reading;
        }
        done_cv.notify_one();
        if (read_facts) {
            // After the hand-over: the walk never waits for a file's facts.
            pending[pending_count].first = i;
            pending[pending_count++].second.swap(file);
            if (pending_count == kFactsBatch) read_pending(lock);
        }
    }
    hold();
    PyGILState_Release(gil);
}

bool Core::wait_for_facts(Py_ssize_t i, FileFacts& out) {
    std::unique_lock lock(mu);
    while (native_state[size_t(i)] == Reading) {
        lock.unlock();
        PyThreadState* ts = PyEval_SaveThread();
        lock.lock();
        // The timeout lets Ctrl-C through promptly.
        facts_read_cv.wait_for(lock, std::chrono::milliseconds(20),
                               [&] { return native_state[size_t(i)] != Reading; });
        lock.unlock();
        PyEval_RestoreThread(ts);
        if (PyErr_CheckSignals() < 0) return false;
        lock.lock();
    }
    out = native_facts_of[size_t(i)];
    return native_state[size_t(i)] == Read;
}

bool Core::start_workers(Py_ssize_t first) {
    {
        std::lock_guard lock(mu);
        next_claim = std::max(next_claim, first);
        cheap_run = 0;
    }
    if (threads.empty()) {
        Py_ssize_t n = std::min(workers, count - first);
        for (Py_ssize_t k = 0; k < n; ++k) {
            auto worker = std::make_unique<Worker>();
            if (!new_decoding(worker->decoding)) return false;
            Worker* w = worker.get();
            {
                std::lock_guard lock(mu);
                on = true;
            }
            try {
                w->thread = std::thread([this, w] { work(*w); });
            } catch (const std::system_error&) {
                close_decoding(worker->decoding);
                break;  // as many as the process may start
            }
            threads.push_back(std::move(worker));
        }
        if (threads.empty()) {
            std::lock_guard lock(mu);
            on = false;
            return true;  // none could start: the calling thread goes on
        }
    }
    ++walk_counters.starts;
    std::lock_guard lock(mu);
    on = true;
    work_cv.notify_all();
    return true;
}

// The calling thread's decode of image `i`, counting slow ones towards the
// workers' start from the next image.
PyObject* Core::decode_here(Py_ssize_t i) {
    if (!here) {
        here = std::make_unique<Decoding>();
        if (!new_decoding(*here)) return here.reset(), nullptr;
    }
    Slot s;
    // CPU time decides, but costs a system call to read: a decode shorter in
    // wall time is cheap for certain, so it is read only after one that was not.
    int64_t limit = int64_t(slow_seconds * 1e9);
    bool measured = measure_cpu;
    int64_t w0 = now_ns(), c0 = measured ? cpu_ns() : 0;
    decode_into(*here, i, s);
    int64_t wall = now_ns() - w0;
    measure_cpu = wall >= limit;
    bool slow = measure_cpu && measured && cpu_ns() - c0 >= limit;
    ++walk_counters.caller_decodes;
    slow_run = slow ? slow_run + 1 : 0;
    if (slow_run >= start_after.load() && i + 1 < count) {
        slow_run = 0;
        // Its warm memory is no worker's: freed before they start.
        close_decoding(*here);
        here.reset();
        if (!start_workers(i + 1)) return nullptr;
    }
    s.state = Slot::Done;
    s.index = i;
    return hand_over(i, s);
}

// The slot's outcome as take() returns it. A decode ahead that gave no image
// proves nothing about the image (the process may have run out of
// descriptors while the workers held theirs): the calling thread decodes it
// again while no worker holds one.
PyObject* Core::hand_over(Py_ssize_t i, Slot& s) {
    Ref result = std::move(s.result), error = std::move(s.error);
    if (s.facts_native) {
        std::lock_guard lock(mu);
        keep_facts(i, s.read);
    } else if (facts && !s.facts_queued) {
        Ref entry = Ref::steal(Py_BuildValue("(OO)", s.facts_raised ? Py_True : Py_False, s.facts.get()));
        Ref key = entry ? Ref::steal(PyLong_FromSsize_t(i)) : Ref();
        if (!key || PyDict_SetItem(facts_taken.get(), key.get(), entry.get()) < 0) return nullptr;
    }
    s.facts = Ref();
    if (error) {
        PyErr_SetRaisedException(error.release());
        return nullptr;
    }
    if (result.get() != Py_None) return result.release();
    PyObject* path = PyList_GET_ITEM(paths.get(), i);
    if (threads.empty()) {
        // Decoded alone already: no worker holds a descriptor.
        if (raise_if_no_descriptor(path)) return nullptr;
        return result.release();
    }
    ++walk_counters.retries;
    // Wait for every decode in flight, then decode alone.
    {
        std::lock_guard lock(mu);
        paused = true;
    }
    PyThreadState* ts = PyEval_SaveThread();
    {
        std::unique_lock lock(mu);
        done_cv.wait(lock, [&] {
            for (Slot& other : ring)
                if (other.state == Slot::Claimed) return false;
            return true;
        });
    }
    PyEval_RestoreThread(ts);
    Decoding alone;
    Ref again;
    if (!factory)
        again = Ref::steal(guarded([&] { return genuine_size(st, path, alone.warm); }));
    else if (new_decoding(alone))
        again = call_method(alone.decoder.get(), size_name.get(), {path});
    close_decoding(alone);
    {
        std::lock_guard lock(mu);
        paused = false;
        if (on) work_cv.notify_all();
    }
    if (!again || again.get() != Py_None) return again.release();
    if (raise_if_no_descriptor(path)) return nullptr;
    return again.release();
}

PyObject* Core::take(Py_ssize_t i) {
    int64_t t0 = now_ns();
    std::vector<Slot> passed;  // freed once the mutex is let go: freeing may run code
    if (last_take) walk_counters.walk_own += t0 - last_take;
    ++walk_counters.takes;
    std::unique_lock lock(mu);
    // Images the walk went past (it never does today) free their slots.
    for (Py_ssize_t j = next_take; j < i && j < next_claim; ++j) {
        Slot& s = slot(j);
        if (s.index != j) continue;
        if (s.state == Slot::Done) {
            passed.push_back(std::move(s));
            free_slot(s);
        } else if (s.state == Slot::Claimed) {
            s.discard = true;
        }
    }
    next_take = std::max(next_take, i + 1);
    if (parked) work_cv.notify_one();
    auto ready = [&] {
        Slot& s = slot(i);
        return (s.index == i && s.state == Slot::Done) || (!on && i >= next_claim);
    };
    if (!ready()) {
        lock.unlock();
        for (;;) {
            PyThreadState* ts = PyEval_SaveThread();
            lock.lock();
            // Woken by each hand-over; the timeout lets Ctrl-C through promptly.
            bool got = done_cv.wait_for(lock, std::chrono::milliseconds(20), ready);
            lock.unlock();
            PyEval_RestoreThread(ts);
            if (got) break;
            if (PyErr_CheckSignals() < 0) return nullptr;
        }
        lock.lock();
    }
    walk_counters.walk_wait += now_ns() - t0;
    PyObject* out;
    if (slot(i).index == i && slot(i).state == Slot::Done) {
        Slot& s = slot(i);
        Slot mine;
        mine.take_outcome(s);
        s.state = Slot::Free;
        s.index = -1;
        if (parked) work_cv.notify_one();
        lock.unlock();
        out = hand_over(i, mine);
    } else {
        lock.unlock();
        out = decode_here(i);
    }
    last_take = now_ns();
    return out;
}

bool Core::stop() {
    {
        std::lock_guard lock(mu);
        stopping = true;
        on = false;
        work_cv.notify_all();
    }
    if (!threads.empty()) {
        // A decode in flight cannot be cut short: wait for each, without the
        // lock they need to return.
        PyThreadState* ts = PyEval_SaveThread();
        for (auto& w : threads)
            if (w->thread.joinable()) w->thread.join();
        PyEval_RestoreThread(ts);
    }
    for (auto& w : threads) close_decoding(w->decoding);
    threads.clear();
    if (here) close_decoding(*here);
    here.reset();
    for (Slot& s : ring) free_slot(s);
    if (native_state.empty()) paths = Ref();  // else facts_of() names them in its errors
    if (!interrupt) return true;
    PyErr_SetRaisedException(interrupt.release());
    return false;
}

// ---- the Python type

struct Pool {
    PyObject_HEAD
    Core* core;
};

Core* core_of(PyObject* self) { return reinterpret_cast<Pool*>(self)->core; }

// Whether `source` is a DecodePool (a subclass's included) of st's.
bool is_pool_of(State* st, PyObject* source) {
    auto* type = reinterpret_cast<PyTypeObject*>(st->decode_pool_type);
    return type && PyObject_TypeCheck(source, type);
}

const char kPoolDoc[] =
    "DecodePool(workers, *, decoder=None, facts=None, slow=200e-6, slow_to_start=3,\n"
    "           cheap_to_give_back=16, ahead=2)\n"
    "--\n\n"
    "A walk's size source: image sizes decoded ahead on up to `workers` native threads.\n\n"
    "decoder: a factory of stand-in decoders (size(path), close()), one per thread, in\n"
    "place of the genuine decoder. facts: called as facts(path) right after each decode,\n"
    "on the thread that decoded (the engine's own image_facts read there natively, without\n"
    "the interpreter lock, a few images at a time after their sizes went to the walk);\n"
    "facts_of(i) returns its result after take(i), once it is read. The calling\n"
    "thread decodes until `slow_to_start` decodes in a row took `slow` seconds of CPU\n"
    "time (0: the workers start with the first image), and again once\n"
    "`cheap_to_give_back` workers' decodes in a row took less (0: never). A worker\n"
    "decodes an image only while it lies less than `ahead` per worker ahead of the walk.";

PyObject* pool_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {
        "workers", "decoder", "facts", "slow", "slow_to_start", "cheap_to_give_back", "ahead", nullptr};
    Py_ssize_t workers, slow_to_start = 3, cheap = 16, ahead = 2;  // what the doc says
    PyObject *decoder = Py_None, *facts = Py_None;
    double slow = 200e-6;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "n|$OOdnnn:DecodePool", const_cast<char**>(keywords),
                                     &workers, &decoder, &facts, &slow, &slow_to_start, &cheap, &ahead))
        return nullptr;
    if (workers < 1 || ahead < 1 || slow_to_start < 0 || cheap < 0) {
        PyErr_SetString(PyExc_ValueError,
                        "DecodePool: workers and ahead must be at least 1, the counts at least 0");
        return nullptr;
    }
    if (facts != Py_None && !PyCallable_Check(facts)) {
        PyErr_Format(PyExc_TypeError, "facts must be callable or None, not %T", facts);
        return nullptr;
    }
    // A subclass has no module of its own: the state is found through its bases.
    State* st = state_of_type(type);
    if (!st) return PyErr_Format(PyExc_TypeError, "%s is no DecodePool of yolo_txt's", type->tp_name);
    Ref size_name = Ref::steal(PyUnicode_InternFromString("size"));
    if (!size_name) return nullptr;
    Ref self = Ref::steal(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    Core* c = new (std::nothrow) Core();
    if (!c) return PyErr_NoMemory();
    reinterpret_cast<Pool*>(self.get())->core = c;
    c->st = st;
    c->workers = workers;
    c->factory = decoder == Py_None ? Ref() : Ref::borrow(decoder);
    c->facts = facts == Py_None ? Ref() : Ref::borrow(facts);
    c->native_facts = is_native_facts(facts);
    c->size_name = size_name;
    c->slow_seconds = slow;
    c->slow_to_start = slow_to_start;
    c->cheap_to_give_back = cheap;
    c->ahead = ahead;
    return self.release();
}

void pool_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (Core* c = core_of(self)) {
        // No thread outlives its pool, however the pool is let go.
        PyObject* pending = PyErr_GetRaisedException();
        if (!c->stop()) PyErr_WriteUnraisable(self);
        c->factory = Ref();
        c->facts = Ref();
        c->facts_taken = Ref();
        delete c;
        reinterpret_cast<Pool*>(self)->core = nullptr;
        PyErr_SetRaisedException(pending);
    }
    type->tp_free(self);
    Py_DECREF(type);
}

int pool_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Core* c = core_of(self);
    if (c) {
        Py_VISIT(c->factory.get());
        Py_VISIT(c->facts.get());
        Py_VISIT(c->facts_taken.get());
    }
    return 0;
}

PyObject* pool_start(PyObject* self, PyObject* paths) {
    Core* c = core_of(self);
    if (c->started) {
        PyErr_SetString(PyExc_RuntimeError, "DecodePool.start() called twice");
        return nullptr;
    }
    if (!PyList_Check(paths)) {
        PyErr_Format(PyExc_TypeError, "paths must be a list, not %T", paths);
        return nullptr;
    }
    Ref copy = Ref::steal(PyList_GetSlice(paths, 0, PyList_GET_SIZE(paths)));
    if (!copy) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(copy.get()); ++i)
        if (!PyUnicode_Check(PyList_GET_ITEM(copy.get(), i))) {
            PyErr_SetString(PyExc_TypeError, "paths must be a list of str");
            return nullptr;
        }
    if (c->facts && !(c->facts_taken = Ref::steal(PyDict_New()))) return nullptr;
    return guarded([&]() -> PyObject* {
        c->started = true;
        c->paths = copy;
        c->count = PyList_GET_SIZE(copy.get());
        if (c->native_facts) {
            c->native_facts_of.resize(size_t(c->count));
            c->native_state.resize(size_t(c->count));
        }
        c->ring.resize(size_t(std::max<Py_ssize_t>(1, c->ahead * c->workers)));
        c->start_after.store(c->slow_to_start);
        if (c->slow_to_start == 0 && c->count && !c->start_workers(0)) return nullptr;
        Py_RETURN_NONE;
    });
}

PyObject* pool_take(PyObject* self, PyObject* arg) {
    Py_ssize_t i = PyNumber_AsSsize_t(arg, PyExc_IndexError);
    if (i == -1 && PyErr_Occurred()) return nullptr;
    if (i < 0) {
        PyErr_Format(PyExc_IndexError, "take(%zd) outside the started images", i);
        return nullptr;
    }
    return take_from(core_of(self)->st, self, size_t(i)).release();
}

PyObject* pool_stop(PyObject* self, PyObject*) {
    if (!core_of(self)->stop()) return nullptr;
    Py_RETURN_NONE;
}

PyObject* pool_facts_of(PyObject* self, PyObject* arg) {
    Core* c = core_of(self);
    if (PyLong_CheckExact(arg) && c->paths) {
        Py_ssize_t i = PyLong_AsSsize_t(arg);
        if (i >= 0 && i < c->next_take && size_t(i) < c->native_state.size()) {
            FileFacts read;
            if (c->wait_for_facts(i, read)) return facts_object(read, PyList_GET_ITEM(c->paths.get(), i));
            if (PyErr_Occurred()) return nullptr;
        }
        PyErr_Clear();  // an index past any size: not taken
    }
    PyObject* entry = c->facts_taken ? PyDict_GetItemWithError(c->facts_taken.get(), arg) : nullptr;
    if (!entry) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_LookupError, "no facts taken for image %R", arg);
        return nullptr;
    }
    PyObject* value = PyTuple_GET_ITEM(entry, 1);
    if (PyTuple_GET_ITEM(entry, 0) == Py_True) {
        // Raised afresh each time, from the exception the callable raised.
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(value)), value);
        return nullptr;
    }
    return Py_NewRef(value);
}

PyObject* pool_stats(PyObject* self, PyObject*) {
    Core* c = core_of(self);
    Counters k;
    {
        std::lock_guard lock(c->mu);
        k = c->counters;
    }
    const WalkCounters& w = c->walk_counters;
    return Py_BuildValue("{s:n,s:n,s:n,s:n,s:n,s:n,s:n,s:d,s:d,s:d,s:d,s:d}", "threads",
                         Py_ssize_t(c->threads.size()), "worker_decodes", k.worker_decodes, "caller_decodes",
                         w.caller_decodes, "takes", w.takes, "starts", w.starts, "give_backs", k.give_backs,
                         "retries", w.retries, "call_wall", k.call_wall * 1e-9, "call_cpu", k.call_cpu * 1e-9,
                         "lock_wait", k.lock_wait * 1e-9, "walk_wait", w.walk_wait * 1e-9, "walk_own",
                         w.walk_own * 1e-9);
}

PyObject* pool_enter(PyObject* self, PyObject*) { return Py_NewRef(self); }

PyObject* pool_exit(PyObject* self, PyObject*) {
    if (!core_of(self)->stop()) return nullptr;
    Py_RETURN_FALSE;
}

PyMethodDef pool_methods[] = {
    {"start", pool_start, METH_O, "start(paths): the images to decode, in walk order"},
    {"take", pool_take, METH_O, "take(i) -> (width, height) or None: image i's size, in walk order"},
    {"stop", pool_stop, METH_NOARGS, "End the workers, waiting for the decodes in flight."},
    {"facts_of", pool_facts_of, METH_O, "facts_of(i): what facts(path) returned for image i, or raises it"},
    {"stats", pool_stats, METH_NOARGS, "Counts and seconds of where the time went, so far."},
    {"__enter__", pool_enter, METH_NOARGS, nullptr},
    {"__exit__", pool_exit, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot pool_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(pool_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(pool_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(pool_traverse)},
    {Py_tp_methods, pool_methods},
    {Py_tp_doc, const_cast<char*>(kPoolDoc)},
    {0, nullptr},
};

PyType_Spec pool_spec = {
    "velmor_rt.data.parsers._yolo_txt_engine.DecodePool",          sizeof(Pool), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, pool_slots,
};

}  // namespace

int add_pool_type(PyObject* engine, PyObject* yolo_txt) {
    State* st = state_of(yolo_txt);
    if (!st->decode_pool_type &&
        !(st->decode_pool_type = PyType_FromModuleAndSpec(yolo_txt, &pool_spec, nullptr)))
        return -1;
    return PyModule_AddObjectRef(engine, "DecodePool", st->decode_pool_type);
}

bool is_decode_pool(PyObject* source) {
    State* st = state_of_type(Py_TYPE(source));
    return st && is_pool_of(st, source);
}

Ref take_from(State* st, PyObject* source, size_t index) {
    if (!is_pool_of(st, source)) {
        Ref i = Ref::steal(PyLong_FromSize_t(index));
        return i ? call_method(source, st->s_take, {i.get()}) : Ref();
    }
    Core* c = core_of(source);
    if (!c->started || c->stopping || index >= size_t(c->count)) {
        PyErr_Format(PyExc_IndexError, "take(%zu) outside the started images", index);
        return {};
    }
    return Ref::steal(guarded([&] { return c->take(Py_ssize_t(index)); }));
}

bool stop_source(State* st, PyObject* source) {
    if (!is_pool_of(st, source)) return bool(call_method(source, st->s_stop, {}));
    return core_of(source)->stop();
}
