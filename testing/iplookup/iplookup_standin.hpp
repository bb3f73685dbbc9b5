// Test-side handle of the IP lookup stand-ins (bin/iplookup_standin): starts them on
// loopback with a script, replaces the script and reads the journal of the requests they
// received. The formats are documented at the top of iplookup_standin.py.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/process.hpp"
#include "launcher/internal/fingerprint/fingerprint.hpp"

namespace lumrik::standin {

// A script in which the services place `exit` in Berlin (IPv6 2001:db8::7) and ipdata
// accepts only `key`.
inline nlohmann::json BerlinExitScript(const std::string& exit, const std::string& key) {
  return {{"exit_ip", exit},
          {"ipv6", "2001:db8::7"},
          {"api_key", key},
          {"records",
           {{exit,
             {{"country", "Germany"},
              {"country_code", "DE"},
              {"city", "Berlin"},
              {"language", "de"},
              {"time_zone", "Europe/Berlin"},
              {"lat", 52.52},
              {"lon", 13.4}}}}}};
}

// A default fingerprint whose time zone, language and WebRTC follow the exit address, so
// that an open asks the lookup services.
inline std::string FingerprintFollowingTheExit() {
  nlohmann::json doc = nlohmann::json::parse(*fingerprint::NewDefaultFingerprint());
  auto& pub = doc["pub_fp_items"];
  pub["web_rtc"]["mode"] = "based_on_ip";
  pub["time_zone"]["mode"] = "based_on_ip";
  pub["language"] = {{"mode", "based_on_ip"}, {"value", "en-US"}};
  pub["locale"] = nlohmann::json::object();
  return doc.dump();
}

class IPLookupStandIn {
 public:
  explicit IPLookupStandIn(const nlohmann::json& script) {
    std::string templ = (std::filesystem::temp_directory_path() / "iplookup-XXXXXX").string();
    if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp");
    dir_ = templ;
    SetScript(script);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    base::ProcessOptions spawn{.path = std::string(LUMRIK_BIN_DIR) + "/iplookup_standin",
                               .kill_on_parent_exit = true};
    spawn.args = {"--script", dir_ + "/script.json", "--journal", dir_ + "/journal.jsonl"};
    auto process = base::Process::StartWithOutput(spawn, out[1], STDERR_FILENO);
    close(out[1]);
    std::string line;
    char c;
    if (process)
      while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    close(out[0]);
    if (!process) throw std::runtime_error(process.error().Text());
    process_ = std::move(*process);
    if (std::sscanf(line.c_str(), "listening %d %d %d", &ipdata_, &olmero_, &ipify_) != 3)
      throw std::runtime_error("iplookup stand-in did not start: " + line);
  }
  ~IPLookupStandIn() {
    (void)process_->Kill();
    (void)process_->Wait(base::Context::Background());
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  IPLookupStandIn(const IPLookupStandIn&) = delete;
  IPLookupStandIn& operator=(const IPLookupStandIn&) = delete;

  std::string IPDataURL() const { return "http://127.0.0.1:" + std::to_string(ipdata_) + "/"; }
  std::string OlmeroURL() const {
    return "http://127.0.0.1:" + std::to_string(olmero_) + "/api/query";
  }
  std::string IPv6URL() const {
    return "http://127.0.0.1:" + std::to_string(ipify_) + "/?format=json";
  }
  int IPDataPort() const { return ipdata_; }
  int OlmeroPort() const { return olmero_; }
  int IPv6Port() const { return ipify_; }

  void SetScript(const nlohmann::json& script) {
    const std::string tmp = dir_ + "/script.tmp";
    std::ofstream(tmp) << script.dump();
    std::filesystem::rename(tmp, dir_ + "/script.json");
  }
  // Every request so far, in order; `service` keeps only that service's.
  std::vector<nlohmann::json> Requests(const std::string& service = "") const {
    std::vector<nlohmann::json> out;
    std::ifstream in(dir_ + "/journal.jsonl");
    for (std::string line; std::getline(in, line);) {
      if (line.empty()) continue;
      auto j = nlohmann::json::parse(line);
      if (service.empty() || j["service"] == service) out.push_back(std::move(j));
    }
    return out;
  }

 private:
  std::string dir_;
  std::unique_ptr<base::Process> process_;
  int ipdata_ = 0, olmero_ = 0, ipify_ = 0;
};

}  // namespace lumrik::standin
