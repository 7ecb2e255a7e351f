// "/etc/ovrind.conf" as the server reads it at start, and what it then does
// with the settings: the configured options go into a reply.
#include "dhcp_harness.h"
#include "server.h"

#include <cstdlib>
#include <cstring>
#include <unistd.h>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Host names in the file are resolved: only inside a private network.
    kxfuzz::quiet_dhcp();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    int fd = kxfuzz::file_with(data, size);
    read_config(kxfuzz::file_path(fd).c_str());
    close(fd);

    // The options stay sorted by code, each with its code and length.
    int last = -1;
    for (option_list_node* node = server_config.options; node; node = node->next) {
        if (node->data[0] < last || !find_option_row(node->data[0]))
            abort();
        last = node->data[0];
    }
    for (static_lease_node* node = server_config.static_leases; node; node = node->next)
        if (!node->mac || !node->ip)
            abort();
    dhcp_message reply;
    init_header(&reply, DHCPOFFER);
    add_simple_option(reply.options, DHCP_LEASE_TIME, server_config.lease);
    for (option_list_node* node = server_config.options; node; node = node->next)
        if (node->data[0] != DHCP_LEASE_TIME)
            add_option_string(reply.options, node->data);
    add_bootp_fields(&reply);
    if (end_option(reply.options) >= DHCP_OPTIONS_SENT)
        abort();
    free_server_config();
    return 0;
}
