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
inline constexpr int heapFramesLimit = 20000;         // above this, buffers are reserved mappings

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

// An array of `entries` channel pointers, all null until set; counts in the
// millions get a mapping of their own rather than a heap block.
class PointerArray
{
public:
    explicit PointerArray (int entries);
    ~PointerArray();
    PointerArray (const PointerArray&) = delete;
    PointerArray& operator= (const PointerArray&) = delete;
    float** data() const { return base; }

private:
    std::vector<float*> small;
    float** base = nullptr;
    std::size_t bytes = 0;
};

} // namespace kestrune::fuzz
