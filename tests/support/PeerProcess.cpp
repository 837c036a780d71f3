/*
 * Runs a child program with its stdin and stdout on two pipes and talks to it in lines. ask()
 * writes a command to one pipe and collects the reply from the other, keeping surplus bytes in
 * `pending` for the next call. The destructor kills and reaps a child that has not been waited
 * for. Once wait() has run, `child` is -1, so later kill() calls do nothing.
 */
#include "PeerProcess.h"

#include <cerrno>
#include <fcntl.h>
#include <csignal>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kestrune::test
{

std::string linkPeerPath() { return KESTRUNE_LINK_PEER; }

namespace
{
// pipe2 is Linux's. Marked close-on-exec after the fact, a pipe could leak
// into a child another thread spawns in between (and a dead peer's pipe
// would never read as closed), so pipes are made and peers spawned one
// at a time.
std::mutex spawning;

bool openPipe (int ends[2])
{
    return ::pipe (ends) == 0 && ::fcntl (ends[0], F_SETFD, FD_CLOEXEC) == 0
           && ::fcntl (ends[1], F_SETFD, FD_CLOEXEC) == 0;
}
}

PeerProcess::PeerProcess (const std::string& program, const std::vector<std::string>& arguments)
{
    std::lock_guard<std::mutex> oneAtATime (spawning);
    int in[2], out[2];
    if (! openPipe (in) || ! openPipe (out))
        return;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    // The copies at 0 and 1 survive the exec; the four original ends are close-on-exec and do not.
    posix_spawn_file_actions_adddup2 (&actions, in[0], 0);
    posix_spawn_file_actions_adddup2 (&actions, out[1], 1);
    std::vector<char*> argv { const_cast<char*> (program.c_str()) };
    for (const auto& argument : arguments)
        argv.push_back (const_cast<char*> (argument.c_str()));
    argv.push_back (nullptr);
    if (::posix_spawn (&child, program.c_str(), &actions, nullptr, argv.data(), environ) != 0)
        child = -1;
    posix_spawn_file_actions_destroy (&actions);

    ::close (in[0]);
    ::close (out[1]);
    toPeer = in[1];
    // With the child's ends closed here, the peer's death reads as end of file.
    fromPeer = out[0];
}

PeerProcess::~PeerProcess()
{
    if (toPeer >= 0)
        ::close (toPeer);
    if (child > 0)
    {
        // SIGKILL cannot be ignored, so the wait() after it does not depend on the peer's
        // cooperation.
        kill (SIGKILL);
        wait();
    }
    if (fromPeer >= 0)
        ::close (fromPeer);
}

std::string PeerProcess::ask (const std::string& command, int timeoutMs)
{
    const std::string line = command + "\n";
    if (toPeer < 0 || ::write (toPeer, line.data(), line.size()) != (ssize_t) line.size())
        return {};

    for (;;)
    {
        // Output can arrive in pieces: from "active\nsta" this returns "active" and leaves "sta"
        // for the next read to complete.
        if (const auto end = pending.find ('\n'); end != std::string::npos)
        {
            auto answer = pending.substr (0, end);
            pending.erase (0, end + 1);
            return answer;
        }
        pollfd p { fromPeer, POLLIN, 0 };
        if (::poll (&p, 1, timeoutMs) <= 0)
            return {};
        char buffer[256];
        const auto n = ::read (fromPeer, buffer, sizeof buffer);
        if (n <= 0)
            return {};
        pending.append (buffer, (std::size_t) n);
    }
}

void PeerProcess::kill (int signal)
{
    if (child > 0)
        ::kill (child, signal);
}

int PeerProcess::wait()
{
    if (child <= 0)
        return -1;
    int status = 0;
    while (::waitpid (child, &status, 0) < 0 && errno == EINTR)
    {
    }
    // A reaped pid can be reused by the system, so it must not be signalled again.
    child = -1;
    return status;
}

} // namespace kestrune::test
