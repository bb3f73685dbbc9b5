// The fingerprint conversions of the forwarded profile routes.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/result.hpp"

namespace lumrik::localapi::detail {

extern const base::Error errProfileRequestInvalid;      // "profile request invalid"
extern const base::Error errProfileFingerprintInvalid;  // "profile fingerprint invalid"

// The body for the cloud: the fingerprint object checked, normalised and written as a
// string; a creation without one gets a default document. An update without a body,
// or without a fingerprint, is sent as received.
base::Result<std::optional<std::string>> TransformProfileRequest(
    const std::optional<std::string>& body, bool create);
// One profile record of the cloud with its fingerprint string made an object.
base::Result<std::string> NormalizeProfileData(std::string_view data);
// {list: [records], ...} with every record converted; other members stay.
base::Result<std::string> NormalizeProfileListData(std::string_view data);
// The cloud's envelope with data replaced; its other members stay.
base::Result<std::string> ReplaceEnvelopeData(std::string_view body, std::string_view data);

base::Result<std::string> NormalizeFingerprint(std::string_view raw);
base::Result<std::map<std::string, std::string>> FingerprintObject(std::string_view raw,
                                                                   std::string_view name);
base::Result<std::string> CompactFingerprint(std::string_view raw);

}  // namespace lumrik::localapi::detail
