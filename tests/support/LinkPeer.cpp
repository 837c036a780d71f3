// kestrune-link-peer: one link in a process of its own, for tests between
// processes. Reads commands from stdin, answers each with one line:
//   open | takeover | heartbeat | close   -> the state afterwards
//   state                                 -> "active", "standby" or "closed"
//   config RATE BLOCK CHANNELS            -> the state
//   exit                                  -> ends without an answer
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "MonitorShmHost.h"

namespace
{
    const char* stateOf (const kestrune::MonitorShmHost& link)
    {
        return link.isActive() ? "active" : link.isStandby() ? "standby" : "closed";
    }
}

int main()
{
    kestrune::MonitorShmHost link;
    std::string line;
    while (std::getline (std::cin, line))
    {
        std::istringstream words (line);
        std::string command;
        words >> command;
        if (command == "open")
            link.open();
        else if (command == "takeover")
            link.tryTakeOver();
        else if (command == "heartbeat")
            link.touchHeartbeat();
        else if (command == "close")
            link.close();
        else if (command == "config")
        {
            std::uint32_t rate = 0, block = 0, channels = 0;
            words >> rate >> block >> channels;
            link.setHostConfig (rate, block, channels);
        }
        else if (command == "exit")
            return 0;
        std::printf ("%s\n", stateOf (link));
        std::fflush (stdout);
    }
    return 0;
}
