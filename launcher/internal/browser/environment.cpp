#include <thread>

#include "launcher/internal/browser/browser.hpp"
#include "launcher/internal/browser/configipc/configipc.hpp"
#include "launcher/internal/browserargs/browserargs.hpp"

namespace lumrik::browser {

namespace {

using base::Error;

Error earlyEnvironmentExitError(Process& process) {
  constexpr std::string_view kText =
      "environment Chromium exited before applying fingerprint configuration";
  auto outcome = process.Wait();
  if (outcome) return Error(std::string(kText));
  return base::Wrap(outcome.error(), kText);
}

EnvironmentStart stopAfterExchangeFailure(std::shared_ptr<Process> process, Error exchange_err,
                                          std::chrono::milliseconds cleanup_timeout) {
  auto stopped = process->Stop();
  EnvironmentStart out;
  std::optional<Error> cleanup;
  if (!process->Done().WaitFor(cleanup_timeout)) {
    cleanup =
        Error("timed out waiting for environment Chromium to exit after configuration failure");
    out.process = std::move(process);
  }
  if (!stopped)
    cleanup = base::Join(
        std::move(cleanup),
        base::Wrap(stopped.error(), "stop environment Chromium after configuration failure"));
  out.error = base::Join(base::Wrap(std::move(exchange_err), "exchange fingerprint configuration"),
                         std::move(cleanup));
  return out;
}

EnvironmentStart fail(Error err) {
  EnvironmentStart out;
  out.error = std::move(err);
  return out;
}

EnvironmentStart startEnvironment(const base::Context& ctx, Launcher* launcher,
                                  const std::vector<std::string>& args, std::string_view config,
                                  std::optional<plugins::Manifest> manifest,
                                  const EnvironmentStartOptions& options) {
  if (auto err = ctx.Err()) return fail(*err);
  if (!launcher) return fail(Error("browser launcher is not configured"));
  if (auto valid = browserargs::ValidateEnvironmentLaunch(args); !valid)
    return fail(base::Wrap(valid.error(), "validate environment Chromium arguments"));

  configipc::ListenOptions listen_options;
  listen_options.timeout = options.exchange_timeout;
  auto listened = manifest
                      ? configipc::ListenWithPlugins(config, std::move(*manifest), listen_options)
                      : configipc::Listen(config, listen_options);
  if (!listened) return fail(listened.error());
  std::unique_ptr<configipc::Server> pipe = std::move(*listened);
  // The pipe never outlives the start; the load result is taken on every way out.
  auto finish = [&pipe](EnvironmentStart out) {
    out.plugin_result = pipe->PluginResult();
    (void)pipe->Close();
    return out;
  };

  std::vector<std::string> launch_args = args;
  launch_args.push_back("--ep=" + pipe->Endpoint());
  auto started = launcher->Start(launch_args);
  if (!started) return finish(fail(base::Wrap(started.error(), "start environment Chromium")));
  std::shared_ptr<Process> process = std::move(*started);
  if (!process) return finish(fail(Error("start environment Chromium returned no process")));

  auto [exchange_ctx, cancel_exchange] = base::WithCancel(ctx);
  base::BoundedQueue<base::Result<>> exchanged(1);
  const int pid = process->PID();
  std::thread exchanger([&pipe, exchanged, exchange_ctx = exchange_ctx, pid]() mutable {
    exchanged.TryPush(pipe->Exchange(exchange_ctx, pid));
  });
  const base::Signal& done = process->Done();
  const auto first = base::WaitAny({&exchanged, &done});
  if (*first == 1 && !exchanged.Ready()) {
    // The browser ended before it confirmed: the exchange is abandoned.
    cancel_exchange();
    (void)pipe->Close();
    exchanger.join();
    return finish(fail(earlyEnvironmentExitError(*process)));
  }
  exchanger.join();
  auto outcome = *exchanged.TryPop();
  cancel_exchange();
  if (!outcome && done.IsSet()) return finish(fail(earlyEnvironmentExitError(*process)));
  if (!outcome)
    return finish(
        stopAfterExchangeFailure(std::move(process), outcome.error(), options.cleanup_timeout));
  if (done.IsSet()) return finish(fail(earlyEnvironmentExitError(*process)));
  EnvironmentStart out;
  out.process = std::move(process);
  return finish(std::move(out));
}

}  // namespace

EnvironmentStart StartEnvironment(const base::Context& ctx, Launcher* launcher,
                                  const std::vector<std::string>& args, std::string_view config,
                                  const EnvironmentStartOptions& options) {
  return startEnvironment(ctx, launcher, args, config, std::nullopt, options);
}

EnvironmentStart StartEnvironmentWithPlugins(const base::Context& ctx, Launcher* launcher,
                                             const std::vector<std::string>& args,
                                             std::string_view config, plugins::Manifest manifest,
                                             const EnvironmentStartOptions& options) {
  return startEnvironment(ctx, launcher, args, config, std::move(manifest), options);
}

}  // namespace lumrik::browser
