#pragma once
// The host side of AAX_IString, for calls that hand the plug-in a string to
// fill; and how the host reads a C string a module hands it (null is empty).

#include <AAX_IString.h>

#include <cstdint>
#include <string>

namespace kestrune::aax
{

inline std::string textOf (const char* s) { return s != nullptr ? s : ""; }

// An AAX_IString of the host's, for calls that hand one in.
class HostString final : public AAX_IString
{
public:
    explicit HostString (std::uint32_t maxLength = 255) : limit (maxLength) {}

    uint32_t Length() const override { return (uint32_t) value.size(); }
    uint32_t MaxLength() const override { return limit; }
    const char* Get() const override { return value.c_str(); }
    void Set (const char* text) override
    {
        value = text != nullptr ? std::string (text).substr (0, limit) : std::string();
    }
    AAX_IString& operator= (const AAX_IString& other) override
    {
        Set (other.Get());
        return *this;
    }
    AAX_IString& operator= (const char* text) override
    {
        Set (text);
        return *this;
    }

    const std::string& str() const { return value; }

private:
    std::uint32_t limit;
    std::string value;
};

} // namespace kestrune::aax
