// What the launch code and its tests share inside the package: the child's environment
// and the Windows command line it is started with.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace lumrik::browser {

// The child's environment: the launcher's own entries ("NAME=value") with each extra
// variable set (name trimmed; empty names and names holding "=" skipped).
std::vector<std::string> LaunchEnvironment(const std::vector<std::string>& current,
                                           const std::map<std::string, std::string>& extra);

// The Windows command line of a switch list, split back exactly by CommandLineToArgvW.
std::string WindowsCommandLine(const std::vector<std::string>& args);
std::string WindowsEscapeArg(std::string_view arg);

}  // namespace lumrik::browser
