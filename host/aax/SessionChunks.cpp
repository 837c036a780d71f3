/*
 * Moves a plug-in's state between a live instance, a list of chunks in memory and a file on disk.
 * Saving, restoring and comparing run as callbacks handed to the instance's withEffectParameters,
 * and each one handles a null parameters pointer itself. In memory a chunk is a header plus a
 * separate byte vector; for the SDK's calls the two are joined in one aligned buffer. The file
 * functions touch no instance: the reader checks kind, size, magic, version, count and every
 * length before it returns a list, and ownership is a separate check against the expected
 * identifiers. Failures come back as false or nullopt, mostly with a text in `error`.
 */
#include "SessionChunks.h"
#include "Names.h"

#include <AAX_IACFEffectParameters.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrune::aax
{

namespace
{
constexpr char fileMagic[4] = { 'K', 'M', 'C', 'H' };
// The reader accepts exactly this number, so a change to the layout of the file needs a new one.
constexpr std::uint32_t fileVersion = 1;
// Where the data starts inside the SDK's struct. The struct's sizeof would not do, as it also
// counts fData itself.
constexpr std::size_t dataOffset = offsetof (AAX_SPlugInChunk, fData);

// A chunk as the SDK's calls take it: the header, then room for `size`
// bytes of data, aligned for the header's words.
class ChunkBuffer
{
public:
    // Rounds the byte count up to whole max_align_t units, and the trailing () zeroes them, so
    // whatever a plug-in leaves unwritten reads as zero. A chunk of size 0 still gets one byte of
    // room for fData.
    explicit ChunkBuffer (std::size_t size)
        : words (new std::max_align_t[(dataOffset + std::max<std::size_t> (size, 1) + sizeof (std::max_align_t) - 1)
                                      / sizeof (std::max_align_t)]()),
          room (size)
    {
    }
    // A saved chunk as SetChunk and CompareActiveChunk take it.
    explicit ChunkBuffer (const SavedChunk& saved) : ChunkBuffer (saved.data.size())
    {
        // The delegated constructor has already allocated for saved.data.size() bytes, so both
        // copies fit. fSize is then set from the vector, which makes the buffer consistent even if
        // the saved header carries another size.
        auto* bytes = reinterpret_cast<char*> (words.get());
        std::memcpy (bytes, &saved.header, sizeof saved.header);
        std::copy (saved.data.begin(), saved.data.end(), bytes + dataOffset);
        chunk()->fSize = (std::int32_t) saved.data.size();
    }
    AAX_SPlugInChunk* chunk() { return reinterpret_cast<AAX_SPlugInChunk*> (words.get()); }
    // The size asked for, not the rounded-up allocation, so that a plug-in reporting even one byte
    // more than it announced is noticed.
    std::size_t capacity() const { return room; }

private:
    std::unique_ptr<std::max_align_t[]> words;
    std::size_t room;
};

// Example: "GetChunk", the ID "elck" and -20004 give "GetChunk of chunk elck failed (-20004)".
std::string failed (const char* call, AAX_CTypeID id, AAX_Result result)
{
    return std::string (call) + " of chunk " + chunkIdText (id) + " failed (" + std::to_string (result) + ")";
}

// Loops because read may deliver fewer bytes than asked. An interrupted call is retried; end of
// file before the count is reached is a failure, which is how a file that shrank after fstat shows
// up. Zero bytes succeed without a read.
bool readAll (int fd, void* into, std::size_t bytes)
{
    auto* at = static_cast<char*> (into);
    while (bytes > 0)
    {
        const auto got = ::read (fd, at, bytes);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        at += got;
        bytes -= (std::size_t) got;
    }
    return true;
}

// The counterpart of readAll: a short write continues from where it stopped, and only EINTR is
// retried.
bool writeAll (int fd, const void* from, std::size_t bytes)
{
    const auto* at = static_cast<const char*> (from);
    while (bytes > 0)
    {
        const auto put = ::write (fd, at, bytes);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        at += put;
        bytes -= (std::size_t) put;
    }
    return true;
}
}

std::string SavedChunk::name() const
{
    // fName is a fixed array that may be filled to its last byte with no terminator, so the search
    // for the end is bounded by the array's size.
    const auto* text = reinterpret_cast<const char*> (header.fName);
    return std::string (text, strnlen (text, sizeof header.fName));
}

std::string chunkIdText (AAX_CTypeID id)
{
    std::string text;
    // Most significant byte first: 0x656c636b yields 0x65, 0x6c, 0x63, 0x6b, hence "elck". One
    // byte outside 0x20 to 0x7e drops the text collected so far and turns the whole ID into hex.
    // Bytes from 0x80 up are refused whether char is signed (negative) or not (above 0x7e).
    for (int shift = 24; shift >= 0; shift -= 8)
    {
        const auto c = (char) ((id >> shift) & 0xff);
        if (c < 0x20 || c > 0x7e)
            return hexText (id, 8);
        text += c;
    }
    return text;
}

bool saveChunks (Instance& instance, std::vector<SavedChunk>& chunks, std::string& error)
{
    const auto who = instance.identifiers();
    return instance.withEffectParameters (
        [&] (AAX_IACFEffectParameters* parameters)
        {
            // The old content goes first, so after a failure the list holds just the chunks saved
            // before the failing one. Use it only when the result is true.
            chunks.clear();
            if (parameters == nullptr)
            {
                error = "the effect parameters are released: there is no state to save";
                return false;
            }
            std::int32_t count = 0;
            if (const auto result = parameters->GetNumberOfChunks (&count); result != AAX_SUCCESS || count < 0)
            {
                error = "GetNumberOfChunks failed (" + std::to_string (result) + ")";
                return false;
            }
            for (std::int32_t index = 0; index < count; ++index)
            {
                AAX_CTypeID id = 0;
                if (const auto result = parameters->GetChunkIDFromIndex (index, &id); result != AAX_SUCCESS)
                {
                    error =
                        "GetChunkIDFromIndex (" + std::to_string (index) + ") failed (" + std::to_string (result) + ")";
                    return false;
                }
                std::uint32_t size = 0;
                if (const auto result = parameters->GetChunkSize (id, &size); result != AAX_SUCCESS)
                {
                    error = failed ("GetChunkSize", id, result);
                    return false;
                }
                // The size comes from the plug-in, so it is bounded before it decides an
                // allocation. The bound also keeps the cast to the signed fSize below in range.
                if (size > maxChunkFileBytes)
                {
                    error = "chunk " + chunkIdText (id) + " says it needs " + std::to_string (size) + " bytes";
                    return false;
                }
                ChunkBuffer buffer (size);
                auto* chunk = buffer.chunk();
                chunk->fSize = (std::int32_t) size;
                chunk->fVersion = 0;
                chunk->fManufacturerID = who.mManufacturerID;
                chunk->fProductID = who.mProductID;
                chunk->fPlugInID = who.mPlugInID;
                chunk->fChunkID = id;
                if (const auto result = parameters->GetChunk (id, chunk); result != AAX_SUCCESS)
                {
                    error = failed ("GetChunk", id, result);
                    return false;
                }
                // GetChunk may rewrite fSize, and the copy below trusts it. With 24 bytes
                // announced, a report of 20 is accepted and 20 bytes are kept; 25 or a negative
                // number is refused, since copying it would run outside the buffer's room.
                if (chunk->fSize < 0 || (std::size_t) chunk->fSize > buffer.capacity())
                {
                    error = "GetChunk of chunk " + chunkIdText (id) + " reports " + std::to_string (chunk->fSize)
                            + " bytes, more than the " + std::to_string (size) + " GetChunkSize gave";
                    return false;
                }
                SavedChunk saved;
                std::memcpy (&saved.header, chunk, sizeof saved.header);
                saved.data.assign (chunk->fData, chunk->fData + chunk->fSize);
                chunks.push_back (std::move (saved));
            }
            return true;
        });
}

bool restoreChunks (Instance& instance, const std::vector<SavedChunk>& chunks, std::string& error)
{
    return instance.withEffectParameters (
        [&] (AAX_IACFEffectParameters* parameters)
        {
            if (parameters == nullptr)
            {
                error = "the effect parameters are released: there is nothing to restore into";
                return false;
            }
            // Stops at the first chunk refused. Those before it have already been set and are not
            // rolled back, and GenerateCoefficients is then not called.
            for (const auto& saved : chunks)
            {
                ChunkBuffer buffer (saved);
                if (const auto result = parameters->SetChunk (saved.id(), buffer.chunk()); result != AAX_SUCCESS)
                {
                    error = failed ("SetChunk", saved.id(), result);
                    return false;
                }
            }
            if (const auto result = parameters->GenerateCoefficients(); result != AAX_SUCCESS)
            {
                error = "GenerateCoefficients after the restore failed (" + std::to_string (result) + ")";
                return false;
            }
            return true;
        });
}

// Three outcomes: true or false is the plug-in's answer, nullopt means there was none. Test for a
// value first, as an optional holding false is itself true in a condition.
std::optional<bool> chunkIsActive (Instance& instance, const SavedChunk& saved, std::string& error)
{
    return instance.withEffectParameters (
        [&] (AAX_IACFEffectParameters* parameters) -> std::optional<bool>
        {
            if (parameters == nullptr)
            {
                error = "the effect parameters are released";
                return std::nullopt;
            }
            ChunkBuffer buffer (saved);
            AAX_CBoolean equal = false;
            if (const auto result = parameters->CompareActiveChunk (buffer.chunk(), &equal); result != AAX_SUCCESS)
            {
                error = failed ("CompareActiveChunk", saved.id(), result);
                return std::nullopt;
            }
            return equal != 0;
        });
}

std::optional<std::int32_t> numberOfChanges (Instance& instance)
{
    return instance.withEffectParameters (
        [] (AAX_IACFEffectParameters* parameters) -> std::optional<std::int32_t>
        {
            std::int32_t changes = 0;
            if (parameters == nullptr || parameters->GetNumberOfChanges (&changes) != AAX_SUCCESS)
                return std::nullopt;
            return changes;
        });
}

bool writeChunkFile (const std::string& path, const std::vector<SavedChunk>& chunks, std::string& error)
{
    // O_TRUNC empties an existing file at once, before anything is written. O_NONBLOCK makes
    // opening a pipe without a reader fail instead of waiting, and O_NOFOLLOW refuses a link as
    // the last part of the path.
    const int fd = ::open (path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW, 0644);
    if (fd < 0)
    {
        error = "cannot write " + path + ": " + std::strerror (errno);
        return false;
    }
    struct stat info = {};
    bool ok = ::fstat (fd, &info) == 0 && S_ISREG (info.st_mode);
    if (! ok)
        error = "cannot write " + path + ": not a plain file";
    const auto count = (std::uint32_t) chunks.size();
    // From here on `ok` short-circuits: after the first failure nothing more is written, but the
    // descriptor is still closed below.
    ok = ok && writeAll (fd, fileMagic, sizeof fileMagic) && writeAll (fd, &fileVersion, sizeof fileVersion)
         && writeAll (fd, &count, sizeof count);
    // The header goes out as it stands, followed by data.size() bytes. The reader finds the next
    // chunk through header.fSize, so the two must agree in every chunk passed in.
    for (const auto& saved : chunks)
        ok = ok && writeAll (fd, &saved.header, sizeof saved.header)
             && writeAll (fd, saved.data.data(), saved.data.size());
    // Some file systems report a failed write only at close, so its result counts too.
    if (::close (fd) != 0)
        ok = false;
    // Keeps the more precise "not a plain file" text. Any text already in `error` is kept as well,
    // so pass it in empty.
    if (! ok && error.empty())
        error = "cannot write " + path + ": " + std::strerror (errno);
    return ok;
}

std::optional<std::vector<SavedChunk>> readChunkFile (const std::string& path, std::string& error)
{
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a pipe; the fstat check
    // then refuses it. Unlike the writer, this follows links.
    const int fd = ::open (path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
    {
        error = "cannot read " + path + ": " + std::strerror (errno);
        return std::nullopt;
    }
    // Closes the descriptor on every return from here on.
    struct FdCloser
    {
        int fd;
        ~FdCloser() { ::close (fd); }
    } closer { fd };
    struct stat info = {};
    if (::fstat (fd, &info) != 0 || ! S_ISREG (info.st_mode))
    {
        error = path + " is not a plain file";
        return std::nullopt;
    }
    if ((std::uint64_t) info.st_size > maxChunkFileBytes)
    {
        error = path + " is " + std::to_string (info.st_size) + " bytes, more than a chunk file's "
                + std::to_string (maxChunkFileBytes);
        return std::nullopt;
    }
    std::vector<char> bytes ((std::size_t) info.st_size);
    if (! readAll (fd, bytes.data(), bytes.size()))
    {
        error = "cannot read " + path + ": it changed while it was read";
        return std::nullopt;
    }

    std::size_t at = 0;
    // Copies the next n bytes and advances, or returns false and changes nothing. `at` never
    // passes bytes.size(), so the subtraction cannot wrap, whereas at + n could overflow for a
    // huge n.
    auto take = [&] (void* into, std::size_t n)
    {
        if (bytes.size() - at < n)
            return false;
        std::memcpy (into, bytes.data() + at, n);
        at += n;
        return true;
    };
    char magic[4] {};
    std::uint32_t version = 0, count = 0;
    if (! take (magic, sizeof magic) || std::memcmp (magic, fileMagic, sizeof magic) != 0
        || ! take (&version, sizeof version))
    {
        error = path + " is no chunk file of kestrune-host (it begins with no \"KMCH\")";
        return std::nullopt;
    }
    if (version != fileVersion)
    {
        error = path + " is a chunk file of version " + std::to_string (version) + "; this host reads version "
                + std::to_string (fileVersion);
        return std::nullopt;
    }
    // Bounded before the vector below is sized by it.
    if (! take (&count, sizeof count) || count > maxChunkCount)
    {
        error = path + " names " + std::to_string (count) + " chunks; a chunk file holds at most "
                + std::to_string (maxChunkCount);
        return std::nullopt;
    }
    std::vector<SavedChunk> chunks (count);
    for (std::uint32_t k = 0; k < count; ++k)
    {
        auto& saved = chunks[k];
        // The order matters: the sign is tested before fSize is cast to an unsigned type, and `at`
        // already stands behind the header, so the comparison is with the bytes really left for
        // data.
        if (! take (&saved.header, sizeof saved.header) || saved.header.fSize < 0
            || (std::size_t) saved.header.fSize > bytes.size() - at)
        {
            error =
                path + " is cut short or garbled at chunk " + std::to_string (k + 1) + " of " + std::to_string (count);
            return std::nullopt;
        }
        saved.data.assign (bytes.data() + at, bytes.data() + at + saved.header.fSize);
        at += (std::size_t) saved.header.fSize;
    }
    // The chunks must use up the file exactly. A count of 0 is valid: the file is then 4 + 4 + 4 =
    // 12 bytes, and the result is an empty list, not nullopt.
    if (at != bytes.size())
    {
        error = path + " has " + std::to_string (bytes.size() - at) + " bytes after its last chunk";
        return std::nullopt;
    }
    return chunks;
}

bool chunksAreOf (const std::string& path, const std::vector<SavedChunk>& chunks,
                  const AAX_SPlugInIdentifierTriad& expected, std::string& error)
{
    // An empty list passes, as there is no chunk to contradict the expected identifiers.
    for (const auto& saved : chunks)
    {
        // The plug-in ID names the track's layout too: a state saved on a
        // stereo track may go to a 5.1 one, as a host's settings do.
        if (saved.header.fManufacturerID != expected.mManufacturerID || saved.header.fProductID != expected.mProductID)
        {
            error = path + " holds the state of another plug-in (chunk " + chunkIdText (saved.id()) + " of product "
                    + hexText (saved.header.fProductID, 8) + "; this one is " + hexText (expected.mProductID, 8) + ")";
            return false;
        }
    }
    return true;
}

std::optional<std::vector<SavedChunk>> readChunkFile (const std::string& path,
                                                      const AAX_SPlugInIdentifierTriad& expected, std::string& error)
{
    auto chunks = readChunkFile (path, error);
    if (chunks && ! chunksAreOf (path, *chunks, expected, error))
        return std::nullopt;
    return chunks;
}

} // namespace kestrune::aax
