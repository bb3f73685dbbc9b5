/*
 * Serves an HTTP CONNECT proxy on a loopback port that leads to one fixed destination, and picks
 * the way there for each connection by looking up the system proxy. Serve accepts clients and
 * gives each a Session; Run checks the request head, its credentials and its target, has the
 * blocking lookup done by a LookupPool thread, and dials directly or through a SOCKS, HTTP or
 * HTTPS proxy. Once the client has its 200, two Pump coroutines copy bytes, one per direction. A
 * session's sockets and timer stay on its own executor, while the session table, revision_ and
 * closed_ are shared under mu_. Disconnect raises the revision and cuts running tunnels; Close
 * also stops the listener and cuts sessions still in set-up.
 */
#include "launcher/internal/portvane/relay.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/ssl.hpp>
#include <charconv>

#include "base/base64.hpp"
#include "base/ipaddr.hpp"
#include "base/listener_rule.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "launcher/internal/portvane/internal.hpp"
#include "launcher/internal/portvane/portvane.hpp"
#include "launcher/internal/portvane/relay_internal.hpp"

namespace lumrik::portvane {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;
using base::text::EqualFoldASCII;
using base::text::ToLowerASCII;
using base::text::TrimSpace;

namespace {

// Changes the first character alone, so a system message reads on after "doing: " while names
// later in it keep their case. The cast to unsigned char is needed because tolower is undefined
// for negative values.
std::string Lowered(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// A colon in the host marks an IPv6 address, which needs brackets to keep its colons apart from
// the port's. The host must come without brackets: "::1" and 443 give "[::1]:443".
std::string HostPort(std::string_view host, std::uint32_t port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// Accepts a host with or without brackets, so "[::1]" and "::1" both give "::1", the form that
// HostPort and the resolver expect.
std::string StripBrackets(std::string_view s) {
  while (!s.empty() && (s.front() == '[' || s.front() == ']')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '[' || s.back() == ']')) s.remove_suffix(1);
  return std::string(s);
}

// Headers stay in arrival order with their duplicates; a lookup ignores the case of the name and
// returns the first match, so a repeated header has no effect.
struct RequestHead {
  std::string method, target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> Header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (EqualFoldASCII(k, name)) return v;
    return std::nullopt;
  }
};

// Expects the bytes up to and including the blank line, as Run passes them; at least one CRLF must
// be present for the step past the request line to hold. Returns nothing for a malformed request
// line or a header without a colon, which Run answers with 400.
std::optional<RequestHead> ParseHead(std::string_view head) {
  RequestHead req;
  std::size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  // The target lies between the first two spaces. In "CONNECT host:443 HTTP/1.1" a is 7 and b is
  // 16, so the target is the 8 characters from index 8. A target with a space in it fails, because
  // what follows the second space is then not "HTTP/".
  std::size_t a = line.find(' ');
  std::size_t b = a == std::string_view::npos ? a : line.find(' ', a + 1);
  if (b == std::string_view::npos || !line.substr(b + 1).starts_with("HTTP/")) return std::nullopt;
  req.method = std::string(line.substr(0, a));
  req.target = std::string(line.substr(a + 1, b - a - 1));
  std::string_view rest = head.substr(eol + 2);
  while (!rest.empty()) {
    std::size_t end = rest.find("\r\n");
    std::string_view h = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    if (h.empty()) break;
    std::size_t colon = h.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    req.headers.emplace_back(std::string(h.substr(0, colon)),
                             std::string(TrimSpace(h.substr(colon + 1))));
  }
  return req;
}

// The length covers the newline added to the message: "malformed request" is announced as 18
// bytes. "Connection: close" matches Answer, which closes the socket after the text.
std::string ErrorAnswer(int status, std::string_view reason, std::string_view message,
                        bool challenge) {
  std::string body = std::string(message) + "\n";
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status, reason);
  if (challenge) out += "Proxy-Authenticate: Basic realm=\"Portvane\"\r\n";
  out += "Content-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n";
  out += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", body.size());
  return out + body;
}

// User name and password of a Basic "Proxy-Authorization" header.
std::optional<std::pair<std::string, std::string>> ProxyAuthorization(const RequestHead& req) {
  auto header = req.Header("Proxy-Authorization");
  if (!header) return std::nullopt;
  std::size_t space = header->find(' ');
  if (space == std::string::npos || !EqualFoldASCII(header->substr(0, space), "Basic"))
    return std::nullopt;
  auto decoded = base::base64::Decode(std::string_view(*header).substr(space + 1));
  if (!decoded) return std::nullopt;
  // The first colon separates the two, so a password may contain colons but a user name can't.
  // Further colons stay in the password: "a:b:c" gives "a" and "b:c".
  std::size_t colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return std::make_pair(decoded->substr(0, colon), decoded->substr(colon + 1));
}

base::Error IOError(std::string_view doing, const boost::system::error_code& ec) {
  return base::Errorf("{}: {}", doing, Lowered(ec.message()));
}

}  // namespace

// Builds the value that ProxyAuthorization takes apart again: "a" and "b" give "Basic YTpi". A
// user name with a colon would be split in the wrong place by the reader.
std::string BasicCredentials(std::string_view user, std::string_view password) {
  return "Basic " + base::base64::Encode(std::string(user) + ":" + std::string(password));
}

// Tells whether the system proxy leads back to this relay or to another gateway port on this
// machine; following it would send the connection round in a loop. A proxy on another host is no
// match, whatever its port. gatewayPort may be empty, and then the relay's own port is the one
// compared.
bool IsGatewayProxy(const std::optional<ProxyInfo>& upstream, std::uint32_t relayPort,
                    const std::function<bool(std::uint32_t)>& gatewayPort) {
  if (!upstream || !base::ipaddr::IsLoopbackHost(upstream->Address)) return false;
  return upstream->Port == relayPort || (gatewayPort && gatewayPort(upstream->Port));
}

// The one spelling of the destination. Run compares the client's CONNECT target with it, the
// lookup URL is built from it, and Dial and SocksConnect split it at the last colon, so they
// depend on the port being present.
std::string RelayTarget(const GatewayConfig& cfg) {
  return HostPort(StripBrackets(cfg.Address), cfg.OutPort);
}

base::Result<ProxyInfo> SystemProxyInfo(const std::string& proxyURL) {
  auto parsed = base::url::Parse(proxyURL);
  if (!parsed) return base::Fail(parsed.error());
  std::string scheme = ToLowerASCII(parsed->scheme);
  ProxyInfo info;
  std::uint32_t defaultPort = 0;
  if (scheme == "http") {
    info.Protocol = "http", defaultPort = 80;
  } else if (scheme == "https") {
    info.Protocol = "https", defaultPort = 443;
  } else if (scheme == "socks" || scheme == "socks5" || scheme == "socks5h") {
    info.Protocol = "socks", defaultPort = 1080;
  } else {
    return base::Failf("unsupported Windows system proxy protocol: {}", scheme);
  }
  info.Address = parsed->Hostname();
  if (info.Address.empty()) return base::Failf("Windows system proxy host is required");
  std::string port = parsed->Port();
  if (port.empty()) {
    info.Port = defaultPort;
  } else {
    std::uint16_t value = 0;
    // Parsing into 16 bits makes 65536 fail as out of range, and the end check refuses trailing
    // text such as "80x". Zero parses but is no port to connect to, so it is refused too.
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value == 0)
      return base::Failf("invalid Windows system proxy port");
    info.Port = value;
  }
  if (parsed->user) {
    info.Username = parsed->user->username;
    info.Password = parsed->user->password.value_or("");
  }
  return info;
}

// An empty optional means "connect directly", which is distinct from an error: a failed lookup is
// reported, not turned into a direct connection. The lookup is a plain call that returns when it
// is done, so Run has it made on a LookupPool thread rather than on a session's.
base::Result<std::optional<ProxyInfo>> ResolveSystemProxy(const SystemProxyLookup& lookup,
                                                          const GatewayConfig& cfg) {
  // The lookup gets a URL with the gateway's own scheme; a protocol other than "http", including
  // an empty one, counts as https.
  std::string scheme = EqualFoldASCII(TrimSpace(cfg.Protocol), "http") ? "http" : "https";
  systemproxy::Request req;
  req.method = "CONNECT";
  req.url = scheme + "://" + RelayTarget(cfg) + "/";
  auto found = lookup(req);
  if (!found) return base::Fail(base::Wrap(found.error(), "resolve Windows system proxy"));
  if (!*found) return std::optional<ProxyInfo>();
  auto info = SystemProxyInfo(**found);
  if (!info) return base::Fail(info.error());
  if (EqualFoldASCII(info->Address, StripBrackets(cfg.Address)) && info->Port == cfg.OutPort)
    return std::optional<ProxyInfo>();  // the upstream itself: go there directly
  return std::optional<ProxyInfo>(std::move(*info));
}

// ---- runtime ---------------------------------------------------------------------

LookupPool::LookupPool(std::chrono::steady_clock::duration idle) : idle_(idle) {}

// Jobs still queued are run before the threads return, as Work looks at the queue before it looks
// at stopping_. The threads are taken out under the lock but joined outside it, because they need
// mu_ to finish. Clearing ended_ loses nothing: the threads it names are in the list joined here.
void LookupPool::Stop() {
  std::list<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    threads.swap(threads_);
    ended_.clear();
  }
  wake_.notify_all();
  for (auto& t : threads) t.join();
}

// Lookups may block, so a job isn't made to wait behind another one. Threads that ended since the
// last call are joined first, since a thread can't join itself.
void LookupPool::Post(Job job) {
  std::lock_guard lock(mu_);
  JoinEndedLocked();
  jobs_.push_back(std::move(job));
  // Every queued job has a waiting thread of its own, or gets a new one.
  if (waiting_ >= jobs_.size()) {
    wake_.notify_one();
    return;
  }
  threads_.emplace_back([this] { Work(); });
}

void LookupPool::JoinEndedLocked() {
  for (auto id : ended_) {
    auto it = std::find_if(threads_.begin(), threads_.end(),
                           [id](const std::thread& t) { return t.get_id() == id; });
    if (it == threads_.end()) continue;
    it->join();  // it holds no lock any more: it only has its return left
    threads_.erase(it);
  }
  ended_.clear();
}

// Runs jobs until the pool stops or no job has come for idle_. The lock is held except during the
// wait and the job itself, so waiting_, jobs_ and ended_ change together as Post sees them.
void LookupPool::Work() {
  std::unique_lock lock(mu_);
  while (true) {
    ++waiting_;
    const bool woken = wake_.wait_for(lock, idle_, [this] { return !jobs_.empty() || stopping_; });
    --waiting_;
    if (jobs_.empty()) {
      if (stopping_) return;
      if (woken) continue;
      // The id is left for the next Post to join. Since it's recorded under the same lock as the
      // decision to end, Post can't count this thread as waiting any more. A thread that ends
      // because of stopping_ needs no entry: Stop already holds it.
      ended_.push_back(std::this_thread::get_id());
      return;
    }
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // what it holds goes before the lock is taken again
    lock.lock();
  }
}

RelayRuntime::RelayRuntime(unsigned ioThreads) : io_(ioThreads) {}

RelayRuntime::~RelayRuntime() {
  io_.Stop();
  lookups_.Stop();  // their answers are queued on the stopped contexts
  // The runtime's destruction then drops every queue before any context.
}

// ---- sessions --------------------------------------------------------------------

class SystemProxyRelay::Session : public std::enable_shared_from_this<Session> {
 public:
  // The upstream socket, resolver and timer take the client's executor, so their completions run
  // where the session's coroutines run, and the session's fields need no lock.
  Session(std::shared_ptr<SystemProxyRelay> relay, tcp::socket client)
      : relay_(std::move(relay)),
        client_(std::move(client)),
        upstream_(client_.get_executor()),
        resolver_(client_.get_executor()),
        timer_(client_.get_executor()) {}
  // Untrack takes mu_, so the last reference to a session must not be dropped while mu_ is held.
  // relay_ is still valid here because members are destroyed after this body.
  ~Session() { relay_->Untrack(this); }

  // Holds the session for as long as the coroutine runs.
  awaitable<void> Run(std::shared_ptr<Session> self);
  tcp::socket::executor_type Executor() { return client_.get_executor(); }

  // Ends the session from outside; runs on the session's own thread.
  void Cut() {
    asio::post(client_.get_executor(), [self = shared_from_this()] { self->CloseAll(); });
  }

 private:
  // Ends whatever the session's coroutines wait on: reads, writes, connects and the resolver
  // complete with an error and the coroutines unwind. Errors are ignored, so it may run again on
  // closed sockets, as happens when Cut arrives before Tunnel ends.
  void CloseAll() {
    boost::system::error_code ec;
    client_.shutdown(tcp::socket::shutdown_both, ec);
    client_.close(ec);
    upstream_.shutdown(tcp::socket::shutdown_both, ec);
    upstream_.close(ec);
    resolver_.cancel();
    timer_.cancel();
  }
  // Closes what the current phase waits on once `limit` passes.
  void Arm(std::chrono::steady_clock::duration limit, bool setup) {
    // What is closed depends on the phase. While the request head is read it's the client, which
    // then gets no answer. During set-up it's the upstream side, so the client stays open for the
    // 502. The weak pointer keeps a pending timer from holding a finished session.
    expired_ = false;
    timer_.expires_after(limit);
    // A wait that had already expired when it was cancelled may still run: the
    // generation tells it apart from the current one.
    timer_.async_wait([weak = weak_from_this(), setup,
                       gen = ++timerGeneration_](const boost::system::error_code& ec) {
      auto self = weak.lock();
      if (ec || !self || self->timerGeneration_ != gen) return;
      self->expired_ = true;
      boost::system::error_code ignored;
      if (setup) {
        self->resolver_.cancel();
        self->upstream_.close(ignored);
      } else {
        self->client_.close(ignored);
      }
    });
  }

  // Raising the generation makes a handler that is already queued harmless. With the head timer as
  // 1, this makes it 2 and the set-up timer becomes 3, so a late handler of 1 does nothing.
  // expired_ is left as it is, because Run reads it after this call.
  void Disarm() {
    ++timerGeneration_;
    timer_.cancel();
  }

  // The text is taken by reference and must outlive the write, so callers keep it in a variable. A
  // failed write isn't reported, as the socket is closed either way.
  awaitable<void> Answer(const std::string& text) {
    boost::system::error_code ec;
    co_await asio::async_write(client_, asio::buffer(text),
                               asio::redirect_error(use_awaitable, ec));
    client_.shutdown(tcp::socket::shutdown_send, ec);
    client_.close(ec);
  }

  awaitable<base::Result<>> Dial(const std::string& target,
                                 const std::optional<ProxyInfo>& upstream);
  awaitable<base::Result<>> ConnectTCP(const std::string& host, std::uint32_t port);
  awaitable<base::Result<>> SocksConnect(const ProxyInfo& proxy, const std::string& target);
  template <class Stream>
  awaitable<base::Result<>> HttpConnect(Stream& stream, const ProxyInfo& proxy,
                                        const std::string& target);

  template <class From, class To>
  static awaitable<void> Pump(std::shared_ptr<Session> self, From& from, To& to, bool toUpstream);
  awaitable<void> Tunnel();
  awaitable<void> SendCloseNotify();

  // Keeps the relay alive until the session's destructor has removed it from the table.
  std::shared_ptr<SystemProxyRelay> relay_;
  tcp::socket client_;
  tcp::socket upstream_;
  tcp::resolver resolver_;
  asio::steady_timer timer_;
  // Set by the timer handler and cleared by the next Arm; tells a timeout from other failures.
  bool expired_ = false;
  std::uint64_t timerGeneration_ = 0;
  std::string clientPending_;    // bytes the client sent right behind its request head
  std::string upstreamPending_;  // bytes the system proxy sent right behind its 200
  std::unique_ptr<ssl::context> tlsContext_;
  // Refers to upstream_ rather than owning it, and is declared after it so that it's destroyed
  // first. Being set is also what tells Tunnel and Pump that the proxy is spoken to over TLS.
  std::unique_ptr<ssl::stream<tcp::socket&>> tls_;
};

// The addresses the name resolves to are tried in turn until one connects. If the set-up timer
// fires, the cancelled resolver or closed socket surfaces here as an error.
awaitable<base::Result<>> SystemProxyRelay::Session::ConnectTCP(const std::string& host,
                                                                std::uint32_t port) {
  boost::system::error_code ec;
  const std::string service = std::to_string(port);
  auto endpoints =
      co_await resolver_.async_resolve(host, service, asio::redirect_error(use_awaitable, ec));
  if (ec) co_return base::Fail(IOError(fmt::format("dial tcp {}", HostPort(host, port)), ec));
  co_await asio::async_connect(upstream_, endpoints, asio::redirect_error(use_awaitable, ec));
  if (ec) co_return base::Fail(IOError(fmt::format("dial tcp {}", HostPort(host, port)), ec));
  // Small writes go out without waiting to be merged with later ones. A failure here doesn't
  // matter to the connection, so ec isn't looked at.
  upstream_.set_option(tcp::no_delay(true), ec);
  co_return base::Ok();
}

// The SOCKS5 exchange on a socket already connected to the proxy: greeting, optional login, then
// the connect request. On success the reply has been consumed to its last byte, so the next byte
// read belongs to the tunnel.
awaitable<base::Result<>> SystemProxyRelay::Session::SocksConnect(const ProxyInfo& proxy,
                                                                  const std::string& target) {
  boost::system::error_code ec;
  auto io = asio::redirect_error(use_awaitable, ec);
  bool auth = !proxy.Username.empty() || !proxy.Password.empty();
  // The login message stores each length in a single byte; a longer value would wrap round and
  // shift the fields after it.
  if (auth && (proxy.Username.size() > 255 || proxy.Password.size() > 255))
    co_return base::Failf("socks connect: user name or password too long");
  // One method is offered, 2 for user name and password or 0 for none, so the proxy must choose
  // exactly that one. Another value in its reply means it refused.
  std::uint8_t greeting[3] = {5, 1, static_cast<std::uint8_t>(auth ? 2 : 0)};
  co_await asio::async_write(upstream_, asio::buffer(greeting), io);
  std::uint8_t reply[2];
  if (!ec) co_await asio::async_read(upstream_, asio::buffer(reply), io);
  if (ec) co_return base::Fail(IOError("socks connect", ec));
  if (reply[0] != 5 || reply[1] != (auth ? 2 : 0))
    co_return base::Failf("socks connect: no acceptable authentication methods");
  if (auth) {
    std::string msg = {1, static_cast<char>(proxy.Username.size())};
    msg += proxy.Username;
    msg += static_cast<char>(proxy.Password.size());
    msg += proxy.Password;
    co_await asio::async_write(upstream_, asio::buffer(msg), io);
    if (!ec) co_await asio::async_read(upstream_, asio::buffer(reply), io);
    if (ec) co_return base::Fail(IOError("socks connect", ec));
    if (reply[1] != 0)
      co_return base::Failf("socks connect: username/password authentication failed");
  }
  // The target as an address when it is one, else as a name for the proxy to resolve.
  std::size_t colon = target.rfind(':');
  std::string host = StripBrackets(target.substr(0, colon));
  std::uint16_t port = 0;
  std::from_chars(target.data() + colon + 1, target.data() + target.size(), port);
  std::string req = {5, 1, 0};
  boost::system::error_code bad;
  auto addr = asio::ip::make_address(host, bad);
  if (!bad && addr.is_v4()) {
    req += '\x01';
    auto b = addr.to_v4().to_bytes();
    req.append(b.begin(), b.end());
  } else if (!bad) {
    req += '\x04';
    auto b = addr.to_v6().to_bytes();
    req.append(b.begin(), b.end());
  } else {
    if (host.size() > 255) co_return base::Failf("socks connect: host name too long");
    req += '\x03';
    req += static_cast<char>(host.size());
    req += host;
  }
  // The port goes high byte first: 443 is sent as 1 and 187.
  req += static_cast<char>(port >> 8);
  req += static_cast<char>(port & 0xff);
  co_await asio::async_write(upstream_, asio::buffer(req), io);
  std::uint8_t head[4];
  if (!ec) co_await asio::async_read(upstream_, asio::buffer(head), io);
  if (ec) co_return base::Fail(IOError("socks connect", ec));
  if (head[0] != 5 || head[1] != 0) co_return base::Failf("socks connect: reply {}", head[1]);
  // The reply ends with the proxy's bound address, of 4 or 16 bytes or of a length given in its
  // first byte, and a 2-byte port. The values aren't used, but left unread they would reach the
  // client as tunnel data.
  std::size_t left = head[3] == 1 ? 4 : head[3] == 4 ? 16 : 0;
  if (head[3] == 3) {
    std::uint8_t n = 0;
    co_await asio::async_read(upstream_, asio::buffer(&n, 1), io);
    left = n;
  }
  std::string rest(left + 2, '\0');
  if (!ec) co_await asio::async_read(upstream_, asio::buffer(rest), io);
  if (ec) co_return base::Fail(IOError("socks connect", ec));
  co_return base::Ok();
}

// Runs the same exchange on the bare socket and on the TLS stream. Just status 200 counts as
// success, and an answer whose head doesn't end within 4096 bytes is an error.
template <class Stream>
awaitable<base::Result<>> SystemProxyRelay::Session::HttpConnect(Stream& stream,
                                                                 const ProxyInfo& proxy,
                                                                 const std::string& target) {
  boost::system::error_code ec;
  auto io = asio::redirect_error(use_awaitable, ec);
  std::string req = fmt::format("CONNECT {} HTTP/1.1\r\nHost: {}\r\n", target, target);
  if (!proxy.Username.empty() || !proxy.Password.empty())
    req += "Proxy-Authorization: " + BasicCredentials(proxy.Username, proxy.Password) + "\r\n";
  req += "\r\n";
  co_await asio::async_write(stream, asio::buffer(req), io);
  if (ec) co_return base::Fail(IOError("system proxy CONNECT", ec));
  std::string answer;
  std::size_t n =
      co_await asio::async_read_until(stream, asio::dynamic_buffer(answer, 4096), "\r\n\r\n", io);
  if (ec) co_return base::Fail(IOError("system proxy CONNECT", ec));
  // The read may take in more than the head. n counts through the blank line, and what lies behind
  // it is tunnel data that Pump must deliver before it reads more.
  upstreamPending_ = answer.substr(n);
  int status = 0;
  std::string_view line = std::string_view(answer).substr(0, answer.find("\r\n"));
  // In "HTTP/1.1 200 OK" the space is at 8, so the digits are at 9 to 11 and the line must have at
  // least 12 characters. A line without a readable number leaves 0, which is reported as a
  // failure.
  std::size_t sp = line.find(' ');
  if (sp != std::string_view::npos && line.size() >= sp + 4)
    std::from_chars(line.data() + sp + 1, line.data() + sp + 4, status);
  if (status != 200) co_return base::Failf("system proxy CONNECT returned status {}", status);
  co_return base::Ok();
}

// Leaves upstream_, or tls_ on top of it, ready to carry the client's bytes. Without a proxy,
// target is split and dialled; otherwise the proxy is dialled and asked for target. The caller's
// timer limits the time taken here.
awaitable<base::Result<>> SystemProxyRelay::Session::Dial(
    const std::string& target, const std::optional<ProxyInfo>& upstream) {
  if (!upstream) {
    std::size_t colon = target.rfind(':');
    std::uint32_t port = 0;
    std::from_chars(target.data() + colon + 1, target.data() + target.size(), port);
    const std::string host = StripBrackets(target.substr(0, colon));
    co_return co_await ConnectTCP(host, port);
  }
  auto connected = co_await ConnectTCP(upstream->Address, upstream->Port);
  if (!connected) co_return connected;
  if (upstream->Protocol == "socks") co_return co_await SocksConnect(*upstream, target);
  if (upstream->Protocol != "https") co_return co_await HttpConnect(upstream_, *upstream, target);

  // These settings must be in place before the handshake. Peer verification checks the certificate
  // chain against the system's default paths, and the callback adds the check that the certificate
  // names this proxy. The server name is sent so that a host with several certificates can pick
  // the right one.
  tlsContext_ = std::make_unique<ssl::context>(ssl::context::tls_client);
  tlsContext_->set_default_verify_paths();
  tlsContext_->set_verify_mode(ssl::verify_peer);
  SSL_CTX_set_min_proto_version(tlsContext_->native_handle(), TLS1_2_VERSION);
  tls_ = std::make_unique<ssl::stream<tcp::socket&>>(upstream_, *tlsContext_);
  tls_->set_verify_callback(ssl::host_name_verification(upstream->Address));
  SSL_set_tlsext_host_name(tls_->native_handle(), upstream->Address.c_str());
  boost::system::error_code ec;
  co_await tls_->async_handshake(ssl::stream_base::client, asio::redirect_error(use_awaitable, ec));
  if (ec) co_return base::Fail(IOError("tls handshake", ec));
  co_return co_await HttpConnect(*tls_, *upstream, target);
}

namespace {

template <class Stream>
constexpr bool kPlainSocket = std::is_same_v<Stream, tcp::socket>;

// Writes all of `data`. A plain socket is written straight away and waited on only when
// full, so a write that the socket takes costs no trip through the executor (a composed
// write would also cut it into 64 KiB pieces, each with its own trip).
template <class Stream>
awaitable<bool> WriteOut(Stream& to, asio::const_buffer data) {
  boost::system::error_code ec;
  if constexpr (kPlainSocket<Stream>) {
    while (data.size() > 0) {
      // The socket must already be non-blocking, which Pump sees to, or this call would hold up
      // the thread. It may take part of the data; the buffer moves on by what was taken, and by
      // zero when the socket is full, so the same bytes are tried again after the wait.
      data += to.write_some(data, ec);
      if (ec == asio::error::would_block) {
        ec = {};
        co_await to.async_wait(tcp::socket::wait_write, asio::redirect_error(use_awaitable, ec));
      }
      if (ec) co_return false;
    }
  } else {
    co_await asio::async_write(to, data, asio::redirect_error(use_awaitable, ec));
  }
  co_return !ec;
}

}  // namespace

// Copies one direction until its source ends or a side fails, then half-closes the destination.
// The session pointer lives in the coroutine's frame, which keeps the sockets valid even for the
// detached direction.
template <class From, class To>
awaitable<void> SystemProxyRelay::Session::Pump(std::shared_ptr<Session> self, From& from, To& to,
                                                bool toUpstream) {
  boost::system::error_code ec;
  auto io = asio::redirect_error(use_awaitable, ec);
  if constexpr (kPlainSocket<From>) from.non_blocking(true, ec);
  if constexpr (kPlainSocket<To>) {
    boost::system::error_code ignored;  // a closed socket fails its first write instead
    to.non_blocking(true, ignored);
  }
  // Bytes read along with the request head or the proxy's answer come before those still on the
  // socket, so they're written first. If that fails, the error skips the copying but the
  // half-close below still runs.
  std::string& pending = toUpstream ? self->clientPending_ : self->upstreamPending_;
  if (!ec && !pending.empty() && !co_await WriteOut(to, asio::buffer(pending)))
    ec = asio::error::eof;
  pending.clear();
  pending.shrink_to_fit();
  // The copy buffer is held only while data flows: a tunnel with nothing to read gives it
  // back and waits for readability without one, so an open but quiet tunnel costs no
  // buffer. While data keeps coming, a plain socket is read directly, with no readiness
  // probe: a try that finds nothing is what sends the direction back to waiting.
  CopyBuffer buf;
  std::size_t sinceTurn = 0;
  while (!ec) {
    // Fetched anew in each round, since the buffer may have been given back before the last wait.
    const std::span<char> room = buf.Get();
    std::size_t n = 0;
    if constexpr (kPlainSocket<From>) {
      n = from.read_some(asio::buffer(room.data(), room.size()), ec);
      if (ec == asio::error::would_block) {
        ec = {};
        buf.Release();
        sinceTurn = 0;
        co_await from.async_wait(tcp::socket::wait_read, io);
        continue;
      }
    } else {
      n = co_await from.async_read_some(asio::buffer(room.data(), room.size()), io);
      sinceTurn = 0;
    }
    // A read that ended or failed leaves n at zero, and the loop condition then sees ec. A read of
    // nothing without an error just tries again.
    if (n == 0) continue;
    if (!co_await WriteOut(to, asio::buffer(room.data(), n))) break;
    buf.Used(n);
    // Neither side made this direction wait for a while: the thread's other tunnels (and
    // the listener) get their turn.
    if ((sinceTurn += n) >= kRelayTurnBytes) {
      sinceTurn = 0;
      // Queues the rest of this coroutine behind work already waiting on the thread. Without it, a
      // fast sender and a fast receiver could keep the loop from ever suspending.
      co_await asio::post(from.get_executor(), use_awaitable);
    }
  }
  // The end of this direction reaches the other side as a half-close: over TLS, the
  // proxy must see the close notice first, or it takes the end for a cut connection.
  boost::system::error_code ignored;
  if (toUpstream) {
    if (self->tls_) co_await self->SendCloseNotify();
    self->upstream_.shutdown(tcp::socket::shutdown_send, ignored);
  } else {
    self->client_.shutdown(tcp::socket::shutdown_send, ignored);
  }
}

// Sends only the TLS close notice. The stream's own shutdown would then wait for the
// proxy's notice, reading and dropping the records that the other direction still has to
// deliver; so the notice is made into a memory buffer of its own and written here.
awaitable<void> SystemProxyRelay::Session::SendCloseNotify() {
  SSL* ssl = tls_->native_handle();
  // The buffer the TLS stream collects its outgoing records in, before they're written to the
  // socket.
  BIO* out = SSL_get_wbio(ssl);
  // Records not yet on the socket would be overtaken by the notice.
  if (BIO_ctrl_wpending(out) != 0) co_return;
  BIO* notice = BIO_new(BIO_s_mem());
  if (!notice) co_return;
  // SSL_set0_wbio releases the buffer it replaces, so an extra reference keeps this one alive;
  // setting it back below hands that reference over. Nothing suspends between the two calls, so
  // the other direction can't run while the buffers are swapped.
  BIO_up_ref(out);
  SSL_set0_wbio(ssl, notice);
  (void)SSL_shutdown(ssl);
  char* data = nullptr;
  const long n = BIO_get_mem_data(notice, &data);
  // Copied because restoring the old buffer frees the memory the pointer leads to, while the write
  // comes later and may suspend.
  std::string bytes(data && n > 0 ? std::string(data, static_cast<std::size_t>(n)) : "");
  SSL_set0_wbio(ssl, out);  // frees the memory buffer
  // OpenSSL's error queue belongs to the thread, so an entry left here could be taken for a
  // failure of another tunnel's next TLS call.
  ERR_clear_error();
  boost::system::error_code ec;
  if (!bytes.empty())
    co_await asio::async_write(upstream_, asio::buffer(bytes),
                               asio::redirect_error(use_awaitable, ec));
}

// Waits for the upstream-to-client direction alone. When the client stops sending, the proxy gets
// a half-close and the answer can still arrive; when the upstream ends, the final CloseAll also
// ends the detached direction.
awaitable<void> SystemProxyRelay::Session::Tunnel() {
  auto self = shared_from_this();
  auto ex = client_.get_executor();
  if (tls_) {
    asio::co_spawn(ex, Pump(self, client_, *tls_, true), asio::detached);
    co_await Pump(self, *tls_, client_, false);
  } else {
    asio::co_spawn(ex, Pump(self, client_, upstream_, true), asio::detached);
    co_await Pump(self, upstream_, client_, false);
  }
  // The upstream side ended: the tunnel ends in both directions.
  CloseAll();
}

// The steps build on each other: read and check the head, note the revision, look up the proxy,
// dial, register as a tunnel, answer 200, copy. Until the 200 a failure can still be told to the
// client, unless the client is closed or the relay has been disconnected meanwhile.
awaitable<void> SystemProxyRelay::Session::Run(std::shared_ptr<Session> self) {
  (void)self;
  boost::system::error_code ec;
  client_.set_option(tcp::no_delay(true), ec);

  std::string head;
  Arm(kRelayRequestHeadTimeout, false);
  std::size_t n =
      co_await asio::async_read_until(client_, asio::dynamic_buffer(head, 16 * 1024), "\r\n\r\n",
                                      asio::redirect_error(use_awaitable, ec));
  Disarm();
  // A timeout, a client that left and a head over 16 KiB all end here, without an answer.
  if (ec) {
    client_.close(ec);
    co_return;
  }
  clientPending_ = head.substr(n);
  auto req = ParseHead(std::string_view(head).substr(0, n));
  if (!req) {
    const std::string text = ErrorAnswer(400, "Bad Request", "malformed request", false);
    co_await Answer(text);
    co_return;
  }
  auto creds = ProxyAuthorization(*req);
  // Checked before the method and target, so a client without the relay's credentials gets 407
  // whatever it asks for.
  if (!creds || creds->first != relay_->proxy_.Username ||
      creds->second != relay_->proxy_.Password) {
    const std::string text =
        ErrorAnswer(407, "Proxy Authentication Required", "proxy authentication required", true);
    co_await Answer(text);
    co_return;
  }
  // The relay leads to one destination and isn't a general proxy. Case is ignored because host
  // names don't depend on it.
  if (req->method != "CONNECT" || !EqualFoldASCII(req->target, relay_->target_)) {
    const std::string text = ErrorAnswer(403, "Forbidden", "unexpected proxy destination", false);
    co_await Answer(text);
    co_return;
  }
  std::uint64_t revision;
  {
    std::lock_guard lock(relay_->mu_);
    // Taken before the lookup so that a Disconnect during set-up is noticed. If it's 4 here and
    // Disconnect makes it 5, Track refuses the session.
    revision = relay_->revision_;
  }

  // The lookup and the connecting share one limit; the tunnel itself has none.
  Arm(kSystemProxyConnectTimeout, true);
  struct Lookup {
    base::Result<std::optional<ProxyInfo>> found = std::optional<ProxyInfo>();
  };
  // Named, not a temporary of the co_await expression: g++ 12 destroys such temporaries
  // twice, which would release the relay once too often.
  auto relay = relay_;
  // Moves the blocking lookup off the session's thread, which other tunnels share. The closures
  // hold the relay, so its environment and configuration outlive the job.
  auto initiate = [relay](auto handler) {
    relay->runtime_.Lookups().Post([relay, handler = std::move(handler)]() mutable {
      Lookup out;
      out.found = ResolveSystemProxy(relay->env_.systemProxy, relay->cfg_);
      if (out.found && IsGatewayProxy(*out.found, relay->proxy_.Port, relay->env_.gatewayPort))
        out.found = base::Fail(base::Error("Windows system proxy points to Portvane"));
      // The handler resumes this coroutine, so it must run on the session's executor and not on
      // the lookup thread, where it would touch the sockets from outside.
      auto ex = asio::get_associated_executor(handler);
      asio::dispatch(ex, [handler = std::move(handler), out = std::move(out)]() mutable {
        std::move(handler)(std::move(out));
      });
    });
  };
  Lookup lookup = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Lookup)>(
      initiate, use_awaitable);
  base::Result<> dialed = base::Ok();
  // Neither the timer nor Cut can stop a running lookup, so both are checked once it returns.
  // Dialling after either would open the upstream socket again with no timer left to end it.
  if (!lookup.found)
    dialed = base::Fail(lookup.found.error());
  else if (expired_)
    dialed = base::Fail(base::ErrDeadlineExceeded);
  else if (!client_.is_open())
    dialed = base::Fail(base::ErrCanceled);  // cut during the lookup
  else
    dialed = co_await Dial(relay_->target_, *lookup.found);
  Disarm();
  // Checked again because the timer or Cut may have run just as the dial succeeded. The client
  // gets a general 502; the precise error isn't passed on.
  if (!dialed || expired_ || !client_.is_open()) {
    upstream_.close(ec);
    if (!client_.is_open()) co_return;  // cut during set-up: no answer
    const std::string text =
        ErrorAnswer(502, "Bad Gateway", "system proxy connection failed", false);
    co_await Answer(text);
    co_return;
  }
  // Must come before the 200: from here on Disconnect finds this session as a tunnel and cuts it.
  // One that came earlier has changed the revision, and the session then closes without an answer.
  if (!relay_->Track(revision, this)) {
    CloseAll();
    co_return;
  }
  static constexpr std::string_view established = "HTTP/1.1 200 Connection Established\r\n\r\n";
  co_await asio::async_write(client_, asio::buffer(established),
                             asio::redirect_error(use_awaitable, ec));
  if (ec) {
    CloseAll();
    co_return;
  }
  co_await Tunnel();
}

// ---- relay -----------------------------------------------------------------------

SystemProxyRelay::SystemProxyRelay(RelayRuntime& runtime, GatewayConfig cfg, RelayEnv env)
    : runtime_(runtime),
      cfg_(std::move(cfg)),
      env_(std::move(env)),
      acceptor_(asio::make_strand(runtime.Listener())) {
  // The stored copy drops the relay it may carry, so a relay doesn't hold one through its own
  // configuration.
  cfg_.systemRelay.reset();
}

SystemProxyRelay::~SystemProxyRelay() = default;

// Returns a relay that is already listening. Port 0 lets the system choose a free port, which can
// be read only after the bind. If making an id fails, the relay is dropped before its accept loop
// has started.
base::Result<std::shared_ptr<SystemProxyRelay>> SystemProxyRelay::Open(RelayRuntime& runtime,
                                                                       const GatewayConfig& cfg,
                                                                       RelayEnv env) {
  std::shared_ptr<SystemProxyRelay> relay(new SystemProxyRelay(runtime, cfg, std::move(env)));
  boost::system::error_code ec;
  tcp::endpoint local(asio::ip::make_address("127.0.0.1"), 0);
  relay->acceptor_.open(local.protocol(), ec);
  if (!ec) base::ApplyListenerRule(relay->acceptor_, ec);
  if (!ec) relay->acceptor_.bind(local, ec);
  if (!ec) relay->acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    return base::Fail(
        base::Wrap(IOError("listen tcp 127.0.0.1:0", ec), "listen for dynamic system proxy"));
  relay->proxy_.Protocol = "http";
  relay->proxy_.Address = "127.0.0.1";
  relay->proxy_.Port = relay->acceptor_.local_endpoint().port();
  relay->proxy_.Username = LUMRIK_TRY(NewID());
  relay->proxy_.Password = LUMRIK_TRY(NewID());
  relay->target_ = RelayTarget(cfg);
  // Started last because sessions read proxy_ and target_ without a lock, so both must be final by
  // now. Clients that connect earlier wait in the listen queue.
  asio::co_spawn(relay->acceptor_.get_executor(), relay->Serve(relay), asio::detached);
  return relay;
}

// The loop holds the relay, so dropping the caller's pointer doesn't end it: Close must be called,
// which closes the acceptor and lets this coroutine return.
awaitable<void> SystemProxyRelay::Serve(std::shared_ptr<SystemProxyRelay> self) {
  (void)self;
  while (true) {
    boost::system::error_code ec;
    // The tunnel's own thread; named, see run() on temporaries in co_await expressions.
    auto executor = runtime_.Next().get_executor();
    tcp::socket client =
        co_await acceptor_.async_accept(executor, asio::redirect_error(use_awaitable, ec));
    if (ec) {
      if (!acceptor_.is_open() || ec == asio::error::operation_aborted) co_return;
      continue;  // a failed accept (descriptor limits) ends no relay
    }
    auto session = std::make_shared<Session>(self, std::move(client));
    // Enrolled before its coroutine starts, so Close can find it from its first step.
    Enroll(session);
    asio::co_spawn(session->Executor(), session->Run(session), asio::detached);
  }
}

// The table holds weak references and doesn't keep sessions alive. A client accepted just as Close
// ran has missed its sweep, so it's cut here; its first read then fails on the closed socket.
void SystemProxyRelay::Enroll(const std::shared_ptr<Session>& session) {
  std::lock_guard lock(mu_);
  sessions_[session.get()] = Entry{session, false};
  if (closed_) session->Cut();
}

// Turns a session in set-up into a tunnel, unless the relay was closed or disconnected since
// revision was read. Check and mark happen under one lock, so a Disconnect falls either before
// them and is seen here, or after them and sees the tunnel.
bool SystemProxyRelay::Track(std::uint64_t revision, Session* session) {
  std::lock_guard lock(mu_);
  if (closed_ || revision != revision_) return false;
  auto it = sessions_.find(session);
  if (it == sessions_.end()) return false;
  it->second.tunnel = true;
  return true;
}

void SystemProxyRelay::Untrack(Session* session) {
  std::lock_guard lock(mu_);
  sessions_.erase(session);
}

std::vector<std::shared_ptr<SystemProxyRelay::Session>> SystemProxyRelay::DisconnectLocked(
    bool everything) {
  // Raised even when there is nothing to cut: sessions in set-up are skipped below unless
  // everything goes, and the new number makes Track turn them away.
  ++revision_;
  std::vector<std::shared_ptr<Session>> cut;
  for (auto& [ptr, entry] : sessions_)
    if (entry.tunnel || everything)
      if (auto s = entry.session.lock()) cut.push_back(std::move(s));
  for (auto& s : cut) s->Cut();
  return cut;  // released by the caller once mu_ is free: a session's end untracks it
}

void SystemProxyRelay::Disconnect() {
  // Declared before the lock so that it's destroyed after the unlock. If it held the last
  // reference to a session, that session's destructor would otherwise wait for mu_ on the thread
  // that holds it.
  std::vector<std::shared_ptr<Session>> cut;
  std::lock_guard lock(mu_);
  cut = DisconnectLocked(false);
}

// A second call does nothing. Unlike Disconnect, this is final: closed_ makes Track refuse and
// Enroll cut whatever still comes in.
void SystemProxyRelay::Close() {
  std::vector<std::shared_ptr<Session>> cut;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    cut = DisconnectLocked(true);
  }
  // The acceptor is used on its strand, so it's closed there too. The pending accept then fails,
  // Serve returns and gives up its hold on the relay; the captured pointer keeps the relay alive
  // until this has run.
  asio::dispatch(acceptor_.get_executor(), [self = shared_from_this()] {
    boost::system::error_code ec;
    self->acceptor_.close(ec);
  });
}

}  // namespace lumrik::portvane
