/* A companion application's writer in plain C11 and POSIX: it keeps every
 * rule of link/REGION.md and plays the numbered test pattern (each sample
 * tells its frame's ring position and its channel) into the region of the
 * serving Kestrune Monitor plug-in. Builds alone:
 *     cc -std=c11 -O2 -o kestrune-example-writer companion_writer.c
 */
#define _GNU_SOURCE /* renameat2 on Linux */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

/* The region, as link/RegionFormat.h pins it. */
enum
{
    regionBytes = 524544,
    headerBytes = 256,
    ringFrames = 8192,
    maxChannels = 16
};
enum
{
    hostLive = 1u << 0,
    appLive = 1u << 1
};

struct MonitorShmHeader
{
    _Atomic uint32_t magic, version, channels, capacityFrames;
    _Atomic uint32_t hostSampleRate, hostBlockSize, flags, underrunCount;
    _Atomic uint64_t writePos, readPos, hostHeartbeatNs, appHeartbeatNs;
    uint8_t reserved[192];
};

_Static_assert(sizeof (struct MonitorShmHeader) == headerBytes, "header size");
_Static_assert(offsetof (struct MonitorShmHeader, channels) == 8, "channels");
_Static_assert(offsetof (struct MonitorShmHeader, capacityFrames) == 12, "capacityFrames");
_Static_assert(offsetof (struct MonitorShmHeader, hostSampleRate) == 16, "hostSampleRate");
_Static_assert(offsetof (struct MonitorShmHeader, hostBlockSize) == 20, "hostBlockSize");
_Static_assert(offsetof (struct MonitorShmHeader, flags) == 24, "flags");
_Static_assert(offsetof (struct MonitorShmHeader, writePos) == 32, "writePos");
_Static_assert(offsetof (struct MonitorShmHeader, readPos) == 40, "readPos");
_Static_assert(offsetof (struct MonitorShmHeader, appHeartbeatNs) == 56, "appHeartbeatNs");
_Static_assert(offsetof (struct MonitorShmHeader, reserved) == 64, "reserved");
_Static_assert(sizeof (_Atomic uint32_t) == 4 && sizeof (_Atomic uint64_t) == 8, "one access per word");
_Static_assert(ATOMIC_INT_LOCK_FREE == 2 && ATOMIC_LLONG_LOCK_FREE == 2, "atomics across processes");

struct Region
{
    struct MonitorShmHeader header;
    float ring[ringFrames * maxChannels]; /* interleaved frames */
};
_Static_assert(sizeof (struct Region) == regionBytes, "the ring fills the file");

struct Writer
{
    char path[64];
    int fd;
    struct Region* region;
    dev_t device;
    ino_t inode;
    uint64_t stored; /* the writePos this writer stored last */
    uint64_t written;
    uint32_t channels, rate; /* as last said */
    int announced; /* appLive set in this file */
};

static volatile sig_atomic_t stopping;
static void stop (int signalNumber)
{
    (void) signalNumber;
    stopping = 1;
}

static uint64_t wallClockNs (void)
{
    struct timespec now;
    clock_gettime (CLOCK_REALTIME, &now);
    return (uint64_t) now.tv_sec * 1000000000u + (uint64_t) now.tv_nsec;
}

static float patternSample (uint64_t position, uint32_t channel)
{
    const uint64_t code = ((position % 0xFFFFF) + 1) * 16 + (channel & 15u);
    return (float) code * (1.0f / 16777216.0f);
}

/* Storage for every byte, not only the length: a sparse file faults on a full
 * disk and is refused under a file-size limit. */
static int allocateRegion (int fd)
{
#ifdef __APPLE__
    static const char zeros[65536];
    for (off_t done = 0; done < regionBytes; done += (off_t) sizeof zeros)
        if (pwrite (fd, zeros, sizeof zeros, done) != (ssize_t) sizeof zeros)
            return 0;
    return ftruncate (fd, regionBytes) == 0;
#else
    return posix_fallocate (fd, 0, regionBytes) == 0;
#endif
}

/* Moved into place only if nothing is there yet: never over another's file. */
static int moveUnlessTaken (const char* from, const char* to)
{
#ifdef __APPLE__
    return renamex_np (from, to, RENAME_EXCL) == 0;
#else
    return renameat2 (AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0;
#endif
}

/* The path names no file: build a whole one under a temporary name (mkstemp:
 * O_EXCL, mode 0600) and move it there. */
static void createRegionFile (const char* path)
{
    char temporary[80];
    snprintf (temporary, sizeof temporary, "%s.XXXXXX", path);
    const int fd = mkstemp (temporary);
    if (fd < 0)
        return;
    const int placed = allocateRegion (fd) && moveUnlessTaken (temporary, path);
    close (fd);
    if (placed)
        printf ("kestrune-example-writer: created %s\n", path);
    else
        unlink (temporary);
}

/* Clears appLive in the file it leaves, where that store cannot fault (the
 * file is whole and has no holes). */
static void leave (struct Writer* w)
{
    struct stat info;
    if (w->region == NULL)
        return;
    if (fstat (w->fd, &info) == 0 && info.st_size >= regionBytes && (off_t) info.st_blocks * 512 >= info.st_size)
        atomic_fetch_and (&w->region->header.flags, ~(uint32_t) appLive);
    munmap (w->region, regionBytes);
    close (w->fd);
    w->region = NULL;
}

/* Maps the file at the path when none is mapped or the path names another one
 * (device and inode, by lstat); creates it when the path names nothing. Opens
 * without O_TRUNC, O_CREAT or following a link, and maps only this user's
 * single-link regular file of full length. Never flock()s it. */
static void followPath (struct Writer* w)
{
    struct stat at, info;
    if (lstat (w->path, &at) != 0 && errno == ENOENT)
    {
        createRegionFile (w->path);
        if (lstat (w->path, &at) != 0)
            return;
    }
    if (w->region != NULL && at.st_dev == w->device && at.st_ino == w->inode)
        return;
    const int fd = open (w->path, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return;
    void* mapped = MAP_FAILED;
    if (fstat (fd, &info) == 0 && S_ISREG (info.st_mode) && info.st_uid == geteuid() && info.st_nlink == 1
        && info.st_size >= regionBytes)
        mapped = mmap (NULL, regionBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED)
    {
        close (fd);
        return;
    }
    leave (w);
    w->fd = fd;
    w->region = mapped;
    w->device = info.st_dev;
    w->inode = info.st_ino;
    w->stored = atomic_load (&w->region->header.writePos);
    w->announced = 0;
    printf ("kestrune-example-writer: mapped %s\n", w->path);
}

/* appLive again whenever it is clear (a claim clears it, and its store of
 * flags erases an OR made during its zero-fill); a stamp every turn. */
static void keepLive (struct Writer* w)
{
    struct MonitorShmHeader* h = &w->region->header;
    if ((atomic_load (&h->flags) & appLive) == 0)
    {
        if (w->announced)
            printf ("kestrune-example-writer: appLive was clear (a claim): set again\n");
        atomic_fetch_or (&h->flags, appLive);
        w->announced = 1;
    }
    atomic_store_explicit (&h->appHeartbeatNs, wallClockNs(), memory_order_relaxed);
}

/* Tops the ring up to `lead` frames ahead of the reader (0: twice the latest
 * block plus 10 ms) and publishes them in one release store of writePos, a
 * compare-and-swap from the value this writer stored. */
static void topUp (struct Writer* w, uint64_t lead)
{
    struct MonitorShmHeader* h = &w->region->header;
    const uint32_t channels = atomic_load_explicit (&h->channels, memory_order_relaxed);
    const uint32_t capacity = atomic_load_explicit (&h->capacityFrames, memory_order_relaxed);
    const uint64_t stride = channels < maxChannels ? channels : maxChannels;
    const uint64_t slots = capacity < ringFrames ? capacity : ringFrames;
    if (stride == 0 || slots == 0)
        return; /* not claimed yet */

    const uint64_t writePos = atomic_load_explicit (&h->writePos, memory_order_relaxed);
    if (writePos != w->stored)
    { /* a claim moved it: start again from there */
        printf ("kestrune-example-writer: writePos moved to %llu (a claim): writing from there\n",
                (unsigned long long) writePos);
        w->stored = writePos;
    }
    const uint32_t rate = atomic_load_explicit (&h->hostSampleRate, memory_order_relaxed);
    if (channels != w->channels || rate != w->rate)
        printf ("kestrune-example-writer: format: %u Hz, %u channels\n", (unsigned) (w->rate = rate),
                (unsigned) (w->channels = channels));
    const uint64_t readPos = atomic_load_explicit (&h->readPos, memory_order_acquire);
    const uint64_t from = writePos > readPos ? writePos : readPos;
    const uint64_t buffered = from - readPos;
    if (lead == 0)
        lead = 2u * atomic_load_explicit (&h->hostBlockSize, memory_order_relaxed) + rate / 100u;
    if (lead > slots)
        lead = slots;
    if (buffered >= lead)
        return;

    float* ring = w->region->ring;
    const uint64_t end = from + (lead - buffered);
    for (uint64_t p = from; p < end; ++p)
        for (uint32_t c = 0; c < stride; ++c)
            ring[(p % slots) * stride + c] = patternSample (p, c);

    /* Written with a stride that changed meanwhile: dropped, written again. */
    if (atomic_load_explicit (&h->channels, memory_order_acquire) != channels)
        return;
    /* Fails when a claim came between: its writePos stays, and the next turn
     * starts from it. */
    uint64_t expected = writePos;
    if (atomic_compare_exchange_strong_explicit (&h->writePos, &expected, end, memory_order_release,
                                                 memory_order_relaxed))
    {
        w->written += end - from;
        w->stored = end;
    }
}

#ifndef WRITER_VERSION
#define WRITER_VERSION "(built alone)"
#endif

static int usage (FILE* to, int status)
{
    fprintf (to, "usage: kestrune-example-writer [--seconds S] [--lead FRAMES]\n"
                 "Plays the numbered test pattern into /tmp/kestrune-monitor-<euid>.shm\n"
                 "as a companion application must, creating the file if none is there.\n"
                 "  --seconds S      stop after S seconds (at most 86400); default 0:\n"
                 "                   at SIGINT or SIGTERM\n"
                 "  --lead FRAMES    frames kept ahead of the plug-in (at most 8192);\n"
                 "                   default 0: twice the block it pulls, plus 10 ms\n"
                 "  --help           print this help and exit\n"
                 "  --version        print the version and exit\n");
    return status;
}

/* --name value or --name=value; -1 to go on, else the exit status. */
static int parseArguments (int argc, char** argv, double* seconds, long* lead)
{
    for (int i = 1; i < argc; ++i)
    {
        char name[32];
        const char* equals = strchr (argv[i], '=');
        const size_t length = equals ? (size_t) (equals - argv[i]) : strlen (argv[i]);
        snprintf (name, sizeof name, "%.*s", (int) length, argv[i]);
        if (strcmp (name, "--help") == 0 || strcmp (name, "--version") == 0)
        {
            if (equals)
            {
                fprintf (stderr, "kestrune-example-writer: %s takes no value\n", name);
                return usage (stderr, 2);
            }
            if (strcmp (name, "--help") == 0)
                return usage (stdout, 0);
            printf ("kestrune-example-writer %s\n", WRITER_VERSION);
            return 0;
        }
        const char* value = equals ? equals + 1 : (i + 1 < argc ? argv[++i] : "");
        char* end = NULL;
        if (strcmp (name, "--seconds") == 0)
            *seconds = strtod (value, &end);
        else if (strcmp (name, "--lead") == 0)
            *lead = strtol (value, &end, 10);
        else
        {
            fprintf (stderr, "kestrune-example-writer: unknown option '%s'\n", argv[i]);
            return usage (stderr, 2);
        }
        if (end == value || *end != '\0' || ! (*seconds >= 0 && *seconds <= 86400) || *lead < 0 || *lead > ringFrames)
        {
            fprintf (stderr, "kestrune-example-writer: %s wants a number in its range, not '%s'\n", name, value);
            return usage (stderr, 2);
        }
    }
    return -1;
}

int main (int argc, char** argv)
{
    double seconds = 0;
    long lead = 0;
    const int status = parseArguments (argc, argv, &seconds, &lead);
    if (status >= 0)
        return status;

    struct Writer w = { .fd = -1 };
    snprintf (w.path, sizeof w.path, "/tmp/kestrune-monitor-%u.shm", (unsigned) geteuid());
    signal (SIGINT, stop);
    signal (SIGTERM, stop);
    signal (SIGXFSZ, SIG_IGN); /* under a file-size limit, a failed call, not death */
    signal (SIGPIPE, SIG_IGN); /* nor when whoever reads our output goes */
    setvbuf (stdout, NULL, _IOLBF, 0);

    const uint64_t until = seconds > 0 ? wallClockNs() + (uint64_t) (seconds * 1e9) : UINT64_MAX;
    const struct timespec turn = { 0, 1000000 }; /* 1 ms */
    while (! stopping && wallClockNs() < until)
    {
        followPath (&w);
        if (w.region != NULL)
        {
            keepLive (&w);
            topUp (&w, (uint64_t) lead);
        }
        nanosleep (&turn, NULL);
    }
    leave (&w);
    printf ("kestrune-example-writer: wrote %llu frames\n", (unsigned long long) w.written);
    return 0;
}
