// Shared pieces of the profile tests: a Service aimed at a cloud stand-in and the
// envelope of a successful answer.
#pragma once

#include "launcher/internal/profile/profile.hpp"
#include "testing/cloud/cloud_standin.hpp"

namespace lumrik::profile::testsupport {

inline Service ServiceFor(const standin::CloudStandIn& s) {
  Service svc;
  svc.Client.BaseURL = s.BaseURL();
  svc.Client.Authorization = [] { return std::string("Bearer tok"); };
  return svc;
}

// A 200 answer whose envelope carries data.
inline nlohmann::json Data(const nlohmann::json& data) {
  return {{"status", 200}, {"body_json", {{"code", 0}, {"data", data}}}};
}

}  // namespace lumrik::profile::testsupport
