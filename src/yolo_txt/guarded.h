// Where the interpreter enters C++ code (the functions' bodies, the engine's
// walk, a Decoder's size()): the one boundary no C++ exception crosses.
#pragma once

#include "ref.h"

#include <exception>
#include <new>

// `run()`, returning what it returns. An allocation that fails is the host's
// MemoryError, any other failure a RuntimeError with its text.
template <class Run>
PyObject* guarded(Run&& run) noexcept {
    try {
        return run();
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
    }
    return nullptr;
}
