#pragma once
// Output buffers of exactly the size a pull is told, so that one sample too
// far is a crash: exact heap blocks (ASan's redzones) for short blocks,
// unreserved mappings ending at an inaccessible page for huge ones. Every
// buffer starts filled with a sentinel, so what the link left alone shows.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace kestrune::fuzz
{

inline constexpr std::uint32_t sentinel = 0x7fc0dead; // a NaN no copy produces by chance
inline constexpr int heapFramesLimit = 20000; // above this, buffers are reserved mappings

struct Buffer
{
    float* data = nullptr;
    std::size_t frames = 0;
    std::size_t checked = 0; // samples at the start that carry the sentinel (the last one does too)
    std::unique_ptr<float[]> heap;
    void* mapped = nullptr;
    std::size_t mappedBytes = 0;

    Buffer() = default;
    Buffer (const Buffer&) = delete;
    Buffer& operator= (const Buffer&) = delete;
    ~Buffer();
};

// `frames` >= 0 samples, ending exactly where they must.
std::unique_ptr<Buffer> makeBuffer (int frames);

// Whether `count` samples from `from` all still hold the sentinel.
bool holdsSentinel (const float* from, std::size_t count);

// An array of `entries` channel pointers, all null until set, ending where the
// link must stop reading: exact heap blocks for a few entries, for millions
// the tail of one mapping made once that ends at an inaccessible page (made
// afresh for every pull, their zero pages would be most of a pull's time).
class PointerArray
{
public:
    static constexpr int largest = 1 << 22;

    explicit PointerArray (int entries);
    ~PointerArray();
    PointerArray (const PointerArray&) = delete;
    PointerArray& operator= (const PointerArray&) = delete;
    float** data() const { return base; }
    void set (int index, float* pointer);

private:
    std::vector<float*> small;
    std::vector<int> setInShared;
    float** base = nullptr;
};

} // namespace kestrune::fuzz
