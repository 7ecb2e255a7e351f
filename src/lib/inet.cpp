// Host, network and port names to IPv4 socket addresses and back, and the
// raw ICMP socket.
#include "kx.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// Turns names into IPv4 addresses and ports and back, and opens the sockets that use them.
// INET_resolve and INET_rresolve are the two directions for hosts and networks; the reverse one
// keeps its answers in a linked list so that a repeated address costs no new lookup. The remaining
// functions serve network commands, and several of them exit with a message instead of returning
// an error. Addresses and ports are in network byte order throughout, apart from the default_port
// argument.
const char kx_INET_default[8] = "default";

namespace {

// One answer of INET_rresolve, kept for the life of the process.
struct addr_name_cache_entry {
    struct sockaddr_in addr;
    char* name;
    int host;
    addr_name_cache_entry* next;
};

addr_name_cache_entry* cache;

bool copy_first_address(const struct hostent* hp, struct sockaddr_in* sin)
{
    if (!hp || hp->h_addrtype != AF_INET || !hp->h_addr_list[0])
        return false;
    std::memcpy(&sin->sin_addr, hp->h_addr_list[0], sizeof sin->sin_addr);
    return true;
}

} // namespace

// Answers 0 for a host address, 1 for a network or the default route name, -1 when nothing
// matches. Dotted numbers are tried before any lookup; host_first only decides whether the host or
// the network database is asked first.
int INET_resolve(const char* name, struct sockaddr_in* sin, int host_first)
{
    std::memset(sin, 0, sizeof *sin);
    sin->sin_family = AF_INET;
    sin->sin_port = 0;

    if (std::strcmp(name, kx_INET_default) == 0) {
        sin->sin_addr.s_addr = INADDR_ANY;
        return 1;
    }
    if (inet_aton(name, &sin->sin_addr))
        return 0;
    if (host_first && copy_first_address(gethostbyname(name), sin))
        return 0;
    if (struct netent* np = getnetbyname(name)) {
        // getnetbyname gives the network number in host byte order, unlike the addresses of
        // gethostbyname, so it has to be swapped.
        sin->sin_addr.s_addr = htonl(np->n_net);
        return 1;
    }
    if (!host_first && copy_first_address(gethostbyname(name), sin))
        return 0;
    errno = h_errno;
    return -1;
}

int INET_rresolve(char* buffer, size_t length, const struct sockaddr_in* sin, int flags, uint32_t netmask)
{
    if (sin->sin_family != AF_INET) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    uint32_t address = sin->sin_addr.s_addr;
    if (address == INADDR_ANY && !(flags & RRESOLVE_NUMERIC)) {
        safe_strncpy(buffer, (flags & RRESOLVE_DEFAULT) ? kx_INET_default : "*", length);
        return 0;
    }
    if (flags & RRESOLVE_NUMERIC) {
        safe_strncpy(buffer, inet_ntoa(sin->sin_addr), length);
        return 0;
    }

    int host = (address & ~netmask) != 0 || (flags & RRESOLVE_HOST);
    for (addr_name_cache_entry* e = cache; e; e = e->next) {
        // The host flag is part of the key because one address can have both a host name and a
        // network name.
        if (e->addr.sin_addr.s_addr == address && e->host == host) {
            safe_strncpy(buffer, e->name, length);
            return 0;
        }
    }

    const char* found = nullptr;
    if (host) {
        if (struct hostent* hp = gethostbyaddr(&address, 4, AF_INET))
            found = hp->h_name;
    } else if (struct netent* np = getnetbyaddr(ntohl(address), AF_INET)) {
        found = np->n_name;
    }
    // A failed lookup falls back to dotted form and is cached like a name, so it is not tried
    // again.
    safe_strncpy(buffer, found ? found : inet_ntoa(sin->sin_addr), length);

    auto entry = static_cast<addr_name_cache_entry*>(xmalloc(sizeof(addr_name_cache_entry)));
    entry->addr = *sin;
    entry->name = kx_xstrdup(buffer);
    entry->host = host;
    entry->next = cache;
    cache = entry;
    return 0;
}

// The result lies in the C library's static storage, which a later lookup may overwrite; it must
// not be freed.
struct hostent* xgethostbyname(const char* name)
{
    struct hostent* hp = gethostbyname(name);
    if (!hp)
        kx_herror_msg_and_die("%s", name);
    return hp;
}

uint16_t kx_lookup_port(const char* port, const char* protocol, uint16_t default_port)
{
    if (!port)
        return htons(default_port);
    int saved = errno;
    errno = 0;
    uint16_t result;
    char* end;
    long value = std::strtol(port, &end, 10);
    // Accepts only a complete decimal number in range: "80" passes, while "80x" and "70000" go on
    // to the service lookup and, if unknown there, to the default. errno was zeroed above so that
    // a stale ERANGE cannot reject a good number.
    if (end != port && !*end && errno != ERANGE && value >= 0 && value <= 65535) {
        result = htons(static_cast<uint16_t>(value));
    } else if (struct servent* se = getservbyname(port, protocol)) {
        result = static_cast<uint16_t>(se->s_port);
    } else {
        result = htons(default_port);
    }
    errno = saved;
    return result;
}

int create_icmp_socket()
{
    struct protoent* proto = getprotobyname("icmp");
    int fd = socket(AF_INET, SOCK_RAW, proto ? proto->p_proto : 1);
    if (fd < 0) {
        if (errno == EPERM)
            kx_error_msg_and_die("%s", kx_msg_perm_denied_are_you_root);
        kx_perror_msg_and_die("%s", kx_msg_can_not_create_raw_socket);
    }
    // Privileged only until the raw socket is open.
    if (setuid(getuid()) != 0)
        kx_perror_msg_and_die("setuid");
    return fd;
}

void kx_lookup_host_addr(struct sockaddr_in* sin, const char* host)
{
    std::memset(sin, 0, sizeof *sin);
    sin->sin_family = AF_INET;
    struct hostent* hp = xgethostbyname(host);
    size_t length = static_cast<size_t>(hp->h_length);
    // Caps the copy at the four bytes of sin_addr, whatever length the resolver reports.
    if (length > sizeof sin->sin_addr)
        length = sizeof sin->sin_addr;
    std::memcpy(&sin->sin_addr, hp->h_addr_list[0], length);
}

int kx_connect_or_die(const struct sockaddr_in* sin)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(fd, reinterpret_cast<const struct sockaddr*>(sin), sizeof *sin) < 0)
        kx_perror_msg_and_die("Unable to connect to remote host (%s)", inet_ntoa(sin->sin_addr));
    return fd;
}
