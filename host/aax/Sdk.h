#pragma once
// The AAX SDK's interface headers, as the host side needs them. The SDK is
// included as a system folder (see kestrune_use_aax_sdk), so its own
// warnings stay out of ours.

#include <AAX.h>
#include <AAX_Callbacks.h>
#include <AAX_Enums.h>
#include <AAX_Errors.h>
#include <AAX_Properties.h>
#include <AAX_UIDs.h>
#include <acfbaseapi.h>
#include <acfunknown.h>
#include <acfresult.h>

#include <AAX_IACFCollection.h>
#include <AAX_IACFComponentDescriptor.h>
#include <AAX_IACFDescriptionHost.h>
#include <AAX_IACFEffectDescriptor.h>
#include <AAX_IACFFeatureInfo.h>
#include <AAX_IACFHostServices.h>
#include <AAX_IACFPropertyMap.h>

#include <cstring>

// ACF's identifiers are plain structs; two are the same when their bytes are.
inline bool operator== (const acfUID& a, const acfUID& b) { return std::memcmp (&a, &b, sizeof (acfUID)) == 0; }
inline bool operator!= (const acfUID& a, const acfUID& b) { return ! (a == b); }
