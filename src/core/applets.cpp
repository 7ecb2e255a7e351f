// The command table, made from applets.def.
#include "applets.h"

#include <cstring>

namespace {
// Install class in bits 31..28, privilege rule in bits 27..24.
constexpr uint32_t row_flags(uint32_t install_class, privilege_rule rule)
{
    // A rule value above 15 would spill into the install class, and an install class above 15
    // would lose its high bits. Class 1 with need_root gives 0x10000000 | 0x02000000 = 0x12000000.
    return install_class << 28 | static_cast<uint32_t>(rule) << 24;
}

constexpr const char* row_names[] = {
#define KX_APPLET(name, main, install_class, rule, usage) name,
#include "applets.def"
#undef KX_APPLET
};

constexpr bool strictly_ascending(const char* a, const char* b)
{
    for (; *a && *a == *b; ++a, ++b) { }
    // Bytes compare as unsigned, the way strcmp compares them. A prefix sorts first because its
    // NUL is below any other byte, and equal names give false, so a duplicate fails the build.
    return static_cast<unsigned char>(*a) < static_cast<unsigned char>(*b);
}

constexpr bool names_in_strcmp_order()
{
    for (int i = 1; i < applet_count; ++i)
        if (!strictly_ascending(row_names[i - 1], row_names[i]))
            return false;
    return true;
}
static_assert(names_in_strcmp_order(), "applets.def must list the commands in strcmp order of their names");
} // namespace

// The extra null row ends the walk in print_command_list; find_applet_by_name searches only the
// first applet_count rows.
const applet_entry applets[applet_count + 1] = {
#define KX_APPLET(name, main, install_class, rule, usage) {name, main, row_flags(install_class, privilege_rule::rule)},
#include "applets.def"
#undef KX_APPLET
    {nullptr, nullptr, 0},
};

static_assert(row_flags(1, privilege_rule::keep) == 0x11000000u);
static_assert(row_flags(1, privilege_rule::need_root) == 0x12000000u);
static_assert(row_flags(4, privilege_rule::drop) == 0x40000000u);

int applet_key_compare(const void* key, const void* row)
{
    return std::strcmp(static_cast<const char*>(key), static_cast<const applet_entry*>(row)->name);
}
