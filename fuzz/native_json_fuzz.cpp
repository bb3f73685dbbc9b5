// LumrikNative's named JSON trees, driven by a script of tree commands taken from the
// input, the way an installer script calls them with texts it read elsewhere.
//  - A loaded document, saved and loaded again, saves the same (save is a fixed point).
//  - A quoted text parses back to the same string.
//  - Every command leaves exactly its results on the stack; no tree leaks (LeakSanitizer).
#include <cJSON.h>
#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_support.hpp"
#include "native/core/json_trees.hpp"

namespace native = lumrik::native;
using native::Call;
using native::WString;

namespace {

constexpr int kCapacity = 1024;

class Harness {
 public:
  ~Harness() { (void)native::DrainStack(&top_, allocator_); }

  // Runs one command and gives its results from the top down (the error text first).
  template <class Body>
  std::vector<WString> Run(std::size_t results, Body body) {
    Call call(kCapacity, &top_, allocator_);
    body(call);
    call.Finish();
    auto out = native::DrainStack(&top_, allocator_);
    FUZZ_CHECK(out.size() == results + 1, native::Narrow(out.empty() ? WString() : out[0]));
    return out;
  }

  native::JsonTrees trees;

 private:
  native::StackAllocator allocator_ = native::PortableAllocator();
  native::StackElement* top_ = nullptr;
};

WString Wide(FuzzedDataProvider& in, std::size_t max) {
  const std::string bytes = in.ConsumeRandomLengthString(max * 2);
  WString out(bytes.size() / 2, u'\0');
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                   (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
  return out;
}

// Mostly ASCII texts (pointers, names, documents), sometimes any UTF-16; never a NUL,
// which ends an installer string.
WString Text(FuzzedDataProvider& in, std::size_t max) {
  WString out = in.ConsumeIntegralInRange<int>(0, 7) == 0
                    ? Wide(in, max)
                    : native::Utf8ToWide(in.ConsumeRandomLengthString(max)).value_or(WString());
  std::erase(out, u'\0');
  return out;
}

WString TreeName(FuzzedDataProvider& in) {
  static const char16_t* const kNames[] = {u"a", u"b", u"native", u""};
  const auto pick = in.ConsumeIntegralInRange<std::size_t>(0, 4);
  return pick < 4 ? WString(kNames[pick]) : Text(in, 80);
}

void SaveIsFixedPoint(Harness& h, const WString& tree) {
  std::optional<std::string> saved;
  const auto first = h.Run(0, [&](Call& c) { saved = h.trees.SaveText(c, tree); });
  if (!saved) return;
  native::JsonTrees fresh;
  std::optional<std::string> again;
  h.Run(0, [&](Call& c) {
    native::JsonTreeSlot* slot = fresh.Find(c, u"copy", true);
    fresh.LoadContent(c, slot, *saved);
    FUZZ_CHECK(!c.Failed(), *saved + "\n" + native::Narrow(c.Error()));
    again = fresh.SaveText(c, u"copy");
  });
  FUZZ_CHECK(again && *again == *saved, *saved + "\n" + again.value_or("<none>"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  Harness h;
  for (int step = 0; step < 16 && in.remaining_bytes() > 0; ++step) {
    const WString tree = TreeName(in);
    switch (in.ConsumeIntegralInRange<int>(0, 6)) {
      case 0: {
        const std::string bytes = in.ConsumeRandomLengthString(1024);
        bool loaded = false;
        h.Run(0, [&](Call& c) {
          native::JsonTreeSlot* slot = h.trees.Find(c, tree, true);
          h.trees.LoadContent(c, slot, bytes);
          loaded = slot != nullptr && !c.Failed();
        });
        if (loaded) SaveIsFixedPoint(h, tree);
        break;
      }
      case 1: {
        const WString pointer = Text(in, 64);
        const WString text = Text(in, 256);
        h.Run(0, [&](Call& c) { h.trees.Set(c, tree, pointer, text); });
        break;
      }
      case 2: {
        const WString pointer = Text(in, 64);
        h.Run(2, [&](Call& c) { h.trees.Get(c, tree, pointer); });
        break;
      }
      case 3: {
        const WString pointer = Text(in, 64);
        h.Run(1, [&](Call& c) { h.trees.Count(c, tree, pointer); });
        break;
      }
      case 4: {
        const WString to = Text(in, 64);
        const WString source = TreeName(in);
        const WString from = Text(in, 64);
        h.Run(0, [&](Call& c) { h.trees.Copy(c, tree, to, source, from); });
        break;
      }
      case 5: {
        const WString text = Text(in, 512);
        const auto out = h.Run(1, [&](Call& c) { native::JsonTrees::Quote(c, text); });
        if (!out[0].empty()) break;
        const auto quoted = native::WideToUtf8(out[1]);
        const auto original = native::WideToUtf8(text);
        FUZZ_CHECK(quoted && original, native::Narrow(text));
        h.Run(0, [&](Call& c) {
          cJSON* parsed = native::ParseStrictJson(c, *quoted);
          FUZZ_CHECK(parsed != nullptr && cJSON_IsString(parsed) &&
                         std::string(parsed->valuestring) == *original,
                     *quoted);
          cJSON_Delete(parsed);
        });
        break;
      }
      default:
        SaveIsFixedPoint(h, tree);
        break;
    }
  }
  return 0;
}
