#pragma once
// A companion in a thread of its own that writes the numbered pattern as fast
// as the ring allows and stamps its heartbeat at every turn, so after a claim
// it is live again at once and writes from the claim's position. It opens the
// file at the path (making it at full length when missing) and is live from
// its construction on. It either stays on that file (a companion that maps
// once) or, with `Follows::path`, moves to the file that replaces it, as the
// companion stand-in does. With `Follows::pathAtOnce` it leaves its file as
// soon as the path names another (`appLive` left set, as by an application
// that died or never learnt to clear it) and maps the path's file once that has its length.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "RegionWriter.h"
#include "Sources.h"

namespace kestrune::test
{

class PatternWriter
{
public:
    enum class Follows
    {
        itsFile,
        path,
        pathAtOnce
    };

    explicit PatternWriter (Follows follows = Follows::itsFile)
        : followsPath (follows == Follows::path), leavesAtOnce (follows == Follows::pathAtOnce)
    {
        opened = writer.open();
        mapped = pathIdentity();
        writer.stamp();
        thread = std::thread ([this] { run(); });
    }
    ~PatternWriter()
    {
        stop = true;
        thread.join();
    }
    PatternWriter (const PatternWriter&) = delete;
    PatternWriter& operator= (const PatternWriter&) = delete;

    bool isOpen() const { return opened; }
    int reopened() const { return reopens.load(); }
    int left() const { return leaves.load(); }

private:
    void run()
    {
        auto pattern = companion::makePatternSource();
        std::vector<float> scratch ((std::size_t) ringFrames * maxChannels);
        while (opened && ! stop.load())
        {
            if (followsPath && writer.reopenIfReplaced())
                reopens.fetch_add (1);
            if (leavesAtOnce && ! keepToThePath())
            {
                std::this_thread::sleep_for (std::chrono::milliseconds (1));
                continue;
            }
            writer.stamp();
            const auto stride = writer.stride();
            const auto free = writer.freeFrames();
            if (stride != 0 && free != 0)
            {
                pattern->render (scratch.data(), writer.appendPosition(), (std::uint32_t) free, stride, 48000);
                writer.append (scratch.data(), free, stride);
            }
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        }
    }

    static ino_t pathIdentity()
    {
        struct stat info = {};
        return ::lstat (regionFilePath().c_str(), &info) == 0 ? info.st_ino : 0;
    }

    // Leaves the mapped file once the path names another; maps the path's
    // file when it can. True while a file is mapped.
    bool keepToThePath()
    {
        if (writer.isOpen() && pathIdentity() != mapped)
        {
            writer.abandon();
            leaves.fetch_add (1);
        }
        if (! writer.isOpen() && writer.open (regionFilePath(), false))
        {
            mapped = pathIdentity();
            reopens.fetch_add (1);
        }
        return writer.isOpen();
    }

    companion::RegionWriter writer;
    bool opened = false;
    ino_t mapped = 0;
    const bool followsPath, leavesAtOnce;
    std::atomic<int> leaves { 0 };
    std::atomic<int> reopens { 0 };
    std::atomic<bool> stop { false };
    std::thread thread;
};

} // namespace kestrune::test
