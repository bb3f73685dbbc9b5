/*
 * Exercises the loopback services over real sockets: address rules, port selection, serving and
 * shutdown. Port 0 is used where the number does not matter, and PortHolder occupies ports where a
 * conflict is needed. The Local API tests compete for one fixed range with whatever else runs on
 * the machine, so they compare ports with each other and with the range's bounds and do not expect
 * a particular number.
 */
#include "launcher/internal/app/httpservice.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "base/asio.hpp"
#include "base/loopback_test.hpp"

namespace lumrik::app {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

using base::testsupport::PortHolder;

// Joins status and body with a space, so one comparison such as "200 hi /x" covers both.
std::string Get(const std::string& address, const std::string& target) {
  auto [status, body] = base::testsupport::HttpGet(address, target);
  return std::to_string(status) + " " + body;
}

TEST(ValidateLoopbackAddress, Cases) {
  struct Case {
    std::string_view address;
    std::string_view error;  // empty: accepted
  };
  const Case cases[] = {
      {"localhost:18765", ""},
      {"LocalHost:1", ""},
      {" localhost :1", ""},
      {"127.0.0.1:18765", ""},
      {"127.4.5.6:0", ""},
      {"[::1]:18765", ""},
      {"[::ffff:127.0.0.1]:80", ""},
      {"127.0.0.1:http-alt", ""},  // the port is for listening to judge
      {"0.0.0.0:18765", "host must be localhost or a loopback IP address"},
      {"192.168.1.10:18765", "host must be localhost or a loopback IP address"},
      {"[::]:18765", "host must be localhost or a loopback IP address"},
      {"example.com:80", "host must be localhost or a loopback IP address"},
      {"127.0.0.1", "address 127.0.0.1: missing port in address"},
  };
  for (const auto& c : cases) {
    auto r = ValidateLoopbackAddress(c.address);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.address << ": " << r.error().Text();
    } else {
      // An assertion and not an expectation, since the next line reads an error that exists only
      // on failure.
      ASSERT_FALSE(r) << c.address;
      EXPECT_EQ(r.error().Text(), c.error) << c.address;
    }
  }
}

TEST(ListenLoopback, FailuresNameTheServiceAndTheAddress) {
  auto lan = ListenLoopback("0.0.0.0:18765", "launcher frontend bridge");
  ASSERT_FALSE(lan);
  EXPECT_EQ(lan.error().Text(),
            "invalid launcher frontend bridge address \"0.0.0.0:18765\": host must be localhost "
            "or a loopback IP address");

  auto bad_port = ListenLoopback("127.0.0.1:notaport", "svc");
  ASSERT_FALSE(bad_port);
  // Only the start of the text is compared; what follows "listen tcp" is left open.
  EXPECT_EQ(bad_port.error().Text().rfind("start svc on 127.0.0.1:notaport: listen tcp", 0), 0u)
      << bad_port.error().Text();

  // Keeps its port occupied until the end of the test, so the bind below has to fail.
  PortHolder other;
  const std::string taken = "127.0.0.1:" + std::to_string(other.port());
  auto busy = ListenLoopback(taken, "svc");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().Text(),
            "start svc on " + taken + ": listen tcp " + taken + ": bind: Address already in use");
}

TEST(ListenLoopback, PortZeroShowsTheChosenPort) {
  for (std::string_view address : {"127.0.0.1:0", "localhost:0", "[::1]:0"}) {
    auto l = ListenLoopback(address, "svc");
    // Only the IPv6 case may fail; both other addresses must bind.
    if (!l && address == "[::1]:0") continue;  // a host without IPv6 loopback
    ASSERT_TRUE(l) << address << ": " << l.error().Text();
    EXPECT_TRUE((*l)->IsLoopback());
    EXPECT_NE((*l)->Port(), 0);
    // Taken before the listener is moved away, to show that the service reports the same address.
    const std::string bound = (*l)->Address();
    auto service = ServeHTTP(
        std::move(*l), [](const base::HttpRequest&, base::HttpResponseWriter&) {}, "svc");
    EXPECT_EQ(service->address, bound);
    EXPECT_FALSE(service->address.ends_with(":0")) << address;
    service->Shutdown();
  }
}

TEST(ListenLoopbackPortRange, RangeRulesAndTheNextFreePort) {
  // One case for each rule: a first port of 0, a last port above 65535, and a last port below the
  // first.
  for (auto [first, last] : {std::pair{0, 10}, {10, 65536}, {20, 19}}) {
    auto r = ListenLoopbackPortRange("127.0.0.1", first, last, "svc");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), fmt::format("invalid svc port range {}-{}", first, last));
  }
  PortHolder taken;
  const int p = taken.port();
  // A range of one port that is taken: the text shows the range error wrapped around the error of
  // the single attempt.
  auto one = ListenLoopbackPortRange("127.0.0.1", p, p, "svc");
  ASSERT_FALSE(one);
  const std::string addr = "127.0.0.1:" + std::to_string(p);
  EXPECT_EQ(one.error().Text(), fmt::format("start svc: no available loopback port in range {}-{}: "
                                            "start svc on {}: listen tcp {}: bind: Address already "
                                            "in use",
                                            p, p, addr, addr));
  // At 65535 there is no next port, and p + 1 would fail the range check instead.
  if (p < 65535) {
    auto next = ListenLoopbackPortRange("127.0.0.1", p, p + 1, "svc");
    // Another program may hold p + 1, so a failure here is tolerated.
    if (next) {
      EXPECT_EQ((*next)->Port(), p + 1);
    }
  }
}

TEST(ListenLocalAPI, TakesTheFirstFreePortOfItsRangeAndReportsAFullRange) {
  auto first = ListenLocalAPI();
  ASSERT_TRUE(first) << first.error().Text();
  const int p = first->info.Port;
  EXPECT_GE(p, kLocalAPIPortStart);
  EXPECT_LE(p, kLocalAPIPortEnd);
  EXPECT_TRUE(first->info.Enabled);
  EXPECT_EQ(first->info.Host, "127.0.0.1");
  EXPECT_EQ(first->info.BaseURL, "http://127.0.0.1:" + std::to_string(p));

  // Take every other port of the range, as other programs could. The range lies among the
  // system's ephemeral ports, so a port that a passing connection used a moment ago is
  // taken once it is free again.
  std::vector<std::unique_ptr<PortHolder>> holders;
  for (int port = kLocalAPIPortStart; port <= kLocalAPIPortEnd; ++port) {
    auto h = std::make_unique<PortHolder>(static_cast<std::uint16_t>(port));
    // Ports that could not be taken, such as the one the first listener still has, are dropped;
    // the rest stay occupied while the holders live.
    if (h->held()) holders.push_back(std::move(h));
  }
  std::vector<LocalAPIListener> late;
  auto full = ListenLocalAPI();
  // Picks up ports that became free after the sweep. The limit equals the range's size, 49399 -
  // 49300 + 1 = 100, so the loop ends even if listening never fails.
  while (full && late.size() < 100) {
    late.push_back(std::move(*full));
    full = ListenLocalAPI();
  }
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().Text(),
            "start launcher Local API: no available loopback port in range 49300-49399: start "
            "launcher Local API on 127.0.0.1:49399: listen tcp 127.0.0.1:49399: bind: Address "
            "already in use");
  holders.clear();
  late.clear();
  // All three owners must let go before the next attempt, the first listener included, or p would
  // still be taken.
  first->listener.reset();
  auto again = ListenLocalAPI();
  ASSERT_TRUE(again);
  // Not an exact match, because a port below p that was busy at the start may have become free
  // since.
  EXPECT_LE(again->info.Port, p);  // p is free again
}

TEST(ListenLocalAPI, SkipsATakenPort) {
  auto first = ListenLocalAPI();
  ASSERT_TRUE(first) << first.error().Text();
  // The first listener is still alive here, so the search, which begins again at the start of the
  // range, has to pass its port.
  auto second = ListenLocalAPI();
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_GT(second->info.Port, first->info.Port);
}

TEST(HttpService, ServesUntilShutdownAndEndsWithoutError) {
  auto l = ListenLoopback("127.0.0.1:0", "svc");
  ASSERT_TRUE(l);
  auto service = ServeHTTP(
      std::move(*l),
      [](const base::HttpRequest& r, base::HttpResponseWriter& w) { w.Write("hi " + r.path); },
      "svc");
  EXPECT_EQ(service->name, "svc");
  EXPECT_EQ(Get(service->address, "/x"), "200 hi /x");
  // Checked after a full request, to show that answering one does not end the service.
  EXPECT_FALSE(service->Done().IsSet());
  service->Shutdown();
  EXPECT_TRUE(service->Done().IsSet());
  EXPECT_FALSE(service->Err());
  service->Shutdown();  // again: returns at once
}

TEST(HttpService, ShutdownGivesUpOnAStuckRequestAtItsDeadline) {
  auto l = ListenLoopback("127.0.0.1:0", "svc");
  ASSERT_TRUE(l);
  // Declared before the service because the handler refers to both; they must outlive the request
  // that waits on them.
  base::Signal started, release;
  auto service = ServeHTTP(
      std::move(*l),
      [&](const base::HttpRequest&, base::HttpResponseWriter&) {
        started.Set();
        release.Wait();
      },
      "svc");
  std::thread client([&] {
    // An exception leaving the thread's function would terminate the whole test program, and the
    // request may well fail once the service is shut down.
    try {
      Get(service->address, "/stuck");
    } catch (...) {
    }
  });
  // Without this wait the shutdown could run before the request arrives and find nothing stuck.
  started.Wait();
  const auto t0 = base::Clock::now();
  service->Shutdown(200ms);
  EXPECT_GE(base::Clock::now() - t0, 200ms);
  EXPECT_TRUE(service->Done().IsSet());
  // The handler is let go only after the checks, and before the join, so that it cannot keep the
  // client waiting.
  release.Set();
  client.join();
}

TEST(StartFrontendBridgeHTTP, ServesOnTheTrimmedAddress) {
  auto service = StartFrontendBridgeHTTP(
      "  127.0.0.1:0 ",
      [](const base::HttpRequest&, base::HttpResponseWriter& w) { w.Write("bridge"); });
  ASSERT_TRUE(service) << service.error().Text();
  EXPECT_EQ((*service)->name, "launcher frontend bridge");
  EXPECT_EQ(Get((*service)->address, "/"), "200 bridge");
  (*service)->Shutdown();

  PortHolder taken;
  auto busy = StartFrontendBridgeHTTP("127.0.0.1:" + std::to_string(taken.port()),
                                      [](const base::HttpRequest&, base::HttpResponseWriter&) {});
  ASSERT_FALSE(busy);
  // Compared up to the port, which differs from run to run.
  EXPECT_EQ(busy.error().Text().rfind("start launcher frontend bridge on 127.0.0.1:", 0), 0u);
}

}  // namespace
}  // namespace lumrik::app
