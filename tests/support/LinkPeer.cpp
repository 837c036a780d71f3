// kestrune-link-peer [literal]: one link in a process of its own, for tests
// between processes. Reads commands from stdin, answers each with one line:
//   open | takeover | heartbeat | tick | close -> the state afterwards
//   state                                       -> "active", "standby" or "closed"
//   config RATE BLOCK CHANNELS                  -> the state
//   exit                                        -> ends without an answer
// `tick` is the processor's timer. With `literal` the peer is a build of the
// plain design, as an older plug-in beside ours would be: the take-over rests
// on the lock alone, the length is set by ftruncate only, and the tick checks
// nothing about the file or the path.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

#include <sys/file.h>
#include <unistd.h>

#include "MonitorShmHost.h"

namespace
{
using namespace kestrune;

class LiteralLink
{
public:
    ~LiteralLink() { close(); }

    void open()
    {
        close();
        fd = openRegionFile (regionFilePath(), true);
        if (fd < 0 || ! isUsableRegionFile (fd))
            return close();
        const bool won = ::flock (fd, LOCK_EX | LOCK_NB) == 0;
        if ((won && ::ftruncate (fd, (off_t) regionBytes) != 0) || (mapping = mapRegion (fd)) == nullptr)
            return close();
        if (won)
            claim();
        else
            standby = true;
    }

    void tryTakeOver()
    {
        if (standby && ::flock (fd, LOCK_EX | LOCK_NB) == 0 && ::ftruncate (fd, (off_t) regionBytes) == 0)
            claim();
    }

    void heartbeat()
    {
        if (active)
        {
            mapping->flags.fetch_or (hostLive);
            mapping->hostHeartbeatNs.store (nowNs());
        }
    }

    void config (std::uint32_t rate, std::uint32_t block, std::uint32_t channels)
    {
        if (! active)
            return;
        mapping->hostSampleRate.store (rate);
        mapping->hostBlockSize.store (block);
        if (channels >= 1 && channels <= maxChannels)
            mapping->channels.store (channels);
        heartbeat();
    }

    void tick()
    {
        if (standby)
            tryTakeOver();
        heartbeat();
    }

    void close()
    {
        if (active)
            mapping->flags.fetch_and (~hostLive);
        unmapRegion (mapping);
        if (fd >= 0)
            ::close (fd);
        fd = -1;
        mapping = nullptr;
        active = standby = false;
    }

    const char* state() const { return active ? "active" : standby ? "standby" : "closed"; }

private:
    void claim()
    {
        std::memset (static_cast<void*> (mapping), 0, regionBytes);
        mapping->magic.store (headerMagic);
        mapping->version.store (layoutVersion);
        mapping->channels.store (2);
        mapping->capacityFrames.store (ringFrames);
        mapping->flags.store (hostLive);
        active = true;
        standby = false;
        heartbeat();
    }

    int fd = -1;
    MonitorShmHeader* mapping = nullptr;
    bool active = false, standby = false;
};

class OurLink
{
public:
    void open() { link.open(); }
    void tryTakeOver() { link.tryTakeOver(); }
    void heartbeat() { link.touchHeartbeat(); }
    void tick() { link.tick(); }
    void close() { link.close(); }
    void config (std::uint32_t rate, std::uint32_t block, std::uint32_t channels)
    {
        link.setHostConfig (rate, block, channels);
    }
    const char* state() const { return link.isActive() ? "active" : link.isStandby() ? "standby" : "closed"; }

private:
    MonitorShmHost link;
};

template <typename Link>
int serve (Link& link)
{
    std::string line;
    while (std::getline (std::cin, line))
    {
        std::istringstream words (line);
        std::string command;
        words >> command;
        if (command == "open")
            link.open();
        else if (command == "takeover")
            link.tryTakeOver();
        else if (command == "heartbeat")
            link.heartbeat();
        else if (command == "tick")
            link.tick();
        else if (command == "close")
            link.close();
        else if (command == "config")
        {
            std::uint32_t rate = 0, block = 0, channels = 0;
            words >> rate >> block >> channels;
            link.config (rate, block, channels);
        }
        else if (command == "exit")
            return 0;
        std::printf ("%s\n", link.state());
        std::fflush (stdout);
    }
    return 0;
}
}

int main (int argc, char** argv)
{
    if (argc > 1 && std::strcmp (argv[1], "literal") == 0)
    {
        LiteralLink link;
        return serve (link);
    }
    OurLink link;
    return serve (link);
}
