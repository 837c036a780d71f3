/* kestrune_writer.h: a companion application's writer into the Kestrune
 * Monitor plug-in's region, in one header (C11 or C++17, POSIX: Linux and
 * macOS). It keeps every rule of link/REGION.md, so an application needs
 * nothing else. Include it before any other header (on Linux it asks for
 * _GNU_SOURCE, for renameat2), and link with -pthread.
 *
 *     static kw_writer w;                 // zeroed: the defaults
 *     w.min_lead = 256;                   // optional: frames beyond the block
 *     kw_open (&w, NULL, 1);              // this user's region; makes it if missing
 *                                         // (0: nothing usable yet; kw_follow looks again)
 *     kw_start (&w);                      // or call kw_follow (&w) every ~10 ms
 *     // the audio thread, once per cycle:
 *     kw_format f;
 *     uint32_t n = kw_wanted (&w, &f);    // frames to write now, and how
 *     render (buffer, f.position, n, f.channels, f.rate); // interleaved
 *     kw_write (&w, &f, buffer, n);       // 0: a claim or a channel change came
 *     // at the end, after the audio thread's last call:
 *     kw_close (&w);
 *
 * Threads. kw_wanted and kw_write are the real-time calls, for one audio
 * thread at a time; kw_status (a kw_state: served, rate, channels, the lead,
 * underruns, claims, ...) is for that thread or any other. None allocates,
 * takes a lock or makes a system call but the clock read. kw_open, kw_attach, kw_follow, kw_start and
 * kw_close are the housekeeping, on another thread: the application's own
 * (kw_follow about every 10 ms) or the one kw_start begins (kw_close ends it).
 * kw_follow may wait for the audio thread to leave a file it retires; the
 * audio thread never waits for it.
 *
 * What it does for you. It maps only this user's single-link regular file of
 * full length (never O_TRUNC, O_CREAT on the path or flock); makes a missing
 * file whole (storage allocated) and renames it there only if nothing is
 * there. It notices every claim (including two 4 to 7 ms apart at a host's
 * start) and writes on from the claim's position with the published channels;
 * sets appLive and stamps at each real-time call (a writer that stops calling
 * stops being live). It keeps the lead: the whole ring after each claim until
 * the plug-in first pulls, then the largest block pulled (10 ms more when the
 * blocks vary), at least min_lead. When the path names another file, the new
 * file is live at once and the old one is fed until the new one is claimed,
 * or for kw_follow_bound_ms at most. kw_attach writes through a mapping the
 * caller owns and gives back (no path, no file).
 *
 * A claim or a channel change drops what was buffered; frames kw_write did
 * not publish are rendered again after the next kw_wanted, from its
 * position (a claim's is 0). A claim publishes 2 channels: with any other
 * layout, the plug-in's first block after it drops what is buffered and is
 * silent (the plug-in counts it as underruns). Set `silent` before kw_open
 * for a writer that never announces itself (tests of the plug-in). */
#ifndef KESTRUNE_WRITER_H
#define KESTRUNE_WRITER_H

#if ! defined(__APPLE__) && ! defined(_GNU_SOURCE) /* glibc: renameat2 */
#define _GNU_SOURCE
#endif

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

/* C++ sources that include the library (the stand-in) build with warnings
 * against NULL, which C spells no other way. */
#ifdef __cplusplus
#define KW_STATIC_ASSERT(what, why) static_assert (what, why)
#define KW_NULL nullptr
#else
#define KW_STATIC_ASSERT(what, why) _Static_assert(what, why)
#define KW_NULL NULL
#endif

#ifdef __cplusplus
extern "C"
{
#endif

enum
{
    kw_region_bytes = 524544,
    kw_header_bytes = 256,
    kw_ring_frames = 8192,
    kw_max_channels = 16,
    kw_host_live = 1,
    kw_app_live = 2,
    /* How long the old file is fed at most when the path names a new one
         * nobody claims: four of the plug-in's 8 Hz looks. */
    kw_follow_bound_ms = 500,
    /* Samples per second assumed before the host publishes its rate. */
    kw_default_rate = 48000
};

/* The region's first 256 bytes. Both processes touch these words at once:
     * each is read and written whole, through the __atomic builtins only. */
typedef struct kw_header
{
    uint32_t magic, version, channels, capacityFrames;
    uint32_t hostSampleRate, hostBlockSize, flags, underrunCount;
    uint64_t writePos, readPos, hostHeartbeatNs, appHeartbeatNs;
    uint8_t reserved[192];
} kw_header;

KW_STATIC_ASSERT (sizeof (kw_header) == kw_header_bytes, "the header is 256 bytes");
KW_STATIC_ASSERT (offsetof (kw_header, channels) == 8, "channels at 8");
KW_STATIC_ASSERT (offsetof (kw_header, hostSampleRate) == 16, "hostSampleRate at 16");
KW_STATIC_ASSERT (offsetof (kw_header, flags) == 24, "flags at 24");
KW_STATIC_ASSERT (offsetof (kw_header, writePos) == 32, "writePos at 32");
KW_STATIC_ASSERT (offsetof (kw_header, appHeartbeatNs) == 56, "appHeartbeatNs at 56");
KW_STATIC_ASSERT (offsetof (kw_header, reserved) == 64, "reserved from 64");
KW_STATIC_ASSERT (kw_region_bytes == kw_header_bytes + kw_ring_frames * kw_max_channels * sizeof (float),
                  "the ring fills the file");

/* One mapped file. */
typedef struct kw_file
{
    kw_header* header; /* null: none */
    int fd; /* -1: a mapping the caller owns */
    dev_t device;
    ino_t inode;
    uint32_t generation; /* a new number for each file mapped */
} kw_file;

/* What the audio thread keeps of the file it writes. */
typedef struct kw_rt
{
    uint32_t generation; /* of the file this is about */
    uint64_t stored; /* the writePos published last */
    uint64_t stamp; /* the appHeartbeatNs stored last: a claim's zero-fill erases it */
    uint64_t readSeen, underrunsSeen;
    uint32_t channelsSeen;
    int pulled; /* the plug-in pulled a block since the claim */
    uint32_t smallest;
    /* Read by kw_status from any thread: atomics. */
    uint32_t block, largest, lead;
    uint64_t claims, written;
} kw_rt;

typedef struct kw_writer
{
    /* Settings, before kw_open or kw_attach. */
    uint32_t min_lead; /* the least kept ahead once the plug-in pulls */
    int silent; /* nonzero: never set appLive nor stamp (tests of a writer that does not announce) */

    /* The library's own, shared by the threads through atomics. */
    char path[128]; /* empty: attached */
    kw_file files[2];
    int active, pending; /* indices into files, -1: none */
    uint64_t pendingUntilNs;
    uint32_t epoch; /* odd while a real-time call runs */
    uint32_t readers; /* kw_status calls running */
    uint32_t nextGeneration;
    uint64_t moves; /* times the writer moved to a new file */
    kw_rt rt;
    pthread_t thread;
    int threadStarted, threadStop;
} kw_writer;

/* How kw_wanted's frames are to be rendered. */
typedef struct kw_format
{
    uint64_t position; /* the ring position of the first frame */
    uint32_t channels; /* samples per frame; 0: write nothing now */
    uint32_t rate; /* the host's sample rate; 0 until the plug-in is prepared */
} kw_format;

typedef struct kw_state
{
    int mapped, served, moving; /* a file is mapped; a plug-in serves it; a new one waits for its claim */
    uint32_t rate, channels, slots, underruns;
    uint32_t block, largest_block, lead; /* the last block pulled, the largest since the claim, the lead kept */
    uint64_t buffered, position, claims, frames_written, moves;
} kw_state;

#define KW_LOAD(p) __atomic_load_n ((p), __ATOMIC_SEQ_CST)
#define KW_LOAD_RELAXED(p) __atomic_load_n ((p), __ATOMIC_RELAXED)
#define KW_STORE(p, v) __atomic_store_n ((p), (v), __ATOMIC_SEQ_CST)
#define KW_STORE_RELAXED(p, v) __atomic_store_n ((p), (v), __ATOMIC_RELAXED)
#define KW_SWAP(p, expected, v)                                                                                        \
    __atomic_compare_exchange_n ((p), (expected), (v), 0, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED)

/* The clock every stamp is read from: the wall clock in nanoseconds
     * since the Unix epoch, never 0 (0 is what a claim leaves). */
static inline uint64_t kw_now_ns (void)
{
    struct timespec now;
    clock_gettime (CLOCK_REALTIME, &now);
    const uint64_t ns = (uint64_t) now.tv_sec * 1000000000u + (uint64_t) now.tv_nsec;
    return ns != 0 ? ns : 1;
}

static inline uint32_t kw_min32 (uint32_t a, uint32_t b) { return a < b ? a : b; }

/* The region path of this user: /tmp/kestrune-monitor-<euid>.shm. */
static inline void kw_default_path (char* path, size_t size)
{
    snprintf (path, size, "/tmp/kestrune-monitor-%u.shm", (unsigned) geteuid());
}

/*==== Housekeeping: files ====*/

#ifdef KW_SYSTEM_CALLS_ELSEWHERE
/* For a build that checks the portable code apart from each system's own:
     * the two calls each kernel spells its own way are only declared. */
int kw_allocate (int fd);
int kw_move_unless_taken (const char* from, const char* to);
#else
/* Storage for every byte, not only the length: a sparse file faults on a
     * full disk and a plug-in refuses it under a file-size limit. */
static inline int kw_allocate (int fd)
{
#ifdef __APPLE__
    static const char zeros[65536];
    for (off_t done = 0; done < kw_region_bytes; done += (off_t) sizeof zeros)
    {
        const size_t chunk =
            kw_region_bytes - done < (off_t) sizeof zeros ? (size_t) (kw_region_bytes - done) : sizeof zeros;
        if (pwrite (fd, zeros, chunk, done) != (ssize_t) chunk)
            return 0;
    }
    return 1;
#else
    const int refused = posix_fallocate (fd, 0, kw_region_bytes);
    if (refused != 0)
        errno = refused; /* it says why by its result, not errno */
    return refused == 0;
#endif
}

/* Moved into place only if nothing is there: never over another's file. */
static inline int kw_move_unless_taken (const char* from, const char* to)
{
#ifdef __APPLE__
    return renamex_np (from, to, RENAME_EXCL) == 0;
#else
    return renameat2 (AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0;
#endif
}

#endif

/* The path names no file: a whole one is made under a temporary name
     * beside it (mkstemp: O_EXCL, mode 0600) and moved there. */
static inline int kw_create (const char* path)
{
    char temporary[160];
    snprintf (temporary, sizeof temporary, "%s.XXXXXX", path);
    const int fd = mkstemp (temporary);
    if (fd < 0)
        return 0;
    const int placed = fchmod (fd, 0600) == 0 && kw_allocate (fd) && kw_move_unless_taken (temporary, path);
    const int why = errno;
    close (fd);
    if (! placed)
        unlink (temporary);
    errno = why;
    return placed;
}

/* This user's regular file with one link, full length: what a plug-in
     * accepts, and all a mapping of the region may be over. */
static inline int kw_usable (const struct stat* info)
{
    return S_ISREG (info->st_mode) && info->st_uid == geteuid() && info->st_nlink == 1
           && info->st_size >= kw_region_bytes;
}

/* Opens (no O_CREAT, no O_TRUNC, no link followed, no wait on a FIFO),
     * checks and maps the file at the path. */
static inline int kw_map (const char* path, kw_file* file)
{
    struct stat info;
    const int fd = open (path, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return 0;
    void* mapped = MAP_FAILED;
    if (fstat (fd, &info) == 0 && kw_usable (&info))
        mapped = mmap (KW_NULL, kw_region_bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED)
    {
        close (fd);
        return 0;
    }
    file->header = (kw_header*) mapped;
    file->fd = fd;
    file->device = info.st_dev;
    file->inode = info.st_ino;
    return 1;
}

/* Gives a file back; with `clearLive`, clears appLive first, where that
     * store cannot fault (the file still whole and allocated). */
static inline void kw_leave (kw_file* file, int clearLive)
{
    struct stat info;
    if (file->header == KW_NULL)
        return;
    const int whole = file->fd < 0
                      || (fstat (file->fd, &info) == 0 && info.st_size >= kw_region_bytes
                          && (off_t) info.st_blocks * 512 >= kw_region_bytes);
    if (clearLive && whole)
        __atomic_fetch_and (&file->header->flags, ~(uint32_t) kw_app_live, __ATOMIC_SEQ_CST);
    if (file->fd >= 0)
    {
        munmap (file->header, kw_region_bytes);
        close (file->fd);
    }
    file->header = KW_NULL;
    file->fd = -1;
}

/* appLive and a stamp, for a file the audio thread does not write yet:
     * the plug-in follows a new file at once only when it is live. */
static inline void kw_announce (const kw_writer* w, kw_header* h)
{
    if (w->silent)
        return;
    __atomic_fetch_or (&h->flags, (uint32_t) kw_app_live, __ATOMIC_SEQ_CST);
    KW_STORE_RELAXED (&h->appHeartbeatNs, kw_now_ns());
}

/* A plug-in claimed it: it publishes hostLive, a ring and its channels. */
static inline int kw_claimed (kw_header* h)
{
    return (KW_LOAD (&h->flags) & kw_host_live) != 0 && KW_LOAD_RELAXED (&h->capacityFrames) != 0
           && KW_LOAD_RELAXED (&h->channels) != 0;
}

/* The new file becomes the one written once it is claimed or the bound
     * passed. Either thread; the swap decides once. */
static inline void kw_take_pending (kw_writer* w)
{
    const int pending = __atomic_load_n (&w->pending, __ATOMIC_ACQUIRE);
    int active = KW_LOAD (&w->active);
    if (pending < 0 || pending == active)
        return;
    if (! kw_claimed (w->files[pending].header) && kw_now_ns() < KW_LOAD (&w->pendingUntilNs))
        return;
    if (KW_SWAP (&w->active, &active, pending))
        __atomic_fetch_add (&w->moves, 1, __ATOMIC_RELAXED);
}

/* Waits until no call that began before now still looks at a file the
     * housekeeping is about to give back. */
static inline void kw_wait_for_callers (kw_writer* w)
{
    const uint32_t epoch = KW_LOAD (&w->epoch);
    const struct timespec pause = { 0, 100000 };
    while ((epoch & 1u) != 0 && KW_LOAD (&w->epoch) == epoch)
        nanosleep (&pause, KW_NULL);
    while (KW_LOAD (&w->readers) != 0)
        nanosleep (&pause, KW_NULL);
}

static inline void kw_init (kw_writer* w)
{
    w->path[0] = '\0';
    w->files[0].header = w->files[1].header = KW_NULL;
    w->files[0].fd = w->files[1].fd = -1;
    w->active = w->pending = -1;
    w->rt.generation = 0;
    w->threadStarted = 0;
}

/* Housekeeping, about every 10 ms: follows the path. When it names a new
     * usable file (or none: one is made), maps it, makes it live and waits
     * for its claim while the old one is still written; then retires the old
     * one. Returns 1 when it mapped a new file. */
static inline int kw_follow (kw_writer* w)
{
    if (w->path[0] == '\0')
        return 0;
    const int pending = __atomic_load_n (&w->pending, __ATOMIC_ACQUIRE);
    int active = KW_LOAD (&w->active);
    if (pending >= 0)
    {
        kw_take_pending (w); /* the audio thread may not be calling */
        active = KW_LOAD (&w->active);
        if (pending != active)
        {
            kw_announce (w, w->files[pending].header);
            return 0;
        }
        kw_wait_for_callers (w);
        kw_leave (&w->files[1 - pending], ! w->silent);
        __atomic_store_n (&w->pending, -1, __ATOMIC_RELEASE);
    }
    struct stat at;
    if (lstat (w->path, &at) != 0)
    {
        if (errno != ENOENT)
            return 0;
        kw_create (w->path);
        if (lstat (w->path, &at) != 0)
            return 0;
    }
    if (active >= 0 && at.st_dev == w->files[active].device && at.st_ino == w->files[active].inode)
        return 0;
    const int slot = active < 0 ? 0 : 1 - active;
    if (! kw_map (w->path, &w->files[slot]))
        return 0;
    w->files[slot].generation = ++w->nextGeneration;
    if (active < 0)
    {
        KW_STORE (&w->active, slot);
        return 1;
    }
    kw_announce (w, w->files[slot].header);
    KW_STORE (&w->pendingUntilNs, kw_now_ns() + (uint64_t) kw_follow_bound_ms * 1000000u);
    __atomic_store_n (&w->pending, slot, __ATOMIC_RELEASE);
    return 1;
}

/* Maps the region at `path` (NULL: this user's), making it whole first
     * when `create` and the path names nothing. 1 when a file is mapped. */
static inline int kw_open (kw_writer* w, const char* path, int create)
{
    struct stat at;
    kw_init (w);
    if (path != KW_NULL)
        snprintf (w->path, sizeof w->path, "%s", path);
    else
        kw_default_path (w->path, sizeof w->path);
    if (! create && lstat (w->path, &at) != 0)
        return 0;
    return kw_follow (w);
}

/* Writes through a mapping of kw_region_bytes the caller owns (and gives
     * back after kw_close); no path is followed. */
static inline void kw_attach (kw_writer* w, void* mapping)
{
    kw_init (w);
    w->files[0].header = (kw_header*) mapping;
    w->files[0].generation = ++w->nextGeneration;
    KW_STORE (&w->active, 0);
}

static inline void* kw_thread_main (void* argument)
{
    kw_writer* w = (kw_writer*) argument;
    const struct timespec tick = { 0, 10000000 };
    while (! KW_LOAD (&w->threadStop))
    {
        kw_follow (w);
        nanosleep (&tick, KW_NULL);
    }
    return KW_NULL;
}

/* Starts the library's housekeeping thread (kw_follow every 10 ms); 1 on success. */
static inline int kw_start (kw_writer* w)
{
    if (w->threadStarted)
        return 1;
    KW_STORE (&w->threadStop, 0);
    w->threadStarted = pthread_create (&w->thread, KW_NULL, kw_thread_main, w) == 0;
    return w->threadStarted;
}

/* Ends the housekeeping thread, clears appLive in every file it leaves
     * (unless silent) and unmaps them. After the audio thread's last call. */
static inline void kw_close (kw_writer* w)
{
    if (w->threadStarted)
    {
        KW_STORE (&w->threadStop, 1);
        pthread_join (w->thread, KW_NULL);
        w->threadStarted = 0;
    }
    KW_STORE (&w->active, -1);
    __atomic_store_n (&w->pending, -1, __ATOMIC_RELEASE);
    kw_leave (&w->files[0], ! w->silent);
    kw_leave (&w->files[1], ! w->silent);
}

/*==== The audio thread's ====*/

/* After a claim (or on a new file) everything buffered is gone: write on
     * from its position, and learn the blocks again. */
static inline void kw_restart (kw_rt* s, kw_header* h)
{
    s->stored = KW_LOAD (&h->writePos);
    s->stamp = KW_LOAD (&h->appHeartbeatNs);
    s->readSeen = KW_LOAD (&h->readPos);
    s->underrunsSeen = KW_LOAD_RELAXED (&h->underrunCount);
    s->channelsSeen = KW_LOAD_RELAXED (&h->channels);
    s->pulled = 0;
    s->smallest = UINT32_MAX;
    KW_STORE_RELAXED (&s->block, 0u);
    KW_STORE_RELAXED (&s->largest, 0u);
}

/* appLive again whenever it is clear (a claim's store of flags erases an
     * OR made during its zero-fill), and a stamp. The stamp is swapped in
     * from the last one, so a claim's zero-fill is never stamped over. */
static inline void kw_keep_live (kw_rt* s, kw_header* h)
{
    if ((KW_LOAD (&h->flags) & kw_app_live) == 0)
        __atomic_fetch_or (&h->flags, (uint32_t) kw_app_live, __ATOMIC_SEQ_CST);
    uint64_t expected = s->stamp;
    const uint64_t now = kw_now_ns();
    if (KW_SWAP (&h->appHeartbeatNs, &expected, now))
        s->stamp = now;
}

/* A pull moved readPos or counted underruns with the channels unchanged:
     * then hostBlockSize is the block really pulled (the preparation's value
     * is the host's announced maximum, 1024 from JUCE's AAX layer). */
static inline void kw_watch_pulls (kw_rt* s, kw_header* h)
{
    const uint64_t read = KW_LOAD (&h->readPos);
    const uint32_t underruns = KW_LOAD_RELAXED (&h->underrunCount);
    const uint32_t channels = KW_LOAD_RELAXED (&h->channels);
    const uint32_t block = KW_LOAD_RELAXED (&h->hostBlockSize);
    if ((read != s->readSeen || underruns != s->underrunsSeen) && channels == s->channelsSeen && block != 0)
    {
        s->pulled = 1;
        s->smallest = kw_min32 (s->smallest, block);
        KW_STORE_RELAXED (&s->block, block);
        if (block > KW_LOAD_RELAXED (&s->largest))
            KW_STORE_RELAXED (&s->largest, block);
    }
    s->readSeen = read;
    s->underrunsSeen = underruns;
    s->channelsSeen = channels;
}

/* The file to write, with claims, liveness and pulls seen to; null: none. */
static inline kw_header* kw_enter (kw_writer* w)
{
    __atomic_fetch_add (&w->epoch, 1u, __ATOMIC_SEQ_CST);
    kw_take_pending (w);
    const int active = KW_LOAD (&w->active);
    if (active < 0)
        return KW_NULL;
    kw_file* file = &w->files[active];
    kw_header* h = file->header;
    kw_rt* s = &w->rt;
    if (s->generation != file->generation)
    {
        s->generation = file->generation;
        kw_restart (s, h);
    }
    else if (KW_LOAD (&h->writePos) != s->stored || KW_LOAD (&h->appHeartbeatNs) != s->stamp)
    {
        /* Only this writer stores writePos and the stamp; a claim zero-fills both. */
        __atomic_fetch_add (&s->claims, 1u, __ATOMIC_RELAXED);
        kw_restart (s, h);
    }
    if (! w->silent)
        kw_keep_live (s, h);
    kw_watch_pulls (s, h);
    return h;
}

static inline void kw_exit (kw_writer* w) { __atomic_fetch_add (&w->epoch, 1u, __ATOMIC_SEQ_CST); }

/* The lead: the whole ring until the first pull after a claim (a host may
     * pull a block far longer than it announced), then the largest block
     * pulled, 10 ms more when blocks vary, at least min_lead; at most the ring. */
static inline uint32_t kw_lead (const kw_writer* w, kw_header* h, uint32_t slots)
{
    const kw_rt* s = &w->rt;
    if (! s->pulled)
        return slots;
    const uint32_t rate = KW_LOAD_RELAXED (&h->hostSampleRate);
    const uint32_t largest = KW_LOAD_RELAXED (&s->largest);
    uint64_t lead = largest + (s->smallest != largest ? (rate != 0 ? rate : (uint32_t) kw_default_rate) / 100u : 0u);
    if (lead < w->min_lead)
        lead = w->min_lead;
    return lead < slots ? (uint32_t) lead : slots;
}

static inline uint64_t kw_buffered (uint64_t writePos, uint64_t readPos)
{
    return writePos > readPos ? writePos - readPos : 0;
}

/* Real-time: how many frames to write now, at which position, channel
     * count and rate. 0 frames while no plug-in has claimed the file. */
static inline uint32_t kw_wanted (kw_writer* w, kw_format* format)
{
    uint32_t wanted = 0;
    format->position = 0;
    format->channels = format->rate = 0;
    kw_header* h = kw_enter (w);
    if (h != KW_NULL)
    {
        const uint32_t stride = kw_min32 (KW_LOAD_RELAXED (&h->channels), kw_max_channels);
        const uint32_t slots = kw_min32 (KW_LOAD_RELAXED (&h->capacityFrames), kw_ring_frames);
        const uint64_t read = KW_LOAD (&h->readPos);
        const uint64_t buffered = kw_buffered (w->rt.stored, read);
        const uint32_t lead = kw_lead (w, h, slots);
        KW_STORE_RELAXED (&w->rt.lead, lead);
        if (stride != 0 && slots != 0 && buffered < lead)
            wanted = (uint32_t) (lead - buffered);
        format->position = w->rt.stored > read ? w->rt.stored : read;
        format->channels = slots != 0 ? stride : 0;
        format->rate = KW_LOAD_RELAXED (&h->hostSampleRate);
    }
    kw_exit (w);
    return wanted;
}

/* Copies into the ring from the position after the last published frame
     * (never below readPos), as much as fits, and publishes it in one swap of
     * writePos, unless the frames were made for another position or stride,
     * or the channels changed or a claim came meanwhile. */
static inline uint32_t kw_publish (kw_rt* s, kw_header* h, const kw_format* format, const float* frames, uint32_t count)
{
    const uint32_t published = KW_LOAD (&h->channels);
    const uint32_t capacity = KW_LOAD (&h->capacityFrames);
    const uint32_t stride = kw_min32 (published, kw_max_channels);
    const uint32_t slots = kw_min32 (capacity, kw_ring_frames);
    const uint64_t read = KW_LOAD (&h->readPos);
    const uint64_t from = s->stored > read ? s->stored : read;
    if (stride == 0 || slots == 0 || format->channels != stride || format->position != from)
        return 0;
    const uint64_t room = slots - (from - read < slots ? from - read : slots);
    const uint32_t n = count < room ? count : (uint32_t) room;
    float* ring = (float*) (void*) ((uint8_t*) h + kw_header_bytes);
    for (uint32_t done = 0; done < n;)
    {
        const uint32_t slot = (uint32_t) ((from + done) % slots);
        const uint32_t run = kw_min32 (n - done, slots - slot);
        memcpy (ring + (size_t) slot * stride, frames + (size_t) done * stride, (size_t) run * stride * sizeof (float));
        done += run;
    }
    /* Frames of a stride the plug-in no longer reads with, or zeroed by a
         * claim, are not published. */
    if (KW_LOAD (&h->channels) != published || KW_LOAD (&h->capacityFrames) != capacity
        || KW_LOAD (&h->appHeartbeatNs) != s->stamp)
        return 0;
    /* A claim's store of writePos came between: the swap fails. */
    uint64_t expected = s->stored;
    if (! KW_SWAP (&h->writePos, &expected, from + n))
        return 0;
    /* A claim whose zero-fill came between the look and the swap stored
         * the same 0 the swap expected: take it back. */
    if (KW_LOAD (&h->appHeartbeatNs) != s->stamp)
    {
        uint64_t mine = from + n;
        KW_SWAP (&h->writePos, &mine, s->stored);
        return 0;
    }
    s->stored = from + n;
    __atomic_fetch_add (&s->written, (uint64_t) n, __ATOMIC_RELAXED);
    return n;
}

/* Real-time: writes up to `count` interleaved frames rendered as
     * `format` says (kw_wanted's); returns the frames published: none when a
     * claim, a new file or a channel change came since, as they were made
     * for another position or channel count. */
static inline uint32_t kw_write (kw_writer* w, const kw_format* format, const float* frames, uint32_t count)
{
    uint32_t written = 0;
    kw_header* h = kw_enter (w);
    if (h != KW_NULL)
        written = kw_publish (&w->rt, h, format, frames, count);
    kw_exit (w);
    return written;
}

/* Real-time, or any thread: what the region and the writer say now. */
static inline void kw_status (kw_writer* w, kw_state* status)
{
    memset (status, 0, sizeof *status);
    __atomic_fetch_add (&w->readers, 1u, __ATOMIC_SEQ_CST);
    const int active = KW_LOAD (&w->active);
    kw_header* h = active >= 0 ? w->files[active].header : KW_NULL;
    if (h != KW_NULL)
    {
        const uint64_t write = KW_LOAD (&h->writePos), read = KW_LOAD (&h->readPos);
        const uint32_t flags = KW_LOAD (&h->flags);
        const uint64_t stamp = KW_LOAD_RELAXED (&h->hostHeartbeatNs), now = kw_now_ns();
        status->mapped = 1;
        status->served = (flags & kw_host_live) != 0 && (now < stamp || now - stamp < 2000000000u);
        status->moving = __atomic_load_n (&w->pending, __ATOMIC_ACQUIRE) >= 0;
        status->rate = KW_LOAD_RELAXED (&h->hostSampleRate);
        status->channels = kw_min32 (KW_LOAD_RELAXED (&h->channels), kw_max_channels);
        status->slots = kw_min32 (KW_LOAD_RELAXED (&h->capacityFrames), kw_ring_frames);
        status->underruns = KW_LOAD_RELAXED (&h->underrunCount);
        status->buffered = kw_buffered (write, read);
        status->position = write > read ? write : read;
    }
    status->block = KW_LOAD_RELAXED (&w->rt.block);
    status->largest_block = KW_LOAD_RELAXED (&w->rt.largest);
    status->lead = KW_LOAD_RELAXED (&w->rt.lead);
    status->claims = KW_LOAD_RELAXED (&w->rt.claims);
    status->frames_written = KW_LOAD_RELAXED (&w->rt.written);
    status->moves = KW_LOAD_RELAXED (&w->moves);
    __atomic_fetch_sub (&w->readers, 1u, __ATOMIC_SEQ_CST);
}

#ifdef __cplusplus
}
#endif
#endif
