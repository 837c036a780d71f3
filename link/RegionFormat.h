#pragma once
// The shared-memory region as both parties see it: the file and the checks it
// must pass, its mapping, the header laid over its first 256 bytes, the ring
// after it, the clock heartbeats are stamped with and the rule that tells a
// fresh stamp from a stale one. The link, the companion stand-in, the tests and
// the benchmark all take these from here, so a rule of the contract with the
// desktop application changes in one place.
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
// spelt out at each use. Beside each field: who writes it, then who reads it
// ("claim": the serving link's `initHeader`; "audio": the link's audio calls;
// "tick": the link's timer judgement; "status": its pread status reads).
struct MonitorShmHeader
{
    // Claim. The companion, to recognise the region; the link never reads it.
    std::atomic<std::uint32_t> magic;
    // Claim. The companion; the link never reads it.
    std::atomic<std::uint32_t> version;
    // Claim (2), audio (the host's output count). Audio (the ring's stride),
    // the companion (its frame stride), status.
    std::atomic<std::uint32_t> channels;
    // Claim (8192), the tick's mend of a 0, a companion that sizes its own
    // ring. Audio (the ring's slots), the tick (0 is damage), the companion.
    std::atomic<std::uint32_t> capacityFrames;
    // Audio. The companion, status.
    std::atomic<std::uint32_t> hostSampleRate;
    // Audio (0 after a claim). The companion, to know how far ahead to write.
    std::atomic<std::uint32_t> hostBlockSize;
    // `hostLive`: the claim, the heartbeat, a lock holder's release clears
    // it. `appLive`: the companion. Both parties and status (liveness).
    std::atomic<std::uint32_t> flags;
    // Audio (0 after a claim). Status.
    std::atomic<std::uint32_t> underrunCount;
    // The companion (0 after a claim). Audio, the tick (the companion's
    // progress).
    std::atomic<std::uint64_t> writePos;
    // Audio (0 after a claim). The companion (room left in the ring).
    std::atomic<std::uint64_t> readPos;
    // The claim and every heartbeat. The companion (the plug-in's liveness).
    std::atomic<std::uint64_t> hostHeartbeatNs;
    // The companion. Status and the tick (its liveness and progress).
    std::atomic<std::uint64_t> appHeartbeatNs;
    // Zero from the claim. Nobody.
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

// The ring of interleaved float frames, right after the header.
inline float* ringOf (MonitorShmHeader* region)
{
    return reinterpret_cast<float*> (reinterpret_cast<std::uint8_t*> (region) + headerBytes);
}

inline const float* ringOf (const MonitorShmHeader* region)
{
    return reinterpret_cast<const float*> (reinterpret_cast<const std::uint8_t*> (region) + headerBytes);
}

// The wall clock in nanoseconds since the Unix epoch, read in microseconds and
// multiplied by 1000: what the plug-in stamps its heartbeat with and what every
// stamp's age is measured against. The one outside call the audio path makes.
std::uint64_t nowNs();

// A heartbeat is fresh while it is younger than the window. A stamp ahead of
// the clock counts as age 0; the rule stays unsigned throughout, so neither a
// stamp far in the future nor a clock near either end of its range flips it.
constexpr bool isFresh (std::uint64_t stampNs, std::uint64_t now)
{
    const std::uint64_t age = now >= stampNs ? now - stampNs : 0;
    return age < appLiveWindowNs;
}

// The companion application is live: it has set `appLive` and its heartbeat is fresh.
constexpr bool companionIsLive (std::uint32_t flags, std::uint64_t appHeartbeatNs, std::uint64_t now)
{
    return (flags & appLive) != 0 && isFresh (appHeartbeatNs, now);
}

// Opens the region file read-write without following a symbolic link in the
// last path component; O_NONBLOCK keeps a FIFO planted at the path from hanging
// the open (it means nothing for the regular file we accept). With `create`, a
// missing file is created with mode 0600; an existing one is left as it is.
// Returns the descriptor, or -1 with errno from the open.
int openRegionFile (const std::string& path, bool create);

// Only this user's own regular file with a single link may serve as the
// region: a second link could be a path another user controls. A party that
// maps the file without sizing it first asks for `minimumBytes`.
bool isUsableRegionFile (int descriptor, std::size_t minimumBytes = 0);

// Which of those checks the file at a path fails, so that every tool that
// refuses it says so in the same words.
enum class RegionRefusal
{
    none, // usable
    missing, // nothing at the path
    symbolicLink, // never followed: it could point anywhere
    folder,
    fifo,
    notRegular, // a socket or a device
    anotherUsers,
    moreThanOneLink,
    shorterThanRegion, // shorter than asked (not yet sized, or cut)
    cannotOpen, // the system refused to open it (permissions, too many files)
};

struct RegionFileCheck
{
    RegionRefusal refusal = RegionRefusal::none;
    std::string why; // "a FIFO", "a file of user 65534", ...; empty when usable
};

// Looks at the file at `path` without following a link and without waiting on
// a FIFO, opening it as `openRegionFile` does, and says the first check it
// fails: missing, a symbolic link, a folder, a FIFO, not a regular file,
// another user's, more than one link, shorter than `minimumBytes`. Any thread;
// the answer is of that moment only.
RegionFileCheck checkRegionFile (const std::string& path, std::size_t minimumBytes = regionBytes);

// Gives the open region file its length, `regionBytes`, with every byte of it
// backed by storage, for the party that claims the region; a longer file
// keeps its length and has its first `regionBytes` backed. A file that merely
// has the length may be sparse, and the first store into a hole of its
// mapping is a SIGBUS when the disk is full; here a full disk (or a file-size
// limit the file would have to grow past) fails the call instead. The content may be zeroed on the way (the
// claim zero-fills it anyway). Each kernel spells the allocation its own way
// (RegionSizing<platform>.cpp).
bool sizeRegionFile (int descriptor);

// One header word of the file behind `descriptor`, at `offset`, by pread: on
// a file too short to hold it that returns short where a load through a
// mapping would fault. False then, or on any error, with `value` as it was.
// The link's status reads and the tools' looks at a file they do not map.
bool readHeaderWord (int descriptor, std::size_t offset, std::uint32_t& value);
bool readHeaderWord (int descriptor, std::size_t offset, std::uint64_t& value);

// A read-write shared mapping of `regionBytes` of the open region file, or
// null; `unmapRegion` gives it back.
MonitorShmHeader* mapRegion (int descriptor);
void unmapRegion (MonitorShmHeader* region);

// The mapping for a party that does not size the file itself: null unless the
// file is usable and already full length, since a load past its end faults.
MonitorShmHeader* mapSizedRegion (int descriptor);

//==============================================================================
// The ring's rules, for its reader (the link) and its writers (the companion
// application, the companion stand-in). Each takes the header words as it
// reads them and trusts none: whatever they say, no index leaves the ring.

// The file every party opens: /tmp/kestrune-monitor-<euid>.shm, the
// effective user id in decimal.
std::string regionFilePath();

// Frames the ring holds: capacityFrames, but never more than the mapping has room for.
constexpr std::uint32_t ringSlots (std::uint32_t capacityFrames)
{
    return capacityFrames < ringFrames ? capacityFrames : ringFrames;
}

// Floats per frame: channels, but never more than maxChannels.
constexpr std::uint32_t frameStride (std::uint32_t channels) { return channels < maxChannels ? channels : maxChannels; }

// Frames written and not yet read: none while the reader is at or past the
// writer (a writer that rewound, or a fresh claim).
constexpr std::uint64_t bufferedFrames (std::uint64_t writePos, std::uint64_t readPos)
{
    return writePos > readPos ? writePos - readPos : 0;
}

} // namespace kestrune
