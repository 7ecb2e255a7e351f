// The command table: the only place that lists the commands. Rows stay in
// strcmp order; the binary search of the dispatcher depends on it.
#include "applets.h"

#include <cstring>

namespace {
// Install class in bits 31..28, privilege rule in bits 27..24.
constexpr uint32_t row_flags(uint32_t install_class, privilege_rule rule)
{
    return install_class << 28 | static_cast<uint32_t>(rule) << 24;
}
constexpr auto drop = privilege_rule::drop;
constexpr auto keep = privilege_rule::keep;
constexpr auto need_root = privilege_rule::need_root;
} // namespace

const applet_entry applets[applet_count + 1] = {
    {"[", test_main, row_flags(3, drop)},
    {"arping", arping_main, row_flags(3, drop)},
    {"brctl", brctl_main, row_flags(2, drop)},
    {"cat", cat_main, row_flags(1, drop)},
    {"chmod", chmod_main, row_flags(1, drop)},
    {"date", date_main, row_flags(1, drop)},
    {"df", df_main, row_flags(1, drop)},
    {"echo", echo_main, row_flags(1, drop)},
    {"false", false_main, row_flags(1, drop)},
    {"getty", getty_main, row_flags(2, drop)},
    {"ifconfig", ifconfig_main, row_flags(2, drop)},
    {"init", init_main, row_flags(2, drop)},
    {"insmod", insmod_main, row_flags(2, drop)},
    {"kestrix", kestrix_main, row_flags(1, keep)},
    {"kill", kill_main, row_flags(1, drop)},
    {"klogd", klogd_main, row_flags(2, drop)},
    {"linuxrc", init_main, row_flags(0, drop)},
    {"ln", ln_main, row_flags(1, drop)},
    {"logger", logger_main, row_flags(3, drop)},
    {"login", login_main, row_flags(1, need_root)},
    {"logread", logread_main, row_flags(2, drop)},
    {"ls", ls_main, row_flags(1, drop)},
    {"lsmod", lsmod_main, row_flags(2, drop)},
    {"mkdir", mkdir_main, row_flags(1, drop)},
    {"mount", mount_main, row_flags(1, drop)},
    {"msh", msh_main, row_flags(1, drop)},
    {"ovrinc", ovrinc_main, row_flags(2, drop)},
    {"ovrind", ovrind_main, row_flags(4, drop)},
    {"ping", ping_main, row_flags(1, keep)},
    {"ps", ps_main, row_flags(1, drop)},
    {"reboot", reboot_main, row_flags(2, drop)},
    {"rm", rm_main, row_flags(1, drop)},
    {"rmdir", rmdir_main, row_flags(1, drop)},
    {"rmmod", rmmod_main, row_flags(2, drop)},
    {"route", route_main, row_flags(2, drop)},
    {"sh", msh_main, row_flags(1, drop)},
    {"syslogd", syslogd_main, row_flags(2, drop)},
    {"test", test_main, row_flags(3, drop)},
    {"tftp", tftp_main, row_flags(3, drop)},
    {"true", true_main, row_flags(1, drop)},
    {"umount", umount_main, row_flags(1, drop)},
    {nullptr, nullptr, 0},
};

static_assert(row_flags(1, keep) == 0x11000000u);
static_assert(row_flags(1, need_root) == 0x12000000u);
static_assert(row_flags(4, drop) == 0x40000000u);

int applet_key_compare(const void* key, const void* row)
{
    return std::strcmp(static_cast<const char*>(key), static_cast<const applet_entry*>(row)->name);
}
