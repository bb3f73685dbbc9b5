/*
 * Gives each release channel its fixed identity and turns build values into a JSON object.
 * Metadata resolves the channel through ForChannel first, so an unknown channel returns that error
 * and no object.
 */
#include "launcher/internal/buildinfo/buildinfo.hpp"

#include "base/text.hpp"

namespace lumrik::buildinfo {

std::string ProductionAddress(std::string_view production_host) {
  return "https://" + std::string(production_host);
}

base::Result<Identity> ForChannel(std::string_view channel) {
  if (channel == "stable") return Identity{"stable", "Lumrik", "prod", "Lumrik", "127.0.0.1:18765"};
  if (channel == "test")
    return Identity{"test", "Lumrik-Test", "test", "Lumrik Test", "127.0.0.1:18766"};
  return base::Failf("unknown release channel {}", base::text::Quote(channel));
}

base::Result<base::json::Json> Metadata(const BuildValues& values) {
  Identity identity = LUMRIK_TRY(ForChannel(values.channel));
  base::json::Json out = base::json::Json::object();
  out["build_time"] = std::string(values.build_time);
  out["channel"] = std::string(values.channel);
  out["commit"] = std::string(values.commit);
  // The comparison is exact, so an empty value or "False" also reports a dirty build.
  out["dirty"] = values.dirty != "false";
  out["product_id"] = identity.ProductID;
  out["version"] = std::string(values.version);
  return out;
}

}  // namespace lumrik::buildinfo
