// The strict record reader: object and array forms, every refusal with its position, defaults,
// optional values, nesting, and messages that never carry raw input bytes.
#include "common/json_record.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kestro {
namespace {

using json_record::Field;
using json_record::Presence;
using json_record::ValueReader;

struct RecordEnvelope {
  std::string schema, payload, signature;
};

struct RecordResource {
  std::string kind, path, sha256;
  friend bool operator==(const RecordResource&, const RecordResource&) = default;
};

struct RecordEntrypoints {
  std::string cli, worker;
  std::optional<std::string> ini, modules_dir;
};

// The initial values below are the defaults themselves: a defaulted field that the input leaves
// out keeps what its member already holds.
struct RecordCatalog {
  std::string product;
  std::uint64_t revision = 0;
  RecordEntrypoints entrypoints;
  std::vector<std::string> modules;
  std::vector<RecordResource> resources;  // defaulted: empty
  bool legacy = false;                    // defaulted: false
  std::string kind = "extension";         // defaulted
};

// The order of the fields array matters beyond lookup. It assigns the positions of the array form,
// so ["s","p","g"] fills schema, payload, signature, and it sets the order of names in the unknown
// field message. A failed read returns the error alone, and the partly filled envelope is dropped.
Result<RecordEnvelope> record_envelope(std::string_view text) {
  RecordEnvelope e;
  const Field fields[] = {json_record::field("schema", e.schema), json_record::field("payload", e.payload),
                          json_record::field("signature", e.signature)};
  Status read = json_record::read_document(text, [&](ValueReader& in) { return in.record("Envelope", fields); });
  if (!read) return std::move(read).error();
  return e;
}

// Reads into a resource the caller owns, so it can serve as the element reader of a list. Both
// {"kind":...} and ["k","p","s"] are taken by the same call.
Status record_resource(ValueReader& in, RecordResource& r) {
  const Field fields[] = {json_record::field("kind", r.kind), json_record::field("path", r.path),
                          json_record::field("sha256", r.sha256)};
  return in.record("Resource", fields);
}

// Being std::optional members, ini and modules_dir may be absent from the object form or be null.
// The array form has no names to show what is absent, so there they must be written out as null:
// ["c","w"] is refused with length 2 of 4.
Status record_entrypoints(ValueReader& in, RecordEntrypoints& e) {
  const Field fields[] = {json_record::field("cli", e.cli), json_record::field("worker", e.worker),
                          json_record::field("ini", e.ini), json_record::field("modules_dir", e.modules_dir)};
  return in.record("Entrypoints", fields);
}

// Mixes plain fields with hand-written readers for the nested record and the list of records. The
// lambdas capture c by reference and run during read_document, while c is still alive. The
// defaulted fields stand after the required ones, which is what lets the array form leave them off
// the end.
Result<RecordCatalog> record_catalog(std::string_view text) {
  RecordCatalog c;
  const Field fields[] = {
      json_record::field("product", c.product),
      json_record::field("revision", c.revision),
      {"entrypoints", Presence::required, [&](ValueReader& in) { return record_entrypoints(in, c.entrypoints); }},
      json_record::field("modules", c.modules),
      {"resources", Presence::defaulted,
       [&](ValueReader& in) {
         // The new element is appended first and then filled through the reference emplace_back
         // returns. That reference is done with before the next element is appended, so growth of
         // the vector cannot leave it dangling. If an element fails, its half-filled entry stays
         // in c, but record_catalog then returns the error instead of c.
         return in.list([&](ValueReader& element) { return record_resource(element, c.resources.emplace_back()); });
       }},
      json_record::field("legacy", c.legacy, Presence::defaulted),
      json_record::field("kind", c.kind, Presence::defaulted),
  };
  Status read = json_record::read_document(text, [&](ValueReader& in) { return in.record("Catalog", fields); });
  if (!read) return std::move(read).error();
  return c;
}

// One input and the exact message it must produce, position included.
struct RecordCase {
  std::string text;
  std::string error;  // "" = read
};

// Runs a table through any reader that returns a Result. An expected success checks only that the
// read worked, not the values. An input that is wrongly accepted ends the helper through
// ASSERT_FALSE, so the later rows of that table do not run.
void expect_record_cases(const std::vector<RecordCase>& cases, auto read) {
  for (const RecordCase& c : cases) {
    auto got = read(c.text);
    if (c.error.empty()) {
      // The message after << is evaluated only when the expectation fails, so error() is not
      // called on a successful result.
      EXPECT_TRUE(got) << c.text << "\n -> " << got.error().message();
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().message(), c.error) << c.text;
      EXPECT_EQ(got.error().kind(), ErrorKind::invalid_data);
      // Holds for either signedness of char: a byte from 0x80 up is negative and fails the first
      // test, or is large and fails the second.
      for (char ch : got.error().message()) EXPECT_TRUE(ch >= 0x20 && ch < 0x7f) << c.text;
    }
  }
}

TEST(JsonRecord, EnvelopeTable) {
  // The names follow the order of the fields array in record_envelope, not the order in the input.
  const std::string unknown = "unknown field `comment`, expected one of `schema`, `payload`, `signature`";
  expect_record_cases(
      {
          {R"({"schema":"s","payload":"p","signature":"g"})", ""},
          {R"({"signature":"g","schema":"s","payload":"p"})", ""},
          {" \t\r\n{\"schema\":\"s\",\"payload\":\"p\",\"signature\":\"g\"} \n\t\r", ""},
          {R"(["s","p","g"])", ""},
          {R"({"sch\u0065ma":"s","payload":"p","signature":"g"})", ""},
          {R"({"schema":"s","payload":"p","signature":"g","comment":"x"})", unknown + " at line 1 column 53"},
          {R"({"comment":1})", unknown + " at line 1 column 10"},
          {R"({"Schema":"s"})", "unknown field `Schema`, expected one of `schema`, `payload`, `signature` at line 1 column 9"},
          {R"({"schema":"s","schema":"t"})", "duplicate field `schema` at line 1 column 22"},
          {R"({})", "missing field `schema` at line 1 column 2"},
          {R"({"schema":"s","payload":"p"})", "missing field `signature` at line 1 column 28"},
          {R"({"schema":1,"payload":"p","signature":"g"})", "invalid type: integer `1`, expected a string at line 1 column 11"},
          {R"({"schema":null})", "invalid type: null, expected a string at line 1 column 14"},
          {R"({"schema":["s"]})", "invalid type: sequence, expected a string at line 1 column 10"},
          {R"({"schema":{}})", "invalid type: map, expected a string at line 1 column 10"},
          {R"({"schema":true})", "invalid type: boolean `true`, expected a string at line 1 column 14"},
          {R"({"schema":-2.5e0})", "invalid type: floating point `-2.5`, expected a string at line 1 column 16"},
          {R"("text")", "invalid type: string \"text\", expected struct Envelope at line 1 column 6"},
          {R"(7)", "invalid type: integer `7`, expected struct Envelope at line 1 column 1"},
          {R"(["s","p"])", "invalid length 2, expected struct Envelope with 3 elements at line 1 column 9"},
          {R"([])", "invalid length 0, expected struct Envelope with 3 elements at line 1 column 2"},
          {R"(["s","p","g","x"])", "trailing characters at line 1 column 14"},
          {R"(["s","p","g",])", "trailing comma at line 1 column 14"},
          {R"({"schema":"s","payload":"p","signature":"g"} x)", "trailing characters at line 1 column 46"},
          {R"({"schema":"s","payload":"p","signature":"g"}{})", "trailing characters at line 1 column 45"},
          {"{\n  \"schema\": 5\n}", "invalid type: integer `5`, expected a string at line 2 column 13"},
          // Syntax.
          {"", "EOF while parsing a value at line 1 column 0"},
          {"   ", "EOF while parsing a value at line 1 column 3"},
          {R"({"schema":"s",})", "trailing comma at line 1 column 15"},
          {R"({"schema" "s"})", "expected `:` at line 1 column 11"},
          {R"({"schema":"s")", "EOF while parsing an object at line 1 column 13"},
          {R"({"schema":"s)", "EOF while parsing a string at line 1 column 12"},
          {R"({schema:1})", "key must be a string at line 1 column 2"},
          {R"({"schema":"s" "payload":"p"})", "expected `,` or `}` at line 1 column 15"},
          {R"({"schema":"\q"})", "invalid escape at line 1 column 13"},
          {R"({"schema":"\u12G4"})", "invalid escape at line 1 column 16"},
          {R"({"schema":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 17"},
          {R"({"schema":"\ud800x"})", "unexpected end of hex escape at line 1 column 18"},
          {R"({"schema":"\ud800\u0041"})", "lone leading surrogate in hex escape at line 1 column 23"},
          {"{\"schema\":\"a\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 13"},
          {"{\"schema\":\"a\xff\"}", "invalid unicode code point at line 1 column 13"},
          {"{\"schema\":\"\xed\xa0\x80\"}", "invalid unicode code point at line 1 column 12"},
          {R"({"schema":tru})", "expected ident at line 1 column 14"},
          {R"({"schema":nul)", "EOF while parsing a value at line 1 column 13"},
          {R"({"schema":01})", "invalid number at line 1 column 12"},
          {R"({"schema":-})", "invalid number at line 1 column 12"},
          {R"({"schema":1.})", "invalid number at line 1 column 13"},
          {R"({"schema":1e})", "invalid number at line 1 column 13"},
          {R"({"schema":1e999})", "number out of range at line 1 column 15"},
          {R"({"schema":+1})", "expected value at line 1 column 11"},
      },
      record_envelope);
}

TEST(JsonRecord, MessagesQuoteInputAsEscapes) {
  expect_record_cases(
      {
          {"{\"a\\u001b[31mb\":1}",
           "unknown field `a\\u{1b}[31mb`, expected one of `schema`, `payload`, `signature` at line 1 column 15"},
          {"{\"schema\":\"line\\nnext\\\"q\\\\ \xc3\xa9\\u0000\"}",
           "invalid type: string \"line\\nnext\\\"q\\\\ \\u{e9}\\0\", expected struct Envelope at line 1 column 26"},
      },
      [](std::string_view text) -> Result<RecordEnvelope> {
        // The second case is a string where a record stands: read it as the record itself.
        if (text.find("line") != std::string_view::npos) return record_envelope(text.substr(10, text.size() - 11));
        return record_envelope(text);
      });
  EXPECT_EQ(json_record::escape_text("a\xff"), "a\\x{ff}");
  EXPECT_EQ(json_record::escape_text("\t\r`ok`"), "\\t\\r`ok`");
}

TEST(JsonRecord, CatalogTable) {
  // These are 68 bytes with every required field but revision. With the opening brace and the
  // comma that with() adds, the extra text starts at column 71, so a value after "revision":
  // starts at column 82. Changing this string shifts most of the expected columns below.
  const std::string base = R"("product":"p","entrypoints":{"cli":"c","worker":"w"},"modules":["a"])";
  const auto with = [&](std::string more) { return "{" + base + "," + more + "}"; };
  // A number with a fraction or exponent is a floating point even when its value is whole, so 7.0
  // and 1e2 are refused as u64. The largest u64 is read, while one more no longer fits and is
  // reported as a floating point. -1 is an integer out of range, hence invalid value rather than
  // invalid type. A missing field is named in field order: {"revision":1} lacks several and
  // reports product. Defaulted is not optional: such a field may be absent, but null is refused.
  expect_record_cases(
      {
          {with(R"("revision":0)"), ""},
          {with(R"("revision":18446744073709551615)"), ""},
          {with(R"("revision":-0)"), ""},
          {with(R"("revision":"7")"), "invalid type: string \"7\", expected u64 at line 1 column 84"},
          {with(R"("revision":7.0)"), "invalid type: floating point `7.0`, expected u64 at line 1 column 84"},
          {with(R"("revision":1e2)"), "invalid type: floating point `100.0`, expected u64 at line 1 column 84"},
          {with(R"("revision":-1)"), "invalid value: integer `-1`, expected u64 at line 1 column 83"},
          {with(R"("revision":18446744073709551616)"),
           "invalid type: floating point `18446744073709551616.0`, expected u64 at line 1 column 101"},
          {"{" + base + "}", "missing field `revision` at line 1 column 70"},
          {R"({"revision":1})", "missing field `product` at line 1 column 14"},
          {R"({"product":"p","revision":1,"entrypoints":{"cli":"c","worker":"w"}})",
           "missing field `modules` at line 1 column 67"},
          {R"({"product":"p","revision":1,"entrypoints":{"cli":"c","worker":"w"},"modules":null})",
           "invalid type: null, expected a sequence at line 1 column 81"},
          {R"({"product":"p","revision":1,"entrypoints":{"cli":"c","worker":"w"},"modules":[1]})",
           "invalid type: integer `1`, expected a string at line 1 column 79"},
          {with(R"("revision":1,"legacy":null)"), "invalid type: null, expected a boolean at line 1 column 96"},
          {with(R"("revision":1,"kind":null)"), "invalid type: null, expected a string at line 1 column 94"},
          {with(R"("revision":1,"resources":null)"), "invalid type: null, expected a sequence at line 1 column 99"},
          {with(R"("revision":1,"resources":[["k","p"]])"),
           "invalid length 2, expected struct Resource with 3 elements at line 1 column 105"},
          {with(R"("revision":1,"resources":[{"kind":"k","path":"p","sha256":"s","x":1}])"),
           "unknown field `x`, expected one of `kind`, `path`, `sha256` at line 1 column 135"},
          {R"({"product":"p","revision":1,"entrypoints":{"cli":"c","cli":"d"},"modules":[]})",
           "duplicate field `cli` at line 1 column 58"},
          // A key seen twice is refused even when its first value was null, and for defaulted keys too.
          {R"({"product":"p","revision":1,"entrypoints":{"cli":"c","worker":"w","ini":null,"ini":"x"},"modules":[]})",
           "duplicate field `ini` at line 1 column 82"},
          {with(R"("revision":1,"legacy":false,"legacy":false)"), "duplicate field `legacy` at line 1 column 106"},
          {R"({"product":"p","revision":1,"entrypoints":{"cli":"c"},"modules":[]})",
           "missing field `worker` at line 1 column 53"},
          {R"({"product":"p","revision":1,"entrypoints":["c","w"],"modules":[]})",
           "invalid length 2, expected struct Entrypoints with 4 elements at line 1 column 51"},
          {R"({"product":"p","revision":1,"entrypoints":"c","modules":[]})",
           "invalid type: string \"c\", expected struct Entrypoints at line 1 column 45"},
          // The array form: defaulted fields may be left off the end, the others may not.
          {R"(["p",1,["c","w",null,null],["a"]])", ""},
          {R"(["p",1,["c","w",null,null],["a"],[],true,"zend_extension"])", ""},
          {R"(["p",1,["c","w",null,null]])", "invalid length 3, expected struct Catalog with 7 elements at line 1 column 27"},
          {R"(["p",1,["c","w",null,null],["a"],[],true,"k","x"])", "trailing characters at line 1 column 46"},
      },
      record_catalog);

  // Keys come in an order unlike the fields array, and the resources list holds one record in
  // array form and one in object form, so values must land by name or by position as each form
  // demands.
  Result<RecordCatalog> read = record_catalog(
      R"({"kind":"zend_extension","modules":["a","b"],"revision":18446744073709551615,"product":"p",)"
      R"("entrypoints":{"worker":"w","ini":null,"cli":"c","modules_dir":"ext"},)"
      R"("resources":[["ca-bundle","certs/ca.pem","00"],{"sha256":"11","path":"x","kind":"k"}],"legacy":true})");
  ASSERT_TRUE(read) << read.error().message();
  // This value is not exact in a double, which would round it up to 2^64, so the integer must be
  // read without passing through floating point.
  EXPECT_EQ(read->revision, 18446744073709551615u);
  EXPECT_EQ(read->entrypoints.cli, "c");
  EXPECT_EQ(read->entrypoints.ini, std::nullopt);
  EXPECT_EQ(read->entrypoints.modules_dir, "ext");
  // The extra parentheses keep the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ(read->modules, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(read->resources, (std::vector<RecordResource>{{"ca-bundle", "certs/ca.pem", "00"}, {"k", "x", "11"}}));
  EXPECT_TRUE(read->legacy);
  EXPECT_EQ(read->kind, "zend_extension");

  // The array stops after modules, the fourth field, so the last three keep their defaults. The
  // null holds the place of ini, which lets "m" land in modules_dir.
  Result<RecordCatalog> defaults = record_catalog(R"(["p",2,["c","w",null,"m"],[]])");
  ASSERT_TRUE(defaults) << defaults.error().message();
  EXPECT_TRUE(defaults->resources.empty());
  EXPECT_FALSE(defaults->legacy);
  EXPECT_EQ(defaults->kind, "extension");
  EXPECT_EQ(defaults->entrypoints.modules_dir, "m");
}

// A record that holds itself, to reach the nesting limit.
struct RecordNode {
  // The unique_ptr is what allows the type to hold itself: RecordNode is still incomplete here,
  // and an optional needs a complete type to store.
  std::optional<std::unique_ptr<RecordNode>> child;
};

// Calls itself through the child field, once for each level found in the input. The child is
// created before the recursive call, because the call writes into **node.child. This function has
// no depth check of its own; the nesting limit of the reader ends the recursion.
Status record_node(ValueReader& in, RecordNode& node) {
  const Field fields[] = {{"child", Presence::optional, [&](ValueReader& value) {
                             node.child.emplace(std::make_unique<RecordNode>());
                             return record_node(value, **node.child);
                           }}};
  return in.record("Node", fields);
}

TEST(JsonRecord, NestsAtMost128Deep) {
  // Counts the innermost {} as one level: depth 3 gives {"child":{"child":{}}}. The depth must be
  // at least 1, since 0 would ask for a string of negative length.
  const auto nested = [](int depth) {
    std::string text;
    for (int i = 1; i < depth; ++i) text += "{\"child\":";
    text += "{}";
    text += std::string(depth - 1, '}');
    return text;
  };
  // The tree is discarded on return; only the status matters here.
  const auto read = [](const std::string& text) {
    RecordNode root;
    return json_record::read_document(text, [&](ValueReader& in) { return record_node(in, root); });
  };
  EXPECT_TRUE(read(nested(128)));
  Status deep = read(nested(129));
  ASSERT_FALSE(deep);
  // Each {"child": takes 9 bytes, so 128 of them fill 1152 and the 129th opening brace, the one
  // refused, is at column 1153.
  EXPECT_EQ(deep.error().message(), "recursion limit exceeded at line 1 column " + std::to_string(128 * 9 + 1));
  // The array form nests the same way.
  Status arrays = read(std::string(200, '['));
  // The brackets are never closed, so reading on to the end would give an EOF message instead; the
  // refusal must come at the 129th bracket.
  ASSERT_FALSE(arrays);
  EXPECT_EQ(arrays.error().message(), "recursion limit exceeded at line 1 column 129");
}

}  // namespace
}  // namespace kestro
