#pragma once
// How the host's interfaces answer a getter: every place the plug-in gave is
// checked before any is written, so a call with one null argument leaves the
// others as they were and says so, as a host does.

#include "Sdk.h"

#include <AAX_IString.h>

namespace kestrune::aax
{

namespace detail
{
inline bool allGiven() { return true; }

template <typename Out, typename Value, typename... Rest>
bool allGiven (Out* out, const Value&, const Rest&... rest)
{
    return out != nullptr && allGiven (rest...);
}

template <typename Out, typename Value>
void storeOne (Out* out, const Value& value)
{
    *out = static_cast<Out> (value);
}

inline void storeOne (AAX_IString* out, const char* text) { out->Set (text); }

inline void storeAll() {}

template <typename Out, typename Value, typename... Rest>
void storeAll (Out* out, const Value& value, const Rest&... rest)
{
    storeOne (out, value);
    storeAll (rest...);
}
}

// answer (out1, value1, out2, value2, ...): AAX_ERROR_NULL_ARGUMENT when any
// out is null, else each value stored in its out and AAX_SUCCESS.
template <typename... OutsAndValues>
AAX_Result answer (const OutsAndValues&... outsAndValues)
{
    static_assert (sizeof...(OutsAndValues) % 2 == 0, "answer takes pairs of a place and its value");
    if (! detail::allGiven (outsAndValues...))
        return AAX_ERROR_NULL_ARGUMENT;
    detail::storeAll (outsAndValues...);
    return AAX_SUCCESS;
}

} // namespace kestrune::aax
