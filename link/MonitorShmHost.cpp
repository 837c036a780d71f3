#include "MonitorShmHost.h"
#include "PlanarCopy.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrune
{

namespace
{
    constexpr auto relaxed = std::memory_order_relaxed;
    // Both parties change `flags`, each its own bit, and the contract with the
    // companion application has every such change sequentially consistent.
    constexpr auto flagOrder = std::memory_order_seq_cst;

    // The audio thread's count and its look at `active` against the message
    // thread's clearing of `active` and its look at the count: all four
    // sequentially consistent, so at least one side sees the other.
    constexpr auto visitOrder = std::memory_order_seq_cst;

    // An audio call copies at most a ring and never waits, so this only runs
    // out when the audio thread is not being scheduled at all.
    constexpr auto audioLeaveWait = std::chrono::seconds (2);

    // Every byte of the file has storage behind it, as the claim's sizing
    // leaves it (st_blocks counts 512-byte units on Linux and macOS).
    bool fullyBacked (const struct stat& info) { return (std::uint64_t) info.st_blocks * 512u >= regionBytes; }

    bool lockExclusively (int descriptor) { return ::flock (descriptor, LOCK_EX | LOCK_NB) == 0; }
}

// An audio call inside the link: counted in before it looks at `active`, and
// out again when it returns. It may touch the mapping only if `entered`.
class MonitorShmHost::AudioVisit
{
public:
    explicit AudioVisit (MonitorShmHost& link) : owner (link)
    {
        owner.audioInside.fetch_add (1, visitOrder);
        entered = owner.active.load (visitOrder) && owner.mapping != nullptr;
    }
    ~AudioVisit() { owner.audioInside.fetch_sub (1, std::memory_order_release); }
    AudioVisit (const AudioVisit&) = delete;
    AudioVisit& operator= (const AudioVisit&) = delete;

    bool entered = false;

private:
    MonitorShmHost& owner;
};

MonitorShmHost::~MonitorShmHost() { release(); }

std::string MonitorShmHost::defaultPath()
{
    return "/tmp/kestrune-monitor-" + std::to_string ((std::uint32_t) ::geteuid()) + ".shm";
}

void MonitorShmHost::close() { release(); }

void MonitorShmHost::release()
{
    const bool served = active.load (relaxed);
    holdOffAudio(); // immediate: the owner keeps the audio calls away from the release
    letGo (served);
}

// Clears `active`, then waits until no audio call that may have seen it set
// is still inside. From then on the audio thread leaves the mapping alone
// until `active` is set again. False, with `active` left clear, when the wait
// ran out.
bool MonitorShmHost::holdOffAudio()
{
    active.store (false, visitOrder);
    if (audioInside.load (visitOrder) == 0)
        return true;

    const auto deadline = std::chrono::steady_clock::now() + audioLeaveWait;
    while (audioInside.load (visitOrder) != 0)
    {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

// The release once the audio thread is held off; `served` tells whether the
// link was active before.
void MonitorShmHost::letGo (bool served)
{
    if (served && mapping != nullptr)
        mapping->flags.fetch_and (~hostLive, flagOrder);

    unmapRegion (mapping);
    mapping = nullptr;

    // The lock is given back explicitly: `close` frees it only with the last
    // reference to the open file, and the kernel may drop the unmapped
    // region's reference a moment later, so a standing-by instance's next
    // try could still be refused.
    if (fd >= 0)
    {
        ::flock (fd, LOCK_UN);
        ::close (fd);
    }

    fd = -1;
    active.store (false, std::memory_order_release);
    standby.store (false, std::memory_order_release);
}

bool MonitorShmHost::open()
{
    release();

    const int descriptor = openRegionFile (defaultPath(), true);
    if (descriptor < 0)
        return false;

    if (! isUsableRegionFile (descriptor))
    {
        ::close (descriptor);
        return false;
    }

    const bool won = lockExclusively (descriptor);
    if (won && ! sizeRegionFile (descriptor))
    {
        ::close (descriptor);
        return false;
    }

    mapping = mapRegion (descriptor);
    if (mapping == nullptr)
    {
        ::close (descriptor);
        return false;
    }

    fd = descriptor;

    if (won)
        serve();
    else
        standby.store (true, std::memory_order_release);
    return true;
}

// Only once the region is re-initialised may the audio thread see `active`.
void MonitorShmHost::serve()
{
    struct stat info {};
    backedAtClaim = ::fstat (fd, &info) == 0 && fullyBacked (info);
    initHeader();
    standby.store (false, std::memory_order_release);
    active.store (true, std::memory_order_release);
    touchHeartbeat();
}

void MonitorShmHost::initHeader()
{
    std::memset (static_cast<void*> (mapping), 0, regionBytes);

    // Release stores keep the companion from seeing these out of order.
    constexpr auto ordered = std::memory_order_release;
    mapping->magic.store (headerMagic, ordered);
    mapping->version.store (layoutVersion, ordered);
    mapping->channels.store (2, ordered);
    mapping->capacityFrames.store (ringFrames, ordered);
    mapping->flags.store (hostLive, ordered);
    mapping->writePos.store (0, ordered);
    mapping->readPos.store (0, ordered);
}

bool MonitorShmHost::tryTakeOver()
{
    if (active.load (relaxed))
        return true;
    if (! standby.load (relaxed) || fd < 0 || mapping == nullptr)
        return false;
    if (! lockExclusively (fd))
        return false;

    // The path is checked with the lock held: a file the path no longer names
    // is nobody's region, and serving it would leave the one at the path unserved.
    if (! pathNamesOpenFile() || ! sizeRegionFile (fd))
    {
        ::flock (fd, LOCK_UN);
        return false;
    }

    serve();
    return true;
}

void MonitorShmHost::keepRegion()
{
    if (fd < 0 || mapping == nullptr)
        return;

    const bool served = active.load (relaxed);
    if (! pathNamesOpenFile())
    {
        if (! holdOffAudio())
        {
            active.store (served, std::memory_order_release);
            return;
        }
        letGo (served);
        open();
        return;
    }

    if (! served || regionIsIntact())
        return;

    if (! holdOffAudio())
    {
        active.store (true, std::memory_order_release);
        return;
    }
    if (! sizeRegionFile (fd))
    {
        // A region we cannot size is not served: whoever can, may.
        ::flock (fd, LOCK_UN);
        standby.store (true, std::memory_order_release);
        return;
    }
    serve();
}

bool MonitorShmHost::pathNamesOpenFile() const
{
    struct stat atPath {}, opened {};
    return ::lstat (defaultPath().c_str(), &atPath) == 0 && ::fstat (fd, &opened) == 0
        && atPath.st_dev == opened.st_dev && atPath.st_ino == opened.st_ino;
}

// A file shortened and grown again has its length but holes where it was
// cut, and a store into a hole faults when the disk is full: where the file
// system showed the claim's storage whole, holes count as a shortening. (One
// that compresses zeros never shows it whole and is not judged by it.) The
// header is read with pread, which returns short on a shortened file instead
// of faulting as a load through the mapping would.
bool MonitorShmHost::regionIsIntact() const
{
    struct stat info {};
    if (::fstat (fd, &info) != 0 || info.st_size < (off_t) regionBytes || (backedAtClaim && ! fullyBacked (info)))
        return false;

    std::uint32_t words[4] {}; // magic, version, channels, capacityFrames
    return ::pread (fd, words, sizeof words, 0) == (ssize_t) sizeof words
        && words[0] == headerMagic && words[1] == layoutVersion && words[3] == ringFrames;
}

void MonitorShmHost::touchHeartbeat()
{
    AudioVisit visit (*this);
    if (visit.entered)
        stampHeartbeat();
}

void MonitorShmHost::stampHeartbeat()
{
    mapping->flags.fetch_or (hostLive, flagOrder);
    mapping->hostHeartbeatNs.store (nowNs(), relaxed);
}

void MonitorShmHost::setHostConfig (std::uint32_t sampleRate, std::uint32_t blockSize, std::uint32_t channelCount)
{
    AudioVisit visit (*this);
    if (! visit.entered)
        return;

    mapping->hostSampleRate.store (sampleRate, relaxed);
    mapping->hostBlockSize.store (blockSize, relaxed);

    // Frames already buffered were written with the old stride: drop them.
    if (channelCount >= 1 && channelCount <= maxChannels && channelCount != mapping->channels.load (relaxed))
    {
        mapping->channels.store (channelCount, relaxed);
        mapping->readPos.store (mapping->writePos.load (std::memory_order_acquire), std::memory_order_release);
    }

    stampHeartbeat();
}

void MonitorShmHost::pullPlanar (float* const* outputs, int numChannels, int numFrames)
{
    if (outputs == nullptr || numFrames <= 0 || numChannels <= 0)
        return;
    AudioVisit visit (*this);
    if (! visit.entered)
        return;

    const std::uint32_t capacity = mapping->capacityFrames.load (relaxed);
    const std::uint32_t channels = mapping->channels.load (relaxed);
    if (capacity == 0 || channels == 0)
        return;

    const std::uint64_t slots = std::min (capacity, ringFrames);
    const std::uint32_t stride = std::min (channels, maxChannels);

    const std::uint64_t writePos = mapping->writePos.load (std::memory_order_acquire);
    const std::uint64_t readPos = mapping->readPos.load (relaxed);
    std::uint64_t available = writePos > readPos ? writePos - readPos : 0;
    std::uint64_t position = readPos;

    if (available > slots)
    {
        // More than a whole ring ahead: what is there is already overwritten.
        position = writePos;
        available = 0;
    }

    const auto frames = (std::uint32_t) numFrames;
    const auto copied = (std::uint32_t) std::min<std::uint64_t> (available, frames);
    if (copied > 0)
    {
        // At most two contiguous runs: up to the ring's end, then from its start.
        const auto slot = (std::uint32_t) (position % slots);
        const auto firstRun = std::min<std::uint32_t> (copied, (std::uint32_t) slots - slot);
        const float* ring = samples();
        copyFramesToPlanar (ring + (std::size_t) slot * stride, ring, firstRun, copied, stride, outputs, numChannels);
        position += copied;
    }

    mapping->readPos.store (position, std::memory_order_release);

    if (const auto missing = frames - copied; missing > 0)
        mapping->underrunCount.fetch_add (missing, std::memory_order_seq_cst);

    stampHeartbeat();
}

// A standby instance never sized the file, and whoever holds the lock may
// shrink it at any moment, as may any process of this user while we serve: a
// load through the mapping past the end is a SIGBUS, and a length check
// before the load leaves a window. So header words are read with pread,
// which returns short instead of faulting. Status reads run on the message
// thread only.
template <typename T>
T MonitorShmHost::headerWord (const std::atomic<T>& field) const
{
    if (mapping == nullptr)
        return 0;

    struct stat info {};
    if (::fstat (fd, &info) != 0 || info.st_size < (off_t) regionBytes)
        return 0;
    const auto offset = reinterpret_cast<const std::uint8_t*> (&field) - reinterpret_cast<const std::uint8_t*> (mapping);
    T value {};
    return ::pread (fd, &value, sizeof value, (off_t) offset) == (ssize_t) sizeof value ? value : 0;
}

bool MonitorShmHost::appIsLive() const
{
    if (mapping == nullptr)
        return false;

    const std::uint32_t flags = headerWord (mapping->flags);
    const std::uint64_t now = nowNs();
    return companionIsLive (flags, headerWord (mapping->appHeartbeatNs), now);
}

std::uint32_t MonitorShmHost::hostSampleRate() const
{
    return mapping == nullptr ? 0 : headerWord (mapping->hostSampleRate);
}

int MonitorShmHost::negotiatedChannels() const
{
    return mapping == nullptr ? 0 : (int) headerWord (mapping->channels);
}

std::uint32_t MonitorShmHost::underruns() const
{
    return mapping == nullptr ? 0 : headerWord (mapping->underrunCount);
}

float* MonitorShmHost::samples() const
{
    return mapping == nullptr ? nullptr : ringOf (mapping);
}

} // namespace kestrune
