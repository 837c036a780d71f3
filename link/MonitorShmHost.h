#pragma once
// The plug-in's end of the monitor link: the shared-memory region the companion
// application writes into, and the object that claims, serves or watches it.
// Plain C++ and POSIX only; nothing here may depend on JUCE.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace kestrune
{

inline constexpr std::size_t regionBytes = 524544;
inline constexpr std::size_t headerBytes = 256;
inline constexpr std::uint32_t ringFrames = 8192;
inline constexpr std::uint32_t maxChannels = 16;
inline constexpr std::uint32_t layoutVersion = 2;
inline constexpr std::uint32_t headerMagic = 0x4B524D31; // 'KRM1'
inline constexpr std::uint64_t appLiveWindowNs = 2000000000ull;

inline constexpr std::uint32_t hostLive = 1u << 0;
inline constexpr std::uint32_t appLive = 1u << 1;

// Laid over the first 256 bytes of the file. Both processes touch these words
// concurrently, so every field is an atomic of its own width: a relaxed load or
// store is a single aligned access, and the orders the protocol needs are
// spelt out at each use.
struct MonitorShmHeader
{
    std::atomic<std::uint32_t> magic;
    std::atomic<std::uint32_t> version;
    std::atomic<std::uint32_t> channels;
    std::atomic<std::uint32_t> capacityFrames;
    std::atomic<std::uint32_t> hostSampleRate;
    std::atomic<std::uint32_t> hostBlockSize;
    std::atomic<std::uint32_t> flags;
    std::atomic<std::uint32_t> underrunCount;
    std::atomic<std::uint64_t> writePos;
    std::atomic<std::uint64_t> readPos;
    std::atomic<std::uint64_t> hostHeartbeatNs;
    std::atomic<std::uint64_t> appHeartbeatNs;
    std::uint8_t reserved[192];
};

static_assert (sizeof (MonitorShmHeader) == headerBytes);
static_assert (offsetof (MonitorShmHeader, magic) == 0);
static_assert (offsetof (MonitorShmHeader, version) == 4);
static_assert (offsetof (MonitorShmHeader, channels) == 8);
static_assert (offsetof (MonitorShmHeader, capacityFrames) == 12);
static_assert (offsetof (MonitorShmHeader, hostSampleRate) == 16);
static_assert (offsetof (MonitorShmHeader, hostBlockSize) == 20);
static_assert (offsetof (MonitorShmHeader, flags) == 24);
static_assert (offsetof (MonitorShmHeader, underrunCount) == 28);
static_assert (offsetof (MonitorShmHeader, writePos) == 32);
static_assert (offsetof (MonitorShmHeader, readPos) == 40);
static_assert (offsetof (MonitorShmHeader, hostHeartbeatNs) == 48);
static_assert (offsetof (MonitorShmHeader, appHeartbeatNs) == 56);
static_assert (offsetof (MonitorShmHeader, reserved) == 64);
static_assert (sizeof (std::atomic<std::uint32_t>) == 4 && alignof (std::atomic<std::uint32_t>) == 4);
static_assert (sizeof (std::atomic<std::uint64_t>) == 8 && alignof (std::atomic<std::uint64_t>) == 8);
static_assert (std::atomic<std::uint32_t>::is_always_lock_free);
static_assert (std::atomic<std::uint64_t>::is_always_lock_free);
static_assert (regionBytes == headerBytes + std::size_t (ringFrames) * maxChannels * sizeof (float));

// A read-write shared mapping of `regionBytes` of the open region file, or
// null. Shared by every party that maps the region in this code base.
MonitorShmHeader* mapRegion (int descriptor);

class MonitorShmHost
{
public:
    MonitorShmHost() = default;
    ~MonitorShmHost();
    MonitorShmHost (const MonitorShmHost&) = delete;
    MonitorShmHost& operator= (const MonitorShmHost&) = delete;

    static std::string defaultPath();

    bool open();
    bool tryTakeOver();
    void touchHeartbeat();
    void setHostConfig (std::uint32_t sampleRate, std::uint32_t blockSize, std::uint32_t channelCount);
    void pullPlanar (float* const* outputs, int numChannels, int numFrames);
    void close();

    bool appIsLive() const;
    std::uint32_t hostSampleRate() const;
    int negotiatedChannels() const;
    std::uint32_t underruns() const;

    bool isActive() const { return active.load (std::memory_order_acquire); }
    bool isStandby() const { return standby.load (std::memory_order_acquire); }

    MonitorShmHeader* header() const { return mapping; }
    float* samples() const;
    std::uint64_t nowNs() const;

private:
    void initHeader();
    void release();
    template <typename T> T headerWord (const std::atomic<T>& field) const;

    int fd = -1;
    MonitorShmHeader* mapping = nullptr;
    std::size_t mappingSize = 0;
    std::atomic<bool> active { false };
    std::atomic<bool> standby { false };
};

} // namespace kestrune
