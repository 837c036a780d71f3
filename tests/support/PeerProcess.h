#pragma once
// A second process holding a link of its own, driven line by line over pipes:
// what another plug-in instance in another DAW would be.

#include <string>
#include <vector>
#include <sys/types.h>

namespace kestrune::test
{

class PeerProcess
{
public:
    // Starts `program` (the link-peer tool) with `arguments`.
    explicit PeerProcess (const std::string& program, const std::vector<std::string>& arguments = {});
    ~PeerProcess();
    PeerProcess (const PeerProcess&) = delete;
    PeerProcess& operator= (const PeerProcess&) = delete;

    // Sends one command and returns the one line it answers ("" when the peer is gone
    // or says nothing within `timeoutMs`).
    std::string ask (const std::string& command, int timeoutMs = 5000);
    void kill (int signal);
    // Waits for the process to end; its wait status, or -1.
    int wait();
    pid_t pid() const { return child; }

private:
    pid_t child = -1;
    int toPeer = -1;
    int fromPeer = -1;
    std::string pending;
};

// Where the link-peer tool was built; set by the build for every test.
std::string linkPeerPath();

} // namespace kestrune::test
