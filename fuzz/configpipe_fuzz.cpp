// The configuration pipe's conversation as the launcher holds it, with the input as
// everything the browser sends, fed from memory (accepting the browser is the unit
// tests' business; a socket and two threads per input made this target crawl).
//  - The exchange ends at the input's end; it never waits on a short frame.
//  - The launcher writes nothing or exactly one frame: its configuration message, and
//    only after a hello frame. That message, decoded and encoded again, decodes the same.
//  - Success needs a second frame that confirms the revision sent; with a plugin
//    manifest the load result taken, encoded again, decodes the same and still passes
//    the manifest's check. A refusal is only the browser's "invalid_configuration".
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/json.hpp"
#include "base/sha256.hpp"
#include "fuzz_support.hpp"
#include "launcher/internal/browser/configipc/configipc.hpp"
#include "launcher/internal/browser/configipc/endpoint.hpp"

namespace base = lumrik::base;
namespace json = lumrik::base::json;
namespace configipc = lumrik::configipc;
namespace plugins = lumrik::plugins;
using lumrik::fuzz::AsText;

namespace {

constexpr std::string_view kConfig = R"( {"seed": 7, "name": "fuzz", "ratio": 1.50} )";

plugins::Manifest EmptyManifest() {
  plugins::Manifest m;
  m.RequestID = "0123456789abcdef0123456789abcdef";
  m.EnvironmentUUID = "01234567-89ab-4def-8123-456789abcdef";
  m.Plugins.emplace();
  m.SnapshotDigest = plugins::Digest({});
  return m;
}

// The payloads of the leading whole frames of a byte stream.
std::vector<std::string_view> Frames(std::string_view in) {
  std::vector<std::string_view> out;
  while (in.size() >= 4) {
    const auto* p = reinterpret_cast<const unsigned char*>(in.data());
    const std::size_t n =
        std::size_t{p[0]} << 24 | std::size_t{p[1]} << 16 | std::size_t{p[2]} << 8 | p[3];
    if (!configipc::ValidFrameLength(n) || in.size() - 4 < n) break;
    out.push_back(in.substr(4, n));
    in.remove_prefix(4 + n);
  }
  return out;
}

std::optional<json::Json> Object(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  return std::move(*doc);
}

// Members are matched without regard to case, as the decoder does.
bool Member(const json::Json& o, std::string_view name, const json::Json& want) {
  for (const auto& [key, value] : o.items())
    if (base::text::EqualFoldASCII(key, name) && value == want) return true;
  return false;
}

struct Outcome {
  base::Result<> result;
  std::string written;
  std::optional<plugins::LoadResult> plugin_result;
};

// The browser's side from memory: reads hand out the input in the sizes asked for, then
// the end of the stream; writes are kept. After Close both fail, as on the pipe.
class MemoryConn final : public configipc::detail::Conn {
 public:
  explicit MemoryConn(std::string_view input) : input_(input) {}

  base::Result<int> PeerPID() override { return ::getpid(); }
  base::Result<> SetDeadline(base::Clock::time_point) override { return base::Ok(); }
  base::Result<std::size_t> Read(char* buffer, std::size_t size) override {
    if (closed_) return base::Fail(base::Error("use of closed network connection"));
    const std::size_t n = std::min(size, input_.size());
    std::memcpy(buffer, input_.data(), n);
    input_.remove_prefix(n);
    return n;
  }
  base::Result<std::size_t> Write(std::string_view data) override {
    if (closed_) return base::Fail(base::Error("use of closed network connection"));
    written_.append(data);
    return data.size();
  }
  void Close() override { closed_ = true; }

  std::string written_;

 private:
  std::string_view input_;
  bool closed_ = false;
};

// One server of each kind for the whole run: a conversation leaves nothing behind in it
// but the load result, which each conversation sets afresh.
configipc::Server& ServerFor(const std::optional<plugins::Manifest>& manifest) {
  static const auto plain = [] {
    auto s = configipc::Listen(kConfig);
    FUZZ_CHECK(s.has_value(), s.error().Text());
    return std::move(*s);
  }();
  if (!manifest) return *plain;
  static const auto with_plugins = [&] {
    auto s = configipc::ListenWithPlugins(kConfig, *manifest);
    FUZZ_CHECK(s.has_value(), s.error().Text());
    return std::move(*s);
  }();
  return *with_plugins;
}

Outcome Talk(std::string_view input, const std::optional<plugins::Manifest>& manifest) {
  configipc::Server& server = ServerFor(manifest);
  MemoryConn conn(input);
  Outcome out{server.Converse(conn), {}, {}};
  out.written = std::move(conn.written_);
  out.plugin_result = server.PluginResult();
  return out;
}

void Check(std::string_view input, const std::optional<plugins::Manifest>& manifest) {
  const Outcome got = Talk(input, manifest);
  const auto frames = Frames(input);
  if (got.written.empty()) {
    FUZZ_CHECK(!got.result, "success without a configuration sent");
    return;
  }

  // One frame, sent after a hello.
  FUZZ_CHECK(!frames.empty(), got.written);
  const auto hello = Object(frames[0]);
  FUZZ_CHECK(hello && Member(*hello, "version", 2) && Member(*hello, "type", "hello"), frames[0]);
  const auto sent = Frames(got.written);
  FUZZ_CHECK(sent.size() == 1 && sent[0].size() + 4 == got.written.size(), got.written);
  const auto config = Object(sent[0]);
  FUZZ_CHECK(config.has_value(), sent[0]);
  FUZZ_CHECK(Member(*config, "version", 2) && Member(*config, "type", "config"), sent[0]);
  const std::string revision = base::Sha256Hex(base::text::TrimSpace(kConfig));
  FUZZ_CHECK(Member(*config, "revision", revision), sent[0]);
  FUZZ_CHECK(Member(*config, "config", *json::Parse(kConfig)), sent[0]);
  FUZZ_CHECK(config->contains("plugins") == manifest.has_value(), sent[0]);
  const std::string again = json::Encode(*config);
  FUZZ_CHECK(json::Encode(*json::Parse(again)) == again, again);

  if (!got.result) {
    FUZZ_CHECK(!got.plugin_result, "a plugin result from a failed exchange");
    if (!got.result.error().Is(configipc::ErrInvalidConfiguration)) return;
    FUZZ_CHECK(frames.size() >= 2, got.result.error().Text());
    const auto refusal = Object(frames[1]);
    FUZZ_CHECK(refusal && Member(*refusal, "version", 2) && Member(*refusal, "type", "error") &&
                   Member(*refusal, "code", "invalid_configuration"),
               frames[1]);
    return;
  }
  FUZZ_CHECK(frames.size() >= 2, "success without an answer");
  const auto applied = Object(frames[1]);
  FUZZ_CHECK(applied && Member(*applied, "version", 2) &&
                 Member(*applied, "type", "config_applied") &&
                 Member(*applied, "revision", revision),
             frames[1]);
  FUZZ_CHECK(got.plugin_result.has_value() == manifest.has_value(), frames[1]);
  if (!manifest) return;
  const std::string encoded = json::EncodeRecord(*got.plugin_result);
  auto decoded = json::DecodeStrict<plugins::LoadResult>(encoded);
  FUZZ_CHECK(decoded.has_value(), encoded + "\n" + decoded.error().Text());
  FUZZ_CHECK(json::EncodeRecord(*decoded) == encoded, encoded);
  FUZZ_CHECK(manifest->ValidateResult(*decoded).has_value(), encoded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const plugins::Manifest manifest = [] {
    auto m = EmptyManifest();
    FUZZ_CHECK(m.Validate().has_value(), m.Validate().error().Text());
    return m;
  }();
  const std::string_view input = AsText(data, size);
  Check(input, std::nullopt);
  // The manifest's answer matters only once a hello got the configuration out.
  if (const auto frames = Frames(input); frames.size() >= 2) Check(input, manifest);
  return 0;
}
