// What the configuration pipe needs of the system: a listener for one local client at a
// fresh private name, and a byte-stream connection with deadlines. Close ends a pending
// accept, read or write from another thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/result.hpp"
#include "base/sync.hpp"

namespace lumrik::configipc::detail {

// A read or write that reached the connection's deadline.
extern const base::Error ErrIOTimeout;  // "i/o timeout"
// Accept after the endpoint was closed.
extern const base::Error ErrEndpointClosed;  // "fingerprint IPC endpoint closed"

class Conn {
 public:
  virtual ~Conn() = default;
  // The client's process ID.
  virtual base::Result<int> PeerPID() = 0;
  virtual base::Result<> SetDeadline(base::Clock::time_point deadline) = 0;
  // Some bytes; 0 at the end of the stream.
  virtual base::Result<std::size_t> Read(char* buffer, std::size_t size) = 0;
  virtual base::Result<std::size_t> Write(std::string_view data) = 0;
  // Ends pending and later reads and writes; safe from any thread, more than once.
  virtual void Close() = 0;
};

class Endpoint {
 public:
  virtual ~Endpoint() = default;
  virtual base::Result<std::unique_ptr<Conn>> Accept() = 0;
  virtual base::Result<> Close() = 0;
  virtual std::string Path() const = 0;
};

// Creates the endpoint for the 32 hexadecimal digits `name`.
base::Result<std::unique_ptr<Endpoint>> ListenNative(std::string_view name);

}  // namespace lumrik::configipc::detail
