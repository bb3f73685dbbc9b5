/*
 * Drives JsonTrees through the same Call and stack that a command uses. Run gives a body a Call,
 * finishes it and returns the texts from the top down, so the error is at index 0 and a value and
 * its type follow. The trees live in the fixture's trees_ and last from one Run to the next, which
 * lets a test build a tree with Set, change it with Copy or Set and then compare what Get, Count
 * or SaveText give back.
 */
#include "native/core/json_trees.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace lumrik::native {
namespace {

// Runs one command body the way the library does and gives the stack from the top down.
class JsonTreesTest : public testing::Test {
 protected:
  // The Call works on the fixture's top_, and draining it after Finish leaves the stack empty for
  // the next Run. Pushes come back reversed: Get pushes the type, then the value, and Finish puts
  // the error on top.
  std::vector<std::string> Run(const std::function<void(Call&)>& body, int capacity = 1024) {
    Call call(capacity, &top_, allocator_);
    body(call);
    call.Finish();
    std::vector<std::string> out;
    for (const WString& text : DrainStack(&top_, allocator_)) out.push_back(Narrow(text));
    return out;
  }
  std::string Set(const char16_t* tree, const char16_t* pointer, WView text) {
    return Run([&](Call& c) { trees_.Set(c, tree, pointer, text); })[0];
  }
  // error, value, type
  std::vector<std::string> Get(const char16_t* tree, const char16_t* pointer, int capacity = 1024) {
    return Run([&](Call& c) { trees_.Get(c, tree, pointer); }, capacity);
  }
  std::string Saved(const char16_t* tree) {
    std::string text;
    Run([&](Call& c) { text = trees_.SaveText(c, tree).value_or("<failed>"); });
    return text;
  }

  StackAllocator allocator_ = PortableAllocator();
  StackElement* top_ = nullptr;
  JsonTrees trees_;
};

constexpr char kInvalid[] = "Invalid JSON, duplicate key, number or nesting";

TEST_F(JsonTreesTest, StrictParsing) {
  struct Case {
    const char16_t* text;
    const char* error;
  };
  // Keys differing only in case are two keys, while an exact repeat is refused. 1e999 has valid
  // syntax but no finite double, and text after the first value, as in [1] [2], is an error. An
  // escaped NUL has a message of its own.
  const Case cases[] = {
      {u"{\"a\":1,\"A\":2}", ""},
      {u"[-0.0e+1, 0, 1.5, 2E-3, -7]", ""},
      {u"\xFEFF{\"bom\":true}", ""},
      {u" \r\n\t[1] \n", ""},
      {u"{\"k1\":\"x1\",\"2\":[3]}", ""},
      {u"{\"a\":1,\"a\":2}", kInvalid},
      {u"[01]", kInvalid},
      {u"[1.]", kInvalid},
      {u"[1.5e]", kInvalid},
      {u"[-]", kInvalid},
      {u"[+1]", kInvalid},
      {u"[.5]", kInvalid},
      {u"[1e999]", kInvalid},
      {u"[1]x", kInvalid},
      {u"[1] [2]", kInvalid},
      {u"", kInvalid},
      {u"[\"a\\u0000b\"]", "NUL in JSON string"},
      {u"{\"a\\u0000\":1}", "NUL in JSON string"},
      {u"[\"\\ud800\"]", kInvalid},
      // Only blank, tab, line feed and carriage return separate tokens; strings hold no raw
      // control characters (escaped ones are fine).
      {u"[1,\v2]", kInvalid},
      {u"\f[1]", kInvalid},
      {u"[1]\x1f", kInvalid},
      {u"[\"a\tb\"]", kInvalid},
      {u"{\"a\nb\":1}", kInvalid},
      {u"[\"a\\\tb\"]", kInvalid},
      {u"[\"a\\tb\\u001f\"]", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Set(u"t", u"", c.text), c.error) << Narrow(c.text);
}

TEST_F(JsonTreesTest, NestingLimit) {
  const auto nested = [](int depth) {
    return WString(static_cast<std::size_t>(depth), u'[') +
           WString(static_cast<std::size_t>(depth), u']');
  };
  EXPECT_EQ(Set(u"t", u"", nested(64)), "");
  EXPECT_EQ(Set(u"t", u"", nested(65)), kInvalid);
  // Placing keeps to the same limit, so that every saved tree loads back.
  ASSERT_EQ(Set(u"deep", u"", nested(64)), "");
  ASSERT_EQ(Set(u"d", u"", u"{\"a\":{}}"), "");
  // The root object is level 1 and a is level 2, so 62 more levels under /a/x reach 64, and 63
  // under /a/y would reach 65.
  EXPECT_EQ(Set(u"d", u"/a/x", nested(62)), "");
  EXPECT_EQ(Set(u"d", u"/a/y", nested(63)), kInvalid);
  EXPECT_EQ(Run([&](Call& c) { trees_.Copy(c, u"d", u"/b", u"deep", u""); })[0], kInvalid);
  // Copying the whole of deep under /b would make 1 + 64 levels; its first element has 63, which
  // just fits. Under /a/x/- that same element would start at level 4 and end at 66.
  EXPECT_EQ(Run([&](Call& c) { trees_.Copy(c, u"d", u"/b", u"deep", u"/0"); })[0], "");
  EXPECT_EQ(Run([&](Call& c) { trees_.Copy(c, u"d", u"/a/x/-", u"deep", u"/0"); })[0], kInvalid);
  // An empty destination pointer replaces the root, so nothing is added above the 64 levels.
  EXPECT_EQ(Run([&](Call& c) { trees_.Copy(c, u"d", u"", u"deep", u""); })[0], "");
  const std::string saved = Saved(u"d");
  Run([&](Call& c) { trees_.LoadContent(c, trees_.Find(c, u"back", true), saved); });
  EXPECT_EQ(Saved(u"back"), saved);
}

TEST_F(JsonTreesTest, NumbersKeepTheirLiteralsAndPrintFromTheirValuesWithoutRounding) {
  ASSERT_EQ(Set(u"t", u"", u"{\"size\":10,\"ratio\":2.50,\"big\":1e3,\"neg\":-0.0e+1}"), "");
  EXPECT_EQ(Get(u"t", u"/size"), (std::vector<std::string>{"", "10", "integer"}));
  EXPECT_EQ(Get(u"t", u"/ratio"), (std::vector<std::string>{"", "2.50", "number"}));
  EXPECT_EQ(Get(u"t", u"/big"), (std::vector<std::string>{"", "1e3", "number"}));
  EXPECT_EQ(Get(u"t", u"/neg"), (std::vector<std::string>{"", "-0.0e+1", "number"}));
  // Saving prints the value, not the spelling: 2.50 becomes 2.5 and 1e3 becomes 1000, while the
  // sign of -0.0e+1 survives as -0. Object members go on lines of their own with tabs and CRLF;
  // arrays stay on one line.
  EXPECT_EQ(Saved(u"t"),
            "{\r\n\t\"size\":\t10,\r\n\t\"ratio\":\t2.5,\r\n\t\"big\":\t1000,\r\n\t\"neg\":\t-"
            "0\r\n}\r\n");
  // A literal with more digits than a double holds is saved as written, never rounded;
  // one whose value prints as the same number is saved from the value.
  ASSERT_EQ(
      Set(u"w", u"",
          u"[12345678901234567891,3.14159265358979323846,0.1,1E-3,120e-1,-0,9007199254740993]"),
      "");
  // 9007199254740993 is 2^53 + 1, which a double would turn into 9007199254740992, so the literal
  // is kept. 1E-3 and 120e-1 lose nothing and print as 0.001 and 12.
  EXPECT_EQ(Saved(u"w"),
            "[12345678901234567891, 3.14159265358979323846, 0.1, 0.001, 12, -0, "
            "9007199254740993]\r\n");
  EXPECT_EQ(Saved(u"w"), Saved(u"w"));  // the tree itself is unchanged by saving
  EXPECT_EQ(Get(u"w", u"/0"), (std::vector<std::string>{"", "12345678901234567891", "integer"}));
  // A copy keeps the literal; a number a command made has none.
  ASSERT_EQ(Run([&](Call& c) { trees_.Copy(c, u"u", u"", u"t", u"/ratio"); })[0], "");
  EXPECT_EQ(Get(u"u", u""), (std::vector<std::string>{"", "2.50", "number"}));
  Run([&](Call& c) { trees_.SetNative(c, ParseStrictJson(c, "[1]")); });
  EXPECT_EQ(Get(u"native", u"/0"), (std::vector<std::string>{"", "1", "integer"}));
}

TEST_F(JsonTreesTest, GetTypesAndPointers) {
  ASSERT_EQ(Set(u"t", u"",
                u"{\"s\":\"x\\ty\",\"b\":false,\"n\":null,\"a\":[1,{\"k\":true}],\"o\":{},\"\":7}"),
            "");
  struct Case {
    const char16_t* pointer;
    std::vector<std::string> stack;
  };
  // The empty pointer is the root and / is the member with the empty key. An array index may carry
  // a blank, a sign and leading zeros, so " +01" is 1 and -0 is 0, but 1x or an empty index finds
  // nothing. Missing is a type, not an error; a malformed pointer sets an error as well.
  const Case cases[] = {
      {u"/s", {"", "x\ty", "string"}},
      {u"/b", {"", "false", "boolean"}},
      {u"/n", {"", "", "null"}},
      {u"/a", {"", "", "array"}},
      {u"/o", {"", "", "object"}},
      {u"", {"", "", "object"}},
      {u"/", {"", "7", "integer"}},
      {u"/a/1/k", {"", "true", "boolean"}},
      {u"/a/ +01/k", {"", "true", "boolean"}},
      {u"/a/-0", {"", "1", "integer"}},
      {u"/a/", {"", "", "missing"}},
      {u"/a/2", {"", "", "missing"}},
      {u"/a/20000", {"", "", "missing"}},
      {u"/a/1x", {"", "", "missing"}},
      {u"/S", {"", "", "missing"}},
      {u"/s/0", {"", "", "missing"}},
      {u"s", {"Expected JSON pointer", "", "missing"}},
      {u"/a~1b", {"Escaped JSON pointers are not supported", "", "missing"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Get(u"t", c.pointer), c.stack) << Narrow(c.pointer);
  const WString long_token = u"/" + WString(1024, u'k');
  EXPECT_EQ(Get(u"t", long_token.c_str())[0], "JSON pointer too long");
  EXPECT_EQ(Get(u"nosuch", u"/s"),
            (std::vector<std::string>{"JSON tree unavailable", "", "missing"}));
}

TEST_F(JsonTreesTest, ValuesBeyondTheStringCapacityAreCut) {
  // Set is given the text directly, so the 1200 characters reach the tree uncut and only Get has
  // to shorten them. The type still follows, so a caller can pop three values even on this error.
  ASSERT_EQ(Set(u"t", u"", u"[\"" + WString(1200, u'v') + u"\"]"), "");
  const auto stack = Get(u"t", u"/0", 1024);
  EXPECT_EQ(stack[0], "JSON value exceeds NSIS string capacity");
  EXPECT_EQ(stack[1], std::string(1023, 'v'));
  EXPECT_EQ(stack[2], "string");
}

TEST_F(JsonTreesTest, Placing) {
  // The tree has no root yet, so there is nothing for x to hang from; a new tree must first be set
  // as a whole.
  EXPECT_EQ(Set(u"t", u"/x", u"1"), "Missing JSON parent");
  ASSERT_EQ(Set(u"t", u"", u"{\"key\":1,\"list\":[1],\"z\":2}"), "");
  EXPECT_EQ(Set(u"t", u"/Key", u"\"new\""), "");
  EXPECT_EQ(Set(u"t", u"/key", u"{\"r\":true}"), "");
  EXPECT_EQ(Set(u"t", u"/list/-", u"2"), "");
  // The token - appends to an array, but index 0 is refused as a destination though it exists; /z
  // is a number and can hold nothing.
  EXPECT_EQ(Set(u"t", u"/list/0", u"9"), "Invalid JSON destination");
  EXPECT_EQ(Set(u"t", u"/z/q", u"9"), "Invalid JSON destination");
  EXPECT_EQ(Set(u"t", u"/none/q", u"9"), "Missing JSON parent");
  EXPECT_EQ(Set(u"t", u"/bad", u"[01]"), kInvalid);
  // Replacing key kept its first place, Key was added at the end as another member, and the
  // refused calls left no trace.
  EXPECT_EQ(Saved(u"t"),
            "{\r\n\t\"key\":\t{\r\n\t\t\"r\":\ttrue\r\n\t},\r\n\t\"list\":\t[1, "
            "2],\r\n\t\"z\":\t2,\r\n\t\"Key\":\t\"new\"\r\n}\r\n");
}

TEST_F(JsonTreesTest, CopyWithinATreeAndIntoItsOwnParent) {
  ASSERT_EQ(Set(u"t", u"", u"{\"a\":{\"b\":[1]}}"), "");
  // The source is the parent of the destination: c gets a as it was before the call, not a copy
  // that contains itself.
  EXPECT_EQ(Run([&](Call& c) { trees_.Copy(c, u"t", u"/a/c", u"t", u"/a"); })[0], "");
  EXPECT_EQ(Run([&](Call& c) { trees_.Copy(c, u"t", u"/x", u"t", u"/missing"); })[0],
            "Missing JSON copy source");
  EXPECT_EQ(Run([&](Call& c) { trees_.Copy(c, u"t", u"/x", u"nosuch", u""); })[0],
            "JSON tree unavailable");
  EXPECT_EQ(Run([&](Call& c) { trees_.Copy(c, u"t", u"/x/y", u"t", u"/a"); })[0],
            "Missing JSON parent");
  EXPECT_EQ(Saved(u"t"),
            "{\r\n\t\"a\":\t{\r\n\t\t\"b\":\t[1],\r\n\t\t\"c\":\t{\r\n\t\t\t\"b\":\t[1]\r\n\t\t}"
            "\r\n\t}\r\n}\r\n");
}

TEST_F(JsonTreesTest, CountContainers) {
  ASSERT_EQ(Set(u"t", u"", u"{\"a\":[1,2,3],\"o\":{\"x\":1},\"s\":\"\"}"), "");
  EXPECT_EQ(Run([&](Call& c) { trees_.Count(c, u"t", u"/a"); }),
            (std::vector<std::string>{"", "3"}));
  EXPECT_EQ(Run([&](Call& c) { trees_.Count(c, u"t", u""); }), (std::vector<std::string>{"", "3"}));
  // The count 0 is pushed beside the error, so the number of values to pop does not depend on
  // success.
  EXPECT_EQ(Run([&](Call& c) { trees_.Count(c, u"t", u"/s"); }),
            (std::vector<std::string>{"Expected JSON container", "0"}));
  EXPECT_EQ(Run([&](Call& c) { trees_.Count(c, u"t", u"/nope"); }),
            (std::vector<std::string>{"Expected JSON container", "0"}));
}

TEST_F(JsonTreesTest, TreeNamesAndSlots) {
  EXPECT_EQ(Set(WString(64, u'n').c_str(), u"", u"1"), "Invalid JSON tree name");
  EXPECT_EQ(Set(WString(63, u'n').c_str(), u"", u"1"), "");
  // An empty name would take a free slot whose contents the next new tree then inherits.
  EXPECT_EQ(Set(u"", u"", u"{\"leak\":1}"), "Invalid JSON tree name");
  EXPECT_EQ(Get(u"", u""), (std::vector<std::string>{"Invalid JSON tree name", "", "missing"}));
  // The 63-character name holds one slot already, so 31 more fill all 32. The refused names must
  // not have used any, or the loop would fail before its end.
  for (int i = 1; i < 32; ++i) {
    const WString name = u"tree" + Widen(std::to_string(i));
    ASSERT_EQ(Set(name.c_str(), u"", u"1"), "") << i;
  }
  EXPECT_EQ(Set(u"one-more", u"", u"1"), "JSON tree unavailable");
  EXPECT_EQ(Set(u"tree5", u"", u"2"), "");
  // A creating lookup with invalid JSON still makes the tree, which stays empty.
  JsonTrees fresh;
  EXPECT_EQ(Run([&](Call& c) { fresh.Set(c, u"made", u"", u"[01]"); })[0], kInvalid);
  EXPECT_EQ(Run([&](Call& c) { fresh.Get(c, u"made", u""); }),
            (std::vector<std::string>{"", "", "missing"}));
  EXPECT_EQ(Run([&](Call& c) { fresh.SaveText(c, u"made"); })[0], "Serialize JSON failed");
  EXPECT_EQ(Run([&](Call& c) { fresh.Set(c, WString(1, char16_t(0xD800)), u"", u"1"); })[0],
            "Invalid Unicode");
}

TEST_F(JsonTreesTest, LoadContentChecks) {
  JsonTreeSlot* slot = nullptr;
  const auto load = [&](std::string_view bytes) {
    return Run([&](Call& c) {
      slot = trees_.Find(c, u"doc", true);
      trees_.LoadContent(c, slot, bytes);
    })[0];
  };
  EXPECT_EQ(load("{\"v\":1}"), "");
  // The length is given because the seven bytes include a zero, where a plain C string would end.
  EXPECT_EQ(load(std::string_view("{\"v\":\0}", 7)), "Read JSON failed");
  EXPECT_EQ(load("{\"v\":\"\xFF\"}"), "Invalid UTF-8");
  EXPECT_EQ(load("{\"v\":2,\"v\":3}"), kInvalid);
  // Failed loads leave the tree as it was.
  EXPECT_EQ(Get(u"doc", u"/v"), (std::vector<std::string>{"", "1", "integer"}));
}

TEST_F(JsonTreesTest, Quote) {
  const auto quote = [&](WView text, int capacity = 1024) {
    return Run([&](Call& c) { JsonTrees::Quote(c, text); }, capacity);
  };
  EXPECT_EQ(quote(u"a\t\"b\\\x01\u00e9/"),
            (std::vector<std::string>{"", "\"a\\t\\\"b\\\\\\u0001\xC3\xA9/\""}));
  EXPECT_EQ(quote(WString(1, char16_t(0xDC00))), (std::vector<std::string>{"Invalid Unicode", ""}));
  // 1022 characters and two quotes make 1024, one more than fits, so the closing quote is lost and
  // the error says so.
  const auto cut = quote(WString(1022, u'q'));
  EXPECT_EQ(cut[0], "Quoted value too long");
  EXPECT_EQ(cut[1].size(), 1023u);
}

}  // namespace
}  // namespace lumrik::native
