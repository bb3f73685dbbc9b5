// The relay's own helpers, shared with its tests; not part of the package's interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/result.hpp"
#include "launcher/internal/portvane/relay.hpp"

namespace lumrik::portvane {

// A resolved system proxy from a proxy URL: "http", "https" or "socks" with its port
// (80, 443, 1080 when the URL gives none) and the URL's credentials.
base::Result<ProxyInfo> SystemProxyInfo(const std::string& proxyURL);

// The system proxy for a channel's upstream: nullopt means direct.
base::Result<std::optional<ProxyInfo>> ResolveSystemProxy(const SystemProxyLookup& lookup,
                                                          const GatewayConfig& cfg);

// The loop guard: a system proxy on a loopback address ("localhost" in any case, or a
// loopback IP) at this relay's port or at a port that `gatewayPort` names.
bool IsGatewayProxy(const std::optional<ProxyInfo>& upstream, std::uint32_t relayPort,
                    const std::function<bool(std::uint32_t)>& gatewayPort);

// "host:port", with brackets around an IPv6 host.
std::string RelayTarget(const GatewayConfig& cfg);

// The copy buffer of one direction of a tunnel. Its size follows the reads: it doubles
// after a read that fills it and halves after one that fills at most a quarter, between
// kRelayBufferMin and kRelayBufferMax, so a busy stream moves large blocks per system
// call while a chatty one holds little. Memory is held from Get until Release or a change
// of size; the size outlives a Release, so a stream that pauses resumes at its pace.
class CopyBuffer {
 public:
  std::span<char> Get() {
    if (!data_) data_ = std::make_unique_for_overwrite<char[]>(size_);
    return {data_.get(), size_};
  }
  // After n bytes were read into the buffer and written on.
  void Used(std::size_t n) {
    if (n >= size_ && size_ < kRelayBufferMax) {
      size_ *= 2;
      data_.reset();
    } else if (n <= size_ / 4 && size_ > kRelayBufferMin) {
      size_ /= 2;
      data_.reset();
    }
  }
  void Release() { data_.reset(); }
  std::size_t Size() const { return size_; }
  bool Held() const { return data_ != nullptr; }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t size_ = kRelayBufferMin;
};

}  // namespace lumrik::portvane
