/*
 * Prints one snapshot of a region to stdout, as aligned text or as one JSON object, and returns
 * whether there was a usable region to describe. `printStatus` opens the region and checks its
 * header first; if either step refuses, it prints the reason and reads nothing more. Otherwise
 * `read` copies the header, heartbeat ages and lock findings into a `Reading`, and one of two
 * printers formats that copy without going back to the header. The verdict on who serves the
 * region is therefore the same in both formats.
 */
#include "StatusReport.h"

#include <cinttypes>
#include <cstdio>
#include <optional>

#include "CommandLine.h"
#include "LockTable.h"
#include "RegionLook.h"
#include "RegionWriter.h"

namespace kestrune::companion
{

namespace
{
// Relaxed loads give each field whole but no order between fields, so figures printed together may
// come from slightly different moments.
constexpr auto relaxed = std::memory_order_relaxed;

std::string quoted (const std::string& text)
{
    std::string out = "\"";
    for (const char c : text)
    {
        // The control-character test below needs its cast: where char is signed, a UTF-8 byte such
        // as 0xC3 is negative and would count as below 0x20.
        if (c == '"' || c == '\\')
            out += std::string ("\\") + c;
        else if ((unsigned char) c < 0x20)
        {
            // Six characters and the terminator fit in eight.
            char escaped[8];
            std::snprintf (escaped, sizeof escaped, "\\u%04x", (unsigned) c);
            out += escaped;
        }
        else
            out += c;
    }
    return out + "\"";
}

// A stamp of 0 means never stamped and has no age. A stamp later than `now` gives 0.0, since the
// unsigned subtraction would wrap to a huge age.
std::optional<double> ageSeconds (std::uint64_t stampNs, std::uint64_t now)
{
    if (stampNs == 0)
        return std::nullopt;
    return now >= stampNs ? (double) (now - stampNs) / 1e9 : 0.0;
}

// `format` must take exactly one double. An absent value becomes the bare word null, which is
// valid JSON as it stands.
std::string number (std::optional<double> value, const char* format)
{
    if (! value)
        return "null";
    char text[48];
    std::snprintf (text, sizeof text, format, *value);
    return text;
}

// The header read once, and what follows from it.
struct Reading
{
    std::uint32_t magic, version, channels, capacityFrames, hostSampleRate, hostBlockSize, flags, underrunCount;
    std::uint64_t writePos, readPos, hostHeartbeatNs, appHeartbeatNs, buffered;
    bool hostFresh, lockSeen, lockHeld, served, live;
    // Empty means unknown, not zero: no heartbeat stamped yet, or no sample rate to convert with.
    std::optional<double> hostAge, appAge, bufferedMs;
    std::vector<long> holders;
    std::string holder;
};

// Where the system names the lock's holder, the lock says: a plug-in
// killed a moment ago leaves hostLive set and a heartbeat that stays
// fresh for two seconds, but no lock. Where it cannot (macOS), the
// heartbeat is all there is to go by.
bool isServed (const Reading& r)
{
    // Both branches need the flag, so a held lock with hostLive clear still reads as not served.
    const bool live = (r.flags & hostLive) != 0;
    return r.lockSeen ? live && r.lockHeld : live && r.hostFresh;
}

Reading read (const std::string& path, const RegionWriter& region, const MonitorShmHeader& h)
{
    Reading r {};
    r.magic = h.magic.load (relaxed);
    r.version = h.version.load (relaxed);
    r.channels = h.channels.load (relaxed);
    r.capacityFrames = h.capacityFrames.load (relaxed);
    r.hostSampleRate = h.hostSampleRate.load (relaxed);
    r.hostBlockSize = h.hostBlockSize.load (relaxed);
    r.flags = h.flags.load (relaxed);
    r.underrunCount = h.underrunCount.load (relaxed);
    r.writePos = h.writePos.load (relaxed);
    r.readPos = h.readPos.load (relaxed);
    r.hostHeartbeatNs = h.hostHeartbeatNs.load (relaxed);
    r.appHeartbeatNs = h.appHeartbeatNs.load (relaxed);
    // Fetched apart from the two positions above, so while frames are moving it need not equal
    // writePos minus readPos.
    r.buffered = region.buffered();
    // One clock reading serves both freshness tests and both ages, so they can't disagree about
    // the time.
    const auto now = nowNs();
    r.hostFresh = isFresh (r.hostHeartbeatNs, now);
    r.live = companionIsLive (r.flags, r.appHeartbeatNs, now);
    r.hostAge = ageSeconds (r.hostHeartbeatNs, now);
    r.appAge = ageSeconds (r.appHeartbeatNs, now);
    // Without a published rate this would divide by zero. 480 frames at 48000 Hz give 10.0 ms.
    if (r.hostSampleRate != 0)
        r.bufferedMs = (double) r.buffered * 1000.0 / r.hostSampleRate;
    r.holders = standin::flockHolders (path);
    r.holder = standin::describeHolder (path);
    r.lockSeen = standin::lockTableReadable();
    r.lockHeld = ! r.holders.empty();
    // Must come last: it uses the flags, hostFresh, lockSeen and lockHeld set above.
    r.served = isServed (r);
    return r;
}

// The padding to 22 columns and one space lines the values up with the labels spelled out in
// `printText`.
void printAge (const char* label, std::optional<double> age)
{
    if (! age)
        std::printf ("%-22s never\n", label);
    else
        std::printf ("%-22s %.3f s ago\n", label, *age);
}

void printText (const std::string& path, const Reading& r)
{
    std::printf ("region                 %s\n", path.c_str());
    std::printf ("magic/version          0x%08X / %u\n", r.magic, r.version);
    // The verdict stands beside its evidence. "unseen" is kept apart from "free" because an
    // unreadable lock table doesn't show that nobody holds the lock.
    std::printf ("served by a plug-in    %s (hostLive %s, heartbeat %s, lock %s)\n", r.served ? "yes" : "no",
                 (r.flags & hostLive) ? "set" : "clear", r.hostFresh ? "fresh" : "stale",
                 ! r.lockSeen ? "unseen"
                 : r.lockHeld ? "held"
                              : "free");
    std::printf ("lock held by           %s\n", r.holder.c_str());
    std::printf ("host rate/block/ch     %u Hz / %u frames / %u\n", r.hostSampleRate, r.hostBlockSize, r.channels);
    std::printf ("capacity               %u frames\n", r.capacityFrames);
    std::printf ("buffered               %" PRIu64 " frames, %s (write %" PRIu64 ", read %" PRIu64 ")\n", r.buffered,
                 r.bufferedMs ? number (r.bufferedMs, "%.1f ms").c_str() : "no rate published", r.writePos, r.readPos);
    std::printf ("underruns              %u frames\n", r.underrunCount);
    printAge ("plug-in heartbeat", r.hostAge);
    printAge ("app heartbeat", r.appAge);
    std::printf ("app live               %s\n", r.live ? "yes" : "no");
}

void printJson (const std::string& path, const Reading& r)
{
    // A pid is given only for a single holder; with none or several, holderPid and holderName are
    // null and the `holder` text alone describes the lock.
    const auto pid = r.holders.size() == 1 ? std::optional<double> ((double) r.holders.front()) : std::nullopt;
    const auto name = pid ? standin::processName (r.holders.front()) : std::nullopt;
    // The arguments must follow the order of the keys. appLive is the bare flag, while live also
    // weighs the app's heartbeat.
    std::printf (
        "{\"region\": %s, \"usable\": true, \"magic\": %u, \"version\": %u, \"channels\": %u, \"capacityFrames\": %u, "
        "\"hostSampleRate\": %u, \"hostBlockSize\": %u, \"flags\": %u, \"underrunCount\": %u, "
        "\"writePos\": %" PRIu64 ", \"readPos\": %" PRIu64 ", \"hostHeartbeatNs\": %" PRIu64
        ", \"appHeartbeatNs\": %" PRIu64 ", "
        "\"hostLive\": %s, \"appLive\": %s, \"served\": %s, \"live\": %s, "
        "\"hostHeartbeatAgeSeconds\": %s, \"appHeartbeatAgeSeconds\": %s, "
        "\"bufferedFrames\": %" PRIu64 ", \"bufferedMs\": %s, \"holderPid\": %s, \"holderName\": %s, \"holder\": %s}\n",
        quoted (path).c_str(), r.magic, r.version, r.channels, r.capacityFrames, r.hostSampleRate, r.hostBlockSize,
        r.flags, r.underrunCount, r.writePos, r.readPos, r.hostHeartbeatNs, r.appHeartbeatNs,
        (r.flags & hostLive) ? "true" : "false", (r.flags & appLive) ? "true" : "false", r.served ? "true" : "false",
        r.live ? "true" : "false", number (r.hostAge, "%.3f").c_str(), number (r.appAge, "%.3f").c_str(), r.buffered,
        number (r.bufferedMs, "%.1f").c_str(), number (pid, "%.0f").c_str(), name ? quoted (*name).c_str() : "null",
        quoted (r.holder).c_str());
}

// These words are the JSON `refusal` values, so renaming one changes the output for whoever parses
// it.
const char* refusalName (RegionRefusal refusal)
{
    switch (refusal)
    {
        case RegionRefusal::none: return "none";
        case RegionRefusal::missing: return "missing";
        case RegionRefusal::symbolicLink: return "symbolicLink";
        case RegionRefusal::folder: return "folder";
        case RegionRefusal::fifo: return "fifo";
        case RegionRefusal::notRegular: return "notRegular";
        case RegionRefusal::anotherUsers: return "anotherUsers";
        case RegionRefusal::moreThanOneLink: return "moreThanOneLink";
        case RegionRefusal::shorterThanRegion: return "shorterThanRegion";
        case RegionRefusal::cannotOpen: return "cannotOpen";
    }
    // Reached only by a value outside the cases above.
    return "unknown";
}
}

bool printStatus (const std::string& path, bool json)
{
    RegionWriter region;
    const auto check = standin::lookThenOpen (path, [&] { return region.open (path, false); });
    // Empty both when the header is accepted and when nothing is open, so the test below checks
    // isOpen as well.
    const auto unlaidOut = region.isOpen() ? standin::headerRefusal (*region.header()) : std::string();
    if (! region.isOpen() || ! unlaidOut.empty())
    {
        // An open region can be refused only for its header, a reason `refusalName` has no word
        // for.
        const auto refusal = region.isOpen() ? "header" : refusalName (check.refusal);
        const auto& why = region.isOpen() ? unlaidOut : check.why;
        if (json)
            std::printf ("{\"region\": %s, \"usable\": false, \"refusal\": \"%s\", \"why\": %s}\n",
                         quoted (path).c_str(), refusal, quoted (why).c_str());
        else
            std::fputs (standin::filledMessage ("", "no usable region at " + path + ": " + why, { path }).c_str(),
                        stdout);
        return false;
    }
    const auto reading = read (path, region, *region.header());
    if (json)
        printJson (path, reading);
    else
        printText (path, reading);
    return true;
}

} // namespace kestrune::companion
