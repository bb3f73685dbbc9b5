// The launcher's side of the bootstrap session: one framed request and one reply at a
// time on the Updater's standard streams; the prepare binds the session, the apply with
// the prepared digest lets the Updater run on by itself.
#include <array>
#include <filesystem>
#include <thread>

#include "base/text.hpp"
#include "base/utf8path.hpp"
#include "internal/installstate/installstate.hpp"
#include "internal/updatebootstrap/updatebootstrap.hpp"

namespace lumrik::updatebootstrap {

namespace fs = std::filesystem;
namespace uw = updatewire;

base::Result<> WriteFrame(PipeEnd& out, std::string_view bytes) {
  if (bytes.size() > MaxFrame) return base::Failf("bootstrap frame exceeds limit");
  const auto n = static_cast<std::uint32_t>(bytes.size());
  // The length goes first, highest byte first: 300 is sent as 0, 0, 1, 44. The limit check above
  // keeps the narrowing to 32 bits from losing anything.
  std::string frame{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                    static_cast<char>(n >> 8), static_cast<char>(n)};
  // Header and payload go out through one WriteAll, so a payload does not have to wait on a second
  // call.
  frame.append(bytes);
  return out.WriteAll(frame);
}

base::Result<std::string> ReadFrame(PipeEnd& in) {
  // Unsigned bytes matter: a signed 0x80 or more would widen to a negative number and spoil the
  // sum.
  std::array<unsigned char, 4> length{};
  LUMRIK_TRY(in.ReadExact(reinterpret_cast<char*>(length.data()), 4));
  const std::uint32_t n = (std::uint32_t{length[0]} << 24) | (std::uint32_t{length[1]} << 16) |
                          (std::uint32_t{length[2]} << 8) | length[3];
  // Checked before the allocation, so a wrong length cannot ask for a huge buffer. An empty frame
  // is refused too.
  if (n == 0 || n > MaxFrame) return base::Failf("bootstrap frame exceeds limit");
  std::string bytes(n, '\0');
  auto read = in.ReadExact(bytes.data(), n);
  // The header has already arrived, so an end here is a cut frame even if not one payload byte
  // came. A plain "EOF" is thus left to mean an end between frames.
  if (!read)
    return base::Fail(read.error().Text() == "EOF" ? base::Error("unexpected EOF") : read.error());
  return bytes;
}

namespace {

bool sameBinding(const uw::BootstrapReply& reply, const uw::Binding& sent) {
  return reply.Bind == sent;
}

base::Error refusal(std::string_view what, const uw::BootstrapReply& r) {
  return base::Errorf("{}: {} ({})", what, r.Error, r.Code);
}

// Owns the child, its two pipe ends and the pin on the executable. Start runs the first exchange
// before anyone else has the session; after that Apply and Close take turns under the mutex.
// Destroying the session kills the Updater unless Apply was approved.
class Session final : public Client {
 public:
  Session(PipedChild child, uw::Binding binding, installstate::FilePin pin)
      : child_(std::move(child)), binding_(std::move(binding)), pin_(std::move(pin)) {}

  ~Session() override {
    // An approved Updater runs on; only the watch of it ends here.
    stop_.Set();
    Close();
    // The watch thread uses the child and the pin, so it must finish before they are destroyed. It
    // looks at the stop signal between waits of one second, so this can take about that long.
    if (watch_.joinable()) watch_.join();
  }

  // Pipe calls block and know nothing of the context, so a worker makes them while this thread
  // waits for the reply or for cancellation. Both ways out join the worker, and the caller's reply
  // is written only on success.
  base::Result<> exchange(const base::Context& ctx, const std::string& request,
                          uw::BootstrapReply& reply) {
    struct Outcome {
      std::optional<base::Error> error;
      uw::BootstrapReply reply;
    };
    auto outcome = std::make_shared<Outcome>();
    auto done = std::make_shared<base::Signal>();
    std::thread worker([this, request, outcome, done] {
      auto written = WriteFrame(child_.input, request);
      if (!written) {
        outcome->error = written.error();
      } else if (auto bytes = ReadFrame(child_.output); !bytes) {
        outcome->error = bytes.error();
      } else if (auto decoded = uw::StrictJSON(*bytes, outcome->reply); !decoded) {
        outcome->error = decoded.error();
      }
      done->Set();
    });
    const auto first = base::WaitAny({done.get(), &ctx.Done()});
    // If both signals are set, the finished exchange wins and its result is used.
    if (first && *first == 1 && !done->IsSet()) {
      // The context ended first: killing the Updater ends the blocked write or read.
      child_.process.Kill();
      // Where a shutdown works, this frees the worker even if another process still holds the
      // pipe; elsewhere the kill above does it. Joining before both steps could hang.
      child_.input.Interrupt();
      child_.output.Interrupt();
      worker.join();
      (void)child_.process.WaitFor(KilledWait);
      return base::Fail(*ctx.Err());
    }
    worker.join();
    if (outcome->error) return base::Fail(*outcome->error);
    reply = std::move(outcome->reply);
    return base::Ok();
  }

  void setPrepared(std::string digest) { prepared_ = std::move(digest); }

  base::Result<std::int64_t> Apply(const base::Context& ctx, bool restart) override {
    // The lock is held through the whole exchange, so a Close from another thread waits for it;
    // cancelling the context is the way to cut it short.
    std::lock_guard lock(mu_);
    if (applied_) return base::Failf("bootstrap authorization was already consumed");
    if (closed_) return base::Failf("bootstrap session is closed");
    uw::ApplyRequest req;
    req.Bind = binding_;
    req.PreparedSHA256 = prepared_;
    req.Restart = restart;
    uw::BootstrapReply reply;
    LUMRIK_TRY(exchange(ctx, base::json::EncodeRecord(req), reply));
    // The reply must repeat the binding and the prepared digest, so approval for another
    // preparation does not count.
    if (!sameBinding(reply, binding_) || reply.PreparedSHA256 != prepared_ ||
        reply.Status != "approved")
      return base::Fail(refusal("Updater did not approve application", reply));
    // Set only after approval: an Apply that fails before this leaves the flag clear, and Close
    // then kills the Updater.
    applied_ = true;
    beginWait();
    return std::int64_t(child_.process.Pid());
  }

  void Close() override {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    child_.input.Close();
    // An approved Updater just sees its input end and runs on.
    if (!applied_) child_.process.Kill();
    child_.output.Close();
    beginWait();
  }

 private:
  // The executable stays pinned while the Updater runs; the pin goes with its end.
  void beginWait() {
    // Apply and Close both come here, and after an approved Apply the later Close must not start a
    // second watch.
    if (watch_.joinable() || waited_) return;
    waited_ = true;
    // A killed child ends soon, so a bounded wait on the caller's thread is enough and no watch is
    // started.
    if (!applied_) {
      (void)child_.process.WaitFor(KilledWait);
      pin_.Release();
      return;
    }
    watch_ = std::thread([this] {
      while (!child_.process.WaitFor(std::chrono::seconds(1)) && !stop_.IsSet()) {
      }
      pin_.Release();
    });
  }

  std::mutex mu_;
  PipedChild child_;
  uw::Binding binding_;
  std::string prepared_;
  bool applied_ = false;
  bool closed_ = false;
  bool waited_ = false;
  installstate::FilePin pin_;
  std::thread watch_;
  base::Signal stop_;
};

}  // namespace

base::Result<Prepared> Start(const base::Context& ctx, const std::string& executable,
                             const uw::PrepareRequest& request, uw::BootstrapReply* reply_out) {
  // Pinned before the check, so the file measured by Verify is still the one in place when the
  // child is started from it.
  installstate::FilePin pin = LUMRIK_TRY(installstate::PinFile(executable));
  LUMRIK_TRY_WRAP(pin.Verify(request.Bind.UpdaterSize, request.Bind.UpdaterSHA256),
                  "verify staged Updater");
  auto child = SpawnPiped({executable,
                           {"--bootstrap-protocol=1"},
                           base::PathFromUTF8(executable).parent_path().string(),
                           ChildEnvironment()});
  if (!child) return base::Fail(base::Wrap(child.error(), "start updater bootstrap"));
  auto session = std::make_shared<Session>(std::move(*child), request.Bind, std::move(pin));
  uw::BootstrapReply reply;
  auto exchanged = session->exchange(ctx, base::json::EncodeRecord(request), reply);
  // Handed out before the checks, so the caller can see the code and error of a refusal. After a
  // failed exchange it is an empty reply.
  if (reply_out) *reply_out = reply;
  if (!exchanged) {
    session->Close();
    return base::Fail(exchanged.error());
  }
  // The digest must be well formed because Apply sends it back and compares the answer with it.
  if (!sameBinding(reply, request.Bind) || reply.Status != "ready" ||
      !uw::ValidDigest(reply.PreparedSHA256)) {
    session->Close();
    return base::Fail(refusal("Updater preparation failed", reply));
  }
  session->setPrepared(reply.PreparedSHA256);
  return Prepared{session, reply};
}

}  // namespace lumrik::updatebootstrap
