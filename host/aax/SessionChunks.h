#pragma once
// An instance's state as a host keeps it with a session: the chunks of its
// effect parameters (AAX_IACFEffectParameters), saved and given back.
//
//   save:    GetNumberOfChunks -> per index GetChunkIDFromIndex, then
//            GetChunkSize and GetChunk on the same thread (JUCE's client
//            keeps what GetChunkSize built per thread and refuses GetChunk
//            on another one), the header filled by the host as AAX.h says
//            (size, manufacturer, product and plug-in ID, chunk ID)
//   restore: SetChunk per chunk on a new instance before its first audio
//            cycle, then GenerateCoefficients so the first cycle gets the
//            restored values
//   compare: CompareActiveChunk, as a host lights its compare lamp
//
// The file `kestrune-host run --save-chunks` writes and `--chunks` reads:
// "KMCH", a version, the count, then per chunk its AAX_SPlugInChunkHeader
// and fSize bytes of data, all little-endian as this machine writes them.

#include "Instance.h"

#include <AAX.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrune::aax
{

struct SavedChunk
{
    AAX_SPlugInChunkHeader header {}; // as the plug-in left it after GetChunk
    std::vector<char> data; // header.fSize bytes

    AAX_CTypeID id() const { return header.fChunkID; }
    std::string name() const; // the plug-in's name for it (fName)
};

// "elck", or the number in hex when it is no four printable characters.
std::string chunkIdText (AAX_CTypeID id);

// Host's thread. False, with `error` saying which call of which chunk failed.
bool saveChunks (Instance& instance, std::vector<SavedChunk>& chunks, std::string& error);
bool restoreChunks (Instance& instance, const std::vector<SavedChunk>& chunks, std::string& error);
// CompareActiveChunk's answer; nullopt, with `error`, when the call failed.
std::optional<bool> chunkIsActive (Instance& instance, const SavedChunk& chunk, std::string& error);
// GetNumberOfChanges; nullopt when the call failed.
std::optional<std::int32_t> numberOfChanges (Instance& instance);

// The largest chunk file read, and the most chunks in one: far beyond what
// this plug-in saves (a few bytes), small enough to refuse a wrong file
// before it is read into memory.
constexpr std::size_t maxChunkFileBytes = 16u << 20;
constexpr std::uint32_t maxChunkCount = 256;

// Never follows a link at `path` nor writes into anything but a plain file;
// false, with `error` naming the path and the cause (a half-written file may
// stay behind).
bool writeChunkFile (const std::string& path, const std::vector<SavedChunk>& chunks, std::string& error);
// Refuses a file that is not one (magic, version, lengths), is larger than
// maxChunkFileBytes, or was saved by another effect (manufacturer, product)
// than `expected` names.
std::optional<std::vector<SavedChunk>> readChunkFile (const std::string& path,
                                                      const AAX_SPlugInIdentifierTriad& expected, std::string& error);
// The same in two steps, for a host that reads the file before it loads the
// module: the file's own checks, then whose state it holds.
std::optional<std::vector<SavedChunk>> readChunkFile (const std::string& path, std::string& error);
bool chunksAreOf (const std::string& path, const std::vector<SavedChunk>& chunks,
                  const AAX_SPlugInIdentifierTriad& expected, std::string& error);

} // namespace kestrune::aax
