#pragma once
#include <juce_core/juce_core.h>

namespace kestrune::host
{
// kestrune-host run [--seconds S] [--rate R] [--block B] [--layout NAME] [--module PATH]
//                   [--instances N] [--bypass] [--vary] [--out FILE.wav]
int runPlayback (const juce::StringArray& args);
}
