/*
 * Builds sample buffers and channel pointer arrays whose end is the end of usable memory, so that
 * an access past it faults or trips ASan. Small ones are heap blocks, large ones end at a
 * PROT_NONE page. Buffers are filled from one shared sentinel image, which holdsSentinel compares
 * against later. Large pointer arrays share the tail of a single mapping, so only one may be alive
 * at a time.
 */
#include "GuardedBuffers.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

#include "FuzzCheck.h"
#include "MonitorShmHost.h"

namespace kestrune::fuzz
{

namespace
{
const std::size_t pageBytes = (std::size_t)::sysconf (_SC_PAGESIZE);
// A sentinel pattern as long as any stretch that is checked.
constexpr std::size_t checkedLimit = std::max<std::size_t> (heapFramesLimit, ringFrames + 1024);

const std::vector<std::uint32_t>& sentinelImage()
{
    static const std::vector<std::uint32_t> image (checkedLimit, sentinel);
    return image;
}
}

Buffer::~Buffer()
{
    if (mapped != nullptr)
        ::munmap (mapped, mappedBytes);
}

std::unique_ptr<Buffer> makeBuffer (int frames)
{
    auto b = std::make_unique<Buffer>();
    const auto count = (std::size_t) frames;
    b->frames = count;
    if (frames <= heapFramesLimit)
    {
        b->heap.reset (new float[count == 0 ? 1 : count]);
        b->data = b->heap.get();
        b->checked = count;
    }
    else
    {
        // The buffer ends where an inaccessible page starts.
        const std::size_t bytes = count * sizeof (float);
        // Rounded up to whole pages: with 4096-byte pages, 20001 frames take 80004 bytes, span is
        // 81920 and data starts 1916 bytes in.
        const std::size_t span = (bytes + pageBytes - 1) / pageBytes * pageBytes;
        b->mappedBytes = span + pageBytes;
        b->mapped = ::mmap (nullptr, b->mappedBytes, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        CHECK (b->mapped != MAP_FAILED);
        auto* guard = static_cast<std::uint8_t*> (b->mapped) + span;
        CHECK (::mprotect (guard, pageBytes, PROT_NONE) == 0);
        b->data = reinterpret_cast<float*> (guard - bytes);
        // Filling it all would commit every page of a huge mapping, so only the start and the last
        // sample are marked.
        b->checked = std::min<std::size_t> (count, ringFrames + 1024);
        std::memcpy (b->data + count - 1, &sentinel, sizeof sentinel);
    }
    std::memcpy (b->data, sentinelImage().data(), b->checked * sizeof (float));
    return b;
}

bool holdsSentinel (const float* from, std::size_t count)
{
    CHECK (count <= checkedLimit);
    // Compared as bytes, since the sentinel is a NaN and equals nothing as a float.
    return std::memcmp (from, sentinelImage().data(), count * sizeof (float)) == 0;
}

namespace
{
// PointerArray::largest null pointers, then a page that faults.
float** sharedPointerEnd()
{
    static float** const end = []
    {
        const std::size_t bytes = (std::size_t) PointerArray::largest * sizeof (float*);
        void* p = ::mmap (nullptr, bytes + pageBytes, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        CHECK (p != MAP_FAILED);
        auto* guard = static_cast<std::uint8_t*> (p) + bytes;
        CHECK (::mprotect (guard, pageBytes, PROT_NONE) == 0);
        return reinterpret_cast<float**> (guard);
    }();
    return end;
}
}

PointerArray::PointerArray (int entries)
{
    const auto count = (std::size_t) std::max (entries, 0);
    CHECK (count <= (std::size_t) largest);
    if (count <= 4096)
    {
        // At least one element even for no entries: set() takes an empty vector to mean the shared
        // mapping.
        small.assign (std::max<std::size_t> (count, 1), nullptr);
        base = small.data();
    }
    else
        base = sharedPointerEnd() - count;
}

void PointerArray::set (int index, float* pointer)
{
    base[index] = pointer;
    if (small.empty())
        setInShared.push_back (index);
}

PointerArray::~PointerArray()
{
    // Resets just the entries that were set, instead of walking up to 2^22 pointers.
    for (const int index : setInShared)
        base[index] = nullptr; // null again for the next pull
}

} // namespace kestrune::fuzz
