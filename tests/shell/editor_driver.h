// Starting the editor driver that lives in the shell test binary.
#pragma once

namespace kxt {
constexpr const char* editor_driver_variable = "KXT_EDITOR_DRIVER";
}
