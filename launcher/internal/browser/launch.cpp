#include <algorithm>
#include <filesystem>

#include "base/text.hpp"
#include "base/utf8path.hpp"
#include "internal/browserprivilege/browserprivilege.hpp"
#include "launcher/internal/browser/browser.hpp"
#include "launcher/internal/browser/internal.hpp"
#include "launcher/internal/browser/platform.hpp"

namespace lumrik::browser {

std::vector<std::string> LaunchEnvironment(const std::vector<std::string>& current,
                                           const std::map<std::string, std::string>& extra) {
  std::vector<std::string> env = current;
  for (const auto& [raw_name, value] : extra) {
    const std::string name(base::text::TrimSpace(raw_name));
    if (name.empty() || name.find('=') != std::string::npos) continue;
    const std::string entry = name + "=" + value;
    auto same = std::find_if(env.begin(), env.end(), [&](const std::string& e) {
      if (e.size() <= name.size() || e[name.size()] != '=') return false;
#ifdef _WIN32
      // Windows compares variable names without regard to case.
      return base::text::EqualFoldASCII(std::string_view(e).substr(0, name.size()), name);
#else
      return e.compare(0, name.size(), name) == 0;
#endif
    });
    if (same != env.end())
      *same = entry;
    else
      env.push_back(entry);
  }
  return env;
}

namespace {
bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }
}  // namespace

base::Result<std::shared_ptr<Process>> Start(
    std::string_view chromium_path, const std::vector<std::string>& args,
    const std::map<std::string, std::string>& environment) {
  auto prepared = LUMRIK_TRY(browserprivilege::PrepareArgs(args));
  std::string dir = base::PathFromUTF8(chromium_path).parent_path().string();
  if (dir.empty()) dir = ".";
  // Windows cannot carry a NUL inside a command line, a path or a directory.
  if (HasNul(chromium_path) || HasNul(dir) || std::any_of(prepared.begin(), prepared.end(), HasNul))
    return base::Fail(base::Error("invalid argument"));

  base::ProcessOptions options;
  options.path = std::string(chromium_path);
  options.args = std::move(prepared);
  // The extra variables go to this child alone; the launcher's own environment never
  // changes, so concurrent launches cannot see each other's variables.
  options.environment = LaunchEnvironment(platform::CurrentEnvironment(), environment);
  options.working_dir = dir;
  options.hidden_window = false;  // the browser's windows show normally
  auto child = LUMRIK_TRY(base::Process::Start(options));
  return WrapChild(std::move(child));
}

std::unique_ptr<ChromiumLauncher> NewChromiumLauncher(
    std::string executable, std::map<std::string, std::string> environment) {
  auto launcher = std::make_unique<ChromiumLauncher>();
  launcher->Executable = std::move(executable);
  launcher->Environment = std::move(environment);
  return launcher;
}

std::string WindowsEscapeArg(std::string_view arg) {
  if (arg.empty()) return "\"\"";
  if (arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(2 * backslashes + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  out.append(2 * backslashes, '\\');
  out.push_back('"');
  return out;
}

std::string WindowsCommandLine(const std::vector<std::string>& args) {
  std::string line;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) line.push_back(' ');
    line += WindowsEscapeArg(args[i]);
  }
  return line;
}

}  // namespace lumrik::browser
