// The Updater's bootstrap session: the framed records on its standard streams, and the
// start approval it writes to the handshake file.
//  - The frame reader takes exactly what the length prefix says, refuses an empty or
//    oversized frame and a stream cut short, and a frame written again is the same bytes.
//  - A record accepted from a frame (prepare, apply, reply), framed again, is read back
//    to the same encoding.
//  - A handshake is decided only from a whole JSON document; a decided one written again
//    reads back the same, and "no decision yet" never hides a complete document.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "fuzz_support.hpp"
#include "internal/updatebootstrap/updatebootstrap.hpp"

namespace json = lumrik::base::json;
namespace boot = lumrik::updatebootstrap;
namespace wire = lumrik::updatewire;
using lumrik::fuzz::AsText;

namespace {

template <class T>
void RoundTrip(std::string_view frame) {
  T record;
  if (!wire::StrictJSON(frame, record)) return;
  std::stringstream s;
  FUZZ_CHECK(boot::WriteFrame(s, record).has_value(), frame);
  T again;
  auto read = boot::ReadFrame(s, again);
  FUZZ_CHECK(read.has_value(), json::EncodeRecord(record) + "\n" + read.error().Text());
  FUZZ_CHECK(json::EncodeRecord(again) == json::EncodeRecord(record), frame);
}

void Frames(std::string_view input) {
  std::istringstream in{std::string(input)};
  std::string_view rest = input;
  for (;;) {
    auto got = boot::ReadFrameBytes(in);
    if (rest.size() < 4) {
      FUZZ_CHECK(!got, rest);
      FUZZ_CHECK(got.error().Text() == (rest.empty() ? "EOF" : "unexpected EOF"), rest);
      return;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(rest.data());
    const std::uint64_t n =
        std::uint64_t{p[0]} << 24 | std::uint64_t{p[1]} << 16 | std::uint64_t{p[2]} << 8 | p[3];
    if (n == 0 || n > boot::MaxFrame || rest.size() - 4 < n) {
      FUZZ_CHECK(!got, rest);
      return;
    }
    FUZZ_CHECK(got && *got == rest.substr(4, n), rest);
    std::ostringstream out;
    FUZZ_CHECK(boot::WriteFrameBytes(out, *got).has_value(), *got);
    FUZZ_CHECK(out.str() == rest.substr(0, 4 + n), *got);
    RoundTrip<wire::PrepareRequest>(*got);
    RoundTrip<wire::ApplyRequest>(*got);
    RoundTrip<wire::BootstrapReply>(*got);
    rest.remove_prefix(4 + n);
  }
}

std::string Write(const std::string& path, std::string_view content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(content.data(), content.size());
  return path;
}

void Handshake(std::string_view content) {
  // In memory where the system offers it: a disk file rewritten millions of times is
  // flushed on every close.
  static const std::string path =
      ((std::filesystem::is_directory("/dev/shm") ? std::filesystem::path("/dev/shm")
                                                  : std::filesystem::temp_directory_path()) /
       ("lumrik-bootstrap-fuzz-" + std::to_string(::getpid())))
          .string();
  auto got = boot::ReadStartupHandshake(Write(path, content));
  if (!got) {
    FUZZ_CHECK(!content.empty(), got.error().Text());
    return;
  }
  if (!*got) {
    FUZZ_CHECK(content.empty() || !json::Parse(content), content);
    return;
  }
  FUZZ_CHECK(content.size() <= boot::HandshakeMaximumSize, content);
  FUZZ_CHECK(json::Parse(content).has_value(), content);
  const std::string encoded = json::EncodeRecord(**got);
  if (encoded.size() > boot::HandshakeMaximumSize) return;  // escaping grew it past the cap
  auto again = boot::ReadStartupHandshake(Write(path, encoded));
  FUZZ_CHECK(again && *again, encoded);
  FUZZ_CHECK(json::EncodeRecord(**again) == encoded, encoded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = AsText(data, size);
  Frames(input);
  Handshake(input);
  return 0;
}
