// An image file's facts for the checker, read natively: open, its first
// kHead bytes, its size, its last kTail bytes, close; the whole file again only
// for the rare image whose end marker is not where it should be.
#include "facts.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

namespace {

// What is read: the whole file up to kHead bytes, else its first kHead and last
// kTail bytes, so that a JPEG's segments up to its first scan are in the head.
// The fingerprint is of the first and last kPrint bytes of those: files of one
// size that agree there are compared byte by byte before they are called
// identical, so it only picks the pairs worth comparing.
constexpr size_t kHead = 1 << 16;
constexpr size_t kTail = 1 << 12;
constexpr size_t kPrint = 1 << 12;
constexpr size_t npos = size_t(-1);

// Up to `n` bytes into `p`, from `offset` or (when negative) from the file
// position, fewer only at the end of the file. -1 with errno set.
ssize_t read_up_to(int fd, uint8_t* p, size_t n, off_t offset) {
    size_t got = 0;
    while (got < n) {
        ssize_t k =
            offset < 0 ? read(fd, p + got, n - got) : pread(fd, p + got, n - got, offset + off_t(got));
        if (k < 0 && errno == EINTR) continue;
        if (k < 0) return -1;
        if (k == 0) break;
        got += size_t(k);
    }
    return ssize_t(got);
}

// The whole file, for an image whose end is not where it should be. False with errno set.
bool read_whole(int fd, std::vector<uint8_t>& data) {
    if (lseek(fd, 0, SEEK_SET) < 0) return false;
    constexpr size_t chunk = 1 << 20;
    for (;;) {
        size_t have = data.size();
        data.resize(have + chunk);
        ssize_t k = read_up_to(fd, data.data() + have, chunk, -1);
        if (k < 0) return false;
        data.resize(have + size_t(k));
        if (size_t(k) < chunk) return true;
    }
}

bool contains(std::string_view data, std::string_view what) {
    return data.find(what) != std::string_view::npos;
}

// Where the first scan's data begins, the segments before it walked by their
// lengths (so that an end marker inside one, such as an embedded thumbnail's,
// is skipped); npos when `data` holds no scan. Past the end for a scan header
// that runs past it.
size_t jpeg_scan_start(std::string_view data) {
    auto d = reinterpret_cast<const uint8_t*>(data.data());
    size_t pos = 2, n = data.size();
    while (pos + 3 < n) {
        if (d[pos] != 0xFF) {  // bytes between segments, which decoders skip
            pos = data.find('\xff', pos);
            if (pos == npos) return npos;
            continue;
        }
        uint8_t marker = d[pos + 1];
        if (marker == 0xFF) {
            pos += 1;
        } else if (marker == 0xD9) {
            return npos;  // the image ends before any scan
        } else if (marker == 0x01 || marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7)) {
            pos += 2;  // markers that stand alone, with no length after them
        } else {
            pos += 2 + (size_t(d[pos + 2]) << 8 | d[pos + 3]);
            if (marker == 0xDA) return pos;
        }
    }
    return npos;
}

// Whether an end-of-image marker follows the first scan's start.
bool jpeg_end_after_scan(std::string_view data) {
    size_t start = jpeg_scan_start(data), last = data.rfind("\xff\xd9", npos, 2);
    return start != npos && last != npos && last >= start;
}

// Whether an end-of-image marker follows the first scan's start. Within a scan
// the marker cannot occur, since every 0xFF there is followed by 0x00 or a
// restart number. The one byte pair that could pass for it is inside a table
// between the scans of a progressive JPEG: at worst a cut file goes unreported,
// never the reverse. A whole file has the marker in its last bytes, so the rest
// is read only for a file that lacks it there.
bool jpeg_ends_properly(int fd, std::string_view head, std::string_view tail, bool& failed) {
    if (tail.empty()) return jpeg_end_after_scan(head);
    if (contains(tail, "\xff\xd9") && jpeg_scan_start(head) != npos) return true;
    std::vector<uint8_t> data;
    failed = !read_whole(fd, data);
    return !failed && jpeg_end_after_scan({reinterpret_cast<const char*>(data.data()), data.size()});
}

// Whether the chunks, walked by their lengths, reach the end chunk. A whole
// file ends with it, whose twelve bytes (its length, none, its type and its
// checksum) cannot pass for compressed data by chance, so the rest is read only
// for a file that lacks it in its last bytes.
bool png_ends_properly(int fd, std::string_view head, std::string_view tail, bool& failed) {
    constexpr std::string_view end("\x00\x00\x00\x00IEND\xae\x42\x60\x82", 12);
    if (contains(tail, end)) return true;
    std::vector<uint8_t> rest;
    std::string_view data = head;
    if (!tail.empty()) {
        if ((failed = !read_whole(fd, rest))) return false;
        data = {reinterpret_cast<const char*>(rest.data()), rest.size()};
    }
    auto d = reinterpret_cast<const uint8_t*>(data.data());
    for (size_t pos = 8; pos + 8 <= data.size();) {
        if (data.compare(pos + 4, 4, "IEND") == 0) return true;
        pos += 12 + (size_t(d[pos]) << 24 | size_t(d[pos + 1]) << 16 | size_t(d[pos + 2]) << 8 | d[pos + 3]);
    }
    return false;
}

// The ImageFacts type and the one image_facts, shared by every engine module
// for the life of the process, so that a pool's identity test holds for all.
PyTypeObject* facts_type = nullptr;
PyObject* native_facts = nullptr;

PyStructSequence_Field facts_fields[] = {
    {"size", "the file's size in bytes"},
    {"digest", "a fingerprint of its first and last 4 KiB (equal ones still need comparing)"},
    {"ends_properly", "whether a JPEG or PNG reaches its end marker; None for another format"},
    {"phash", "a 64-bit perceptual hash of the decoded image; None where none was computed"},
    {"mirror", "the same hash of the image flipped left-right; None with phash"},
    {"informative", "whether the image holds enough detail for its hash to mean anything; None with phash"},
    {nullptr, nullptr},
};

PyStructSequence_Desc facts_desc = {
    "velmor_rt.data.parsers._yolo_txt_engine.ImageFacts",
    "An image file's facts, as image_facts() reads them.",
    facts_fields,
    6,
};

PyObject* image_facts(PyObject*, PyObject* path) {
    Ref fs = facts_path(path);
    if (!fs) return nullptr;
    const char* name = PyBytes_AS_STRING(fs.get());
    PyThreadState* thread = PyEval_SaveThread();
    FileFacts facts = read_file_facts(name);
    PyEval_RestoreThread(thread);
    return facts_object(facts, path);
}

PyMethodDef image_facts_def = {"image_facts", image_facts, METH_O,
                               "image_facts($module, path, /)\n--\n\n"
                               "An image's size in bytes, fingerprint and whether it ends properly, as an\n"
                               "ImageFacts; the file is read with the interpreter lock released. Run right\n"
                               "after its decode, while its bytes are still in the page cache."};

}  // namespace

FileFacts read_file_facts(const char* path) noexcept {
    FileFacts facts;
    int fd;
    do fd = open(path, O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return facts.error = errno, facts;
    try {
        std::unique_ptr<uint8_t[]> buffer(new uint8_t[kHead + kTail]);
        auto text = reinterpret_cast<const char*>(buffer.get());
        ssize_t head = read_up_to(fd, buffer.get(), kHead, -1), tail = 0;
        facts.size = head;
        if (head == ssize_t(kHead)) {  // perhaps more: its last bytes too, none of them in the head
            off_t size = lseek(fd, 0, SEEK_END);
            facts.size = size;
            tail = size < 0 ? -1
                            : read_up_to(fd, buffer.get() + kHead, kTail,
                                         std::max(off_t(kHead), size - off_t(kTail)));
        }
        if (head < 0 || tail < 0) {
            facts.error = errno;
        } else {
            std::string_view h(text, size_t(head)), t(text + head, size_t(tail));
            bool failed = false;
            if (h.starts_with("\xff\xd8\xff"))
                facts.ends = jpeg_ends_properly(fd, h, t, failed);
            else if (h.starts_with("\x89PNG\r\n\x1a\n"))
                facts.ends = png_ends_properly(fd, h, t, failed);
            if (failed) facts.error = errno;
            // The buffer ends with the file's last bytes: its last kPrint are
            // moved to follow its first kPrint, and the two hashed together.
            // libstdc++'s byte hash (a Murmur variant): several times faster
            // than a cryptographic hash, and a collision only costs a comparison.
            size_t n = size_t(head + tail);
            if (n > 2 * kPrint) {
                std::memmove(buffer.get() + kPrint, buffer.get() + n - kPrint, kPrint);
                n = 2 * kPrint;
            }
            facts.digest = std::hash<std::string_view>{}(std::string_view(text, n));
        }
    } catch (const std::bad_alloc&) {
        facts.error = ENOMEM;
    }
    close(fd);
    return facts;
}

Ref facts_path(PyObject* path) {
    PyObject* fs = nullptr;
    if (!PyUnicode_FSConverter(path, &fs)) return {};
    Ref out = Ref::steal(fs);
    if (PySys_Audit("open", "OOi", path, Py_None, O_RDONLY | O_CLOEXEC) < 0) return {};
    return out;
}

PyObject* facts_object(const FileFacts& facts, PyObject* path, const PixelHash& pixels) {
    if (facts.error == ENOMEM) return PyErr_NoMemory();
    if (facts.error) {
        errno = facts.error;
        return PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path);
    }
    Ref size = Ref::steal(PyLong_FromLongLong(facts.size));
    Ref digest = size ? Ref::steal(PyLong_FromUnsignedLongLong(facts.digest)) : Ref();
    Ref hash = digest && pixels.present ? Ref::steal(PyLong_FromUnsignedLongLong(pixels.hash)) : Ref();
    Ref mirror = hash ? Ref::steal(PyLong_FromUnsignedLongLong(pixels.mirror)) : Ref();
    if (!digest || (pixels.present && !mirror)) return nullptr;
    Ref out = Ref::steal(PyStructSequence_New(facts_type));
    if (!out) return nullptr;
    PyStructSequence_SetItem(out.get(), 0, size.release());
    PyStructSequence_SetItem(out.get(), 1, digest.release());
    PyStructSequence_SetItem(out.get(), 2, facts.ends < 0 ? Py_NewRef(Py_None) : PyBool_FromLong(facts.ends));
    PyStructSequence_SetItem(out.get(), 3, pixels.present ? hash.release() : Py_NewRef(Py_None));
    PyStructSequence_SetItem(out.get(), 4, pixels.present ? mirror.release() : Py_NewRef(Py_None));
    PyStructSequence_SetItem(out.get(), 5,
                             pixels.present ? PyBool_FromLong(pixels.informative) : Py_NewRef(Py_None));
    return out.release();
}

int add_facts(PyObject* engine) {
    if (!facts_type && !(facts_type = PyStructSequence_NewType(&facts_desc))) return -1;
    if (!native_facts) {
        Ref name = Ref::steal(PyUnicode_FromString("velmor_rt.data.parsers._yolo_txt_engine"));
        if (!name || !(native_facts = PyCFunction_NewEx(&image_facts_def, nullptr, name.get()))) return -1;
    }
    if (PyModule_AddObjectRef(engine, "ImageFacts", reinterpret_cast<PyObject*>(facts_type)) < 0) return -1;
    if (add_phash(engine) < 0) return -1;
    return PyModule_AddObjectRef(engine, "image_facts", native_facts);
}

bool is_native_facts(PyObject* callable) { return native_facts && callable == native_facts; }
