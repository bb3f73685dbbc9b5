/*
 * Starts programs under Wine and turns their output back into fields. HostScript writes one line
 * per step, with escaped fields between tabs; RunHost saves that script, lets RunProgram run the
 * host on it and splits what it printed in the same way. RunProgram sends the output to a scratch
 * file, waits for the program and reads the file afterwards. The other functions make and read
 * fixtures and translate paths, so a test can name one file from both the Linux and the Windows
 * side.
 */
#include "native/tests/wine_driver.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>

extern char** environ;

namespace lumrik::native::testing {

namespace {

std::string EscapeField(const std::string& field) {
  std::string out;
  for (char c : field) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string UnescapeField(const std::string& field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] != '\\' || i + 1 >= field.size()) {
      out.push_back(field[i]);
      continue;
    }
    const char n = field[++i];
    if (n == 't') {
      out.push_back('\t');
    } else if (n == 'n') {
      out.push_back('\n');
    } else if (n == 'r') {
      out.push_back('\r');
    } else if (n == 'u' && i + 4 < field.size()) {
      // Only codes below 0x80 become a character; a higher one stays as its escape text, so a test
      // would have to compare it in that form.
      const unsigned code = static_cast<unsigned>(std::stoul(field.substr(i + 1, 4), nullptr, 16));
      out += code < 0x80 ? std::string(1, static_cast<char>(code)) : "\\u" + field.substr(i + 1, 4);
      i += 4;
    } else {
      out.push_back(n);
    }
  }
  return out;
}

std::filesystem::path ScratchDir() {
  const auto dir = std::filesystem::path(LUMRIK_WINE_PREFIX).parent_path() / "native-wine-scripts";
  std::filesystem::create_directories(dir);
  return dir;
}

std::string UniqueName() {
  // The process id separates test processes and the counter the calls within one.
  static std::atomic<int> counter{0};
  return std::to_string(getpid()) + "-" + std::to_string(counter++);
}

void SetWineEnvironment() {
  setenv("WINEPREFIX", LUMRIK_WINE_PREFIX, 1);
  // Silences Wine's debug output; the next line turns off the two libraries for which Wine would
  // otherwise offer to install add-ons.
  setenv("WINEDEBUG", "-all", 1);
  setenv("WINEDLLOVERRIDES", "mscoree,mshtml=", 1);
}

}  // namespace

HostScript& HostScript::Raw(const std::vector<std::string>& fields) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) text_ += '\t';
    text_ += EscapeField(fields[i]);
  }
  text_ += '\n';
  return *this;
}

HostScript& HostScript::Call(const std::string& command, const std::vector<std::string>& args) {
  std::vector<std::string> fields{"call", command};
  fields.insert(fields.end(), args.begin(), args.end());
  return Raw(fields);
}

HostScript& HostScript::Thread(const std::string& command, const std::vector<std::string>& args) {
  std::vector<std::string> fields{"thread", command};
  fields.insert(fields.end(), args.begin(), args.end());
  return Raw(fields);
}

int RunProgram(const std::vector<std::string>& argv, std::string* output,
               const std::filesystem::path& working_directory) {
  SetWineEnvironment();
  const auto out_path = ScratchDir() / ("out-" + UniqueName() + ".txt");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // A file, not a pipe: the wineserver that Wine starts outlives the program and would
  // keep a pipe open.
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (!working_directory.empty())
    posix_spawn_file_actions_addchdir_np(&actions, working_directory.c_str());
  std::vector<char*> args;
  // The pointers lead into argv, which outlives the spawn; posix_spawn wants them non-const but
  // does not change the strings.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn does not search PATH, so the first argument must be a path.
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  if (output != nullptr) *output = ReadFile(out_path);
  std::filesystem::remove(out_path);
  // A program killed by a signal gives -1, as does one that could not be started.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<Line> RunHost(const HostScript& script,
                          const std::filesystem::path& working_directory) {
  const auto script_path = ScratchDir() / ("script-" + UniqueName() + ".txt");
  WriteFile(script_path, script.Text());
  std::string output;
  RunProgram({LUMRIK_WINE, LUMRIK_NATIVE_HOST, ZPath(script_path), ZPath(LUMRIK_NATIVE_DLL)},
             &output, working_directory);
  std::filesystem::remove(script_path);
  std::vector<Line> lines;
  std::istringstream in(output);
  std::string line;
  while (std::getline(in, line)) {
    // The host's lines may end in CRLF, and getline removes only the line feed.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    Line fields;
    std::size_t start = 0;
    while (true) {
      // The split comes before unescaping, so an escaped tab stays inside its field. A line with n
      // tabs gives n + 1 fields: Close and a tab become the name and an empty error text.
      const std::size_t end = line.find('\t', start);
      fields.push_back(UnescapeField(
          line.substr(start, end == std::string::npos ? std::string::npos : end - start)));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    lines.push_back(fields);
  }
  return lines;
}

std::filesystem::path DriveC() { return std::filesystem::path(LUMRIK_WINE_PREFIX) / "drive_c"; }

WineDirectory FreshDirectory(const std::string& name) {
  WineDirectory dir{DriveC() / "lumrik-tests" / name, "C:\\lumrik-tests\\" + name};
  std::error_code ec;
  // A former run may have left the directory without owner rights, which would stop remove_all. It
  // may also not exist yet, hence the error code instead of an exception.
  std::filesystem::permissions(dir.unix_path, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(dir.unix_path, ec);
  std::filesystem::create_directories(dir.unix_path);
  return dir;
}

std::string ZPath(const std::filesystem::path& path) {
  std::string out = "Z:" + std::filesystem::absolute(path).string();
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// A file that cannot be opened reads as an empty text.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace lumrik::native::testing
