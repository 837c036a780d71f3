#pragma once
// The one home of the names the host stand-in shows people: interface and
// component identifiers, stem formats, properties, and numbers in hex. One
// style throughout: hex is upper case, "0x"-prefixed for a number, braced
// for an identifier.

#include "Sdk.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kestrune::aax
{

std::string hexText (std::uint64_t value, int digits); // "0x00010002"
std::string uidText (const acfUID& uid); // "{6B657374-7275-6E65-686F-73746F626A31}"

// An identifier by its SDK name for an interface ("IID_IAAXTransportV1"),
// in words for a component or a feature ("collection", "stem formats"), or
// uidText for one this host does not know.
std::string uidName (const acfUID& uid);

struct StemFormatName
{
    AAX_EStemFormat format;
    const char* name; // for people reading a scan: "7.1.4", "7.1 SDDS"
    const char* layout; // kestrune-host's --layout name, or null
};

// Every channel-carrying stem format of AAX_EStemFormat.
const std::vector<StemFormatName>& knownStemFormats();

// "7.1.4", "none", "any", or "unknown".
std::string stemFormatName (std::int64_t format);
// The stem format of a kestrune-host layout name ("stereo", "7.1.4", ...);
// AAX_eStemFormat_None for a name it does not know.
AAX_EStemFormat stemFormatNamed (const std::string& layout);
int stemFormatChannels (std::int64_t format);

// What an AAX_EProperty is called in AAX_Properties.h, without the prefix.
std::string propertyName (std::int32_t id);

} // namespace kestrune::aax
