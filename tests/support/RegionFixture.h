#pragma once
// Tests that touch this user's real region file start and end with no file at
// the path, and look at the bytes through a view of their own.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "MonitorShmHost.h"

namespace kestrune::test
{

// Removes whatever is at the region's path (file, link, FIFO, socket or folder).
void removeRegionPath();

// Whether a new descriptor of the file at the path would win its lock now.
bool regionLockIsFree();

// A plain shared mapping of the region file, as another process would have it.
class RegionView
{
public:
    RegionView();
    ~RegionView();
    RegionView (const RegionView&) = delete;
    RegionView& operator= (const RegionView&) = delete;

    bool isOpen() const { return mapping != nullptr; }
    MonitorShmHeader& header() const { return *mapping; }
    float* ring() const { return ringOf (mapping); }
    const std::uint8_t* bytes() const { return reinterpret_cast<const std::uint8_t*> (mapping); }

private:
    int fd = -1;
    MonitorShmHeader* mapping = nullptr;
};

// A private region whose ring's second page is the header again: frames a
// writer copies there land on the header's words, as a plug-in's store
// (a channel change, a claim's zero-fill) in the middle of the write.
class AliasedRegion
{
public:
    AliasedRegion();
    ~AliasedRegion();
    AliasedRegion (const AliasedRegion&) = delete;
    AliasedRegion& operator= (const AliasedRegion&) = delete;

    bool isOpen() const { return view != nullptr; }
    MonitorShmHeader* header() const { return static_cast<MonitorShmHeader*> (view); }
    // The first frame of `stride` floats that lands on the header's word at `offset`.
    std::size_t frameOnHeaderWord (std::size_t offset, std::uint32_t stride) const;

private:
    int fd = -1;
    std::size_t page = 0;
    void* view = nullptr;
};

class RegionTest : public ::testing::Test
{
protected:
    void SetUp() override { removeRegionPath(); }
    void TearDown() override { removeRegionPath(); }
};

} // namespace kestrune::test
