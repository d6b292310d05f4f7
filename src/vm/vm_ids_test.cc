// The VM id registry file's text: what is written, byte for byte, and how
// what is read is taken.
#include "src/vm/vm_ids.h"

#include <gtest/gtest.h>

namespace {

// The ids go in as 0, 2, 10 but come out as "0", "10", "2", because the members sort as text. The
// quote inside a name must come out escaped.
TEST(VmIds, WrittenWithSortedMembersAndNoFinalNewline) {
  EXPECT_EQ(vm::vm_ids_text({{2, "win11"}, {10, "dev box"}, {0, "a\"b"}}, 11),
            "{\n  \"map\": {\n    \"0\": \"a\\\"b\",\n    \"10\": \"dev box\",\n    \"2\": \"win11\"\n  },\n"
            "  \"next_id\": 11\n}");
  EXPECT_EQ(vm::vm_ids_text({}, 0), "{\n  \"map\": {},\n  \"next_id\": 0\n}");
}

TEST(VmIds, WhatIsWrittenReadsBack) {
  // The next id, 13, lies just beyond the highest id, 12. A lower one would be raised to 13 on
  // reading and not come back as written. The last name checks that UTF-8 text survives.
  const std::map<std::int32_t, std::string> names{{0, "a"}, {7, "b"}, {12, "\xc3\xa9t\xc3\xa9"}};
  const auto ids = vm::parse_vm_ids(vm::vm_ids_text(names, 13));
  EXPECT_EQ(ids.error, "");
  EXPECT_EQ(ids.names, names);
  EXPECT_EQ(ids.next_id, 13);
}

// Names and next_id are checked in failing rows too, since entries read before the error are kept.
TEST(VmIds, ReadingRules) {
  struct row_t {
    const char *name;
    const char *text;
    std::map<std::int32_t, std::string> names;
    std::int32_t next_id;
    // Whether an error text must be set; its wording isn't compared.
    bool error;
  };
  // In the first row id 7 raises next_id from 3 to 8. A bad next_id leaves the names empty because
  // it is read before the map, and truncated text does so because the JSON fails to parse as a
  // whole.
  const row_t rows[] = {
    {"next_id below an id", R"({"map":{"7":"a"},"next_id":3})", {{7, "a"}}, 8, false},
    {"members in any order, extra ignored", R"({"x":1,"next_id":5,"map":{"1":"a"}})", {{1, "a"}}, 5, false},
    {"no next_id", R"({"map":{"0":"a","1":"b"}})", {{0, "a"}, {1, "b"}}, 2, false},
    {"a value that is not text is skipped", R"({"map":{"0":"a","1":2,"3":null},"next_id":2})", {{0, "a"}}, 2, false},
    {"leading blanks and sign, trailing text", R"({"map":{" +4x":"a"}})", {{4, "a"}}, 5, false},
    {"a negative id is no VM id", R"({"map":{"-1":"a"},"next_id":1})", {}, 1, false},
    {"no map", R"({"next_id":4})", {}, 4, false},
    {"a map that is no object", R"({"map":[1],"next_id":4})", {}, 4, false},
    // Members are taken in the order of their names: "1" and "2" before "x".
    {"a member name that is not a number", R"({"map":{"x":"b","1":"a","2":"c"},"next_id":0})", {{1, "a"}, {2, "c"}},
     3, true},
    {"an id out of range", R"({"map":{"2147483647":"a"}})", {}, 0, true},
    {"next_id not a number", R"({"map":{"0":"a"},"next_id":"3"})", {}, 0, true},
    {"next_id negative", R"({"next_id":-3})", {}, 0, true},
    {"not an object", R"([1,2])", {}, 0, true},
    {"truncated", "{\"map\":{\"0\":\"a\",\"1\":\"b\"},\"next_", {}, 0, true},
    {"empty", "", {}, 0, true},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    const auto ids = vm::parse_vm_ids(row.text);
    EXPECT_EQ(ids.names, row.names);
    EXPECT_EQ(ids.next_id, row.next_id);
    EXPECT_EQ(!ids.error.empty(), row.error) << ids.error;
  }
}

} // namespace
