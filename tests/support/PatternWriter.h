#pragma once
// A companion in a thread of its own that writes the numbered pattern as fast
// as the ring allows and stamps its heartbeat at every turn, so after a claim
// it is live again at once and writes from the claim's position. It opens the
// file at the path (making it at full length when missing) and is live from
// its construction on. It either stays on that file (a companion that maps
// once) or, with `Follows::path`, moves to the file that replaces it, as the
// companion stand-in does.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "RegionWriter.h"
#include "Sources.h"

namespace kestrune::test
{

class PatternWriter
{
public:
    enum class Follows { itsFile, path };

    explicit PatternWriter (Follows follows = Follows::itsFile) : followsPath (follows == Follows::path)
    {
        opened = writer.open();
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

private:
    void run()
    {
        auto pattern = companion::makePatternSource();
        std::vector<float> scratch ((std::size_t) ringFrames * maxChannels);
        while (opened && ! stop.load())
        {
            if (followsPath && writer.reopenIfReplaced())
                reopens.fetch_add (1);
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

    companion::RegionWriter writer;
    bool opened = false;
    const bool followsPath;
    std::atomic<int> reopens { 0 };
    std::atomic<bool> stop { false };
    std::thread thread;
};

} // namespace kestrune::test
