/*
 * Turns a JSON value into indented text ending in a newline and passes that encoding step to
 * WriteState, so a value that cannot be encoded comes back as an error.
 */
#include <cmath>
#include <exception>

#include "launcher/internal/atomicfile/atomicfile.hpp"
#include "launcher/internal/atomicfile/state_writer.hpp"

namespace lumrik::atomicfile {

namespace {

// JSON has no text for these; writing null in their place would change the state silently.
base::Result<> CheckEncodable(const base::json::Json& value) {
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (std::isnan(d)) return base::Fail(base::Error("json: unsupported value: NaN"));
    if (std::isinf(d))
      return base::Fail(base::Error(d > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf"));
  }
  // Arrays and objects are searched to any depth; the first NaN or infinity found ends the walk
  // with its error.
  if (value.is_structured())
    for (const auto& element : value) LUMRIK_TRY(CheckEncodable(element));
  return base::Ok();
}

}  // namespace

base::Result<std::string> EncodeState(const base::json::Json& value) {
  LUMRIK_TRY(CheckEncodable(value));
  try {
    base::json::EncodeOptions options;
    options.indent = "  ";
    return base::json::Encode(value, options) + "\n";
  } catch (const std::exception& e) {
    return base::Fail(base::Errorf("json: {}", e.what()));
  }
}

base::Result<> WriteJSON(std::string_view path, const base::json::Json& value) {
  // The lambda holds value by reference, so it must not be called after WriteJSON returns.
  return WriteState(path, [&value] { return EncodeState(value); }, "encode state");
}

}  // namespace lumrik::atomicfile
