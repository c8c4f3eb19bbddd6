// An image file's facts for the checker: its size in bytes, a fingerprint of
// its ends, and whether a JPEG or PNG reaches its end marker. Read natively,
// so that a decoding thread computes them without the interpreter lock.
#pragma once

#include "phash.h"
#include "ref.h"

#include <cstdint>

struct FileFacts {
    int error = 0;  // errno of the system call that failed; 0 when the file was read
    int64_t size = 0;
    uint64_t digest = 0;
    int ends = -1;  // 1 or 0 for a JPEG or PNG; -1 for a format whose end is not checked
};

// The facts of the file at `path` (a file-system path). Touches no Python
// object: it runs with the interpreter lock released.
FileFacts read_file_facts(const char* path) noexcept;

// `path` as the file system takes it, after the audit event os.open raises.
// Null with an error set.
Ref facts_path(PyObject* path);

// The ImageFacts of `facts` with the image's hash (None where none was
// computed), or null with the OSError for `path` set.
PyObject* facts_object(const FileFacts& facts, PyObject* path, const PixelHash& pixels = {});

// Adds image_facts() and the ImageFacts type to `engine`, with the hash's names (add_phash).
int add_facts(PyObject* engine);

// Whether `callable` is the engine's own image_facts, whose facts a decoding
// thread computes without the interpreter lock.
bool is_native_facts(PyObject* callable);
