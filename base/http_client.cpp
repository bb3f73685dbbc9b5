/*
 * Sends HTTP requests through libcurl and follows redirects by hand instead of leaving them to
 * curl. Client::Do checks the request, then runs one loop round per hop: a fresh curl handle and a
 * fresh Exchange, RunTransfer to drive the transfer, then a look at what happened. The callbacks
 * OnHeader, OnBody and OnRead run inside that transfer and report to Do through the Exchange; when
 * they stop a transfer they leave the reason there. Do reads those marks before curl's own result
 * code, since a deliberate stop looks like an error to curl.
 */
#include "base/http_client.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "base/curl_api.hpp"
#include "base/ipaddr.hpp"
#include "base/text.hpp"

namespace lumrik::base::http {

const Error ErrResponseTooLarge = Error::Named("response exceeds the configured size limit");
const Error ErrInvalidHeader = Error::Named("invalid header field");
const Error ErrTooManyRedirects = Error::Named("stopped after too many redirects");
const Error ErrStreamedBodyRedirect =
    Error::Named("streamed request body cannot follow a redirect");

namespace {

using text::EqualFoldASCII;

std::string ToLower(std::string_view s) { return text::ToLowerASCII(s); }
bool EqualFold(std::string_view a, std::string_view b) { return EqualFoldASCII(a, b); }

// Also drops the CR LF that ends a header line as curl delivers it. The result is a view into s,
// not a copy.
std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// The library's functions; Do has loaded them before anything here runs.
const curlapi::Functions& Curl() { return **curlapi::Load(); }

Error Failure(std::string text, FailureInfo info) {
  return Error(std::move(text)).WithDetail(info);
}

Error Failure(std::string text, const Error& cause, FailureInfo info) {
  return Error::WithCause(std::move(text), cause).WithDetail(info);
}

// ---- addresses --------------------------------------------------------------------

struct UrlHandle {
  CURLU* h = Curl().url();
  UrlHandle() = default;
  // This initializer takes the place of the default one, so no second handle is allocated.
  // Assignment is deleted because a plain pointer copy would be freed twice.
  UrlHandle(const UrlHandle& o) : h(Curl().url_dup(o.h)) {}
  UrlHandle& operator=(const UrlHandle&) = delete;
  ~UrlHandle() { Curl().url_cleanup(h); }

  // A part that is absent or cannot be read comes back as an empty string. curl allocates the
  // text, so it is copied and then released with curl's own free.
  std::string Get(CURLUPart part, unsigned flags = 0) const {
    char* out = nullptr;
    if (Curl().url_get(h, part, &out, flags) != CURLUE_OK || !out) return {};
    std::string s(out);
    Curl().free(out);
    return s;
  }
};

// The parts of an address that decide where a request goes.
struct Origin {
  std::string scheme, host, port;
  friend bool operator==(const Origin&, const Origin&) = default;
};

// Scheme and host are lowercased and a missing port is filled in, so under http a host in capitals
// without a port equals the lower-case one with port 80.
Origin OriginOf(const UrlHandle& u) {
  return {ToLower(u.Get(CURLUPART_SCHEME)), ToLower(u.Get(CURLUPART_HOST)),
          u.Get(CURLUPART_PORT, CURLU_DEFAULT_PORT)};
}

std::string BareHost(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  auto pct = host.find('%');  // IPv6 zone
  if (pct != std::string::npos) host.resize(pct);
  return host;
}

// Judges by spelling and resolves nothing, so a name that merely points at the local machine is
// not loopback here.
bool IsLoopbackHost(const std::string& raw) {
  std::string host = ToLower(BareHost(raw));
  if (host == "localhost") return true;
  auto ip = ipaddr::ParseIP(host);
  return ip && ip->IsLoopback();
}

// IPv4 or IPv6 literal into 16 bytes (IPv4 mapped), for NO_PROXY address rules.
std::optional<std::array<unsigned char, 16>> ParseIP(const std::string& s, bool* v4 = nullptr) {
  auto ip = ipaddr::ParseIP(s);
  if (!ip) return std::nullopt;
  if (v4) *v4 = ip->v4;
  if (!ip->v4) return ip->bytes;
  std::array<unsigned char, 16> out{};
  out[10] = out[11] = 0xff;
  std::copy(ip->bytes.begin(), ip->bytes.begin() + 4, out.begin() + 12);
  return out;
}

// Expects a slash in cidr, which the caller has checked. An IPv4 prefix is moved past the mapped
// bytes: /8 becomes 104 bits, that is the 12 fixed bytes and the first address byte, so an
// ordinary IPv6 address already fails on the fixed part.
bool InCIDR(const std::array<unsigned char, 16>& ip, const std::string& cidr) {
  auto slash = cidr.find('/');
  bool v4 = false;
  auto net = ParseIP(cidr.substr(0, slash), &v4);
  if (!net) return false;
  int bits = 0;
  auto tail = std::string_view(cidr).substr(slash + 1);
  if (std::from_chars(tail.data(), tail.data() + tail.size(), bits).ec != std::errc()) return false;
  if (v4) bits += 96;
  if (bits < 0 || bits > 128) return false;
  for (int i = 0; i < bits; ++i) {
    unsigned char mask = static_cast<unsigned char>(0x80 >> (i % 8));
    if ((ip[i / 8] & mask) != ((*net)[i / 8] & mask)) return false;
  }
  return true;
}

// A getenv given in the options replaces the process environment entirely. An empty value counts
// as unset, so an empty upper-case variable lets the lower-case one decide.
std::optional<std::string> Env(const ClientOptions& o, const char* upper, const char* lower) {
  auto get = [&](const char* name) -> std::optional<std::string> {
    if (o.getenv) return o.getenv(name);
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  };
  for (const char* name : {upper, lower}) {
    if (auto v = get(name); v && !v->empty()) return v;
  }
  return std::nullopt;
}

// NO_PROXY in the common form: "*", host names (a leading "." or "*." matches
// subdomains only, a bare name the name and its subdomains), IP addresses and CIDR
// ranges, each optionally with ":port".
bool NoProxyMatches(const std::string& list, const std::string& host, const std::string& port) {
  std::string h = ToLower(BareHost(host));
  auto ip = ParseIP(h);
  std::string_view rest = list;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string entry = ToLower(TrimOWS(rest.substr(0, comma)));
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string::npos) {
      if (ip && InCIDR(*ip, entry)) return true;
      continue;
    }
    std::string entry_port;
    // For "[::1]:8080" close is 4, the port becomes "8080" and the address the 3 characters
    // between the brackets.
    if (entry.front() == '[') {
      auto close = entry.find(']');
      if (close != std::string::npos && close + 1 < entry.size() && entry[close + 1] == ':')
        entry_port = entry.substr(close + 2);
      entry = entry.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
      // Exactly one colon means a name or IPv4 address with a port; a bare IPv6 address has more
      // and is left whole.
      auto colon = entry.find(':');
      entry_port = entry.substr(colon + 1);
      entry.resize(colon);
    }
    // Ports are compared as text. OriginOf fills in the scheme's default, so a rule with :443 also
    // covers an https address that names no port.
    if (!entry_port.empty() && entry_port != port) continue;
    if (auto eip = ParseIP(entry)) {
      if (ip && *eip == *ip) return true;
      continue;
    }
    // "*.example.com" becomes ".example.com", which the next test matches against subdomains only.
    if (entry.rfind("*.", 0) == 0) entry = entry.substr(1);
    if (entry.front() == '.') {
      if (h.size() > entry.size() && h.ends_with(entry)) return true;
      continue;
    }
    // The added dot keeps "notexample.com" from matching "example.com".
    if (h == entry || (h.size() > entry.size() && h.ends_with("." + entry))) return true;
  }
  return false;
}

// The proxy for one address: "" means none.
std::string ProxyFor(const ClientOptions& o, const Origin& origin) {
  // An explicit option wins over the rules below, even for loopback hosts, and an empty one means
  // no proxy.
  if (o.proxy) return *o.proxy;
  if (!o.use_proxy_environment) return "";
  if (IsLoopbackHost(origin.host)) return "";
  std::optional<std::string> proxy;
  if (origin.scheme == "https") {
    proxy = Env(o, "HTTPS_PROXY", "https_proxy");
  } else {
    // Behind CGI the upper-case form may come from a request header.
    bool cgi = o.getenv ? o.getenv("REQUEST_METHOD").has_value()
                        : std::getenv("REQUEST_METHOD") != nullptr;
    proxy = cgi ? Env(o, "http_proxy", "http_proxy") : Env(o, "HTTP_PROXY", "http_proxy");
  }
  if (!proxy) return "";
  if (auto no = Env(o, "NO_PROXY", "no_proxy"); no && NoProxyMatches(*no, origin.host, origin.port))
    return "";
  if (proxy->find("://") == std::string::npos) return "http://" + *proxy;
  return *proxy;
}

// Do drops these headers once a redirect has left the first origin. A new header that carries a
// secret has to be added here to be dropped too.
bool IsCredentialHeader(std::string_view name) {
  return EqualFold(name, "Authorization") || EqualFold(name, "X-API-Key") ||
         EqualFold(name, "Cookie") || EqualFold(name, "Cookie2") ||
         EqualFold(name, "Proxy-Authorization");
}

// ---- one exchange -------------------------------------------------------------------

struct Exchange {
  int status = 0;
  std::vector<Header> headers;
  std::string body;
  std::int64_t cap = 0;
  bool follow_redirects = false;
  // Set at the blank line after a final answer's headers, not an interim one's. It decides which
  // phase a failure is reported in.
  bool headers_done = false;
  bool redirect_hop = false;  // aborted on purpose after a redirect's headers
  bool too_large = false;
  std::int64_t received = 0;
  const std::function<Result<>(std::string_view)>* sink = nullptr;
  std::optional<Error> sink_error;
  const std::function<bool(int, const std::vector<Header>&)>* accept = nullptr;
  bool head_only = false;  // the receiver declined the body
  // Applies only with a sink and a status outside 2xx; zero or less leaves such a body to cap
  // alone.
  std::int64_t error_body_limit = 0;
  bool body_truncated = false;
  const BodySource* source = nullptr;
  std::optional<Error> source_error;
};

bool IsRedirectStatus(int s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

std::optional<std::string> FindHeader(const std::vector<Header>& hs, std::string_view name) {
  for (const auto& h : hs)
    if (EqualFold(h.name, name)) return h.value;
  return std::nullopt;
}

// curl calls this once per header line. Returning the full length goes on; returning 0 makes curl
// stop with a write error, which Do recognises by the flag set just before.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  // A status line starts a new block, so headers of an interim answer do not mix with the final
  // ones. In "HTTP/2 200" the code is the three characters after the space.
  if (line.starts_with("HTTP/")) {
    x->headers.clear();
    auto sp = line.find(' ');
    x->status = 0;
    if (sp != std::string_view::npos) {
      auto code = line.substr(sp + 1, 3);
      std::from_chars(code.data(), code.data() + code.size(), x->status);
    }
    return size * n;
  }
  if (TrimOWS(line).empty()) {
    if (x->status >= 100 && x->status < 200) return size * n;  // interim answer
    x->headers_done = true;
    // Comes before the size check and accept, so a followed redirect's body is neither fetched nor
    // counted and the receiver is not asked about it. Without Location the answer is treated as an
    // ordinary one.
    if (x->follow_redirects && IsRedirectStatus(x->status) && FindHeader(x->headers, "Location")) {
      x->redirect_hop = true;
      return 0;
    }
    if (x->cap > 0) {
      if (auto len = FindHeader(x->headers, "Content-Length")) {
        std::int64_t declared = 0;
        auto v = TrimOWS(*len);
        auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), declared);
        // A declared length above the cap ends the transfer before the body is taken, also when
        // the number does not fit 64 bits. An unreadable length is ignored, as OnBody still
        // counts.
        if (ec == std::errc::result_out_of_range || (ec == std::errc() && declared > x->cap)) {
          x->too_large = true;
          return 0;
        }
      }
    }
    if (x->accept && *x->accept && !(*x->accept)(x->status, x->headers)) {
      x->head_only = true;
      return 0;
    }
    return size * n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos)
    x->headers.push_back({std::string(TrimOWS(line.substr(0, colon))),
                          std::string(TrimOWS(line.substr(colon + 1)))});
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  size_t len = size * n;
  x->received += static_cast<std::int64_t>(len);
  // With a cap of 10, pieces of 8 and 4 bytes make 12, and the second is refused whole.
  if (x->cap > 0 && x->received > x->cap) {
    x->too_large = true;
    return 0;
  }
  // Only a 2xx body goes to the sink; that of an error answer is kept for the caller to read.
  if (x->sink && *x->sink && x->status >= 200 && x->status <= 299) {
    if (auto r = (*x->sink)(std::string_view(data, len)); !r) {
      x->sink_error = r.error();
      return 0;
    }
    return len;
  }
  // With a limit of 100, 80 bytes held and 50 arriving, 20 are added and the transfer stops. Do
  // takes this stop as success and marks the response truncated; a body of exactly 100 is not cut.
  const std::int64_t limit = x->error_body_limit;
  if (x->sink && *x->sink && limit > 0 && static_cast<std::int64_t>(x->body.size() + len) > limit) {
    x->body.append(data, static_cast<std::size_t>(limit) - x->body.size());
    x->body_truncated = true;
    return 0;
  }
  x->body.append(data, len);
  return len;
}

// A count of 0 tells curl the upload has ended. The count is held to the buffer's size, so an
// overstated one cannot make curl read past it.
size_t OnRead(char* buf, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  auto got = x->source->read(buf, size * n);
  if (!got) {
    x->source_error = got.error();
    return CURL_READFUNC_ABORT;
  }
  return std::min(*got, size * n);
}

// Wakes the poll loop of a transfer when the context ends; detached before cleanup.
struct Waker {
  // Wake holds this through the wakeup call, so RunTransfer cannot free the multi handle in the
  // middle of one.
  std::mutex mu;
  CURLM* multi = nullptr;
  void Wake() {
    std::lock_guard lock(mu);
    if (multi) Curl().multi_wakeup(multi);
  }
};

struct CurlList {
  curl_slist* list = nullptr;
  ~CurlList() { Curl().slist_free_all(list); }
  // curl copies the string, so a temporary is fine. The transfer does not copy the list itself,
  // which must outlive it.
  void Add(const std::string& s) { list = Curl().slist_append(list, s.c_str()); }
};

struct HopOutcome {
  CURLcode code = CURLE_OK;
  bool ctx_ended = false;
  bool client_timeout = false;
};

HopOutcome RunTransfer(CURL* easy, const Context& ctx, std::optional<Clock::time_point> deadline) {
  HopOutcome out;
  CURLM* multi = Curl().multi_init();
  Curl().multi_add_handle(multi, easy);
  // Shared with the callback, which may still hold it when this function returns.
  auto waker = std::make_shared<Waker>();
  waker->multi = multi;
  auto sub = ctx.Done().OnSet([waker] { waker->Wake(); });
  while (true) {
    int running = 0;
    Curl().multi_perform(multi, &running);
    // Tested before the context and the clock, so a finished transfer counts even if time ran out
    // meanwhile.
    if (running == 0) break;
    if (ctx.Err()) {
      out.ctx_ended = true;
      break;
    }
    int wait_ms = 1000;
    if (deadline) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) {
        out.client_timeout = true;
        break;
      }
      // The division cut off the fraction, so one is added: 250.7 ms left gives 250 and a wait of
      // 251, after which the deadline has really passed.
      wait_ms = static_cast<int>(std::min<long long>(wait_ms, left + 1));
    }
    Curl().multi_poll(multi, nullptr, 0, wait_ms, nullptr);
  }
  if (!out.ctx_ended && !out.client_timeout) {
    int left = 0;
    while (CURLMsg* msg = Curl().multi_info_read(multi, &left))
      if (msg->msg == CURLMSG_DONE) out.code = msg->data.result;
  }
  // The order matters: unsubscribe, clear the pointer under the lock, then free. A callback
  // already under way finds either a live handle or null.
  sub.Reset();
  {
    std::lock_guard lock(waker->mu);
    waker->multi = nullptr;
  }
  Curl().multi_remove_handle(multi, easy);
  Curl().multi_cleanup(multi);
  return out;
}

}  // namespace

std::optional<std::string> Response::HeaderValue(std::string_view name) const {
  return FindHeader(headers, name);
}

bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  static constexpr std::string_view specials = "!#$%&'*+-.^_`|~";
  for (char c : name) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              specials.find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool ValidHeaderValue(std::string_view value) {
  // A line break would let a value add header lines of its own. The length 3 is given because the
  // literal contains a NUL, where a plain conversion would stop.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

Client Client::WithTimeout(Clock::duration timeout) const {
  Client copy = *this;
  copy.options_.timeout = timeout;
  return copy;
}

Result<Response> Client::Do(const Context& ctx, const Request& request) const {
  const FailureInfo refused{FailurePhase::kRequest};
  if (auto loaded = curlapi::Load(); !loaded)
    return Fail(Failure(loaded.error().Text(), loaded.error(), refused));
  if (!ValidHeaderName(request.method)) return Fail(Failure("invalid method", refused));
  for (const auto& h : request.headers) {
    if (!ValidHeaderName(h.name))
      return Fail(Failure(fmt::format("invalid header field name {:?}", h.name), ErrInvalidHeader,
                          refused));
    // The value is not quoted: it may be a credential.
    if (!ValidHeaderValue(h.value))
      return Fail(Failure(fmt::format("invalid header field value for {:?}", h.name),
                          ErrInvalidHeader, refused));
  }

  UrlHandle url;
  // The flag lets curl parse schemes it does not support, so that the check below can name the
  // scheme in its error.
  if (Curl().url_set(url.h, CURLUPART_URL, request.url.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
      CURLUE_OK)
    return Fail(Failure("invalid request address", refused));
  const Origin first = OriginOf(url);
  if (first.scheme != "http" && first.scheme != "https")
    return Fail(Failure(fmt::format("unsupported protocol scheme {:?}", first.scheme), refused));
  if (auto err = ctx.Err())
    return Fail(Failure(err->Text(), *err, {FailurePhase::kSend, err->Is(ErrDeadlineExceeded)}));

  // One budget for the whole chain: with 10 seconds, a first hop that takes 7 leaves 3 for the
  // rest.
  std::optional<Clock::time_point> deadline;
  if (options_.timeout > Clock::duration::zero()) deadline = Clock::now() + options_.timeout;

  std::string method = request.method;
  std::optional<std::string> body = request.body;
  const BodySource* source = request.body_source ? &*request.body_source : nullptr;
  bool strip_credentials = false;
  for (int hop = 0;; ++hop) {
    const Origin origin = OriginOf(url);
    // Stays set once a hop has left the first origin, so credentials are not sent again even if a
    // later redirect leads back.
    if (origin != first) strip_credentials = true;
    std::string address = url.Get(CURLUPART_URL);

    std::unique_ptr<CURL, decltype(&::curl_easy_cleanup)> easy(Curl().easy_init(),
                                                               Curl().easy_cleanup);
    if (!easy) return Fail(Failure("create HTTP transfer", {FailurePhase::kSend}));
    CURL* e = easy.get();
    Exchange x;
    x.cap = request.max_response_bytes;
    x.follow_redirects = options_.redirects == RedirectPolicy::kFollow;
    x.sink = &request.body_sink;
    x.accept = &request.body_accept;
    x.error_body_limit = request.error_body_limit;
    x.source = source;

    CurlList headers;
    bool has_content_type = false, has_accept = false;
    for (const auto& h : request.headers) {
      if (strip_credentials && IsCredentialHeader(h.name)) continue;
      if (EqualFold(h.name, "Content-Length")) continue;  // curl writes the true one
      if (!body && !source && EqualFold(h.name, "Content-Type")) continue;
      has_content_type |= EqualFold(h.name, "Content-Type");
      has_accept |= EqualFold(h.name, "Accept");
      // curl reads "Name:" as an order to leave the header out; "Name;" is its form for sending
      // one with an empty value.
      headers.Add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
    }
    // curl's own defaults would otherwise go out with every request.
    if (!has_content_type) headers.Add("Content-Type:");
    if (!has_accept) headers.Add("Accept:");
    // Keeps curl from announcing a larger body with Expect and waiting for a 100 Continue.
    headers.Add("Expect:");

    Curl().easy_setopt(e, CURLOPT_URL, address.c_str());
    Curl().easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    Curl().easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    Curl().easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    Curl().easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    Curl().easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    Curl().easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options_.ca_file.empty()) Curl().easy_setopt(e, CURLOPT_CAINFO, options_.ca_file.c_str());
    std::string proxy = ProxyFor(options_, origin);
    // Set even when empty: an empty string switches off curl's own reading of the proxy variables,
    // which would bypass ProxyFor.
    Curl().easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
    Curl().easy_setopt(e, CURLOPT_HTTPHEADER, headers.list);
    Curl().easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader);
    Curl().easy_setopt(e, CURLOPT_HEADERDATA, &x);
    Curl().easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnBody);
    Curl().easy_setopt(e, CURLOPT_WRITEDATA, &x);
    if (method == "HEAD") {
      Curl().easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (source) {
      Curl().easy_setopt(e, CURLOPT_UPLOAD, 1L);
      Curl().easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(source->size));
      Curl().easy_setopt(e, CURLOPT_READFUNCTION, &OnRead);
      Curl().easy_setopt(e, CURLOPT_READDATA, &x);
      Curl().easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (body) {
      // curl keeps only the pointer, so body must stay unchanged until the transfer ends. The
      // explicit size lets it contain NUL bytes.
      Curl().easy_setopt(e, CURLOPT_POSTFIELDS, body->data());
      Curl().easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
      Curl().easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method == "POST" || method == "PUT" || method == "PATCH") {
      Curl().easy_setopt(e, CURLOPT_POSTFIELDS, "");
      Curl().easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
      Curl().easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method != "GET") {
      Curl().easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    HopOutcome run = RunTransfer(e, ctx, deadline);
    FailurePhase phase = x.headers_done ? FailurePhase::kReadBody : FailurePhase::kSend;
    if (run.ctx_ended) {
      Error err = *ctx.Err();
      return Fail(Failure(err.Text(), err, {phase, err.Is(ErrDeadlineExceeded)}));
    }
    if (run.client_timeout)
      return Fail(Failure("context deadline exceeded (Client.Timeout exceeded)", {phase, true}));
    if (x.too_large)
      return Fail(Failure(ErrResponseTooLarge.Text(), ErrResponseTooLarge, {phase, false, true}));
    if (x.source_error)
      return Fail(
          Failure("read request body: " + x.source_error->Text(), *x.source_error, {phase}));
    if (x.sink_error)
      return Fail(Failure("write response body: " + x.sink_error->Text(), *x.sink_error, {phase}));
    if (x.redirect_hop) {
      // hop counts from 0: with a maximum of 3, redirects at hops 0 to 2 are followed and one at
      // hop 3 fails, after four requests.
      if (hop + 1 > options_.max_redirects)
        return Fail(Failure(fmt::format("stopped after {} redirects", options_.max_redirects),
                            ErrTooManyRedirects, {FailurePhase::kSend}));
      std::string location = *FindHeader(x.headers, "Location");
      // url still holds the current address, so curl resolves a relative Location against it.
      if (Curl().url_set(url.h, CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
          CURLUE_OK)
        return Fail(Failure("failed to parse Location header", {FailurePhase::kSend}));
      std::string scheme = ToLower(url.Get(CURLUPART_SCHEME));
      if (scheme != "http" && scheme != "https")
        return Fail(Failure(fmt::format("unsupported protocol scheme {:?} in redirect", scheme),
                            {FailurePhase::kSend}));
      // These three turn the request into a GET without a body, with HEAD staying HEAD. 307 and
      // 308 repeat method and body, which a streamed source cannot do because it may already be
      // partly read.
      if (x.status == 301 || x.status == 302 || x.status == 303) {
        if (method != "GET" && method != "HEAD") method = "GET";
        body.reset();
        source = nullptr;
      } else if (source) {
        return Fail(Failure(ErrStreamedBodyRedirect.Text(), ErrStreamedBodyRedirect,
                            {FailurePhase::kSend}));
      }
      continue;
    }
    // Two deliberate stops are not failures: the receiver declined the body, or an error body
    // reached its limit.
    if (run.code != CURLE_OK && !x.head_only &&
        !(x.body_truncated && run.code == CURLE_WRITE_ERROR))
      return Fail(Failure(Curl().easy_strerror(run.code), {phase}));

    // Any other status is returned as a response, so 404 or 500 is not an error here.
    Response resp;
    resp.body_truncated = x.body_truncated;
    resp.status = x.status;
    resp.headers = std::move(x.headers);
    resp.body = std::move(x.body);
    resp.url = std::move(address);
    return resp;
  }
}

}  // namespace lumrik::base::http
