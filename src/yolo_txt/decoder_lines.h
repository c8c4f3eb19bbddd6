// The decoder's own lines. OpenCV's JPEG library writes its warnings ("Premature
// end of JPEG file") with fprintf to the C library's stderr, naming no file;
// OpenCV's log level, its environment and its error callback reach none of them.
// While a hook is set (the engine's decoder_lines), that stderr is a stream of
// the engine's: what a thread writes during a decode made through `named` is
// kept, and handed to the hook with the decode's path once the decode returns;
// whatever else is written goes on to the stream it replaced, as it came. The
// stream has no file descriptor: what looks up stderr's to write to it (the
// interpreter's fatal error, say) finds none while a hook is set.
#pragma once

#include "ref.h"

#include <string>

namespace decoder_lines {

// A hook is set. Read with the interpreter lock held.
bool active();
// This thread's writes to stderr are being kept (a decode within a decode).
bool keeping();
// This thread's writes to stderr are kept from now ...
void keep();
// ... until now: what it wrote meanwhile.
std::string kept();
// hook(path, text). 0, or -1 with an error set.
int hand_over(PyObject* path, const std::string& text);
// Sets the hook (None: none, and stderr is the C library's own again); the
// previous one, or None. Null with an error set.
PyObject* set_hook(PyObject* hook);

}  // namespace decoder_lines

// decode(), with the lines the decoder writes on this thread meanwhile handed to
// the hook with `path`. The decode's own result and error stand: an error of
// the hook is no fault of the image, and is reported as unraisable, but for an
// interrupt, which ends the decode.
template <class Decode>
Ref named(PyObject* path, Decode&& decode) {
    if (!decoder_lines::active() || decoder_lines::keeping()) return decode();
    decoder_lines::keep();
    Ref out = decode();
    std::string text = decoder_lines::kept();
    if (text.empty()) return out;
    PyObject* pending = PyErr_GetRaisedException();
    if (decoder_lines::hand_over(path, text) < 0) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) {
            Py_XDECREF(pending);
            return {};
        }
        PyErr_FormatUnraisable("Exception ignored in the decoder lines' hook for %R", path);
    }
    PyErr_SetRaisedException(pending);
    return out;
}
