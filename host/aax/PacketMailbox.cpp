/*
 * Hands fixed-size packets from one writer to one reader by swapping buffer numbers through one
 * atomic, so neither side waits.
 */
#include "PacketMailbox.h"

#include <cstring>

namespace kestrune::aax
{

PacketMailbox::PacketMailbox (std::uint32_t fieldIndex, std::uint32_t packetSize)
    : index (fieldIndex), bytes (packetSize), storage ((std::size_t) packetSize * 3)
{
}

bool PacketMailbox::post (const void* payload, std::uint32_t payloadSize)
{
    if (payloadSize != bytes || payload == nullptr)
        return false;
    std::memcpy (buffer (back), payload, bytes);
    // The first post stores 2 | 4 = 6 and gets 1 back, so the next post fills buffer 1.
    back = middle.exchange (back | freshBit, std::memory_order_acq_rel) & bufferBits;
    return true;
}

const void* PacketMailbox::latest()
{
    if ((middle.load (std::memory_order_relaxed) & freshBit) != 0)
        front = middle.exchange (front, std::memory_order_acq_rel) & bufferBits;
    return buffer (front);
}

} // namespace kestrune::aax
