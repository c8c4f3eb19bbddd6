// The decode pool's core: native threads decode the images ahead of the walk
// and hand each size over through a ring of slots the walk reads natively.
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
#include "pool_core.h"

#include "guarded.h"
#include "images.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <system_error>
#include <utility>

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

}  // namespace

namespace decode_pool {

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
    s.result = d.decoder ? call_method(d.decoder.get(), size_name.get(), {path}) : Ref::steal(guarded([&] {
        return genuine_size(st, path, d.warm, phash ? &s.pixels : nullptr);
    }));
    if (!s.result) s.error = Ref::steal(PyErr_GetRaisedException());
    if (!facts) return;
    // An image the decoder read nothing of has no facts: it is the walk's problem.
    if (!s.result || s.result.get() == Py_None) {
        s.facts_raised = false;
        s.facts = Ref::borrow(Py_None);
        return;
    }
    facts_into(path, s, later);
}

void Core::facts_into(PyObject* path, Slot& s, std::string* later) {
    s.facts_raised = false;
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
        lock.lock();
        // The reads open files: not while the calling thread does something alone.
        work_cv.wait(lock, [&] { return stopping || !paused; });
        ++reading;
        lock.unlock();
        std::array<FileFacts, kFactsBatch> read;
        for (size_t k = 0; k < pending_count; ++k) read[k] = read_file_facts(pending[k].second.c_str());
        lock.lock();
        --reading;
        for (size_t k = 0; k < pending_count; ++k) keep_facts(pending[k].first, read[k]);
        pending_count = 0;
        facts_read_cv.notify_all();
        done_cv.notify_all();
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

void Core::pause() {
    {
        std::lock_guard lock(mu);
        paused = true;
    }
    PyThreadState* ts = PyEval_SaveThread();
    {
        std::unique_lock lock(mu);
        done_cv.wait(lock, [&] {
            return reading == 0 && std::none_of(ring.begin(), ring.end(),
                                                [](const Slot& s) { return s.state == Slot::Claimed; });
        });
    }
    PyEval_RestoreThread(ts);
}

void Core::resume() {
    std::lock_guard lock(mu);
    paused = false;
    work_cv.notify_all();
}

bool Core::keep_slot_facts(Py_ssize_t i, Slot& s) {
    if (s.facts_native) {
        std::lock_guard lock(mu);
        keep_facts(i, s.read);
    } else if (facts && !s.facts_queued) {
        Ref entry = Ref::steal(Py_BuildValue("(OO)", s.facts_raised ? Py_True : Py_False, s.facts.get()));
        Ref key = entry ? Ref::steal(PyLong_FromSsize_t(i)) : Ref();
        if (!key || PyDict_SetItem(facts_taken.get(), key.get(), entry.get()) < 0) return false;
    }
    s.facts = Ref();
    return true;
}

bool Core::facts_again(Py_ssize_t i) {
    Slot s;
    alone([&] { facts_into(PyList_GET_ITEM(paths.get(), i), s); });
    if (native_facts && !s.facts_native) {
        // The path's audit raised: no file was read again.
        PyErr_SetRaisedException(s.facts.release());
        return false;
    }
    return keep_slot_facts(i, s);
}

// The slot's outcome as take() returns it. A decode ahead that gave no image
// proves nothing about the image (the process may have run out of
// descriptors while the workers held theirs): the calling thread decodes it
// again, with its facts, while no worker holds one.
PyObject* Core::hand_over(Py_ssize_t i, Slot& s) {
    PyObject* path = PyList_GET_ITEM(paths.get(), i);
    auto nothing = [&] { return !s.error && s.result.get() == Py_None; };
    // With no descriptor left to open the image, the decoder's nothing says
    // nothing about it: that OSError is the outcome.
    auto probe = [&] {
        if (nothing() && raise_if_no_descriptor(path)) {
            s.error = Ref::steal(PyErr_GetRaisedException());
            s.result = Ref();
        }
    };
    if (nothing() && threads.empty()) {
        probe();  // decoded alone already: no worker holds a descriptor
    } else if (nothing()) {
        ++walk_counters.retries;
        alone([&] {
            Decoding d;
            Slot again;
            if (new_decoding(d))
                decode_into(d, i, again);
            else
                again.error = Ref::steal(PyErr_GetRaisedException());
            close_decoding(d);
            s.take_outcome(again);
            probe();
        });
    }
    if (!pixels_of.empty()) pixels_of[size_t(i)] = s.pixels;
    if (!keep_slot_facts(i, s)) return nullptr;
    if (s.error) {
        PyErr_SetRaisedException(s.error.release());
        return nullptr;
    }
    return s.result.release();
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
    if (!facts) paths = Ref();  // else facts_of() reads them again or names them in its errors
    if (!interrupt) return true;
    PyErr_SetRaisedException(interrupt.release());
    return false;
}

}  // namespace decode_pool
