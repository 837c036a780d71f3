#pragma once
// One `kestrune-companion play` per region: two writers into one ring mix
// their frames into noise and neither would know. The lock is a file of the
// companion's own beside the region, never the region file itself, whose
// flock belongs to the serving plug-in instance.

#include <string>

namespace kestrune::companion
{

class PlayLock
{
public:
    PlayLock() = default;
    ~PlayLock();
    PlayLock (const PlayLock&) = delete;
    PlayLock& operator= (const PlayLock&) = delete;

    // Takes the lock for the region at `regionPath`; false with the reason in
    // `error` (another player holds it, naming its process, or the lock file
    // is not this user's plain file).
    bool acquire (const std::string& regionPath, std::string& error);
    void release();

    static std::string pathFor (const std::string& regionPath) { return regionPath + ".play.lock"; }

private:
    int fd = -1;
};

} // namespace kestrune::companion
