// What the harnesses share: a private network and IPC world for code that
// may send, resolve or create segments; the input cut into words; and a way
// back from code that ends the process on bad input, as commands do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kxfuzz {

// Status of a harness that cannot run here; the runner reports it as a skip.
constexpr int skip_status = 75;

// Moves the process into fresh network and IPC namespaces (inside a user
// namespace of its own when it is not root), so nothing it sends or
// resolves leaves it and no segment it makes is anyone else's. Packet
// sockets, setting the clock and rebooting are refused from then on. When
// that cannot be done it says why and exits with skip_status.
void isolate();

// From then on the process can start no other process and run no program:
// for code that runs commands the input names (the shell expands some words
// while it parses). Threads are still allowed. The sanitizers cannot start
// their symbolizer either: their reports show addresses, which run.sh
// turns into names.
void forbid_new_processes();

// For code that reads files or writes devices by fixed paths: a mount
// namespace of the process's own, whose mounts nobody else sees, in which
// cover puts the file with over the file at path (both must exist) and
// fresh_folder an empty tmpfs on the folder at path. Each says why and
// exits with skip_status when it cannot be done. Call them before the first
// input, not at set-up: with -fork the process that starts the workers
// must keep the machine's view.
void private_mounts();
void cover(const char* path, const char* with);
void fresh_folder(const char* path);

// Writes the bytes as the whole content of the file at path.
void write_file(const char* path, const void* data, size_t size);

// For code that leaves files in the working folder: absolute_paths, from
// LLVMFuzzerInitialize, makes the paths libFuzzer was given (corpus
// folders, inputs, where findings go) absolute; enter_private_folder, before
// the first input, then makes a fresh folder under /tmp the working folder.
// (With -fork, set-up also runs in the process that starts the workers,
// which must stay where it was started.)
void absolute_paths(int* argc, char*** argv);
void enter_private_folder();

// Runs f(arg). The status passed to exit() when f ended that way (a dying
// message, a usage text), or -1 when f returned.
int run_catching_exit(void (*f)(void*), void* arg);
template <class F> int catching_exit(F&& f)
{
    return run_catching_exit([](void* p) { (*static_cast<F*>(p))(); }, &f);
}

// The input cut at its NUL bytes, as an argument vector after name.
struct Words {
    Words(const char* name, const uint8_t* data, size_t size, size_t most = 64);
    std::vector<std::string> text;
    std::vector<char*> argv; // null-terminated
    int argc() const { return static_cast<int>(argv.size()) - 1; }
};

// The text from p up to the next NUL byte or end, p moved past that NUL.
std::string next_part(const char*& p, const char* end);

// A descriptor from which one read gives exactly these bytes as one
// datagram (a socket pair kept for the whole run).
int datagram(const uint8_t* data, size_t size);

// A new descriptor of an anonymous file holding these bytes, at its start;
// the caller closes it. file_path names it for code that opens a path.
int file_with(const uint8_t* data, size_t size);
std::string file_path(int fd);

} // namespace kxfuzz
