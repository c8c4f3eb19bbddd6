// Warm memory: NumPy's memory handler over a small cache of large blocks.
#include <cstddef>
#include <cstdint>

// Some 3.13 headers declare these two without C linkage; declared first here,
// they keep it.
extern "C" int PyTraceMalloc_Track(unsigned int domain, uintptr_t ptr, size_t size);
extern "C" int PyTraceMalloc_Untrack(unsigned int domain, uintptr_t ptr);

#include "warm_memory.h"

#include "numpy_api.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace {

// The tracemalloc domain of the blocks a cache holds, so that traced memory
// counts a cached block as it counted the array that freed it.
constexpr unsigned kTraceDomain = 0x79747874;
// Smaller blocks are left to the C allocator, which keeps them warm itself.
constexpr size_t kMinCached = 64 * 1024;
constexpr int kCachedBlocks = 2;

// Every block the handler makes carries its capacity ahead of the array's data,
// so that a block lent for a smaller array comes back at its full size.
struct alignas(16) Block {
    size_t capacity;
};

Block* block_of(void* data) { return static_cast<Block*>(data) - 1; }

Block* new_block(size_t bytes, bool zeroed) {
    if (bytes > SIZE_MAX - sizeof(Block)) return nullptr;
    void* p = zeroed ? std::calloc(1, sizeof(Block) + bytes) : std::malloc(sizeof(Block) + bytes);
    Block* b = static_cast<Block*>(p);
    if (b) b->capacity = bytes;
    return b;
}

// What tracemalloc counts for `b` beyond the array NumPy traces in it.
void trace(Block* b, size_t bytes) {
    if (bytes)
        PyTraceMalloc_Track(kTraceDomain, reinterpret_cast<uintptr_t>(b), bytes);
    else
        PyTraceMalloc_Untrack(kTraceDomain, reinterpret_cast<uintptr_t>(b));
}

void release(Block* b) {
    trace(b, 0);
    std::free(b);
}

// NumPy's handler over a cache of the largest blocks freed into it. NumPy
// allocates and frees array data with the GIL held, so one thread at a time.
struct BlockCache {
    PyDataMem_Handler handler;
    Block* blocks[kCachedBlocks] = {};
    bool closed = false;  // the call has ended: every block goes straight back

    // The smallest cached block that holds `bytes` without wasting half of it.
    Block* take(size_t bytes) {
        int best = -1;
        for (int i = 0; i < kCachedBlocks; ++i) {
            Block* b = blocks[i];
            if (b && b->capacity >= bytes && b->capacity / 2 <= bytes &&
                (best < 0 || b->capacity < blocks[best]->capacity))
                best = i;
        }
        if (best < 0) return nullptr;
        Block* b = blocks[best];
        blocks[best] = nullptr;
        trace(b, b->capacity - bytes);
        return b;
    }

    // Keeps `b` in place of the smallest cached block when it is larger.
    void give(Block* b) {
        if (closed || b->capacity < kMinCached) return release(b);
        int slot = 0;
        for (int i = 0; i < kCachedBlocks; ++i) {
            if (!blocks[i]) {
                slot = i;
                break;
            }
            if (blocks[i]->capacity < blocks[slot]->capacity) slot = i;
        }
        if (blocks[slot] && blocks[slot]->capacity >= b->capacity) return release(b);
        if (blocks[slot]) release(blocks[slot]);
        blocks[slot] = b;
        trace(b, b->capacity);
    }

    void close() {
        closed = true;
        for (Block*& b : blocks)
            if (b) release(std::exchange(b, nullptr));
    }
};

void* cache_malloc(void* ctx, size_t bytes) {
    Block* b = bytes >= kMinCached ? static_cast<BlockCache*>(ctx)->take(bytes) : nullptr;
    if (!b) b = new_block(bytes, false);
    return b ? b + 1 : nullptr;
}

void* cache_calloc(void*, size_t nelem, size_t elsize) {
    if (elsize && nelem > SIZE_MAX / elsize) return nullptr;
    Block* b = new_block(nelem * elsize, true);
    return b ? b + 1 : nullptr;
}

void* cache_realloc(void* ctx, void* data, size_t bytes) {
    if (!data) return cache_malloc(ctx, bytes);
    if (bytes > SIZE_MAX - sizeof(Block)) return nullptr;
    Block* b = block_of(data);
    trace(b, 0);
    Block* moved = static_cast<Block*>(std::realloc(b, sizeof(Block) + bytes));
    if (!moved) return nullptr;
    moved->capacity = bytes;
    return moved + 1;
}

void cache_free(void* ctx, void* data, size_t) {
    if (data) static_cast<BlockCache*>(ctx)->give(block_of(data));
}

const char kHandlerName[] = "mem_handler";

// The capsule outlives the call while an array made under it is alive; the cache
// goes with the capsule.
void destroy_cache(PyObject* capsule) {
    auto* cache = static_cast<BlockCache*>(PyCapsule_GetContext(capsule));
    cache->close();
    delete cache;
}

Ref new_handler() {
    auto* cache = new (std::nothrow) BlockCache{};
    if (!cache) {
        PyErr_NoMemory();
        return {};
    }
    std::strcpy(cache->handler.name, "yolo_txt_warm_memory");
    cache->handler.version = 1;
    cache->handler.allocator = {cache, cache_malloc, cache_calloc, cache_realloc, cache_free};
    Ref capsule = Ref::steal(PyCapsule_New(&cache->handler, kHandlerName, nullptr));
    if (!capsule || PyCapsule_SetContext(capsule.get(), cache) < 0 ||
        PyCapsule_SetDestructor(capsule.get(), destroy_cache) < 0) {
        delete cache;
        return {};
    }
    return capsule;
}

}  // namespace

bool WarmMemory::enter(Ref& previous) {
    if (!handler_ && !(handler_ = new_handler())) return false;
    previous = Ref::steal(PyDataMem_SetHandler(handler_.get()));
    return bool(previous);
}

bool WarmMemory::leave(Ref& previous) {
    PyObject* raised = PyErr_GetRaisedException();
    Ref ours = Ref::steal(PyDataMem_SetHandler(previous.get()));
    if (!ours) {
        Py_XDECREF(raised);
        return false;
    }
    PyErr_SetRaisedException(raised);
    return true;
}

void WarmMemory::close() noexcept {
    if (!handler_) return;
    static_cast<BlockCache*>(PyCapsule_GetContext(handler_.get()))->close();
    handler_ = Ref();
}
