// A session saved and reopened, as a host does it to every instance: the
// chunks of the effect parameters saved, compared and given to a new
// instance before its first audio cycle. The processor keeps no state of its
// own, so the `juce` chunk must stay empty; what JUCE's client and the AAX
// library put in the chunks is printed for the record.
#include "AaxTestSupport.h"

#include "aax/Playback.h"
#include "aax/SessionChunks.h"
#include "RegionFixture.h"
#include "TestPattern.h"

#include <AAX_IACFEffectParameters.h>

#include <cstdio>
#include <array>
#include <cstring>
#include <fstream>
#include <thread>

using namespace kestrune;
using namespace kestrune::companion;
using namespace kestrune::test;

namespace
{
// A four-letter constant packs its letters into the 32-bit id, the first letter in the highest
// byte with the usual compilers, so 'juce' is 0x6A756365. These ids are matched against the ids in
// the saved chunks' headers.
constexpr AAX_CTypeID controlsChunk = 'elck', juceChunk = 'juce';

std::vector<aax::SavedChunk> saved (aax::Instance& instance)
{
    // A failed save is recorded with EXPECT and does not stop the test: whatever chunks were
    // collected still go back. Callers therefore check the number of chunks, or that one was
    // found, before they index or dereference.
    std::vector<aax::SavedChunk> chunks;
    std::string error;
    EXPECT_TRUE (aax::saveChunks (instance, chunks, error)) << error;
    return chunks;
}

// The pointer returned points into the caller's vector, so that vector must stay alive and
// unchanged while the pointer is used, and a temporary must not be passed. An id that is absent
// gives nullptr; of two chunks with one id the first is found.
const aax::SavedChunk* find (const std::vector<aax::SavedChunk>& chunks, AAX_CTypeID id)
{
    for (const auto& chunk : chunks)
        if (chunk.id() == id)
            return &chunk;
    return nullptr;
}

// What the instance plays of `frames` pattern frames the companion's own
// writer puts in the ring before the blocks run, from the instance's
// first cycle (which publishes the layout the writer follows).
std::vector<std::vector<float>> playPattern (aax::Instance& instance, std::uint32_t frames)
{
    std::vector<void*> contexts;
    contexts.reserve (1);
    aax::runCycle ({ &instance }, 64, contexts);
    RegionWriter writer;
    EXPECT_TRUE (writer.open());
    const auto stride = writer.stride();
    std::vector<float> interleaved ((std::size_t) frames * stride);
    // The pattern is rendered for the position where the append will land, not from zero. A second
    // call on the same region thus goes on where the first one ended.
    makePatternSource()->render (interleaved.data(), writer.appendPosition(), frames, stride, 48000);
    // All the frames go in with a single append, before any of them is played, so `frames` has to
    // fit in the ring at once. A shorter count taken fails here.
    EXPECT_EQ (writer.append (interleaved.data(), frames, stride), frames);

    std::vector<std::vector<float>> track ((std::size_t) instance.numOutputs());
    // Only whole blocks of 64 are played: 1024 frames take 16 cycles and 4096 take 64. A count
    // that is no multiple is rounded up, so 100 frames would give two cycles and 128 samples in
    // each channel.
    for (std::uint32_t done = 0; done < frames; done += 64)
    {
        aax::runCycle ({ &instance }, 64, contexts);
        // The outputs are copied after every cycle, before the next one runs, and each block is
        // appended to its channel's own vector. The result is planar, one vector per output.
        for (std::size_t i = 0; i < track.size(); ++i)
            track[i].insert (track[i].end(), instance.output ((int) i), instance.output ((int) i) + 64);
    }
    return track;
}

// Equal means the same id, payload and version. The remaining header fields, such as the name and
// the manufacturer, are not compared here; the chunk file test compares the whole header
// separately.
bool sameBytes (const aax::SavedChunk& a, const aax::SavedChunk& b)
{
    return a.id() == b.id() && a.data == b.data && a.header.fVersion == b.header.fVersion;
}
}

using SessionChunks = RegionTest;

TEST_F (SessionChunks, TheControlsChunkAndAnEmptyJuceChunkWhateverTheInstanceDid)
{
    auto instance = makeInstance (AAX_eStemFormat_Stereo, 48000, 64);
    ASSERT_NE (instance, nullptr);
    const auto fresh = saved (*instance);
    for (const auto& chunk : fresh)
        std::printf ("  chunk %s: %zu bytes, version %d, name \"%s\"\n", aax::chunkIdText (chunk.id()).c_str(),
                     chunk.data.size(), chunk.header.fVersion, chunk.name().c_str());
    // This has to stop the test on failure, since the lines below index the first two chunks
    // directly.
    ASSERT_EQ (fresh.size(), 2u);
    EXPECT_EQ (fresh[0].id(), controlsChunk) << "the AAX library's controls chunk comes first";
    EXPECT_EQ (fresh[1].id(), juceChunk) << "JUCE's chunk is the last";
    EXPECT_EQ (fresh[1].data.size(), 0u) << "the processor saves no state of its own";
    const auto who = instance->identifiers();
    for (const auto& chunk : fresh)
    {
        EXPECT_EQ (chunk.header.fManufacturerID, who.mManufacturerID) << "the plug-in keeps the header the host filled";
        EXPECT_EQ (chunk.header.fPlugInID, who.mPlugInID);
        EXPECT_EQ ((std::size_t) chunk.header.fSize, chunk.data.size());
    }

    // Played, bypassed, played again: still nothing of the processor's own.
    auto track = playPattern (*instance, 1024);
    // The bypass stays on through the second save. Were it switched off again first, a controls
    // chunk that did store it could still match the fresh one, and the comparison would prove
    // nothing.
    ASSERT_EQ (instance->setMasterBypass (true), AAX_SUCCESS);
    track = playPattern (*instance, 256);
    const auto after = saved (*instance);
    ASSERT_EQ (after.size(), fresh.size());
    for (std::size_t k = 0; k < after.size(); ++k)
        EXPECT_TRUE (sameBytes (after[k], fresh[k])) << "chunk " << aax::chunkIdText (after[k].id())
                                                     << " changed: the master bypass is left out of the controls chunk";
}

TEST_F (SessionChunks, JucesChunkIsGivenOnlyToTheThreadThatAskedItsSize)
{
    // The size is asked once on this thread, then the chunk is requested from another thread, from
    // this one, and from this one again. Only the middle request has a size call of its own thread
    // still unused, so only that one may succeed.
    auto instance = makeInstance (AAX_eStemFormat_Stereo, 48000, 64);
    ASSERT_NE (instance, nullptr);
    // Room for a chunk header and some data, whatever the size said.
    std::vector<std::max_align_t> memory (64);
    // The buffer is made of max_align_t so that the chunk header placed over it is properly
    // aligned. With 16-byte elements the 64 of them give 1024 zeroed bytes, and the vector must
    // outlive every use of `chunk`.
    auto* chunk = reinterpret_cast<AAX_SPlugInChunk*> (memory.data());
    const auto results = instance->withEffectParameters (
        [&] (AAX_IACFEffectParameters* parameters)
        {
            std::uint32_t size = 0;
            const auto sized = parameters->GetChunkSize (juceChunk, &size);
            AAX_Result elsewhere = AAX_SUCCESS;
            std::thread other (
                [&]
                {
                    chunk->fSize = (std::int32_t) size;
                    chunk->fChunkID = juceChunk;
                    elsewhere = parameters->GetChunk (juceChunk, chunk);
                });
            // Both threads use the same buffer, and `elsewhere` is written by the other one.
            // Joining before going on keeps the accesses from overlapping and makes the result
            // readable here.
            other.join();
            chunk->fSize = (std::int32_t) size;
            const auto here = parameters->GetChunk (juceChunk, chunk);
            const auto again = parameters->GetChunk (juceChunk, chunk);
            // The order here is the order of the indexes below: 0 for the size call, 1 for the
            // other thread, 2 for this thread, 3 for the repeated request.
            return std::array<AAX_Result, 4> { sized, elsewhere, here, again };
        });
    std::printf ("  GetChunkSize %d, GetChunk on another thread %d, on this one %d, a second time %d\n", results[0],
                 results[1], results[2], results[3]);
    EXPECT_EQ (results[0], AAX_SUCCESS);
    EXPECT_NE (results[1], AAX_SUCCESS) << "JUCE's client keeps the size's data per thread";
    EXPECT_EQ (results[2], AAX_SUCCESS);
    EXPECT_NE (results[3], AAX_SUCCESS) << "each GetChunk wants its own GetChunkSize before it";
}

TEST_F (SessionChunks, EveryChunkRestoresOntoAFreshInstanceWhichPlaysTheWritersAudioExactly)
{
    struct Case
    {
        const char* name;
        bool writerBypassed;
    };
    for (const auto& c : { Case { "playing writer", false }, Case { "bypassed writer", true } })
    {
        SCOPED_TRACE (c.name);
        removeRegionPath();
        std::vector<aax::SavedChunk> session;
        std::vector<std::vector<float>> writerTrack;
        {
            // The writer lives only in this inner block, so it is destroyed before the region is
            // removed and the second instance is made. Just the saved chunks and the recorded
            // track outlive it.
            auto writer = makeInstance (AAX_eStemFormat_5_1, 48000, 64);
            ASSERT_NE (writer, nullptr);
            writerTrack = playPattern (*writer, 4096);
            // The bypass goes on after the track has been recorded and before the save. Both cases
            // therefore have a sounding track to compare with, and differ only in the state the
            // writer was in when saved.
            if (c.writerBypassed)
            {
                ASSERT_EQ (writer->setMasterBypass (true), AAX_SUCCESS);
            }
            session = saved (*writer);
        }
        ASSERT_FALSE (session.empty());
        removeRegionPath(); // the session reopened: a region as fresh as the writer's was

        std::string error;
        auto reopened = makeInstance (AAX_eStemFormat_5_1, 48000, 64);
        ASSERT_NE (reopened, nullptr);
        ASSERT_TRUE (aax::restoreChunks (*reopened, session, error)) << error;

        for (const auto& chunk : session)
        {
            // An empty result means the comparison itself failed, while a value says whether the
            // chunk matches. The ASSERT separates the two, and guards the dereference after it.
            const auto equal = aax::chunkIsActive (*reopened, chunk, error);
            ASSERT_TRUE (equal.has_value()) << error;
            EXPECT_TRUE (*equal) << "CompareActiveChunk: chunk " << aax::chunkIdText (chunk.id())
                                 << " is the restored state";
        }
        const auto again = saved (*reopened);
        ASSERT_EQ (again.size(), session.size());
        for (std::size_t k = 0; k < again.size(); ++k)
            EXPECT_TRUE (sameBytes (again[k], session[k]))
                << "chunk " << aax::chunkIdText (again[k].id()) << " saved again differs";

        // The bypass is the host's to restore (the controls chunk leaves it
        // out), so either way the reopened instance plays the ring.
        const auto track = playPattern (*reopened, 4096);
        // The table gives, for each track channel, the ring channel it should carry, because the
        // 5.1 orders of AAX and JUCE differ. An empty table stands for a failed mapping, with the
        // reason in `error`.
        const auto ringOfTrack =
            ringChannelOfTrack (AAX_eStemFormat_5_1, juce::AudioChannelSet::create5point1(), error);
        ASSERT_FALSE (ringOfTrack.empty()) << error;
        const auto check = checkTrack (track, ringOfTrack);
        // The whole 4096 frames are in the ring before the first of the 64 cycles that play them,
        // so no silence, gap or wrong sample can be put down to timing.
        EXPECT_EQ (check.played, 4096u);
        EXPECT_EQ (check.wrong, 0u);
        EXPECT_EQ (check.gaps, 0u);
        // Floats can be compared exactly because both instances began on a fresh region and went
        // through the same calls, so the pattern was rendered for the same positions each time.
        EXPECT_TRUE (track == writerTrack) << "the reopened instance plays what the writer played, sample for sample";
    }
}

TEST_F (SessionChunks, CompareActiveChunkAndTheChangeCountAsTheMasterBypassMoves)
{
    auto instance = makeInstance (AAX_eStemFormat_Stereo, 48000, 64);
    ASSERT_NE (instance, nullptr);
    const auto session = saved (*instance);
    // Both pointers refer into `session`, which therefore has to stay unmodified until the end of
    // the test.
    const auto* controls = find (session, controlsChunk);
    const auto* jucePart = find (session, juceChunk);
    ASSERT_NE (controls, nullptr);
    ASSERT_NE (jucePart, nullptr);

    struct Step
    {
        const char* what;
        // No value means that the step leaves the bypass as it is and only reads the counts. The
        // steps run on one instance, so each starts from the bypass the former one left, and their
        // order matters.
        std::optional<bool> bypass;
        int changes;
    };
    // Each step's change count relative to the instance's first.
    const Step steps[] = {
        { "fresh", std::nullopt, 0 }, { "bypass on", true, 1 },           { "bypass on again", true, 1 },
        { "bypass off", false, 2 },   { "bypass on, then off", true, 3 }, { "  ... off", false, 4 },
    };
    // The count is read before the first step and later ones are taken relative to it, so the test
    // does not depend on where a fresh instance starts counting.
    const auto first = aax::numberOfChanges (*instance);
    ASSERT_TRUE (first.has_value());
    std::printf ("  GetNumberOfChanges of a fresh instance: %d\n", *first);
    std::string error;
    for (const auto& step : steps)
    {
        SCOPED_TRACE (step.what);
        if (step.bypass)
        {
            ASSERT_EQ (instance->setMasterBypass (*step.bypass), AAX_SUCCESS);
        }
        const auto changes = aax::numberOfChanges (*instance);
        ASSERT_TRUE (changes.has_value());
        std::printf ("  %-22s changes %d\n", step.what, *changes);
        // With a first count of n the steps expect n, n+1, n+1, n+2, n+3 and n+4. The third stays
        // at n+1 because the bypass was already on.
        EXPECT_EQ (*changes - *first, step.changes)
            << "a change of the bypass's value counts once, setting it again not at all";
        // The saved controls chunk leaves the bypass out, so the session is never "changed" by it.
        EXPECT_EQ (aax::chunkIsActive (*instance, *controls, error), std::optional<bool> (true)) << error;
        // Comparing with an optional that holds true rejects both a failed call, which is empty,
        // and a chunk reported as different.
        EXPECT_EQ (aax::chunkIsActive (*instance, *jucePart, error), std::optional<bool> (true)) << error;
    }

    // What CompareActiveChunk can tell at all: a chunk the AAX library does
    // not own is "equal" whatever it holds (JUCE does not override it).
    auto garbled = *jucePart;
    // The data and the header's size change together, so the chunk stays consistent and differs
    // from the empty original only in what it holds. The original in `session` is untouched, as
    // this is a copy.
    garbled.data.assign (16, '\x5a');
    garbled.header.fSize = 16;
    EXPECT_EQ (aax::chunkIsActive (*instance, garbled, error), std::optional<bool> (true)) << error;
}

namespace
{
// The process id keeps test processes running side by side from sharing a file, while the same
// name within one process gives the same path again. With TMPDIR=/var/tmp and process 42, "good"
// becomes /var/tmp/kestrune-session-42-good. An unset or empty TMPDIR falls back to /tmp.
std::string scratchFile (const char* name)
{
    const char* dir = std::getenv ("TMPDIR");
    return std::string (dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/kestrune-session-"
           + std::to_string (::getpid()) + "-" + name;
}

void writeBytes (const std::string& path, const std::string& bytes)
{
    // The stream is a temporary, closed at the end of the statement, so the bytes have been handed
    // to the system before a reader opens the path.
    std::ofstream (path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string readBytes (const std::string& path)
{
    // A file that cannot be opened reads as an empty string, just as an empty file does.
    std::ifstream in (path, std::ios::binary);
    return std::string (std::istreambuf_iterator<char> (in), {});
}
}

TEST_F (SessionChunks, TheChunkFileGivesBackWhatWasSavedAndRefusesWhatIsNoneOfOurs)
{
    auto instance = makeInstance (AAX_eStemFormat_Stereo, 48000, 64);
    ASSERT_NE (instance, nullptr);
    const auto session = saved (*instance);
    const auto path = scratchFile ("good");
    std::string error;
    ASSERT_TRUE (aax::writeChunkFile (path, session, error)) << error;
    const auto back = aax::readChunkFile (path, instance->identifiers(), error);
    ASSERT_TRUE (back.has_value()) << error;
    ASSERT_EQ (back->size(), session.size());
    for (std::size_t k = 0; k < session.size(); ++k)
    {
        EXPECT_TRUE (sameBytes ((*back)[k], session[k]));
        // This covers every byte of the header, including those sameBytes leaves aside, so the
        // file must give the header back verbatim.
        EXPECT_EQ (std::memcmp (&(*back)[k].header, &session[k].header, sizeof (AAX_SPlugInChunkHeader)), 0);
    }

    const auto good = readBytes (path);
    const auto chunkHeaderBytes = sizeof (AAX_SPlugInChunkHeader);
    // Each call starts from a new copy of the good file and overwrites four bytes, so a bad case
    // differs in one field alone. The offset must leave four bytes before the end; memcpy is used
    // because it need not be aligned.
    auto withWord = [&] (std::size_t offset, std::int32_t value)
    {
        auto bytes = good;
        std::memcpy (bytes.data() + offset, &value, sizeof value);
        return bytes;
    };
    // Offsets in the file: magic 0, version 4, count 8, the first header from 12.
    const std::size_t firstHeader = 12;
    struct Bad
    {
        const char* name;
        std::string bytes;
        // A part of the error text the reader must give. It shows that the file was refused for
        // the reason the case is about, and not by some earlier check.
        const char* says;
    };
    const Bad cases[] = {
        { "empty", "", "no chunk file" },
        { "another magic", "RIFF" + good.substr (4), "no chunk file" },
        { "another version", withWord (4, 2), "version 2" },
        { "too many chunks", withWord (8, 100000), "at most" },
        { "more chunks than it holds", withWord (8, (std::int32_t) session.size() + 1), "cut short" },
        { "cut in a header", good.substr (0, firstHeader + chunkHeaderBytes / 2), "cut short" },
        { "a negative size", withWord (firstHeader + offsetof (AAX_SPlugInChunkHeader, fSize), -1), "cut short" },
        { "a size past the end", withWord (firstHeader + offsetof (AAX_SPlugInChunkHeader, fSize), 1 << 20),
          "cut short" },
        { "bytes after the last chunk", good + "x", "after its last chunk" },
        { "another product", withWord (firstHeader + offsetof (AAX_SPlugInChunkHeader, fProductID), 'othr'),
          "another plug-in" },
    };
    for (const auto& bad : cases)
    {
        SCOPED_TRACE (bad.name);
        const auto file = scratchFile ("bad");
        writeBytes (file, bad.bytes);
        // Cleared each time so that a message left by the former case cannot satisfy the search
        // below.
        error.clear();
        EXPECT_FALSE (aax::readChunkFile (file, instance->identifiers(), error).has_value());
        EXPECT_NE (error.find (bad.says), std::string::npos) << error;
        std::remove (file.c_str());
    }
    error.clear();
    EXPECT_FALSE (aax::readChunkFile (scratchFile ("missing"), instance->identifiers(), error).has_value());
    EXPECT_NE (error.find ("No such file"), std::string::npos) << error;
    std::remove (path.c_str());
}
