#include "PlayLock.h"

#include "RegionFormat.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace kestrune::companion
{

PlayLock::~PlayLock() { release(); }

bool PlayLock::acquire (const std::string& regionPath, std::string& error)
{
    release();
    const auto path = pathFor (regionPath);
    // Another user may plant anything at a /tmp path: no link is followed, a
    // FIFO cannot block the open, and only our own plain file is trusted, by
    // the region file's own rule.
    const int descriptor = ::open (path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (descriptor < 0)
    {
        error = "cannot open the player's lock " + path + ": " + std::strerror (errno);
        return false;
    }
    if (! isUsableRegionFile (descriptor))
    {
        ::close (descriptor);
        error = "the player's lock " + path + " is not this user's plain file; remove it";
        return false;
    }
    if (::flock (descriptor, LOCK_EX | LOCK_NB) != 0)
    {
        const int why = errno;
        char holder[32] {};
        const auto got = ::pread (descriptor, holder, sizeof holder - 1, 0);
        ::close (descriptor);
        if (why == EWOULDBLOCK)
            error = "another kestrune-companion play"
                    + (got > 0 ? " (process " + std::string (holder, (std::size_t) got) + ")" : std::string())
                    + " is writing into " + regionPath
                    + "; two writers would mix their frames in one ring, stop it first";
        else
            error = "cannot lock " + path + ": " + std::strerror (why);
        return false;
    }
    // Who holds it, for the next player's message.
    char pid[32];
    const int length = std::snprintf (pid, sizeof pid, "%ld", (long) ::getpid());
    if (::ftruncate (descriptor, 0) != 0 || ::pwrite (descriptor, pid, (std::size_t) length, 0) != length)
    {
        // Only the message suffers: the lock itself is held.
    }
    fd = descriptor;
    return true;
}

void PlayLock::release()
{
    // The file stays: removing it would let a later player lock a new file
    // while an earlier one still holds the old.
    if (fd >= 0)
        ::close (fd);
    fd = -1;
}

} // namespace kestrune::companion
