// The test binary re-executed as a child that runs one library routine,
// for routines that need their own terminal, identity or process.
#pragma once

#include <string>
#include <vector>

namespace kxh {

// The path of this test binary and the environment entry that makes it run
// `action` with `args` instead of the tests.
std::string self();
std::string request(const std::string& action, const std::vector<std::string>& args = {});

} // namespace kxh
