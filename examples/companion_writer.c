/* A companion application's writer on the writer library, sdk/kestrune_writer.h
 * (which keeps every rule of link/REGION.md): it plays the numbered test
 * pattern (each sample tells its frame's ring position and its channel) into
 * the region of the serving Kestrune Monitor plug-in. Builds alone:
 *     cc -std=c11 -O2 -Isdk -o kestrune-example-writer examples/companion_writer.c -pthread
 */
#include "kestrune_writer.h"

#include <signal.h>

static volatile sig_atomic_t stopping;
static void stop (int signalNumber)
{
    (void) signalNumber;
    stopping = 1;
}

static float patternSample (uint64_t position, uint32_t channel)
{
    const uint64_t code = ((position % 0xFFFFF) + 1) * 16 + (channel & 15u);
    return (float) code * (1.0f / 16777216.0f);
}

/* Says what changed since the last look: the file, a claim, the format. */
static void sayChanges (const kw_state* now, kw_state* said)
{
    if (now->mapped && (! said->mapped || now->moves != said->moves))
        printf ("kestrune-example-writer: mapped the region file (moves: %llu)\n", (unsigned long long) now->moves);
    if (now->claims != said->claims)
        printf ("kestrune-example-writer: claim %llu: writing from the claim's position\n",
                (unsigned long long) now->claims);
    if (now->rate != 0 && now->block != 0 && (now->rate != said->rate || now->channels != said->channels))
        printf ("kestrune-example-writer: format: %u Hz, %u channels, block %u\n", (unsigned) now->rate,
                (unsigned) now->channels, (unsigned) now->block);
    *said = *now;
    if (now->rate == 0 || now->block == 0)
        said->rate = 0; /* said once the plug-in pulls */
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
                 "  --lead FRAMES    the least kept ahead of the plug-in once it pulls\n"
                 "                   (at most 8192); default 0: the block it pulls\n"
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
        if (end == value || *end != '\0' || ! (*seconds >= 0 && *seconds <= 86400) || *lead < 0
            || *lead > kw_ring_frames)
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
    signal (SIGINT, stop);
    signal (SIGTERM, stop);
    signal (SIGXFSZ, SIG_IGN); /* under a file-size limit, a failed call, not death */
    signal (SIGPIPE, SIG_IGN); /* nor when whoever reads our output goes */
    setvbuf (stdout, NULL, _IOLBF, 0);

    static kw_writer w; /* zeroed: the defaults */
    static float frames[kw_ring_frames * kw_max_channels];
    w.min_lead = (uint32_t) lead;
    kw_open (&w, NULL, 1); /* nothing usable at the path yet: the thread looks again */
    if (! kw_start (&w))
    {
        fprintf (stderr, "kestrune-example-writer: cannot start the housekeeping thread\n");
        return 1;
    }

    /* The loop an application's audio callback would be (here woken every
     * millisecond), with what it prints said from the status. */
    kw_state said = { 0 }, now;
    const uint64_t until = seconds > 0 ? kw_now_ns() + (uint64_t) (seconds * 1e9) : UINT64_MAX;
    const struct timespec turn = { 0, 1000000 };
    while (! stopping && kw_now_ns() < until)
    {
        kw_format f;
        const uint32_t wanted = kw_wanted (&w, &f);
        for (uint32_t i = 0; i < wanted; ++i)
            for (uint32_t c = 0; c < f.channels; ++c)
                frames[(size_t) i * f.channels + c] = patternSample (f.position + i, c);
        kw_write (&w, &f, frames, wanted);
        kw_status (&w, &now);
        sayChanges (&now, &said);
        nanosleep (&turn, NULL);
    }
    kw_close (&w);
    printf ("kestrune-example-writer: wrote %llu frames\n", (unsigned long long) now.frames_written);
    return 0;
}
