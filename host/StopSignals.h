#pragma once
// How kestrune-host's commands are stopped: SIGINT, SIGTERM or SIGHUP, each
// said by its name.

#include <csignal>

namespace kestrune::host
{

// `handler` for SIGINT, SIGTERM and SIGHUP; with `leaveIgnored`, a signal
// the caller ignores (a script's background job) stays ignored.
inline void catchStopSignals (void (*handler) (int), bool leaveIgnored)
{
    struct sigaction action = {}, before = {};
    action.sa_handler = handler;
    sigemptyset (&action.sa_mask);
    for (const int signal : { SIGINT, SIGTERM, SIGHUP })
        if (! leaveIgnored || (::sigaction (signal, nullptr, &before) == 0 && before.sa_handler != SIG_IGN))
            ::sigaction (signal, &action, nullptr);
}

// The stop signal's name; a literal, so a signal handler may write it.
inline const char* stopSignalName (int signal)
{
    return signal == SIGINT ? "SIGINT" : signal == SIGTERM ? "SIGTERM" : signal == SIGHUP ? "SIGHUP" : "a signal";
}

} // namespace kestrune::host
