#pragma once
// The stem formats the SDK defines, by name, for people reading a scan and
// for the host's answer to the stem-format feature query.

#include "Sdk.h"

#include <string>
#include <vector>

namespace kestrune::aax
{

struct StemFormatName
{
    AAX_EStemFormat format;
    const char* name;
};

// Every channel-carrying stem format of AAX_EStemFormat.
const std::vector<StemFormatName>& knownStemFormats();

// "7.1.4", "none", "any", or "unknown".
std::string stemFormatName (std::int64_t format);
int stemFormatChannels (std::int64_t format);

// What an AAX_EProperty is called in AAX_Properties.h, without the prefix.
std::string propertyName (std::int32_t id);

} // namespace kestrune::aax
