#pragma once
// One tick of the processor's 8 Hz timer, as plugin/PluginProcessor.cpp runs
// it, for tests and tools that drive a link without the plug-in.

#include "MonitorShmHost.h"

namespace kestrune::test
{

inline void processorTick (MonitorShmHost& link)
{
    link.keepRegion();
    if (link.isStandby())
        link.tryTakeOver();
    if (link.isActive())
        link.touchHeartbeat();
}

} // namespace kestrune::test
