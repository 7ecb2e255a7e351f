// The command table and every command's main function.
#pragma once

#include <cstdint>

using applet_main_fn = int (*)(int argc, char** argv);

struct applet_entry {
    const char* name;
    applet_main_fn main;
    uint32_t flags;
};

// Flag word fields: bits 31..28 install class, bits 27..24 privilege rule.
constexpr uint32_t applet_install_class(uint32_t flags) { return flags >> 28; }
constexpr uint32_t applet_privilege_rule(uint32_t flags) { return (flags >> 24) & 0x0f; }

enum class privilege_rule : uint32_t { drop = 0, keep = 1, need_root = 2 };

constexpr int applet_count = 41;
extern const applet_entry applets[applet_count + 1];
extern const char usage_messages[];
extern const applet_entry* running_applet;

const applet_entry* find_applet_by_name(const char* name);
int applet_key_compare(const void* key, const void* row);
int run_applet_by_name(const char* name, int argc, char** argv);
int kx_main(int argc, char** argv);

int arping_main(int, char**);
int brctl_main(int, char**);
int cat_main(int, char**);
int chmod_main(int, char**);
int date_main(int, char**);
int df_main(int, char**);
int echo_main(int, char**);
int false_main(int, char**);
int getty_main(int, char**);
int ifconfig_main(int, char**);
int init_main(int, char**);
int insmod_main(int, char**);
int kestrix_main(int, char**);
int kill_main(int, char**);
int klogd_main(int, char**);
int ln_main(int, char**);
int logger_main(int, char**);
int login_main(int, char**);
int logread_main(int, char**);
int ls_main(int, char**);
int lsmod_main(int, char**);
int mkdir_main(int, char**);
int mount_main(int, char**);
int msh_main(int, char**);
int ovrinc_main(int, char**);
int ovrind_main(int, char**);
int ping_main(int, char**);
int ps_main(int, char**);
int reboot_main(int, char**);
int rm_main(int, char**);
int rmdir_main(int, char**);
int rmmod_main(int, char**);
int route_main(int, char**);
int syslogd_main(int, char**);
int test_main(int, char**);
int tftp_main(int, char**);
int true_main(int, char**);
int umount_main(int, char**);
