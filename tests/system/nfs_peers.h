// The NFS client's peers, each inside a network namespace of the test's:
// Debian's NFS server (nfs-ganesha with its VFS backend, and rpcbind,
// unpacked into build/peers by scripts/deps.sh), and a scripted portmapper
// and MOUNT service for the answers no real server gives.
#pragma once

#include "harness.h"
#include "netns.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace nfst {

// Why the NFS tests cannot run here, or "".
std::string unavailable();

// nfs-ganesha exporting a folder of the test's (read-write, root not
// squashed, NFSv3 over UDP and TCP) with rpcbind at 127.0.0.1:111 of netns.
class Ganesha {
public:
    explicit Ganesha(const std::string& netns);
    ~Ganesha();
    Ganesha(const Ganesha&) = delete;
    Ganesha& operator=(const Ganesha&) = delete;

    bool ok() const { return why_.empty(); }
    const std::string& why() const { return why_; }
    // The exported folder (its path is the MOUNT service's name for it).
    const std::string& exported() const { return exported_; }

private:
    kxt::TempDir dir_;
    std::unique_ptr<kxt::Sandbox> box_;
    std::string exported_;
    std::string why_;
};

// One registration in the portmapper's list.
struct Registration {
    uint32_t prog, vers, prot, port;
};

// How the scripted MOUNT service answers MNT.
struct MountReply {
    uint32_t status = 0;
    // Version 3: sent as its length and bytes, whatever the length; versions
    // 1 and 2: its first 32 bytes (padded with zeros).
    std::string handle = std::string("scripted-handle-0123456789abcdef", 32);
    uint32_t flavour_count = 1; // the count sent
    uint32_t flavours_sent = 1; // how many flavours follow it
};

struct Script {
    std::vector<Registration> registrations; // the portmapper's list
    // The ports the MOUNT service listens on, over UDP and TCP (a port in
    // the list that is not here refuses).
    std::vector<uint16_t> mount_ports;
    uint32_t nfs_port = 0; // the portmapper's answer for NFS
    MountReply reply;
    std::string address = "127.0.0.1";
};

// The scripted peer: a portmapper on port 111 and the MOUNT service, until
// the object goes. log() has a line for every call it was sent.
class Scripted {
public:
    Scripted(const std::string& netns, const Script& script);
    ~Scripted();
    Scripted(const Scripted&) = delete;
    Scripted& operator=(const Scripted&) = delete;

    bool ok() const { return why_.empty(); }
    const std::string& why() const { return why_; }
    std::string log() const;

private:
    kxt::TempDir dir_;
    pid_t pid_ = -1;
    std::string why_;
};

// The test's own MNT version 3 call over UDP (uid 0, AUTH_SYS), from inside
// netns: the file handle the server gives for path, or "" when it gives
// none.
std::string mnt3_handle(const std::string& netns, const std::string& server, uint16_t port, const std::string& path);

} // namespace nfst
