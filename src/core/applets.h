// The command table and every command's main function, all made from the
// one list of commands in applets.def.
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

// clang-format off
constexpr int applet_count = 0
#define KX_APPLET(name, main, install_class, rule, usage) + 1
#include "applets.def"
#undef KX_APPLET
    ;
// clang-format on

extern const applet_entry applets[applet_count + 1];
extern "C" const char usage_messages[];
extern const applet_entry* running_applet;

const applet_entry* find_applet_by_name(const char* name);
int applet_key_compare(const void* key, const void* row);
int run_applet_by_name(const char* name, int argc, char** argv);
int kx_main(int argc, char** argv);

// Mains that serve two names are declared once per name.
#define KX_APPLET(name, main, install_class, rule, usage) int main(int, char**);
#include "applets.def"
#undef KX_APPLET
