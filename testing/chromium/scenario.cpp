/*
 * Plays the browser's side of a launch as a JSON scenario dictates, answering correctly, wrongly
 * or not at all. LoadScenario fills a Scenario, and the other entry points read its fields to
 * choose a behaviour. On the configuration pipe, messages travel as JSON behind a 4-byte
 * big-endian length: a hello goes out, one configuration comes in and one answer goes back. Pages
 * are fetched by a small HTTP client, directly or through SOCKS5. The singleton check has to come
 * before the cookie import, so that a second instance leaves the first one's files alone.
 */
#include "testing/chromium/scenario.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "launcher/internal/browser/desktop/desktop.hpp"

namespace fake_chrome {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string getenv_or(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a closed peer into a false
// result; without it SIGPIPE could end the process.
bool writeAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const auto n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool readAll(int fd, char* buf, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const auto n = ::recv(fd, buf + got, size - got, 0);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// Most significant byte first, whatever the machine's order: 258 becomes 0, 0, 1, 2.
std::string header(std::uint32_t n) {
  std::string h(4, '\0');
  h[0] = static_cast<char>(n >> 24);
  h[1] = static_cast<char>(n >> 16);
  h[2] = static_cast<char>(n >> 8);
  h[3] = static_cast<char>(n);
  return h;
}

bool sendFrame(int fd, const std::string& payload) {
  return writeAll(fd, header(static_cast<std::uint32_t>(payload.size())) + payload);
}

bool readFrame(int fd, std::string& payload) {
  // Unsigned, so bytes from 0x80 up are not sign-extended when they are shifted together.
  unsigned char h[4];
  if (!readAll(fd, reinterpret_cast<char*>(h), 4)) return false;
  const std::uint32_t n =
      (std::uint32_t{h[0]} << 24) | (std::uint32_t{h[1]} << 16) | (std::uint32_t{h[2]} << 8) | h[3];
  // Checked before the buffer is allocated: a payload has 1 to 1048576 bytes.
  if (n == 0 || n > 1048576) return false;
  payload.assign(n, '\0');
  return readAll(fd, payload.data(), n);
}

// Blocks until the launcher closes its side.
void drain(int fd) {
  // What arrives is thrown away. Waiting here keeps the connection open, so the launcher judges
  // the answer it got and not a hang-up. An error ends the wait as well.
  char buf[256];
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }
}

// Builds the plugin report from the manifest, echoing its identifiers. The manifest must be a JSON
// object, since value() throws on other types; a missing "plugins" gives an empty list.
json loadResult(const Scenario& scenario, const json& manifest) {
  json items = json::array();
  bool failed = false;
  for (const auto& item : manifest.value("plugins", json::array())) {
    json r = {{"extension_id", item.value("extension_id", "")},
              {"version_id", item.value("version_id", "")},
              {"state", "loaded"}};
    // The list is empty only for the first plugin, so any setting but "loaded" fails that one
    // alone. With two plugins the report reads failed, loaded, and the overall state becomes
    // "failed".
    if (scenario.plugins != "loaded" && items.empty()) {
      r["state"] = "failed";
      r["error_code"] = "load_failed";
      failed = true;
    }
    items.push_back(r);
  }
  json removed = json::array();
  if (scenario.plugins == "removal-failed") {
    removed.push_back({{"extension_id", std::string(32, 'p')},
                       {"state", "failed"},
                       {"error_code", "remove_failed"}});
    failed = true;
  }
  std::string state = failed ? "failed" : "applied";
  // The overall state now claims success while the first plugin's entry still says "failed".
  if (scenario.plugins == "contradict") state = "applied";
  return {{"version", manifest.value("version", 1)},
          {"request_id", manifest.value("request_id", "")},
          {"environment_uuid", manifest.value("environment_uuid", "")},
          {"snapshot_digest", manifest.value("snapshot_digest", "")},
          {"state", state},
          {"plugins", items},
          {"removed", removed}};
}

void recordReceived(const std::string& payload) {
  const std::string dir = getenv_or("LUMRIK_FAKE_CHROME_RECEIVED");
  if (dir.empty()) return;
  // The process id in the name keeps the payloads of concurrent launches apart.
  std::ofstream(fs::path(dir) / (std::to_string(::getpid()) + ".json")) << payload;
}

// Returns -1 when the start should carry on and an exit code when the process should end now; main
// tells them apart by the sign.
int talk(const Scenario& s, int fd, const std::function<void()>& connected) {
  const std::string& p = s.pipe;
  if (p == "silent") {
    // Must come before drain, which blocks: the callback is the only sign that the connection
    // stands, as nothing is sent in this mode.
    connected();
    drain(fd);
    return -1;
  }
  // The comma operators discard the write's result, so the value returned is -1 either way. The
  // huge length, 1048577, is one more than readFrame itself accepts.
  if (p == "frame-zero") return writeAll(fd, header(0)), drain(fd), -1;
  if (p == "frame-huge") return writeAll(fd, header(1048577)), drain(fd), -1;
  std::string hello = R"({"version":2,"type":"hello"})";
  if (p == "hello-extra") hello = R"({"version":2,"type":"hello","extra":1})";
  if (p == "hello-v1") hello = R"({"version":1,"type":"hello"})";
  if (p == "hello-trailing") hello = R"({"version":2,"type":"hello"} x)";
  if (!sendFrame(fd, hello)) return -1;
  // Ends the process after the hello, with the configuration still unread.
  if (p == "crash-after-hello") return s.exit_code;

  std::string payload;
  if (!readFrame(fd, payload)) return -1;
  recordReceived(payload);
  // With exceptions off, bad JSON yields a discarded value that is no object; the revision is then
  // empty and no plugin report is added.
  const json config = json::parse(payload, nullptr, false);
  const std::string revision = config.is_object() ? config.value("revision", "") : "";
  const bool with_manifest = config.is_object() && config.contains("plugins");

  // Starts from the correct answer, and the pipe setting then spoils at most one aspect of it. A
  // setting that matches none of the tests below sends it unchanged.
  json answer = {{"version", 2}, {"type", "config_applied"}, {"revision", revision}};
  if (with_manifest) answer["plugins"] = loadResult(s, config["plugins"]);
  if (p == "reject")
    answer = {{"version", 2}, {"type", "error"}, {"code", "invalid_configuration"}};
  if (p == "error-other-code") answer = {{"version", 2}, {"type", "error"}, {"code", "busy"}};
  if (p == "wrong-revision") answer["revision"] = std::string(64, '0');
  if (p == "version3") answer["version"] = 3;
  if (p == "unknown-type") answer["type"] = "config_ok";
  if (p == "applied-extra") answer["applied_at"] = 1;
  if (p == "plugins-null") answer["plugins"] = nullptr;
  // Reports on an empty manifest, so the member is well formed and wrong only by being there.
  if (p == "plugins-unexpected")
    answer["plugins"] = loadResult(s, {{"version", 1}, {"plugins", json::array()}});
  if (p == "plugins-missing") answer.erase("plugins");
  sendFrame(fd, answer.dump());
  drain(fd);
  return -1;
}

// The current value serves as the default, so absent keys change nothing. That lets LoadScenario
// apply a second object on top of the first. A key with a value of the wrong type throws.
void applyMembers(Scenario& s, const json& doc) {
  s.pipe = doc.value("pipe", s.pipe);
  s.plugins = doc.value("plugins", s.plugins);
  s.cookies = doc.value("cookies", s.cookies);
  s.window = doc.value("window", s.window);
  s.dom = doc.value("dom", s.dom);
  s.exit_code = doc.value("exit_code", s.exit_code);
  s.visit = doc.value("visit", s.visit);
}

// A TCP connection to "127.0.0.1:port"; -1 when it fails.
int connectIPv4(const std::string& authority) {
  const auto colon = authority.rfind(':');
  if (colon == std::string::npos) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(std::atoi(authority.c_str() + colon + 1)));
  // inet_pton takes numeric addresses only; a name such as "localhost" gives -1.
  if (::inet_pton(AF_INET, authority.substr(0, colon).c_str(), &addr.sin_addr) != 1) return -1;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool readExact(int fd, char* buf, std::size_t n) {
  for (std::size_t got = 0; got < n;) {
    const ssize_t r = ::recv(fd, buf + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

// A connection to authority ("127.0.0.1:port") through a SOCKS5 proxy
// ("socks5://127.0.0.1:port", no authentication), as the browser's "--proxy-server=" asks.
int connectThroughSocks(const std::string& proxy, const std::string& authority) {
  constexpr std::string_view kSocks = "socks5://";
  if (!proxy.starts_with(kSocks)) return -1;
  const int fd = connectIPv4(proxy.substr(kSocks.size()));
  if (fd < 0) return -1;
  const auto colon = authority.rfind(':');
  const std::string host = authority.substr(0, colon);
  const int port = std::atoi(authority.c_str() + colon + 1);
  // Two messages in one string. The first 3 bytes are the greeting: version 5, one method, no
  // authentication. The rest is a CONNECT request with address type 3, a name preceded by its
  // length in one byte, so the proxy does the resolving.
  std::string connect = {5, 1, 0, 5, 1, 0, 3, static_cast<char>(host.size())};
  connect += host;
  // The port goes high byte first: 8080 is sent as 0x1f, 0x90.
  connect += {static_cast<char>(port >> 8), static_cast<char>(port & 0xff)};
  char greeting[2], reply[4];
  // The order is the protocol: the request goes out only after the proxy has accepted the
  // greeting, and a second reply byte of 0 means connected.
  bool ok = writeAll(fd, connect.substr(0, 3)) && readExact(fd, greeting, 2) && greeting[0] == 5 &&
            greeting[1] == 0 && writeAll(fd, connect.substr(3)) && readExact(fd, reply, 4) &&
            reply[1] == 0;
  // The bound address that ends the reply: IPv4, IPv6 or a name, then the port.
  if (ok) {
    char rest[258];
    // Address plus 2 port bytes: 4 + 2 for IPv4, 16 + 2 for IPv6. A name brings its own length, at
    // most 255 + 2, which fits the buffer. Other types leave 0 and fail. Unread bytes would
    // otherwise turn up in front of the HTTP answer.
    std::size_t left = reply[3] == 1 ? 6 : reply[3] == 4 ? 18 : 0;
    if (reply[3] == 3) {
      ok = readExact(fd, rest, 1);
      left = std::size_t(std::uint8_t(rest[0])) + 2;
    }
    ok = ok && left > 0 && readExact(fd, rest, left);
  }
  if (!ok) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The body of the answer to GET address ("http://127.0.0.1:port/path"), read until the
// server closes, directly or through a SOCKS5 proxy; empty when anything fails.
std::string fetch(const std::string& address, const std::string& proxy = "") {
  constexpr std::string_view kScheme = "http://";
  if (!address.starts_with(kScheme)) return "";
  const std::string rest = address.substr(kScheme.size());
  const auto slash = rest.find('/');
  // Without a slash the whole rest is the authority and the path becomes "/".
  const std::string authority = rest.substr(0, slash);
  const std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
  const int fd = proxy.empty() ? connectIPv4(authority) : connectThroughSocks(proxy, authority);
  if (fd < 0) return "";
  std::string answer;
  // The close header is essential: the loop below finds the end of the answer only by the server
  // closing the connection.
  if (writeAll(fd, "GET " + path + " HTTP/1.1\r\nHost: " + authority +
                       "\r\nConnection: close\r\n\r\n")) {
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
      answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // The body starts after the first blank line. The status line is not looked at, so the body of
  // an error page is returned like any other.
  const auto end = answer.find("\r\n\r\n");
  return end == std::string::npos ? "" : answer.substr(end + 4);
}

// What the page's one script sets the body's text to, when the page is that assignment.
std::optional<std::string> scriptText(const std::string& page) {
  // A literal match, not a script engine: the text is returned as it stands in the page, escapes
  // included.
  constexpr std::string_view kOpen = "<script>document.body.textContent=\"";
  constexpr std::string_view kClose = "\";</script>";
  const auto open = page.find(kOpen);
  if (open == std::string::npos) return std::nullopt;
  const auto start = open + kOpen.size();
  const auto close = page.find(kClose, start);
  if (close == std::string::npos) return std::nullopt;
  return page.substr(start, close - start);
}

}  // namespace

Scenario LoadScenario(const std::string& user_data_dir, const std::string& launch_kind) {
  json doc;
  if (!user_data_dir.empty()) {
    std::ifstream in(fs::path(user_data_dir) / "fake-chrome-scenario.json");
    if (in) doc = json::parse(in, nullptr, false);
  }
  // The variable is the fallback when the file is absent or holds no JSON object. If that fails as
  // well, the defaults of Scenario apply.
  if (!doc.is_object()) doc = json::parse(getenv_or("LUMRIK_FAKE_CHROME_SCENARIO"), nullptr, false);
  Scenario s;
  if (!doc.is_object()) return s;
  applyMembers(s, doc);
  // The section named after the launch kind overrides the general members. With
  // {"pipe":"reject","k":{"pipe":"silent"}} and launch kind "k", the pipe is "silent".
  if (!launch_kind.empty() && doc.contains(launch_kind) && doc[launch_kind].is_object())
    applyMembers(s, doc[launch_kind]);
  return s;
}

void Visit(const Scenario& s, const std::string& proxy) {
  // The body is dropped; the visit counts only for the request that the server or proxy sees.
  if (!s.visit.empty()) (void)fetch(s.visit, proxy);
}

int DumpDom(const Scenario& s, const std::string& address) {
  // pause returns after a handled signal, hence the loop.
  if (s.dom == "hang")
    for (;;) ::pause();
  const std::string page = fetch(address);
  std::string dom = page;
  // "no-script" prints the page as fetched, as if its script had not run. Otherwise the DOM is
  // rebuilt around the script's text, which is empty when the page has no such script.
  if (s.dom != "no-script") {
    std::string text = scriptText(page).value_or("");
    // Changes the last character whatever it is: "ab0" becomes "ab1" and "abc" becomes "ab0".
    if (s.dom == "altered" && !text.empty()) text.back() = text.back() == '0' ? '1' : '0';
    dom = s.dom == "outside-body"
              ? "<html><head><title>" + text + "</title></head><body></body></html>"
              : "<html><head></head><body>" + text + "</body></html>";
  }
  if (s.dom == "flood") {
    // 17 blocks of 65536 bytes put 1114112 bytes, more than 1 MiB, in front of the DOM.
    const std::string noise(65536, 'x');
    for (int i = 0; i < 17; ++i)
      if (::write(STDOUT_FILENO, noise.data(), noise.size()) < 0) return 1;
  }
  dom += "\n";
  if (::write(STDOUT_FILENO, dom.data(), dom.size()) < 0) return 1;
  return s.dom == "exit" ? s.exit_code : 0;
}

// A failed connection also gives -1, so the browser starts as if there had been no pipe.
int RunPipe(const Scenario& s, const std::string& endpoint,
            const std::function<void()>& connected) {
  if (s.pipe == "never-connect") return -1;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address is zeroed and the last byte is never written, so the path stays terminated; a
  // longer endpoint is cut off.
  std::strncpy(addr.sun_path, endpoint.c_str(), sizeof addr.sun_path - 1);
  int code = -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
    code = talk(s, fd, connected);
  ::close(fd);
  return code;
}

void HandleCookieImport(const Scenario& s, const std::string& user_data_dir) {
  if (s.cookies.empty() || s.cookies == "leave" || user_data_dir.empty()) return;
  const fs::path import = fs::path(user_data_dir) / "Default" / "Network" / "Lumrik Cookies Sync";
  std::error_code ec;
  if (!fs::is_regular_file(import, ec)) return;
  // Taken over first, as the browser does, then imported, refused or left half done.
  fs::path processing = import;
  processing += ".processing";
  fs::rename(import, processing, ec);
  if (ec) return;
  // Any other setting leaves the ".processing" file behind, as an import broken off midway would.
  if (s.cookies == "consume") {
    fs::remove(processing, ec);
  } else if (s.cookies == "reject") {
    fs::path rejected = import;
    rejected += ".rejected." + std::to_string(::getpid());
    fs::rename(processing, rejected, ec);
  }
}

// True means another process holds the lock and this one should exit. Failing to open the lock
// file counts as no other instance.
bool HandOverToRunningInstance(const std::string& user_data_dir) {
  if (user_data_dir.empty()) return false;
  std::error_code ec;
  fs::create_directories(user_data_dir, ec);
  // Held for the life of this process: the singleton of the user data directory.
  const int fd = ::open((fs::path(user_data_dir) / "SingletonLock").c_str(),
                        O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // The descriptor stays open on purpose, since closing it would drop the lock; the kernel
  // releases it when the process ends. LOCK_NB makes a held lock fail at once.
  return ::flock(fd, LOCK_EX | LOCK_NB) != 0;
}

void RegisterWindow(const Scenario& s) {
  const std::string path = lumrik::desktop::Path();
  if (path.empty() || s.window == "none") return;
  lumrik::desktop::Window w;
  w.PID = ::getpid();
  w.Thread = static_cast<std::uint64_t>(::getpid());
  // A minimized window still counts as visible; only "hidden" clears that flag.
  w.Minimized = s.window == "minimized";
  w.Visible = s.window != "hidden";
  if (s.window == "owned") w.Owner = 1000000;
  (void)lumrik::desktop::AddWindow(path, w);
}

// Works by process id, so it needs nothing kept from RegisterWindow.
void RemoveWindows() {
  const std::string path = lumrik::desktop::Path();
  if (!path.empty()) (void)lumrik::desktop::RemoveWindowsOf(path, ::getpid());
}

}  // namespace fake_chrome
