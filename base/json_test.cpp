/*
 * Checks the JSON layer from the outside: encoding, parsing, lenient and strict record decoding,
 * and the round trip between records and text. Four small record types serve as targets, and their
 * Record specialisations tell the templates which members exist and in what order. Most tests run
 * a table of inputs through one call and compare the exact output or error text, so a change of
 * wording fails here as surely as a change of behaviour. ErrText turns a result into text for
 * those comparisons. The tests share no variables, but within some of them a record is decoded
 * into several times and later checks rely on what earlier calls left.
 */
#include "base/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/text.hpp"

namespace lumrik::base::json {

// The defaults differ from zero and empty values, so a member left alone can be told from one that
// was reset.
struct Update {
  bool enabled = true;
  int interval = 60;
  std::string url = "https://updates.example/latest.json";
};

// Covers the supported member kinds in one record, including a nested record, raw text and a DOM
// value. The list and the map start filled, which shows whether decoding replaces or merges them.
struct Config {
  std::string channel = "stable";
  bool center = false;
  std::int64_t index = -1;
  std::uint8_t level = 3;
  std::uint64_t serial = 0;
  double ratio = 0.5;
  std::vector<std::string> args{"--first"};
  std::map<std::string, std::string> env{{"A", "no"}, {"B", "no"}};
  std::optional<int> limit;
  Update update;
  RawJson extra;
  Json any;
};

// Two fields whose names differ only in case: an exact match must win.
struct Pair {
  // The lower-case field is declared first, so it is also the one that receives a spelling
  // matching neither name exactly.
  std::string id;
  std::string ID;
};

// Apart from the nested record, the members start out empty by the kOmitEmpty rules.
struct Sparse {
  bool flag = false;
  int count = 0;
  double ratio = 0;
  std::string name;
  std::vector<int> list;
  std::map<std::string, int> table;
  std::optional<int> maybe;
  RawJson raw;
  Json any;
  Update nested;
};

// The specialisations stand outside the unnamed namespace because they must be in a namespace that
// encloses the template, and they must come before the first encode or decode that uses them.
template <>
struct Record<Update> {
  static constexpr const char* name = "Update";
  static constexpr auto fields =
      std::tuple{Field("enabled", &Update::enabled), Field("interval", &Update::interval),
                 Field("url", &Update::url)};
};

template <>
struct Record<Config> {
  // Appears in error texts, as in "into value of type Config".
  static constexpr const char* name = "Config";
  static constexpr auto fields =
      std::tuple{Field("channel", &Config::channel), Field("center", &Config::center),
                 Field("index", &Config::index),     Field("level", &Config::level),
                 Field("serial", &Config::serial),   Field("ratio", &Config::ratio),
                 Field("args", &Config::args),       Field("env", &Config::env),
                 Field("limit", &Config::limit),     Field("update", &Config::update),
                 Field("extra", &Config::extra),     Field("any", &Config::any)};
};

template <>
struct Record<Pair> {
  // No name is given here, so an error about this record would call it "object".
  static constexpr auto fields = std::tuple{Field("id", &Pair::id), Field("ID", &Pair::ID)};
};

template <>
struct Record<Sparse> {
  // Every field carries kOmitEmpty, the nested record too, to show that the flag has no effect on
  // records.
  static constexpr auto fields = std::tuple{
      Field("flag", &Sparse::flag, kOmitEmpty),   Field("count", &Sparse::count, kOmitEmpty),
      Field("ratio", &Sparse::ratio, kOmitEmpty), Field("name", &Sparse::name, kOmitEmpty),
      Field("list", &Sparse::list, kOmitEmpty),   Field("table", &Sparse::table, kOmitEmpty),
      Field("maybe", &Sparse::maybe, kOmitEmpty), Field("raw", &Sparse::raw, kOmitEmpty),
      Field("any", &Sparse::any, kOmitEmpty),     Field("nested", &Sparse::nested, kOmitEmpty)};
};

namespace {

// Success gives a marker instead of an empty string, so a call that should have failed shows up
// plainly in the comparison.
std::string ErrText(const Result<>& r) { return r ? "<ok>" : r.error().Text(); }
template <class T>
std::string ErrText(const Result<T>& r) {
  return r ? "<ok>" : r.error().Text();
}

TEST(JsonEncodeTest, StringEscapes) {
  struct Case {
    std::string in, want, want_no_html;
  };
  // Invalid UTF-8 costs one replacement per byte: the two bytes of a cut-off sequence give two,
  // and an encoded surrogate gives three. Some literals are split because a \x escape takes in
  // every hex digit after it, so "\xffb" would be one escape. The string with a zero byte needs an
  // explicit length, or it would end at that byte.
  const Case cases[] = {
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")",
       R"("<a href=\"x\">&</a>")"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")", R"("\u2028|\u2029")"},
      {"\n\r\t", R"("\n\r\t")", R"("\n\r\t")"},
      {"\b\f", R"("\u0008\u000c")", R"("\u0008\u000c")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")", R"("\u0000\u0001\u001f")"},
      {"\\ / \x7f", "\"\\\\ / \x7f\"", "\"\\\\ / \x7f\""},
      {"a\xff"
       "b",
       R"("a\ufffdb")", R"("a\ufffdb")"},
      {"\xe4\xb8", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},
      {"\xc3\xa9\xe4\xb8\x96\xf0\x9f\x98\x80", "\"\xc3\xa9\xe4\xb8\x96\xf0\x9f\x98\x80\"",
       "\"\xc3\xa9\xe4\xb8\x96\xf0\x9f\x98\x80\""},
  };
  // Only "<", ">" and "&" react to this option in ordinary strings; the two line separators are
  // escaped either way.
  EncodeOptions no_html;
  no_html.escape_html = false;
  for (const Case& c : cases) {
    EXPECT_EQ(Encode(Json(c.in)), c.want) << text::Quote(c.in);
    EXPECT_EQ(Encode(Json(c.in), no_html), c.want_no_html) << text::Quote(c.in);
  }
  EncodeOptions short_bf;
  short_bf.short_bf_escapes = true;
  // The line feed has a short form in both modes, so it shows that the option touches the other
  // two only.
  EXPECT_EQ(Encode(Json("\b\f\n"), short_bf), R"("\b\f\n")");
  // Member names follow the same rules.
  EXPECT_EQ(Encode(Json{{"<k>", 1}}), R"({"\u003ck\u003e":1})");
}

TEST(JsonEncodeTest, Numbers) {
  struct Case {
    double in;
    std::string_view want;
  };
  // The table sits on both sides of the switch to exponents: 1e20 is written out in full and 1e21
  // is not, 0.000001 stays decimal and 1e-7 does not. Negative zero keeps its sign, and the last
  // two rows are the smallest and largest positive doubles.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {100, "100"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {-2.25, "-2.25"},
      {123456789.125, "123456789.125"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1.5e300, "1.5e+300"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {1.2345e-10, "1.2345e-10"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatNumber(c.in), c.want);
    EXPECT_EQ(Encode(Json(c.in)), c.want);
  }
  // These would lose digits on the way through a double: the unsigned maximum would round up to
  // 18446744073709551616.
  EXPECT_EQ(Encode(Json::array({std::numeric_limits<std::int64_t>::min(),
                                std::numeric_limits<std::uint64_t>::max()})),
            "[-9223372036854775808,18446744073709551615]");

  // The NaN sits inside an array, so the checked encoder has to look below the top level to find
  // it.
  const Json bad = Json::array({1, std::nan("")});
  EXPECT_EQ(Encode(bad), "[1,null]");
  EXPECT_EQ(ErrText(EncodeChecked(bad)), "json: unsupported value: NaN");
  // Infinity is refused with its sign in the text.
  EXPECT_EQ(ErrText(EncodeChecked(Json(-INFINITY))), "json: unsupported value: -Inf");
  EXPECT_EQ(EncodeChecked(Json::array({1.5})).value(), "[1.5]");
}

TEST(JsonEncodeTest, LayoutIndentAndSortedKeys) {
  // The keys are deliberately out of order at both levels, to tell insertion order from sorted
  // order.
  Json doc = Json::parse(R"({"b":{"z":1,"y":[2,{}]},"a":[],"c":"s"})");
  EXPECT_EQ(Encode(doc), R"({"b":{"z":1,"y":[2,{}]},"a":[],"c":"s"})");

  EncodeOptions sorted;
  sorted.sort_keys = true;
  // Sorting reaches the nested object, where "y" moves ahead of "z"; the elements of the array
  // keep their places.
  EXPECT_EQ(Encode(doc, sorted), R"({"a":[],"b":{"y":[2,{}],"z":1},"c":"s"})");

  EncodeOptions indented;
  indented.indent = "  ";
  // Empty containers stay on one line, and no line feed follows the closing brace.
  EXPECT_EQ(Encode(doc, indented),
            "{\n"
            "  \"b\": {\n"
            "    \"z\": 1,\n"
            "    \"y\": [\n"
            "      2,\n"
            "      {}\n"
            "    ]\n"
            "  },\n"
            "  \"a\": [],\n"
            "  \"c\": \"s\"\n"
            "}");
  // The prefix is written after each line feed, so the first line, which has none before it,
  // starts with the bare brace.
  indented.prefix = "> ";
  indented.indent = "\t";
  // The string holds a comma, a colon and a brace. None of them may cause a line break, since they
  // are text and not structure.
  EXPECT_EQ(Encode(Json::parse(R"({"k":[1,"a,b:{"]})"), indented),
            "{\n> \t\"k\": [\n> \t\t1,\n> \t\t\"a,b:{\"\n> \t]\n> }");
  EXPECT_EQ(Encode(Json::array(), indented), "[]");
  EXPECT_EQ(Encode(Json::object(), indented), "{}");
}

TEST(JsonEncodeTest, RawNodes) {
  const std::string compact = R"({"x":[1,2.50,1e3],"s":"\u00e9"})";
  Json raw = Raw(compact);
  EXPECT_TRUE(IsRaw(raw));
  EXPECT_EQ(RawText(raw), compact);
  EXPECT_FALSE(IsRaw(Json("text")));
  // Nodes that are not raw give an empty view instead of failing.
  EXPECT_EQ(RawText(Json(1)), "");
  // An ordinary binary value must not be mistaken for a raw node.
  EXPECT_FALSE(IsRaw(Json::binary({1, 2})));

  // Already compact raw text is written byte for byte.
  EXPECT_EQ(Encode(Json{{"r", raw}}), R"({"r":)" + compact + "}");
  // Spacing between tokens goes, spacing inside strings stays; HTML characters and line
  // separators inside strings are escaped like everywhere else.
  Json spaced = Raw("{ \"a b\" : [ 1 ,\n 2 ],\t\"h\": \"<&>\xe2\x80\xa8\" }");
  // The spaces in the key "a b" survive while those around the tokens go.
  EXPECT_EQ(Encode(spaced), R"({"a b":[1,2],"h":"\u003c\u0026\u003e\u2028"})");
  EncodeOptions no_html;
  no_html.escape_html = false;
  // With the option off, the line separator in raw text stays as its three source bytes, unlike in
  // an ordinary string, where it is still escaped.
  EXPECT_EQ(Encode(spaced, no_html), "{\"a b\":[1,2],\"h\":\"<&>\xe2\x80\xa8\"}");
  EncodeOptions indented;
  indented.indent = "  ";
  // Raw text takes part in the layout one level below its array, yet the literal 1.0 is not
  // shortened to 1.
  EXPECT_EQ(Encode(Json::array({Raw("[ 1.0 ]")}), indented), "[\n  [\n    1.0\n  ]\n]");
  // Sorting leaves raw content alone.
  EncodeOptions sorted;
  sorted.sort_keys = true;
  // The outer keys swap places; "z" stays ahead of "a" inside the raw value.
  EXPECT_EQ(Encode(Json{{"b", Raw(R"({"z":1,"a":2})")}, {"a", 1}}, sorted),
            R"({"a":1,"b":{"z":1,"a":2}})");
}

TEST(JsonParseTest, ValuesAndStrings) {
  auto doc = Parse(" {\"a\":[1,-2,3.5,true,false,null,\"s\"],\"b\":{}} \n");
  ASSERT_TRUE(doc) << doc.error().Text();
  EXPECT_EQ(Encode(*doc), R"({"a":[1,-2,3.5,true,false,null,"s"],"b":{}})");
  // This lies above the signed 64-bit range, so it has to be held as unsigned to come back
  // exactly.
  EXPECT_EQ(Parse("18446744073709551615")->get<std::uint64_t>(), 18446744073709551615u);
  EXPECT_EQ(Parse("-9223372036854775808")->get<std::int64_t>(), INT64_MIN);
  // An integer zero could not hold the sign of -0. The literal -0.0 has the same value and comes
  // out in the shorter form.
  EXPECT_EQ(Encode(*Parse("[-0,0,-0.0]")), "[-0,0,-0]");
  // An empty raw text is no JSON value, so null is written to keep the array valid.
  EXPECT_EQ(Encode(Json::array({Raw("")})), "[null]");

  struct Case {
    std::string in, want;
  };
  const Case strings[] = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u4E16\ud83d\ude00")", "\xc3\xa9\xe4\xb8\x96\xf0\x9f\x98\x80"},
      {R"("\ud800")", "\xef\xbf\xbd"},                      // lone high half
      {R"("\udc00\ud800x")", "\xef\xbf\xbd\xef\xbf\xbdx"},  // halves in the wrong order
      {R"("\ud800\u0041")",
       "\xef\xbf\xbd"
       "A"},
      {R"("\ud800\n")", "\xef\xbf\xbd\n"},
      {"\"a\xff"
       "b\"",
       "a\xef\xbf\xbd"
       "b"},
      {"\"\xe4\xb8\"", "\xef\xbf\xbd\xef\xbf\xbd"},
      {R"("\u0000")", std::string(1, '\0')},
  };
  for (const Case& c : strings) {
    auto parsed = Parse(c.in);
    // Stops before the value is read, since a failed result has none.
    ASSERT_TRUE(parsed) << c.in << ": " << parsed.error().Text();
    EXPECT_EQ(parsed->get<std::string>(), c.want) << c.in;
  }

  // The same kind of bad byte was replaced in the table above; with this option the document is
  // refused.
  ParseOptions utf8;
  utf8.require_utf8 = true;
  EXPECT_FALSE(Parse("\"a\xff\"", utf8));
  EXPECT_TRUE(Parse("\"\xc3\xa9\"", utf8));
}

TEST(JsonParseTest, GoStyleErrors) {
  struct Case {
    std::string in, want;
  };
  // Input that stops too early has one message wherever it stops. In "01" the zero is a complete
  // value, so the "1" is trailing at top level but a bad separator within an array. Offending
  // bytes are shown singly, so the first byte of a two-byte character appears as U+00C3. The last
  // row is valid syntax whose number is too large for a double.
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {" \n\t", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {"\"abc", "unexpected end of JSON input"},
      {"tru", "unexpected end of JSON input"},
      {"-", "unexpected end of JSON input"},
      {"{\"a\"", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
      {"\x01", "invalid character '\\x01' looking for beginning of value"},
      {"\xc3\xa9", "invalid character '\xc3\x83' looking for beginning of value"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"1 \x80", "invalid character '\\u0080' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"truex", "invalid character 'x' after top-level value"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[01]", "invalid character '1' after array element"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal"},
      {"1e+x", "invalid character 'x' in exponent of numeric literal"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"nul1", "invalid character '1' in literal null (expecting 'l')"},
      {"fals", "unexpected end of JSON input"},
      {"1e400", "json: cannot unmarshal number 1e400 into value of type float64"},
  };
  for (const Case& c : cases) EXPECT_EQ(ErrText(Parse(c.in)), c.want) << text::Quote(c.in);
  // Trailing data after a whole value is told apart by kind, not by reading the text.
  for (const auto& [in, trailing] :
       {std::pair{"{} x", true}, {"01", true}, {"[1 2]", false}, {"x", false}, {"[1,", false}}) {
    // In "[1 2]" a complete value also precedes the bad character, but the array is still open, so
    // this is not trailing data.
    auto r = Parse(in);
    ASSERT_FALSE(r) << in;
    const SyntaxError* syntax = As<SyntaxError>(r.error());
    ASSERT_NE(syntax, nullptr) << in;
    EXPECT_EQ(syntax->trailing, trailing) << in;
  }

  auto err = Parse("[1, x]");
  ASSERT_FALSE(err);
  ASSERT_NE(As<SyntaxError>(err.error()), nullptr);
  // Offsets count from zero: "[" is 0, "1" is 1, the comma 2, the space 3 and "x" 4.
  EXPECT_EQ(As<SyntaxError>(err.error())->offset, 4u);
}

TEST(JsonParseTest, LimitsAndNumberLiterals) {
  ParseOptions limited;
  // "[12]" has exactly 4 bytes and still passes. "[1234" has 5 and lacks its bracket, so its error
  // shows which check comes first.
  limited.max_bytes = 4;
  EXPECT_TRUE(Parse("[12]", limited));
  EXPECT_EQ(ErrText(Parse("[1234", limited)), "json: document exceeds 4 bytes")
      << "the size is checked before the syntax";

  ParseOptions shallow;
  // Only containers count as levels: the number inside an array and an object is accepted at depth
  // 2, and the third bracket is refused.
  shallow.max_depth = 2;
  EXPECT_TRUE(Parse("[{\"a\":1}]", shallow));
  EXPECT_EQ(ErrText(Parse("[[[1]]]", shallow)), "invalid character '[' exceeded max depth");
  // The default depth is usable end to end without running out of stack.
  const std::string deep = std::string(1000, '[') + std::string(1000, ']');
  // A thousand brackets are exactly the default max_depth, so this is the deepest document
  // accepted without changing the option.
  auto parsed = Parse(deep);
  ASSERT_TRUE(parsed) << parsed.error().Text();
  // Copying the DOM recurses as well, so the copy is made on purpose and is the one that gets
  // encoded.
  const Json copy = *parsed;
  EXPECT_EQ(Encode(copy), deep);
  Json member;
  // Decoding into a Json member takes the route over Node and View, which has to cope with the
  // same depth.
  EXPECT_TRUE(DecodeLenient(std::string_view(deep), member));
  // One more pair of brackets makes 1001 levels.
  EXPECT_EQ(ErrText(Parse("[" + deep + "]")), "invalid character '[' exceeded max depth");

  // 1e400 can stand in this list only because kept literals are not turned into doubles; a plain
  // parse refuses it.
  const std::string literals = R"([1.0,1e3,12345678901234567890123,-0,5,1.5,1e400,-7])";
  // Without the option the spelling is lost, and the long integer is rounded to the nearest
  // double.
  EXPECT_EQ(Encode(*Parse(R"([1.0,1e3,12345678901234567890123,5,1.5])")),
            "[1,1000,1.2345678901234568e+22,5,1.5]");
  ParseOptions keep;
  keep.keep_number_literals = true;
  auto kept = Parse(literals, keep);
  ASSERT_TRUE(kept) << kept.error().Text();
  EXPECT_EQ(Encode(*kept), literals);
  EXPECT_TRUE(IsRaw((*kept)[0]));
  // Index 4 is the literal 5, whose text would not change on encoding, so it needs no raw node and
  // stays usable as a number.
  EXPECT_TRUE((*kept)[4].is_number_integer()) << "numbers that re-encode the same stay numbers";
}

TEST(JsonParseTest, DuplicateMembers) {
  auto last = Parse(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(last);
  EXPECT_EQ(Encode(*last), R"({"a":3,"b":2})") << "last value at the first position";

  ParseOptions exact;
  exact.reject_duplicate_keys = true;
  // The repeated name is in the nested object, so the check is not limited to the top level.
  EXPECT_EQ(ErrText(Parse(R"({"a":1,"b":{"x":1,"x":2}})", exact)),
            R"(json: duplicate member name "x")");
  // The exact rule compares bytes, so names that differ in case are allowed.
  EXPECT_TRUE(Parse(R"({"a":1,"A":2})", exact));

  ParseOptions folded;
  folded.reject_case_duplicate_keys = true;
  // The message gives the later spelling first and then the one it collides with.
  EXPECT_EQ(ErrText(Parse(R"({"Token":1,"tOKEN":2})", folded)),
            R"(json: duplicate member name "tOKEN" (same as "Token" without regard to case))");
  EXPECT_FALSE(Parse(R"({"a":1,"a":2})", folded));
  // The name "a" occurs four times, but not twice within one object, so nothing collides.
  EXPECT_TRUE(Parse(R"({"a":{"a":1},"b":[{"a":1},{"a":2}]})", folded)) << "per object";
}

TEST(JsonParseTest, ObjectMembersRawKeepsSourceBytes) {
  auto members = ObjectMembersRaw(R"( {"a" : [1, 2.50] ,"b":"x\u0041<","a":null,"c":{ }} )");
  ASSERT_TRUE(members) << members.error().Text();
  const std::vector<std::pair<std::string, std::string>> want = {
      {"a", "[1, 2.50]"}, {"b", R"("x\u0041<")"}, {"a", "null"}, {"c", "{ }"}};
  EXPECT_EQ(*members, want);
  // Null counts as an object without members, not as an error.
  EXPECT_TRUE(ObjectMembersRaw("null")->empty());
  EXPECT_EQ(ErrText(ObjectMembersRaw("[1]")),
            "json: cannot unmarshal array into value of type object");
  EXPECT_EQ(ErrText(ObjectMembersRaw(R"({"a":})")),
            "invalid character '}' looking for beginning of value");
}

TEST(JsonLenientTest, ConfigOverDefaults) {
  Config c;
  // Set beforehand so that the document has to replace a present value; null clears it further
  // down.
  c.limit = 5;
  ASSERT_TRUE(DecodeLenient(std::string_view(R"({
      "CHANNEL": "beta",
      "Update": {"ENABLED": false},
      "unknown": {"deep": [1, 2]},
      "env": {"B": "yes", "C": "1"},
      "args": ["--x"],
      "extra": { "k" : [1, 2.50] },
      "any": {"x": [1, "y"]},
      "index": -9223372036854775808,
      "serial": 18446744073709551615,
      "limit": 7
  })"),
                            c));
  EXPECT_EQ(c.channel, "beta");
  EXPECT_FALSE(c.update.enabled);
  EXPECT_EQ(c.update.interval, 60) << "a nested object changes only the members it names";
  EXPECT_EQ(c.update.url, "https://updates.example/latest.json");
  // Maps are merged: "A" is not named and stays, "B" is overwritten and "C" is added.
  EXPECT_EQ(c.env, (std::map<std::string, std::string>{{"A", "no"}, {"B", "yes"}, {"C", "1"}}));
  EXPECT_EQ(c.args, std::vector<std::string>{"--x"}) << "a list is replaced whole";
  // The inner spacing and 2.50 are still there, so the text was taken from the source.
  EXPECT_EQ(c.extra.text, R"({ "k" : [1, 2.50] })");
  EXPECT_EQ(c.any, Json::parse(R"({"x":[1,"y"]})"));
  // Both ends of the 64-bit ranges arrive exactly, since integers are read from their literals.
  EXPECT_EQ(c.index, INT64_MIN);
  EXPECT_EQ(c.serial, UINT64_MAX);
  EXPECT_EQ(c.limit, 7);
  // Not named in the document, so the default remains.
  EXPECT_EQ(c.level, 3);

  // null keeps scalars and records, clears lists, maps and optionals, and is kept by raw.
  ASSERT_TRUE(DecodeLenient(
      std::string_view(
          R"({"channel":null,"center":null,"level":null,"args":null,"env":null,"limit":null,)"
          R"("update":null,"extra":null,"any":null})"),
      c));
  EXPECT_EQ(c.channel, "beta");
  EXPECT_EQ(c.level, 3);
  EXPECT_TRUE(c.args.empty());
  EXPECT_TRUE(c.env.empty());
  EXPECT_FALSE(c.limit);
  // False comes from the first decode, not from the default. Null on a record leaves it as it was
  // instead of resetting it to true.
  EXPECT_FALSE(c.update.enabled);
  // A raw member stores the four characters of null, so it is not empty afterwards.
  EXPECT_EQ(c.extra.text, "null");
  EXPECT_TRUE(c.any.is_null());
}

TEST(JsonLenientTest, MemberOrderDuplicatesAndNames) {
  Config c;
  ASSERT_TRUE(DecodeLenient(
      std::string_view(
          R"({"channel":"a","Channel":"b","update":{"enabled":false},"update":{"interval":5}})"),
      c));
  // The preference for exact names concerns which field a member goes to, not which member wins.
  // "Channel" comes later, so it overwrites the exactly spelled one.
  EXPECT_EQ(c.channel, "b") << "the last of the matching members wins";
  EXPECT_FALSE(c.update.enabled) << "both duplicates of a nested record apply";
  EXPECT_EQ(c.update.interval, 5);

  // Text given as std::string or a literal is text, not a DOM string.
  const std::string text = R"({"channel":"from-string"})";
  // A Json can be built from a string, so without the text overloads this call could treat the
  // document as one string value.
  ASSERT_TRUE(DecodeLenient(text, c));
  EXPECT_EQ(c.channel, "from-string");
  ASSERT_TRUE(DecodeLenient(R"({"channel":"from-literal"})", c));
  EXPECT_EQ(c.channel, "from-literal");

  Pair p;
  // "ID" and "id" go to their own fields. "Id" matches neither exactly and folds to the first
  // declared field, where it overwrites "lower".
  ASSERT_TRUE(DecodeLenient(std::string_view(R"({"ID":"upper","id":"lower","Id":"mixed"})"), p));
  EXPECT_EQ(p.ID, "upper") << "an exact name is preferred";
  EXPECT_EQ(p.id, "mixed") << "a folded name goes to the first field that matches";

  // The same rules from a DOM, raw nodes included.
  Config d;
  Json doc = Json::parse(R"({"Channel":"dom","env":{"A":"x"}})");
  // A raw node inside a DOM has to be opened during decoding, or the record could not find
  // "interval" in it.
  doc["update"] = Raw(R"({"interval": 9})");
  doc["extra"] = Json::array({1, "<"});
  ASSERT_TRUE(DecodeLenient(doc, d));
  EXPECT_EQ(d.channel, "dom");
  EXPECT_EQ(d.env.at("A"), "x");
  EXPECT_EQ(d.update.interval, 9);
  // A DOM value has no source text, so it is written out for the raw member; "<" is left unescaped
  // there.
  EXPECT_EQ(d.extra.text, R"([1,"<"])");
}

TEST(JsonLenientTest, WrongTypesAndNumbersRefused) {
  struct Case {
    std::string_view doc, want;
  };
  // A wrong kind is reported as plain "number", while a number of the right kind that does not fit
  // is reported with its literal. 2147483648 is one past the int maximum, and 1e3 is refused
  // although it equals 1000. Bad elements of lists and maps are named by their container's field
  // with the element's type. A bad top level has no field and says "value" instead.
  const Case cases[] = {
      {R"({"center":"yes"})", "json: cannot unmarshal string into field center of type bool"},
      {R"({"update":{"enabled":1}})",
       "json: cannot unmarshal number into field update.enabled of type bool"},
      {R"({"Update":{"Interval":1.5}})",
       "json: cannot unmarshal number 1.5 into field update.interval of type int"},
      {R"({"update":{"interval":1e3}})",
       "json: cannot unmarshal number 1e3 into field update.interval of type int"},
      {R"({"update":{"interval":2147483648}})",
       "json: cannot unmarshal number 2147483648 into field update.interval of type int"},
      {R"({"level":256})", "json: cannot unmarshal number 256 into field level of type uint8"},
      {R"({"level":-1})", "json: cannot unmarshal number -1 into field level of type uint8"},
      {R"({"index":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into field index of type int64"},
      {R"({"ratio":"0.5"})", "json: cannot unmarshal string into field ratio of type float64"},
      {R"({"ratio":1e400})",
       "json: cannot unmarshal number 1e400 into field ratio of type float64"},
      {R"({"args":"x"})", "json: cannot unmarshal string into field args of type []string"},
      {R"({"args":["x",1]})", "json: cannot unmarshal number into field args of type string"},
      {R"({"env":[]})", "json: cannot unmarshal array into field env of type map[string]string"},
      {R"({"env":{"A":false}})", "json: cannot unmarshal bool into field env of type string"},
      {R"({"limit":"5"})", "json: cannot unmarshal string into field limit of type int"},
      {R"({"update":[]})", "json: cannot unmarshal array into field update of type Update"},
      {R"([])", "json: cannot unmarshal array into value of type Config"},
      {R"({"channel":"x",})", "invalid character '}' looking for beginning of object key string"},
  };
  for (const Case& c : cases) {
    // A new record for each row, because a failed decode may leave some members changed.
    Config config;
    EXPECT_EQ(ErrText(DecodeLenient(c.doc, config)), c.want) << c.doc;
  }
  Config config;
  auto r = DecodeLenient(std::string_view(R"({"update":{"interval":true}})"), config);
  ASSERT_FALSE(r);
  // The path and the type can be read from the error as data, without taking its text apart.
  const auto* detail = As<UnmarshalTypeError>(r.error());
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->field, "update.interval");
  EXPECT_EQ(detail->type, "int");

  Config small;
  // Zero fits an unsigned member, and -0 is accepted for a signed integer because it contains no
  // fraction or exponent.
  EXPECT_TRUE(DecodeLenient(std::string_view(R"({"ratio":1e-400,"level":0,"index":-0})"), small));
  EXPECT_EQ(small.ratio, 0) << "underflow reads as zero";
}

TEST(JsonStrictTest, UnknownMembersLimitsAndDuplicates) {
  auto ok = DecodeStrict<Config>(R"({"channel":"dev","update":{"interval":5}})");
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->channel, "dev");
  EXPECT_EQ(ok->update.interval, 5);
  EXPECT_TRUE(ok->update.enabled) << "strict decoding starts from the record's defaults";
  // The unknown member is one level down, so strictness carries into nested records.
  EXPECT_EQ(ErrText(DecodeStrict<Config>(R"({"update":{"interval":1,"bogus":1}})")),
            R"(json: unknown field "bogus")");
  // "any" passes as a key of the map, so the error comes from the second member.
  EXPECT_EQ(ErrText(DecodeStrict<Config>(R"({"env":{"any":"x"},"unknown":{}})")),
            R"(json: unknown field "unknown")")
      << "map keys are data, not fields";

  struct Case {
    std::string_view doc;
    StrictOptions options;
    std::string_view want;
  };
  StrictOptions limit;
  // {"url":"123456"} is exactly 16 bytes and passes. The version with eight digits has 18, and the
  // unclosed one with nine has 17, so it fails on size before its syntax is looked at.
  limit.max_bytes = 16;
  StrictOptions no_utf8;
  no_utf8.require_utf8 = false;
  StrictOptions dup;
  dup.reject_duplicate_keys = true;
  StrictOptions case_dup;
  case_dup.reject_case_duplicate_keys = true;
  StrictOptions exact;
  exact.exact_names = true;
  // An empty expected text means success. The two duplicate rules are tried on the same pairs:
  // "url" and "URL" pass the exact rule and fail the one that ignores case. A differently cased
  // name is accepted by default and becomes an unknown field once exact_names is set.
  const Case cases[] = {
      {R"({"enabled":true,"x":1})", {}, R"(json: unknown field "x")"},
      {R"({"interval":5} {})", {}, "invalid character '{' after top-level value"},
      {R"({"url":"12345678"})", limit, "json: document exceeds 16 bytes"},
      {R"({"url":"123456789)", limit, "json: document exceeds 16 bytes"},
      {R"({"url":"123456"})", limit, ""},
      {"{\"url\":\"\xff\"}", {}, "json: document is not valid UTF-8"},
      {"{\"url\":\"\xff\"}", no_utf8, ""},
      {R"({"url":"a","url":"b"})", {}, ""},
      {R"({"url":"a","url":"b"})", dup, R"(json: duplicate member name "url")"},
      {R"({"url":"a","URL":"b"})", dup, ""},
      {R"({"url":"a","URL":"b"})", case_dup,
       R"(json: duplicate member name "URL" (same as "url" without regard to case))"},
      {R"({"URL":"a"})", {}, ""},
      {R"({"URL":"a"})", exact, R"(json: unknown field "URL")"},
      {R"({"enabled":"no"})", {}, "json: cannot unmarshal string into field enabled of type bool"},
  };
  for (const Case& c : cases) {
    auto r = DecodeStrict<Update>(c.doc, c.options);
    EXPECT_EQ(r ? "" : r.error().Text(), c.want) << c.doc;
  }
  // Turning the UTF-8 check off does not let the bad byte through; it is stored as U+FFFD.
  EXPECT_EQ(DecodeStrict<Update>("{\"url\":\"\xff\"}", no_utf8)->url, "\xef\xbf\xbd");
  EXPECT_EQ(DecodeStrict<Update>(R"({"url":"a","url":"b"})")->url, "b");
}

TEST(JsonRecordTest, EncodeInDeclaredOrder) {
  Config c;
  // Set here because an empty raw member would be written as null. The 1.0 shows that its text is
  // not normalised.
  c.extra.text = R"({"keep":[1.0]})";
  EXPECT_EQ(
      EncodeRecord(c),
      R"({"channel":"stable","center":false,"index":-1,"level":3,"serial":0,"ratio":0.5,)"
      R"("args":["--first"],"env":{"A":"no","B":"no"},"limit":null,)"
      R"("update":{"enabled":true,"interval":60,"url":"https://updates.example/latest.json"},)"
      R"("extra":{"keep":[1.0]},"any":null})");

  // "z" is listed first on purpose; the map sorts it behind "a".
  c.env = {{"z", "<1>"}, {"a", "2"}};
  c.limit = 0;
  c.extra = {};
  // The DOM is const, so looking up a key requires it to exist. It does, because Config omits no
  // field, even an empty one.
  const Json j = ToJson(c);
  EXPECT_EQ(Encode(j["env"]), R"({"a":"2","z":"\u003c1\u003e"})") << "maps in key order";
  // Zero in a present optional stays a number; only an absent one becomes null.
  EXPECT_EQ(j["limit"], 0);
  EXPECT_TRUE(j["extra"].is_null()) << "an empty raw member is null";

  EncodeOptions sorted;
  sorted.sort_keys = true;
  EXPECT_EQ(EncodeRecord(Update{}, sorted),
            R"({"enabled":true,"interval":60,"url":"https://updates.example/latest.json"})");
  // Bytewise order puts upper case ahead of lower case, which reverses the declared order.
  EXPECT_EQ(EncodeRecord(Pair{"a", "b"}, sorted), R"({"ID":"b","id":"a"})");

  // Decoding what was encoded gives the record back.
  Config round;
  round.args.clear();
  // The default entries "A" and "B" would otherwise survive the merge and make the comparison
  // fail.
  round.env.clear();  // decoding merges into a map
  ASSERT_TRUE(DecodeLenient(std::string_view(EncodeRecord(c)), round));
  // The encoded texts are compared, not the members: the empty raw text was written as null and is
  // read back as "null", which encodes the same.
  EXPECT_EQ(EncodeRecord(round), EncodeRecord(c));
}

TEST(JsonRecordTest, OmitEmptyRules) {
  Sparse s;
  // Even with a false flag inside, the nested record is written whole, while the other nine fields
  // are left out.
  s.nested.enabled = false;
  EXPECT_EQ(
      EncodeRecord(s),
      R"({"nested":{"enabled":false,"interval":60,"url":"https://updates.example/latest.json"}})")
      << "records are never empty";

  s.flag = true;
  s.count = -1;
  s.ratio = 0.25;
  s.name = "n";
  // A list or map counts by its size, so one that holds only a zero is still written.
  s.list = {0};
  s.table = {{"k", 0}};
  s.maybe = 0;  // present, so written even though it holds zero
  s.raw.text = "0";
  // The value is false but not null, and only null makes this member empty.
  s.any = false;
  EXPECT_EQ(EncodeRecord(s),
            R"({"flag":true,"count":-1,"ratio":0.25,"name":"n","list":[0],"table":{"k":0},)"
            R"("maybe":0,"raw":0,"any":false,"nested":{"enabled":false,"interval":60,)"
            R"("url":"https://updates.example/latest.json"}})");
}

}  // namespace
}  // namespace lumrik::base::json
