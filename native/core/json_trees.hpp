// Named JSON trees: strict parsing with number literals kept as written, JSON pointers,
// placing and the seven tree commands. Values are cJSON's; a parsed number keeps its
// literal in the node's valuestring, which cJSON frees and duplicates with the node.
#pragma once

#include <array>
#include <string>

#include "native/core/frame.hpp"

struct cJSON;

namespace lumrik::native {

inline constexpr std::size_t kJsonTreeSlots = 32;
inline constexpr std::size_t kMaxJsonLoadBytes = 8 * 1024 * 1024;

struct JsonTreeSlot {
  std::string name;  // empty: free
  cJSON* root = nullptr;
};

// Strictly parses UTF-8 JSON text; records the refusal on the call and gives nullptr.
cJSON* ParseStrictJson(Call& call, std::string_view text);

// The literal a parsed number was written with, or nullptr for numbers made by commands.
const char* NumberLiteral(const cJSON* number);

class JsonTrees {
 public:
  JsonTrees() = default;
  JsonTrees(const JsonTrees&) = delete;
  JsonTrees& operator=(const JsonTrees&) = delete;
  ~JsonTrees();

  JsonTreeSlot* Find(Call& call, WView name, bool create);
  // "native" becomes the value (dropped when that tree cannot be made).
  void SetNative(Call& call, cJSON* value);
  const cJSON* Root(std::string_view name) const;

  void Set(Call& call, WView tree, WView pointer, WView text);
  // The file's bytes once read; the caller has found (created) the slot and checked the size.
  void LoadContent(Call& call, JsonTreeSlot* slot, std::string_view bytes);
  void Get(Call& call, WView tree, WView pointer);
  void Count(Call& call, WView tree, WView pointer);
  void Copy(Call& call, WView dest_tree, WView dest_pointer, WView source_tree,
            WView source_pointer);
  static void Quote(Call& call, WView text);
  // The formatted text with CRLF line ends that JsonSave writes, or nullopt with the error
  // recorded.
  std::optional<std::string> SaveText(Call& call, WView tree);

 private:
  std::array<JsonTreeSlot, kJsonTreeSlots> slots_;
};

}  // namespace lumrik::native
