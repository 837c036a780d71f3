#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestrune::aax
{

// The latest packet the effect parameters posted for one data-in port,
// handed from the thread that posts (the host's main thread) to the audio
// thread without a lock: three buffers, the writer fills one and publishes
// it, the reader takes the newest.
//
// Each side owns one buffer (back: the writer's, front: the reader's); the
// third is parked in `middle`, which holds its buffer number in the low bits
// (bufferBits) and, in freshBit, whether the writer put it there since the
// reader last took one. Publishing swaps back into middle with freshBit set;
// taking swaps front into middle (clearing freshBit) only when it is set, so
// the reader never takes back a buffer it has already read.
class PacketMailbox
{
public:
    PacketMailbox (std::uint32_t fieldIndex, std::uint32_t packetSize);

    std::uint32_t field() const { return index; }
    std::uint32_t size() const { return bytes; }

    // Main thread. False when the payload does not have the port's size.
    bool post (const void* payload, std::uint32_t payloadSize);

    // Audio thread: takes a newer packet if there is one; the data the
    // context's slot points at until the next call.
    const void* latest();

private:
    static constexpr int bufferBits = 3; // 0, 1 or 2
    static constexpr int freshBit = 4;
    std::uint32_t index, bytes;
    std::vector<std::byte> storage; // three buffers of `bytes`
    std::atomic<int> middle { 1 };
    int back = 2, front = 0; // owned by the writer and the reader
    std::byte* buffer (int which) { return storage.data() + (std::size_t) (which & bufferBits) * bytes; }
};

} // namespace kestrune::aax
