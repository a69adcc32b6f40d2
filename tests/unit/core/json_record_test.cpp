// The declarative record reader: a table of fields read in a JSON mode, with
// required and optional fields, nested records and lists, and errors that
// name the field.
#include <gtest/gtest.h>

#include "core/json_record.h"

using namespace tavio;

namespace {

// The nested record of these tests; its table requires name, while count may be absent and then
// keeps its 0.
struct Part {
  std::string name;
  int count = 0;
};
// Has one member for each kind of field the reader handles. The optionals make absence visible:
// weight tells a missing value from 0, and extras tells a missing list from an empty one, which
// the plain parts list cannot do. note takes whatever JSON stands there.
struct Order {
  std::string id;
  std::int64_t total = 0;
  bool paid = false;
  std::optional<double> weight;
  std::vector<std::string> tags;
  Part main;
  std::vector<Part> parts;
  std::optional<std::vector<Part>> extras;
  Json note;
};

// Both tables are static, so each is built once and the returned reference stays valid for the
// rest of the run.
const json::Record<Part>& partRecord(json::Mode mode) {
  static const json::Record<Part> strict("Part", json::Mode::Strict,
                                         {json::field("name", &Part::name, json::Need::Required),
                                          json::field("count", &Part::count)});
  static const json::Record<Part> lenient("Part", json::Mode::Lenient,
                                          {json::field("name", &Part::name, json::Need::Required),
                                           json::field("count", &Part::count)});
  return mode == json::Mode::Strict ? strict : lenient;
}

// Builds the Order table anew on each call because mode and nullIsEmpty vary. The Part table is
// picked with the same mode, so a strict read also refuses unknown keys inside main and parts;
// mixing modes here would break the nested rows below. nullIsEmpty concerns a JSON null in place
// of the whole Order.
Status readOrder(const Json& j, Order& out, json::Mode mode, bool nullIsEmpty = true) {
  const auto& part = partRecord(mode);
  const json::Record<Order> record("Order", mode,
                                   {
                                       json::field("id", &Order::id, json::Need::Required),
                                       json::field("total", &Order::total),
                                       json::field("paid", &Order::paid),
                                       json::field("weight", &Order::weight),
                                       json::list("tags", &Order::tags, json::readText),
                                       json::record("main", &Order::main, part),
                                       json::list("parts", &Order::parts, part),
                                       json::list("extras", &Order::extras, part),
                                       json::field("note", &Order::note),
                                   },
                                   nullIsEmpty);
  return record.read(j, out);
}

}  // namespace

TEST(JsonRecord, ReadsTheTableInEitherMode) {
  struct Row {
    const char* name;
    json::Mode mode;
    const char* input;
    const char* error;  // "" when the read succeeds
  };
  // A null counts as absent, so it is harmless for total but reported as missing for the required
  // id. Errors name the innermost field: a part without its name is reported as "name", not as
  // "parts". A total of 1.5 is refused, not cut down to 1.
  const Row rows[] = {
      {"all fields", json::Mode::Strict,
       R"({"id":"o1","total":7,"paid":true,"weight":1.5,"tags":["a",null],"main":{"name":"m","count":2},
           "parts":[{"name":"p"},null],"extras":[],"note":{"k":1}})",
       ""},
      {"only the required field", json::Mode::Strict, R"({"id":"o1"})", ""},
      {"nulls are absent", json::Mode::Strict, R"({"id":"o1","total":null,"main":null,"parts":null})", ""},
      {"unknown key, strict", json::Mode::Strict, R"({"id":"o1","extra":1})", R"(json: unknown field "extra")"},
      {"unknown key, lenient", json::Mode::Lenient, R"({"id":"o1","extra":1})", ""},
      {"unknown key in a nested record, strict", json::Mode::Strict, R"({"id":"o1","main":{"name":"m","x":0}})",
       R"(json: unknown field "x")"},
      {"unknown key in a list element, lenient", json::Mode::Lenient, R"({"id":"o1","parts":[{"name":"p","x":0}]})",
       ""},
      {"required missing", json::Mode::Lenient, R"({"total":1})", R"(json: missing field "id")"},
      {"required null", json::Mode::Lenient, R"({"id":null})", R"(json: missing field "id")"},
      {"required missing in a list element", json::Mode::Lenient, R"({"id":"o1","parts":[{"count":1}]})",
       R"(json: missing field "name")"},
      {"text as number", json::Mode::Lenient, R"({"id":5})", R"(json: cannot read "id" as string)"},
      {"integer as fraction", json::Mode::Lenient, R"({"id":"o1","total":1.5})",
       R"(json: cannot read "total" as integer)"},
      {"bool as text", json::Mode::Lenient, R"({"id":"o1","paid":"yes"})", R"(json: cannot read "paid" as bool)"},
      {"list as object", json::Mode::Lenient, R"({"id":"o1","parts":{}})", R"(json: cannot read "parts" as a list)"},
      {"list element not a record", json::Mode::Lenient, R"({"id":"o1","parts":[1]})",
       "json: cannot read Part from a non-object"},
      {"text list element not text", json::Mode::Lenient, R"({"id":"o1","tags":[1]})",
       "json: cannot read a list element as string"},
      {"record not an object", json::Mode::Lenient, R"([1])", "json: cannot read Order from a non-object"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto j = json::parse(r.input);
    ASSERT_TRUE(j);
    Order o;
    auto st = readOrder(*j, o, r.mode);
    if (std::string_view(r.error).empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      // Stops the test at the first row that unexpectedly succeeds, as there would be no error to
      // read the message from.
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), r.error);
    }
  }
}

// The table above checks only success and messages; this one checks the values that arrive in the
// members.
TEST(JsonRecord, FillsTheMembersAndKeepsWhatIsAbsent) {
  auto j = json::parse(R"({"id":"o1","total":7,"weight":1.5,"tags":["a",null],"main":{"name":"m","count":2},
                           "parts":[{"name":"p"},null],"extras":[],"note":{"k":1}})");
  ASSERT_TRUE(j);
  Order o;
  o.paid = true;  // absent: kept
  ASSERT_TRUE(readOrder(*j, o, json::Mode::Strict));
  EXPECT_EQ(o.id, "o1");
  EXPECT_EQ(o.total, 7);
  EXPECT_TRUE(o.paid);
  EXPECT_EQ(o.weight, 1.5);
  EXPECT_EQ(o.tags, (std::vector<std::string>{"a", ""}));  // a null element is an empty one
  EXPECT_EQ(o.main.name, "m");
  EXPECT_EQ(o.main.count, 2);
  ASSERT_EQ(o.parts.size(), 2u);
  EXPECT_EQ(o.parts[0].name, "p");
  // The null element becomes a default Part although name is required, because a null stands for
  // an empty record and its fields are not checked.
  EXPECT_EQ(o.parts[1].name, "");
  ASSERT_TRUE(o.extras);  // present and empty is not absent
  EXPECT_TRUE(o.extras->empty());
  EXPECT_EQ(json::encode(o.note), R"({"k":1})");

  // A fresh Order shows that both optionals stay unset when their keys are absent.
  Order none;
  ASSERT_TRUE(readOrder(*json::parse(R"({"id":"o2"})"), none, json::Mode::Strict));
  EXPECT_FALSE(none.extras);
  EXPECT_FALSE(none.weight);
}

TEST(JsonRecord, AFailedListLeavesTheMemberAsItWasAndNullIsChosenPerRecord) {
  Order o;
  // The first new element is valid and the second fails on a number as name. The old part must
  // survive, so elements have to be gathered apart and put in place only once the whole list has
  // been read; filling the member directly would leave "new" in it.
  o.parts = {Part{"kept", 1}};
  auto bad = json::parse(R"({"id":"o1","parts":[{"name":"new"},{"name":3}]})");
  ASSERT_TRUE(bad);
  EXPECT_FALSE(readOrder(*bad, o, json::Mode::Lenient));
  ASSERT_EQ(o.parts.size(), 1u);
  EXPECT_EQ(o.parts[0].name, "kept");

  Order n;
  EXPECT_TRUE(readOrder(Json(), n, json::Mode::Lenient));  // an empty record: nothing is required of it
  // With nullIsEmpty off, null gets the same error as other input that is not an object, such as
  // the [1] in the table above.
  auto refused = readOrder(Json(), n, json::Mode::Lenient, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "json: cannot read Order from a non-object");
}
