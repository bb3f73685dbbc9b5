// Windows form of the Portvane stand-in ("Portvane.exe" in bin/): what portvane.py speaks,
// in the same files and with the same knobs, for the tests that run under Wine.
//
//   Portvane run -c FILE
//       Reads the server configuration strictly, serves the command API on "api.listen",
//       and carries SOCKS5 traffic of every added inbound through the outbound that a
//       routing rule names (HTTP CONNECT with Basic credentials, SOCKS5 with user name and
//       password, each dialled through its "dialerProxy"; TLS servers are refused).
//   Portvane api CMD --server ADDR --timeout N --json [flags] [args]
//       Commands adi, ado, adrules (flag -append), rmi, rmo, rmrules.
//
// State lives in the working directory: journal.jsonl (one JSON line per process) and the
// knobs of standin.json: ready_delay_ms, never_ready, exit_after_ready_ms, exit_runs,
// fail, hang and port_answer, as portvane.py reads them. The POSIX-only ones (ready_gate,
// a FIFO; tls_ca_file) are not served here. Where portvane.py journals a body file's
// permission bits ("body_mode"), this one journals its access list in SDDL ("body_acl").
#include <windows.h>
// After windows.h, which they need.
#include <fcntl.h>
#include <io.h>
#include <sddl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/asio.hpp"
#include "base/base64.hpp"
#include "base/listener_rule.hpp"
#include "base/utf8path.hpp"
#include "base/win32_text.hpp"

namespace {

namespace base = lumrik::base;
namespace fs = std::filesystem;
namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using nlohmann::json;

// Both names are relative, so processes started in the same directory share one journal and one
// set of knobs.
constexpr char kJournal[] = "journal.jsonl";
constexpr char kKnobs[] = "standin.json";

// Input that was understood and turned down. RunMode turns it into exit code 23,
// ServeAPIConnection into a 400 answer and ApiMode into exit code 1.
struct Refused : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The message is built even when the condition holds, so the expression passed as what must be
// valid to evaluate in both cases.
void Need(bool cond, const std::string& what) {
  if (!cond) throw Refused(what);
}

// Binary mode matters: the callers check for a final line feed and store copies, so line ends must
// arrive untranslated.
std::string ReadWhole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw Refused("cannot open " + base::PathToUTF8(p));
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Read from disk on each call. The daemon calls it for each command, so a test can change a knob
// while the process runs; a missing file means no knobs.
json Knobs() {
  std::ifstream in(kKnobs, std::ios::binary);
  if (!in) return json::object();
  std::stringstream s;
  s << in.rdbuf();
  return json::parse(s.str(), nullptr, false);
}

// Seconds since the epoch with a fraction, from the system clock, so entries of different
// processes can be compared.
double Now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// One line appended whole: processes of a run journal side by side.
void Journal(json entry) {
  // A caller's own pid or time wins; these are filled in only when absent.
  if (!entry.contains("pid")) entry["pid"] = GetCurrentProcessId();
  if (!entry.contains("time")) entry["time"] = Now();
  const std::string line = entry.dump() + "\n";
  // Append access without general write access makes Windows put each write at the current end of
  // the file. The share flags let other processes read, append to or delete the journal meanwhile.
  HANDLE h = CreateFileW(base::win32::Widen(kJournal).c_str(), FILE_APPEND_DATA,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  // A journal that cannot be opened is passed over silently, so the command itself still goes on.
  if (h == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  CloseHandle(h);
}

// Counts starts, including those that failed on their configuration, since both kinds are
// journalled with mode "run". After the modes run, ready, run it returns 2. Lines that do not
// parse are skipped.
int RunCount() {
  std::ifstream in(kJournal);
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    auto j = json::parse(line, nullptr, false);
    if (j.is_object() && j.value("mode", "") == "run") ++n;
  }
  return n;
}

std::string Cwd() { return base::PathToUTF8(fs::current_path()); }

// ---- strict shape checks (as portvane.py) --------------------------------------------

const json& Obj(const json& v, const std::string& where, const std::set<std::string>& required,
                const std::set<std::string>& optional = {}) {
  // Run before members are read: looking up a missing key in a const object is undefined. A name
  // in neither set is refused. The returned reference is v itself and lives as long as v.
  Need(v.is_object(), where + ": object expected");
  for (const auto& [k, _] : v.items())
    Need(required.contains(k) || optional.contains(k), where + ": unknown member '" + k + "'");
  for (const auto& k : required) Need(v.contains(k), where + ": missing member '" + k + "'");
  return v;
}

// Returns a reference into v, without a copy. Passing nonempty as false lets "" through, as for
// user names and passwords.
const std::string& Text(const json& v, const std::string& where, bool nonempty = true) {
  Need(v.is_string() && (!nonempty || !v.get_ref<const std::string&>().empty()),
       where + ": text expected");
  return v.get_ref<const std::string&>();
}

// Read as a long long first, so that 65536 or -1 is refused instead of wrapping into a valid port.
// Zero passes only with allow_zero.
int Port(const json& v, const std::string& where, bool allow_zero = false) {
  Need(v.is_number_integer(), where + ": number expected");
  const auto p = v.get<long long>();
  Need((allow_zero || p > 0) && p >= 0 && p <= 65535, where + ": bad port " + std::to_string(p));
  return static_cast<int>(p);
}

// Returns the API's listen address and hands the log section back through log. Any deviation
// throws, and nothing is opened or written here.
tcp::endpoint ReadServerConfig(const std::string& path, json& log) {
  const std::string raw = ReadWhole(base::PathFromUTF8(path));
  Need(!raw.empty() && raw.back() == '\n', "server config: no final line feed");
  // Parsed without exceptions, so a syntax error gets the message below and not the parser's own.
  json doc = json::parse(raw, nullptr, false);
  Need(!doc.is_discarded(), "server config: invalid JSON");
  Obj(doc, "server config", {"api", "log", "routing"});
  const json& api = Obj(doc["api"], "api", {"listen", "services", "tag"});
  const std::string& listen = Text(api["listen"], "api.listen");
  const auto colon = listen.rfind(':');
  const std::string host = colon == std::string::npos ? "" : listen.substr(0, colon);
  const std::string port = colon == std::string::npos ? "" : listen.substr(colon + 1);
  // The order protects stoi: it sees at most five characters, all of them digits, so it cannot
  // throw. "99999" gets that far and fails the range check.
  Need(host == "127.0.0.1" && !port.empty() &&
           port.find_first_not_of("0123456789") == std::string::npos && port.size() <= 5 &&
           std::stoi(port) > 0 && std::stoi(port) < 65536,
       "api.listen: " + listen);
  // Compares the whole array, so the three services must also stand in this order.
  Need(api["services"] == json({"HandlerService", "StatsService", "RoutingService"}),
       "api.services");
  Need(api["tag"] == "api", "api.tag");
  // A copy, because doc is gone when the function returns.
  log = Obj(doc["log"], "log", {"access", "error", "loglevel"});
  for (const auto& [key, suffix] :
       {std::pair{"access", "_access.log"}, std::pair{"error", "_error.log"}}) {
    const std::string& v = Text(log[key], std::string("log.") + key);
    // Paths must use forward slashes, also on Windows, and end in the suffix that belongs to their
    // key.
    Need(v.find('\\') == std::string::npos && v.ends_with(suffix),
         std::string("log.") + key + ": " + v);
  }
  Need(log["loglevel"] == "info", "log.loglevel");
  // An empty object is demanded; null or a missing member is refused.
  Need(doc["routing"] == json::object(), "routing: empty object expected");
  return {net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::stoi(port))};
}

// Checks the whole list before returning it, so Adi opens no port for a body with a malformed
// entry. The result refers into body.
const json& CheckInbounds(const json& body) {
  Obj(body, "body", {"inbounds"});
  const json& list = body["inbounds"];
  Need(list.is_array() && !list.empty(), "inbounds: list expected");
  for (std::size_t i = 0; i < list.size(); ++i) {
    const std::string w = "inbounds[" + std::to_string(i) + "]";
    const json& ib = Obj(list[i], w, {"listen", "port", "protocol", "settings", "tag"});
    Need(ib["listen"] == "127.0.0.1", w + ".listen");
    // Port 0 is allowed here: the system then picks one, and Adi reports the number picked.
    Port(ib["port"], w + ".port", true);
    Need(ib["protocol"] == "socks", w + ".protocol");
    const json& s = Obj(ib["settings"], w + ".settings", {"auth", "ip", "udp"});
    Need(s["auth"] == "noauth", w + ".settings.auth");
    Text(s["ip"], w + ".settings.ip");
    Need(s["udp"].is_boolean(), w + ".settings.udp");
    Text(ib["tag"], w + ".tag");
  }
  return list;
}

// Checks form only. Whether tags are free and a dialerProxy exists depends on the daemon's state,
// which Ado checks.
const json& CheckOutbounds(const json& body) {
  Obj(body, "body", {"outbounds"});
  const json& list = body["outbounds"];
  Need(list.is_array() && !list.empty(), "outbounds: list expected");
  for (std::size_t i = 0; i < list.size(); ++i) {
    const std::string w = "outbounds[" + std::to_string(i) + "]";
    const json& ob = Obj(list[i], w, {"protocol", "settings", "tag"}, {"streamSettings"});
    Text(ob["tag"], w + ".tag");
    const json& proto = ob["protocol"];
    // HTTP and SOCKS outbounds share one shape: exactly one server, with either no "users" member
    // or a list of one.
    if (proto == "http" || proto == "socks") {
      const json& s = Obj(ob["settings"], w + ".settings", {"servers"});
      Need(s["servers"].is_array() && s["servers"].size() == 1, w + ".servers");
      const json& srv = Obj(s["servers"][0], w + ".servers[0]", {"address", "port"}, {"users"});
      Text(srv["address"], w + ".servers[0].address");
      Port(srv["port"], w + ".servers[0].port");
      if (srv.contains("users")) {
        Need(srv["users"].is_array() && srv["users"].size() == 1, w + ".users");
        const json& u = Obj(srv["users"][0], w + ".users[0]", {"pass", "user"});
        // User name and password may be empty, but both members must be present.
        Text(u["user"], w + ".users[0].user", false);
        Text(u["pass"], w + ".users[0].pass", false);
      }
    } else if (proto == "ssh") {
      // An ssh outbound can be added and removed like the others; it is Dial that refuses to carry
      // traffic through it.
      const json& s = Obj(ob["settings"], w + ".settings", {"address", "port"},
                          {"username", "password", "private_key", "passphrase", "known_hosts_path",
                           "ignore_host_key", "timeout_seconds"});
      Text(s["address"], w + ".settings.address");
      Port(s["port"], w + ".settings.port");
      for (const char* k :
           {"username", "password", "private_key", "passphrase", "known_hosts_path"})
        if (s.contains(k)) Text(s[k], w + ".settings." + k);
      // When present it must be true. An explicit false is refused, so a caller leaves the member
      // out instead.
      if (s.contains("ignore_host_key"))
        Need(s["ignore_host_key"] == true, w + ".settings.ignore_host_key");
      if (s.contains("timeout_seconds"))
        Need(s["timeout_seconds"].is_number_integer() && s["timeout_seconds"].get<long long>() > 0,
             w + ".settings.timeout_seconds");
    } else {
      // A protocol that is not a string is dumped as JSON, so building the message cannot throw a
      // type error.
      throw Refused(w + ".protocol: unsupported '" +
                    (proto.is_string() ? proto.get<std::string>() : proto.dump()) + "'");
    }
    if (ob.contains("streamSettings")) {
      const json& ss = Obj(ob["streamSettings"], w + ".streamSettings", {},
                           {"security", "tlsSettings", "sockopt", "network"});
      // "security" has one accepted value, "tls", and then needs tlsSettings with a server name.
      if (ss.contains("security")) {
        Need(ss["security"] == "tls" && ss.contains("tlsSettings"), w + ".security");
        Obj(ss["tlsSettings"], w + ".tlsSettings", {"serverName"});
        Text(ss["tlsSettings"]["serverName"], w + ".tlsSettings.serverName");
      }
      if (ss.contains("network")) Need(ss["network"] == "tcp", w + ".network");
      if (ss.contains("sockopt")) {
        const json& so = Obj(ss["sockopt"], w + ".sockopt", {"dialerProxy"});
        Text(so["dialerProxy"], w + ".sockopt.dialerProxy");
      }
    }
  }
  return list;
}

// Requires at least one rule, and each rule at least one inbound tag. The tags are not looked up,
// so a rule may name an inbound that is not there yet.
const json& CheckRules(const json& body) {
  Obj(body, "body", {"routing"});
  const json& r = Obj(body["routing"], "routing", {"rules"});
  Need(r["rules"].is_array() && !r["rules"].empty(), "routing.rules: list expected");
  for (std::size_t i = 0; i < r["rules"].size(); ++i) {
    const std::string w = "rules[" + std::to_string(i) + "]";
    const json& rule = Obj(r["rules"][i], w, {"inboundTag", "outboundTag", "ruleTag", "type"});
    Need(rule["inboundTag"].is_array() && !rule["inboundTag"].empty(), w + ".inboundTag");
    for (const auto& t : rule["inboundTag"]) Text(t, w + ".inboundTag");
    Text(rule["outboundTag"], w + ".outboundTag");
    Text(rule["ruleTag"], w + ".ruleTag");
    Need(rule["type"] == "field", w + ".type");
  }
  return r["rules"];
}

// ---- traffic --------------------------------------------------------------------------

struct Broken : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Either n bytes or an exception: a connection that ends early never yields a short string. With n
// = 0 it returns at once.
std::string ReadExact(tcp::socket& s, std::size_t n) {
  std::string data(n, '\0');
  boost::system::error_code ec;
  net::read(s, net::buffer(data), ec);
  if (ec) throw Broken("connection closed");
  return data;
}

// Sends the whole of data, however many system calls that takes, or throws.
void WriteAll(tcp::socket& s, std::string_view data) {
  boost::system::error_code ec;
  net::write(s, net::buffer(data.data(), data.size()), ec);
  if (ec) throw Broken(ec.message());
}

// An IPv6 address needs brackets to keep its colons apart from the port: "2001:db8::7" and 443
// give "[2001:db8::7]:443". Names and IPv4 addresses stay bare.
std::string HostPort(const std::string& host, int port) {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
         std::to_string(port);
}

// Ten bytes: version 5, the code, a reserved zero, address type 1, then four zero address bytes
// and two zero port bytes.
std::string SocksReply(int code) {
  return std::string{5, static_cast<char>(code), 0, 1} + std::string(6, '\0');
}

std::pair<std::string, int> ReadSocksTarget(tcp::socket& s, int atyp) {
  std::string host;
  // Type 1 is four raw bytes and type 4 sixteen. Any other type is read as a name with a length
  // byte before it.
  if (atyp == 1) {
    const std::string raw = ReadExact(s, 4);
    net::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), raw.data(), b.size());
    host = net::ip::address_v4(b).to_string();
  } else if (atyp == 4) {
    const std::string raw = ReadExact(s, 16);
    net::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), raw.data(), b.size());
    host = net::ip::address_v6(b).to_string();
  } else {
    // The cast keeps lengths above 127 from turning negative where char is signed.
    host = ReadExact(s, static_cast<unsigned char>(ReadExact(s, 1)[0]));
  }
  const std::string p = ReadExact(s, 2);
  // The high byte comes first: 0x01 0xBB is 1 * 256 + 187 = 443.
  return {host, (static_cast<unsigned char>(p[0]) << 8) | static_cast<unsigned char>(p[1])};
}

// Asks the proxy at the far end of s for a tunnel. On return s stands at the first byte of the
// tunnelled stream; user may be null, and then no credentials are sent.
void HttpConnect(tcp::socket& s, const std::string& host, int port, const json* user) {
  const std::string target = HostPort(host, port);
  std::string head = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (user)
    head += "Proxy-Authorization: Basic " +
            base::base64::Encode((*user)["user"].get<std::string>() + ":" +
                                 (*user)["pass"].get<std::string>()) +
            "\r\n";
  WriteAll(s, head + "\r\n");
  std::string answer;
  while (!answer.ends_with("\r\n\r\n")) {  // byte by byte: nothing past the head is taken
    answer += ReadExact(s, 1);
    // Bounds the memory a proxy can take up by never ending its header.
    if (answer.size() >= 16384) throw Broken("CONNECT answer too long");
  }
  const std::string status = answer.substr(0, answer.find("\r\n"));
  // In "HTTP/1.1 200 OK" the first space is at index 8, so the three characters from index 9 are
  // compared. The reason text plays no part.
  const auto sp = status.find(' ');
  if (sp == std::string::npos || status.compare(sp + 1, 3, "200") != 0)
    throw Broken("CONNECT answered " + status);
}

std::string SocksAddress(const std::string& host) {
  boost::system::error_code ec;
  const auto ip = net::ip::make_address(host, ec);
  if (!ec && ip.is_v4()) {
    const auto b = ip.to_v4().to_bytes();
    return "\x01" + std::string(b.begin(), b.end());
  }
  if (!ec) {
    const auto b = ip.to_v6().to_bytes();
    return "\x04" + std::string(b.begin(), b.end());
  }
  // The length is a single byte, so a name must fit in 255 bytes.
  return "\x03" + std::string(1, static_cast<char>(host.size())) + host;
}

void SocksConnect(tcp::socket& s, const std::string& host, int port, const json* user) {
  // Offers exactly one method: 2, user name and password, when there is a user, otherwise 0, no
  // authentication.
  WriteAll(s, std::string{5, 1, user ? '\x02' : '\x00'});
  const std::string m = ReadExact(s, 2);
  // 0xff is the server's way to say that it accepts none of the offered methods.
  if (m[0] != 5 || static_cast<unsigned char>(m[1]) == 0xff)
    throw Broken("SOCKS5 server refused the method");
  if (m[1] == 2) {
    const std::string u = (*user)["user"], p = (*user)["pass"];
    // The login message has its own version byte, 1, and then two fields, each with one length
    // byte before it.
    WriteAll(s, std::string(1, '\x01') + static_cast<char>(u.size()) + u +
                    static_cast<char>(p.size()) + p);
    if (ReadExact(s, 2)[1] != 0) throw Broken("SOCKS5 authentication failed");
  }
  // Port 443 goes out as 0x01 0xBB, the high byte first, matching ReadSocksTarget.
  WriteAll(s, std::string{5, 1, 0} + SocksAddress(host) + static_cast<char>(port >> 8) +
                  static_cast<char>(port & 0xff));
  const std::string head = ReadExact(s, 4);
  if (head[1] != 0) throw Broken("SOCKS5 connect failed with " + std::to_string(head[1]));
  const int atyp = head[3];
  // The reply ends with a bound address whose size depends on its type; for a name the length byte
  // is consumed right here.
  const std::size_t n = atyp == 1   ? 4
                        : atyp == 4 ? 16
                                    : static_cast<unsigned char>(ReadExact(s, 1)[0]);
  // The address and the two port bytes are read and dropped. Left in the socket, they would reach
  // the client as the first bytes of its stream.
  ReadExact(s, n + 2);
}

// Copies one way until the end, then half-closes the other side.
void Pump(tcp::socket& from, tcp::socket& to) {
  // On the stack of the pumping thread, so the two directions of a session never share a buffer.
  char buf[65536];
  boost::system::error_code ec;
  for (;;) {
    const std::size_t n = from.read_some(net::buffer(buf), ec);
    // A normal end of stream also arrives as an error code, so both ways out lead to the
    // half-close below.
    if (ec || n == 0) break;
    net::write(to, net::buffer(buf, n), ec);
    if (ec) break;
  }
  // Closes only the sending side: the peer sees the end while its own data can still flow back. A
  // failure here is ignored, as the socket may be gone already.
  to.shutdown(tcp::socket::shutdown_send, ec);
}

// The state that API commands change and SOCKS sessions read. Each API connection, accept loop and
// session has its own thread and takes mu_ for its lookups. RunMode never returns once it has made
// a Daemon, which is why detached threads may hold this.
class Daemon {
 public:
  explicit Daemon(net::io_context& ioc) : ioc_(ioc) {}

  // Runs one command and returns its answer, or throws with the text that the API client will see.
  json Command(const std::string& name, const json& flags, const json& args, const json& body) {
    const json k = Knobs();
    {
      // Injected failures come before validation and so leave the state alone. With "fail":
      // {"adi": 2} the first two adi calls throw and the third runs.
      std::lock_guard lock(mu_);
      const int served = failures_[name];
      if (k.contains("fail") && k["fail"].contains(name) && served < k["fail"][name].get<int>()) {
        failures_[name] = served + 1;
        throw Refused("injected failure " + std::to_string(served + 1) + " of " + name);
      }
    }
    static const std::set<std::string> known = {"adi", "ado", "adrules", "rmi", "rmo", "rmrules"};
    Need(known.contains(name), "unknown command " + name);
    // "-append" on adrules is the single flag accepted; any other flag, or this one on another
    // command, is refused.
    for (const auto& f : flags)
      Need(name == "adrules" && f == "-append",
           name + ": unknown flag " + (f.is_string() ? f.get<std::string>() : f.dump()));
    // For adi, ado and adrules the argument is the body file's name, which must be there but is
    // not read here. For the remove commands it is the tag.
    Need(args.is_array() && args.size() == 1, name + ": exactly one argument expected");
    const std::string arg = args[0].is_string() ? args[0].get<std::string>() : args[0].dump();
    bool append = false;
    for (const auto& f : flags) append |= f == "-append";
    if (name == "adi") return Adi(body, k);
    if (name == "ado") return Ado(body);
    if (name == "adrules") return Adrules(body, append);
    if (name == "rmi") return Rmi(arg);
    // The map is passed by reference without the lock; Remove takes it before touching the map.
    if (name == "rmo") return Remove(outbounds_, arg, "outbound");
    return Rmrules(arg);
  }

 private:
  // Inbounds take effect one at a time: if the third cannot listen, the first two stay open and
  // registered.
  json Adi(const json& body, const json& k) {
    json added = json::array();
    for (const auto& ib : CheckInbounds(body)) {
      const std::string tag = ib["tag"];
      // Shared by the map and the accepting thread, so Rmi can drop the map's entry while the
      // thread still uses the acceptor.
      auto acceptor = std::make_shared<tcp::acceptor>(ioc_);
      {
        // Held from the tag check to the insertion, so two commands at once cannot both claim a
        // tag.
        std::lock_guard lock(mu_);
        Need(!inbounds_.contains(tag), "existing tag found: " + tag);
        boost::system::error_code ec;
        acceptor->open(tcp::v4(), ec);
        // Each step runs only if the one before succeeded, which keeps the first error for the
        // message.
        if (!ec) base::ApplyListenerRule(*acceptor, ec);
        if (!ec)
          acceptor->bind({net::ip::make_address("127.0.0.1"),
                          static_cast<unsigned short>(ib["port"].get<int>())},
                         ec);
        if (!ec) acceptor->listen(net::socket_base::max_listen_connections, ec);
        Need(!ec, "listen " + tag + ": " + ec.message());
        inbounds_[tag] = acceptor;
      }
      // Started after the lock is released. The thread ends by itself when accept fails, as it
      // does once Rmi closes the acceptor.
      std::thread([this, tag, acceptor] { ServeInbound(tag, acceptor); }).detach();
      // The port is asked of the acceptor, so an inbound requested with port 0 is answered with
      // its real number.
      added.push_back({{"tag", tag}, {"port", acceptor->local_endpoint().port()}});
    }
    // The knob changes the answer alone: with "missing" or "zero" the inbound still listens on its
    // real port.
    const std::string mode = k.value("port_answer", "");
    for (auto& a : added) {
      if (mode == "missing") a.erase("port");
      if (mode == "zero") a["port"] = 0;
    }
    return {{"inbounds", added}};
  }

  // Checks the whole batch before storing the first entry, so a refused ado leaves the outbounds
  // as they were.
  json Ado(const json& body) {
    const json& obs = CheckOutbounds(body);
    std::lock_guard lock(mu_);
    std::set<std::string> tags;
    json answer = json::array();
    for (const auto& o : obs) tags.insert(o["tag"].get<std::string>());
    // The set merges equal tags: two outbounds both tagged "a" give one tag for two entries and
    // are refused.
    Need(tags.size() == obs.size(), "duplicate outbound tags");
    for (const auto& o : obs) {
      const std::string tag = o["tag"];
      Need(!outbounds_.contains(tag), "existing tag found: " + tag);
      const json* d = nullptr;
      if (o.contains("streamSettings") && o["streamSettings"].contains("sockopt"))
        d = &o["streamSettings"]["sockopt"]["dialerProxy"];
      // A dialerProxy may name a stored outbound or one of this batch, in any order. The message
      // tests d again because it is built even when there is none.
      Need(!d || outbounds_.contains(d->get<std::string>()) || tags.contains(d->get<std::string>()),
           "unknown dialerProxy " + (d ? d->get<std::string>() : ""));
    }
    for (const auto& o : obs) {
      outbounds_[o["tag"]] = o;
      answer.push_back({{"tag", o["tag"]}});
    }
    return {{"outbounds", answer}};
  }

  // Without append the new list replaces the old one; with it the rules go behind those present.
  // rules_ is assigned only at the end, so a duplicate tag changes nothing.
  json Adrules(const json& body, bool append) {
    const json& rules = CheckRules(body);
    std::lock_guard lock(mu_);
    json existing = append ? rules_ : json::array();
    std::set<std::string> have;
    for (const auto& r : existing) have.insert(r["ruleTag"].get<std::string>());
    json names = json::array();
    for (const auto& r : rules) {
      const std::string tag = r["ruleTag"];
      // Tags join the set as the loop goes on, so a duplicate inside the batch is caught too.
      Need(!have.contains(tag), "existing rule tag: " + tag);
      have.insert(tag);
      existing.push_back(r);
      names.push_back(tag);
    }
    rules_ = existing;
    return {{"rules", names}};
  }

  // Ends the listening only. Sessions already accepted own their sockets and run on.
  json Rmi(const std::string& tag) {
    std::shared_ptr<tcp::acceptor> acceptor;
    {
      std::lock_guard lock(mu_);
      auto it = inbounds_.find(tag);
      Need(it != inbounds_.end(), "inbound not found: " + tag);
      acceptor = it->second;
      inbounds_.erase(it);
    }
    boost::system::error_code ec;
    acceptor->close(ec);  // wakes the accepting thread
    return {{"removed", tag}};
  }

  // Rules and dialerProxy entries that name the tag are left in place; a later Dial through them
  // fails with "outbound not found".
  json Remove(std::map<std::string, json>& from, const std::string& tag, const char* what) {
    std::lock_guard lock(mu_);
    Need(from.erase(tag) == 1, std::string(what) + " not found: " + tag);
    return {{"removed", tag}};
  }

  json Rmrules(const std::string& tag) {
    std::lock_guard lock(mu_);
    json left = json::array();
    for (const auto& r : rules_)
      if (r["ruleTag"] != tag) left.push_back(r);
    // A list that did not shrink means that no rule had this tag.
    Need(left.size() < rules_.size(), "rule not found: " + tag);
    rules_ = left;
    return {{"removed", tag}};
  }

  void ServeInbound(const std::string& tag, std::shared_ptr<tcp::acceptor> acceptor) {
    for (;;) {
      // A shared pointer keeps the socket alive for the detached session after this loop has moved
      // on.
      auto conn = std::make_shared<tcp::socket>(ioc_);
      boost::system::error_code ec;
      acceptor->accept(*conn, ec);
      if (ec) return;
      std::thread([this, tag, conn] { SocksSession(tag, *conn); }).detach();
    }
  }

  // The first matching rule in list order wins. It is looked up once per connection, so a rule
  // change affects new connections and not running ones.
  std::optional<std::string> Route(const std::string& inbound) {
    std::lock_guard lock(mu_);
    for (const auto& r : rules_)
      for (const auto& t : r["inboundTag"])
        if (t == inbound) return r["outboundTag"].get<std::string>();
    return std::nullopt;
  }

  std::unique_ptr<tcp::socket> Dial(const std::string& tag, const std::string& host, int port,
                                    int depth = 0) {
    // Ends loops in the chain, such as an outbound that names itself: depths 0 to 7 are served and
    // the ninth nested call throws.
    if (depth >= 8) throw Broken("dialerProxy chain too long");
    // Copied under the lock, so the network work below runs without it and survives a removal. The
    // recursive call locks mu_ again, which would deadlock if it were still held.
    json ob;
    {
      std::lock_guard lock(mu_);
      auto it = outbounds_.find(tag);
      if (it == outbounds_.end()) throw Broken("outbound not found: " + tag);
      ob = it->second;
    }
    if (ob["protocol"] == "ssh") throw Broken("ssh outbounds carry no traffic in this stand-in");
    const json& srv = ob["settings"]["servers"][0];
    // Points into the local copy ob and is valid until this call returns.
    const json* user = srv.contains("users") ? &srv["users"][0] : nullptr;
    const json ss = ob.value("streamSettings", json::object());
    if (ss.value("security", "") == "tls") throw Broken("TLS outbounds are served on POSIX only");
    std::unique_ptr<tcp::socket> sock;
    const std::string address = srv["address"];
    const int srvPort = srv["port"];
    if (ss.contains("sockopt")) {
      // If A names B as its dialerProxy, B is asked for a tunnel to A's server, and the handshake
      // with A then runs inside that tunnel.
      sock = Dial(ss["sockopt"]["dialerProxy"], address, srvPort, depth + 1);
    } else {
      sock = std::make_unique<tcp::socket>(ioc_);
      tcp::resolver resolver(ioc_);
      boost::system::error_code ec;
      auto found = resolver.resolve(address, std::to_string(srvPort), ec);
      // Tries the resolved addresses in turn until one accepts, and is skipped when the name did
      // not resolve.
      if (!ec) net::connect(*sock, found, ec);
      if (ec) throw Broken("dial " + HostPort(address, srvPort) + ": " + ec.message());
    }
    // The ssh case has thrown above and CheckOutbounds admits three protocols, so what is left
    // here is SOCKS.
    if (ob["protocol"] == "http")
      HttpConnect(*sock, host, port, user);
    else
      SocksConnect(*sock, host, port, user);
    return sock;
  }

  void SocksSession(const std::string& tag, tcp::socket& conn) {
    try {
      const std::string hello = ReadExact(conn, 2);
      // The second byte of the greeting says how many method bytes follow.
      const std::string methods = ReadExact(conn, static_cast<unsigned char>(hello[1]));
      // The client must offer method 0, no authentication; otherwise it gets 0xff and the session
      // ends.
      if (hello[0] != 5 || methods.find('\0') == std::string::npos) {
        WriteAll(conn, "\x05\xff");
        return;
      }
      // The length is given because the string contains a zero byte, at which a plain literal
      // would be cut.
      WriteAll(conn, std::string("\x05\x00", 2));
      const std::string head = ReadExact(conn, 4);
      const auto [host, port] = ReadSocksTarget(conn, head[3]);
      // Checked after the target has been read, so the request is consumed whole. Anything but
      // CONNECT (1) is answered with 7, command not supported.
      if (head[1] != 1) {
        WriteAll(conn, SocksReply(0x07));
        return;
      }
      std::unique_ptr<tcp::socket> remote;
      try {
        // A missing rule and a failed dial look the same to the client: reply 5, connection
        // refused. The reason is not passed on.
        const auto out = Route(tag);
        if (!out) throw Broken("no routing rule");
        remote = Dial(*out, host, port);
      } catch (const std::exception&) {
        WriteAll(conn, SocksReply(0x05));
        return;
      }
      // Sent once the whole chain stands, so a client that sees success can write to the target at
      // once.
      WriteAll(conn, SocksReply(0x00));
      // One thread per direction. The lambda refers to locals of this function, so the thread must
      // be joined before they go out of scope.
      std::thread back([&] { Pump(*remote, conn); });
      Pump(conn, *remote);
      back.join();
    } catch (const std::exception&) {
    }
  }

  // Serves the blocking calls of all the threads; its event loop is never run.
  net::io_context& ioc_;
  // Guards the four members below it. Network traffic runs without it, so a slow proxy does not
  // hold up API commands.
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<tcp::acceptor>> inbounds_;
  std::map<std::string, json> outbounds_;
  json rules_ = json::array();
  // How many injected failures each command has had; kept in memory, so a new process starts again
  // from zero.
  std::map<std::string, int> failures_;
};

// Handles one request and then lets the socket go out of scope, which closes the connection.
void ServeAPIConnection(Daemon& daemon, tcp::socket socket) {
  boost::system::error_code ec;
  boost::beast::flat_buffer buffer;
  http::request<http::string_body> req;
  http::read(socket, buffer, req, ec);
  // A connection that closes before a complete request, such as a bare probe of the port, gets no
  // answer.
  if (ec) return;
  int code = 200;
  json answer;
  // Bad JSON, members of the wrong type and refused commands all become a 400 with an "error"
  // member, which ApiMode prints.
  try {
    json in = json::parse(req.body());
    answer = daemon.Command(in["command"], in["flags"], in["args"], in.value("body", json()));
  } catch (const std::exception& e) {
    code = 400;
    answer = {{"error", e.what()}};
  }
  // The 10 means HTTP/1.0, where a connection is not kept open by default.
  http::response<http::string_body> res{static_cast<http::status>(code), 10};
  res.body() = answer.dump();
  res.prepare_payload();
  http::write(socket, res, ec);
}

int RunMode(const std::vector<std::string>& argv) {
  json entry = {{"mode", "run"}, {"argv", argv}, {"cwd", Cwd()}};
  const json k = Knobs();
  // Counted before this process writes its own "run" line, hence the + 1. The exit_runs knob is
  // compared with it.
  const int number = RunCount() + 1;
  tcp::endpoint listen;
  try {
    Need(argv.size() == 3 && argv[1] == "-c", "usage: run -c FILE");
    json log;
    listen = ReadServerConfig(argv[2], log);
    // Appending creates the log file if it is missing, and needs its directory to exist already.
    std::ofstream(base::PathFromUTF8(log["error"].get<std::string>()), std::ios::app)
        << "started\n";
    fs::create_directories("configs");
    const fs::path copy =
        fs::absolute("configs") / ("server-" + std::to_string(GetCurrentProcessId()) + ".json");
    // Written over: Windows reuses process IDs soon (copy_file cannot overwrite here).
    std::ofstream(copy, std::ios::binary | std::ios::trunc)
        << ReadWhole(base::PathFromUTF8(argv[2]));
    entry["config_copy"] = base::PathToUTF8(copy);
  } catch (const std::exception& e) {
    // A start that fails still leaves a "run" line, now with the error, so the journal shows the
    // attempt.
    entry["error"] = e.what();
    Journal(entry);
    std::fprintf(stderr, "Portvane: %s\n", e.what());
    return 23;
  }
  entry["api"] = listen.address().to_string() + ":" + std::to_string(listen.port());
  Journal(entry);
  // The process stays alive without ever opening its port, so whoever waits for the API has to run
  // into a timeout of its own.
  if (k.value("never_ready", false))
    for (;;) Sleep(INFINITE);
  Sleep(k.value("ready_delay_ms", 0));

  net::io_context ioc;
  tcp::acceptor acceptor(ioc);
  boost::system::error_code ec;
  acceptor.open(tcp::v4(), ec);
  if (!ec) base::ApplyListenerRule(acceptor, ec);
  if (!ec) acceptor.bind(listen, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  // The "run" line is already out at this point, so the failure gets an "exit" line and its own
  // exit code, 24.
  if (ec) {
    Journal({{"mode", "exit"}, {"error", "api listen: " + ec.message()}});
    return 24;
  }
  // Written after listen has succeeded: from this line on, a connection to the API is taken.
  Journal({{"mode", "ready"}, {"api", entry["api"]}});
  // With exit_runs 1 the first run ends by itself and the second stays up. Without that knob the
  // limit is 1 << 30, which in practice covers all runs.
  if (k.contains("exit_after_ready_ms") && number <= k.value("exit_runs", 1 << 30)) {
    const int after = k["exit_after_ready_ms"];
    // ExitProcess ends the whole process from this side thread with code 3, while the main thread
    // is blocked in accept.
    std::thread([after] {
      Sleep(after);
      ExitProcess(3);
    }).detach();
  }
  Daemon daemon(ioc);
  for (;;) {
    tcp::socket socket(ioc);
    acceptor.accept(socket, ec);
    // One failed accept does not end the server.
    if (ec) continue;
    // std::ref is needed because std::thread copies its arguments and there must be one Daemon;
    // the socket is moved to its thread.
    std::thread(ServeAPIConnection, std::ref(daemon), std::move(socket)).detach();
  }
}

// The file's access list, as the command's caller set it.
std::string AccessList(const std::string& path) {
  const std::wstring wide = base::PathFromUTF8(path).wstring();
  DWORD needed = 0;
  // The first call has no buffer and serves to learn the size; the second fills the descriptor.
  GetFileSecurityW(wide.c_str(), DACL_SECURITY_INFORMATION, nullptr, 0, &needed);
  std::vector<BYTE> sd(needed ? needed : 1);
  if (!GetFileSecurityW(wide.c_str(), DACL_SECURITY_INFORMATION, sd.data(), needed, &needed))
    return "";
  LPWSTR text = nullptr;
  // The text is allocated by Windows and must be released with LocalFree. Any failure in this
  // function gives "", which is journalled as it stands.
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(
          sd.data(), SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr))
    return "";
  std::string out = base::win32::Narrow(text);
  LocalFree(text);
  return out;
}

int ApiMode(const std::vector<std::string>& argv) {
  json entry = {{"mode", "api"}, {"argv", argv}, {"cwd", Cwd()}};
  // Stays 1 until an answer has been printed and journalled.
  int code = 1;
  try {
    Need(argv.size() >= 2, "usage: api CMD --server ADDR --timeout N --json [flags] [args]");
    const std::string command = argv[1];
    std::string server;
    double timeout = 0;
    bool as_json = false;
    json flags = json::array(), args = json::array();
    // "-append rules.json" ends up as flags ["-append"] and args ["rules.json"]. Unknown options
    // are passed on as flags, and the daemon decides about them.
    for (std::size_t i = 2; i < argv.size(); ++i) {
      const std::string& a = argv[i];
      if (a == "--server" || a == "--timeout") {
        Need(i + 1 < argv.size(), a + " needs a value");
        if (a == "--server")
          server = argv[i + 1];
        else
          timeout = std::stod(argv[i + 1]);
        // Steps over the value, which would otherwise be taken for an argument.
        ++i;
      } else if (a == "--json") {
        as_json = true;
      } else if (a.starts_with("-")) {
        flags.push_back(a);
      } else {
        args.push_back(a);
      }
    }
    Need(!server.empty() && timeout > 0 && as_json, "--server, --timeout and --json are required");
    // Entered before the hang check, so that the line of a hung command shows them too.
    entry["command"] = command;
    entry["flags"] = flags;
    entry["args"] = args;
    const json k = Knobs();
    if (k.contains("hang") &&
        std::find(k["hang"].begin(), k["hang"].end(), command) != k["hang"].end()) {
      json hung = entry;
      hung["hang"] = true;
      // Journalled before the sleep, which never ends; the normal line at the bottom is not
      // reached.
      Journal(hung);
      for (;;) Sleep(INFINITE);
    }
    json body;
    if (command == "adi" || command == "ado" || command == "adrules") {
      Need(args.size() == 1, command + ": one body file expected");
      const std::string file = args[0];
      entry["body_acl"] = AccessList(file);
      fs::create_directories("bodies");
      // The process ID in front, as in "4321-body.json", keeps equally named files of different
      // processes apart.
      const fs::path copy =
          fs::absolute("bodies") / (std::to_string(GetCurrentProcessId()) + "-" +
                                    base::PathToUTF8(base::PathFromUTF8(file).filename()));
      const std::string raw = ReadWhole(base::PathFromUTF8(file));
      // The copy is saved before the checks below, so a refused body can still be inspected.
      std::ofstream(copy, std::ios::binary) << raw;
      entry["body_copy"] = base::PathToUTF8(copy);
      Need(!raw.empty() && raw.back() == '\n', "body: no final line feed");
      body = json::parse(raw);
    }
    // For the remove commands body was never set and travels as null.
    const json req = {{"command", command}, {"flags", flags}, {"args", args}, {"body", body}};

    net::io_context ioc;
    tcp::socket socket(ioc);
    const auto colon = server.rfind(':');
    boost::system::error_code ec;
    const auto address = net::ip::make_address(server.substr(0, colon), ec);
    // Also covers an address without a colon, before stoi below is given the part behind it.
    Need(!ec && colon != std::string::npos, "bad server address " + server);
    socket.connect({address, static_cast<unsigned short>(std::stoi(server.substr(colon + 1)))}, ec);
    if (ec) throw Refused("connect " + server + ": " + ec.message());
    http::request<http::string_body> out{http::verb::post, "/api", 11};
    out.set(http::field::host, server);
    out.body() = req.dump();
    out.prepare_payload();
    http::write(socket, out, ec);
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> res;
    // The answer is read only if the request went out, so ec keeps the first error.
    if (!ec) http::read(socket, buffer, res, ec);
    if (ec) throw Refused("api call: " + ec.message());
    // Brings the daemon's own error text to standard error and the journal; an answer without an
    // "error" member is shown raw.
    if (res.result_int() != 200) {
      const json err = json::parse(res.body(), nullptr, false);
      throw Refused(err.is_object() && err.contains("error") ? err["error"].get<std::string>()
                                                             : res.body());
    }
    // Standard output gets the answer on success alone, so a caller that parses it never meets an
    // error text there.
    std::printf("%s\n", res.body().c_str());
    entry["answer"] = json::parse(res.body());
    code = 0;
  } catch (const std::exception& e) {
    entry["error"] = e.what();
    std::fprintf(stderr, "Portvane api %s: %s\n", argv.size() > 1 ? argv[1].c_str() : "", e.what());
  }
  // Success and failure both arrive here, so an api process that did not hang leaves one line,
  // with its exit code.
  entry["exit"] = code;
  Journal(entry);
  return code;
}

}  // namespace

int wmain(int argc, wchar_t** wargv) {
  // Lines end in "\n", as the POSIX stand-in's do.
  _setmode(1, _O_BINARY);
  _setmode(2, _O_BINARY);
  std::vector<std::string> argv;
  // The program name is dropped and the mode word kept as argv[0], which is why both modes start
  // reading at argv[1].
  for (int i = 1; i < argc; ++i) argv.push_back(base::win32::Narrow(wargv[i]));
  if (!argv.empty() && argv[0] == "run") return RunMode(argv);
  if (!argv.empty() && argv[0] == "api") return ApiMode(argv);
  std::fprintf(stderr, "usage: Portvane run -c FILE | api CMD ...\n");
  return 2;
}
