/*
 * Reads arguments as Chromium switches and refuses lists in which the launcher's own switches are
 * preempted, repeated or hidden. Both validators trim an argument, test for the bare terminator
 * and then have ChromiumSwitch split it into a lower-cased name and an unchanged value. They stop
 * at the first failing argument and quote it untrimmed.
 */
#include "launcher/internal/browserargs/browserargs.hpp"

#include <array>

#include "base/text.hpp"
#include "launcher/internal/browserargs/internal.hpp"

namespace lumrik::browserargs {
namespace {

// Entries must be lower case, because LauncherOwned compares them exactly with names that
// ChromiumSwitch has lowered.
constexpr std::array<std::string_view, 4> kLauncherOwnedSwitches{
    "ep", "lumrik-launch", "single-argument", "user-data-dir"};

bool LauncherOwned(std::string_view name) {
  for (std::string_view owned : kLauncherOwnedSwitches)
    if (name == owned) return true;
  return false;
}

}  // namespace

std::optional<Switch> ChromiumSwitch(std::string_view argument) {
  std::size_t prefix = 0;
  // The size test sends a bare "--" to the next branch, where it reads as a switch named "-".
  // Callers therefore have to test for the terminator themselves.
  if (argument.starts_with("--") && argument.size() > 2) {
    prefix = 2;
  } else if (argument.size() >= 2 && (argument[0] == '-' || argument[0] == '/')) {
    prefix = 1;
  } else {
    return std::nullopt;
  }
  const std::string_view rest = argument.substr(prefix);
  // Only the first "=" splits, so "/user-data-dir=x=y" has the value "x=y". "--ep" and "--ep="
  // read alike, both with an empty value.
  const std::size_t eq = rest.find('=');
  if (eq == std::string_view::npos) return Switch{base::text::ToLowerASCII(rest), ""};
  return Switch{base::text::ToLowerASCII(rest.substr(0, eq)), std::string(rest.substr(eq + 1))};
}

base::Result<> ValidateEnvironmentAdditional(const std::vector<std::string>& arguments) {
  for (const std::string& argument : arguments) {
    const std::string_view trimmed = base::text::TrimSpace(argument);
    if (trimmed == "--")
      return base::Failf("Chromium switch terminator {} is reserved by Launcher",
                         base::text::Quote(argument));
    if (auto sw = ChromiumSwitch(trimmed); sw && LauncherOwned(sw->name))
      return base::Failf("Chromium switch {} is reserved by Launcher", base::text::Quote(argument));
  }
  return base::Ok();
}

base::Result<> ValidateEnvironmentLaunch(const std::vector<std::string>& arguments) {
  int launch_modes = 0, user_data_dirs = 0;
  for (const std::string& argument : arguments) {
    const std::string_view trimmed = base::text::TrimSpace(argument);
    const std::string quoted = base::text::Quote(argument);
    if (trimmed == "--")
      return base::Failf("Chromium switch terminator {} would hide Launcher-owned switches",
                         quoted);
    const auto sw = ChromiumSwitch(trimmed);
    if (!sw) continue;
    if (sw->name == "ep")
      return base::Failf("browser arguments already contain Launcher-owned endpoint switch {}",
                         quoted);
    if (sw->name == "lumrik-launch") {
      // The value is compared exactly: "Environment" and " environment" fail, while a space after
      // the value has already been trimmed with the argument.
      if (sw->value != "environment")
        return base::Failf("environment Chromium has invalid launch mode {}", quoted);
      ++launch_modes;
    } else if (sw->name == "user-data-dir") {
      if (base::text::TrimSpace(sw->value).empty())
        return base::Failf("environment Chromium has empty user data directory switch {}", quoted);
      ++user_data_dirs;
    } else if (sw->name == "single-argument") {
      return base::Failf("Chromium switch {} would hide Launcher-owned switches", quoted);
    }
  }
  // Counts are judged only after the whole list has passed, launch mode first, so an empty list
  // reports zero lumrik-launch switches and says nothing of the missing directory.
  if (launch_modes != 1)
    return base::Failf("environment Chromium requires exactly one lumrik-launch switch, got {}",
                       launch_modes);
  if (user_data_dirs != 1)
    return base::Failf("environment Chromium requires exactly one user-data-dir switch, got {}",
                       user_data_dirs);
  return base::Ok();
}

}  // namespace lumrik::browserargs
