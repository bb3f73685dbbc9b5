// How the package reads a single argument as a switch; its own files and tests share it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lumrik::browserargs {

struct Switch {
  std::string name;   // lower-cased, without the leading dashes or slash
  std::string value;  // after the first "=", unchanged
};

// Reads one trimmed argument as a switch: "--name=value", "-name", "/name"; nullopt for
// anything else (a plain word, "", "-", "/").
std::optional<Switch> ChromiumSwitch(std::string_view argument);

}  // namespace lumrik::browserargs
