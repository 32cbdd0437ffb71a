// The saved SIM data: round trip of the records, keys of others kept, whole
// writes, and what a damaged or odd file gives.
#include <gtest/gtest.h>

#include <string>

#include "tests/uplinkd/simcard/sim_fixture.h"

using simtest::SimTest;

namespace {

// Null for text that does not parse. The caller owns the result and releases it with
// json_object_put.
json_object* parse(const std::string& text) { return json_tokener_parse(text.c_str()); }

}  // namespace

TEST_F(SimTest, SavedRecordsComeBackAndForeignKeysStay) {
  // Only selectedSimId belongs to the records written here. The other two keys must survive the
  // save that sim_init makes.
  save(R"({"factoryTag":{"line":4},"apnListBackup":[1],"selectedSimId":1})");
  card(0, simtest::kImsiKore);
  card(1, simtest::kImsiTelenor);
  cell.norm[0] = 80;
  cell.norm[1] = 30;
  // Gives the two readings different times, which the last check of this test relies on.
  cell.age[1] = 100;
  cell.firstBoot = 1;
  ASSERT_EQ(sim_init(), 0);
  ASSERT_EQ(sim_getSelectedSlot(), 1) << "TELENOR's priority with a good signal";
  // The save goes through a ".tmp" file beside the target, and none may be left when it is done.
  EXPECT_FALSE(testsupport::file_exists(root.path(std::string(kSimDataPath) + ".tmp")));
  json_object* file = parse(saved());
  ASSERT_NE(file, nullptr) << saved();
  json_object* v = nullptr;
  ASSERT_TRUE(json_object_object_get_ex(file, "factoryTag", &v));
  EXPECT_STREQ(json_object_to_json_string_ext(v, JSON_C_TO_STRING_PLAIN), R"({"line":4})");
  ASSERT_TRUE(json_object_object_get_ex(file, "apnListBackup", &v));
  ASSERT_TRUE(json_object_object_get_ex(file, "simSlots", &v));
  ASSERT_EQ(json_object_array_length(v), 2u);
  json_object* s1 = json_object_array_get_idx(v, 1);
  // -999 marks a missing key, so it cannot be taken for a field that is there with value 0.
  auto field = [](json_object* o, const char* k) {
    json_object* x = nullptr;
    return json_object_object_get_ex(o, k, &x) ? json_object_get_int64(x) : -999;
  };
  EXPECT_EQ(field(s1, "ID"), 1);
  EXPECT_EQ(field(s1, "cardState"), 1);
  EXPECT_EQ(field(s1, "apnID"), 8);
  EXPECT_EQ(field(s1, "connType"), 7);
  EXPECT_EQ(field(s1, "Norm"), 30);
  EXPECT_EQ(field(s1, "RSSI"), -70);
  // Integer division cuts towards zero: -20200 / 165 is -122.4, so -122 is stored.
  EXPECT_EQ(field(s1, "RSRP"), (3000 - 23200) / 165);
  json_object_put(file);
  // Copies by value, since the reset below clears the slots themselves.
  sim_slot before0 = sim_getSlot(0), before1 = sim_getSlot(1);

  // The next run reads them back (card state aside).
  sim_resetForTest();
  std::uint8_t slot = 0;
  ASSERT_EQ(sim_loadSimData(&slot), 0);
  EXPECT_EQ(slot, 1);
  const sim_slot* before[] = {&before0, &before1};
  for (std::uint8_t i = 0; i < 2; ++i) {
    sim_slot s = sim_getSlot(i);
    EXPECT_EQ(s.id, i);
    // The file holds cardState 1 for slot 1, but it is not taken over: a card seen in the last run
    // may have been removed.
    EXPECT_EQ(s.cardState, kSimCardUninitialized);
    EXPECT_EQ(s.apnId, before[i]->apnId);
    EXPECT_EQ(s.signal.rat, before[i]->signal.rat);
    EXPECT_EQ(s.signal.rssi, before[i]->signal.rssi);
    EXPECT_EQ(s.signal.rsrp, before[i]->signal.rsrp);
    EXPECT_EQ(s.signal.norm, before[i]->signal.norm);
    EXPECT_EQ(s.signal.time, before[i]->signal.time);
  }
  EXPECT_NE(before0.signal.time, before1.signal.time) << "the two readings differ, so a swap would show";
}

TEST_F(SimTest, NothingIsWrittenWithoutANewReading) {
  sim_saveSimData(0);
  EXPECT_FALSE(testsupport::file_exists(root.path(kSimDataPath)));
  // The fields are rat, rssi, rsrp, norm and time, in this order.
  sim_setReading(sim_signal{7, -70, -90, 65, 1700000000});
  sim_saveSimData(0);
  std::string first = saved();
  EXPECT_NE(first.find("\"Norm\":65"), std::string::npos) << first;
  // Replaces the saved file by a text that no save would produce, so any further write shows.
  save("{}");
  // Asking for another slot is not enough to cause a write; only a new reading is.
  sim_saveSimData(1);
  EXPECT_EQ(saved(), "{}") << "the changed flags were cleared by the save";
}

namespace {

// A file text and the state expected after loading it. A slot of 255 means none chosen, and a null
// log means that the log is not checked.
struct LoadRow {
  const char* name;
  const char* file;  // nullptr: no file
  int result;
  int slot;
  int apnId1;  // of slot 1
  int norm1;
  int rat1;
  const char* log;
};

}  // namespace

TEST_F(SimTest, LoadTable) {
  // Without a usable selectedSimId the result is 61. With 255 or 7 it is 0, but no slot is chosen
  // and the records are skipped, so Norm 50 does not arrive. In the row with three elements the
  // record for slot 1 comes third and is not reached. Values out of range become 0 one by one.
  const LoadRow rows[] = {
      {"no file", nullptr, 61, 255, 0, 0, 0, nullptr},
      {"not JSON", "{\"selectedSimId\":1,", 61, 255, 0, 0, 0, nullptr},
      {"trailing garbage", "{\"selectedSimId\":1} x", 61, 255, 0, 0, 0, nullptr},
      {"an array", "[1,2]", 61, 255, 0, 0, 0, nullptr},
      {"no selectedSimId", R"({"simSlots":[]})", 61, 255, 0, 0, 0, nullptr},
      {"selectedSimId as text", R"({"selectedSimId":"1"})", 61, 255, 0, 0, 0, nullptr},
      {"255: none", R"({"selectedSimId":255,"simSlots":[{"ID":1,"apnID":3,"Norm":50}]})", 0, 255, 0, 0, 0, nullptr},
      {"out of range choice: none", R"({"selectedSimId":7,"simSlots":[{"ID":1,"apnID":3,"Norm":50}]})", 0, 255, 0, 0,
       0, nullptr},
      {"simSlots not an array", R"({"selectedSimId":0,"simSlots":{"ID":1}})", 0, 0, 0, 0, 0,
       "problem getting slimSlots data"},
      {"ID 5 ignored", R"({"selectedSimId":1,"simSlots":[{"ID":5,"apnID":3,"Norm":50},{"ID":1,"apnID":4,"Norm":44}]})", 0,
       1, 4, 44, 0, nullptr},
      {"only two elements read",
       R"({"selectedSimId":1,"simSlots":[{"ID":0},{"ID":0},{"ID":1,"apnID":4,"Norm":44}]})", 0, 1, 0, 0, 0,
       "too many elements in array !"},
      {"indexes out of range", R"({"selectedSimId":1,"simSlots":[{"ID":1,"apnID":57,"connType":99,"Norm":1000}]})", 0,
       1, 0, 0, 0, nullptr},
      {"non-object element", R"({"selectedSimId":1,"simSlots":[7,{"ID":1,"apnID":9,"connType":4,"Norm":12}]})", 0, 1, 9,
       12, 4, nullptr},
  };
  for (const LoadRow& r : rows) {
    SCOPED_TRACE(r.name);
    // Gives each row a fresh root and state. The pair that the framework calls around the whole
    // test still matches, as every TearDown here is followed by a SetUp.
    TearDown();
    SetUp();
    clear_log();
    if (r.file != nullptr) save(r.file);
    // Starts at 0, so the 255 of the failing rows must have been written by the call.
    std::uint8_t slot = 0;
    EXPECT_EQ(sim_loadSimData(&slot), r.result);
    EXPECT_EQ(slot, r.slot);
    sim_slot s1 = sim_getSlot(1);
    EXPECT_EQ(s1.id, 1);
    EXPECT_EQ(s1.cardState, kSimCardUninitialized);
    EXPECT_EQ(s1.apnId, r.apnId1);
    EXPECT_EQ(s1.signal.norm, r.norm1);
    EXPECT_EQ(s1.signal.rat, r.rat1);
    // No row gives an RSSI, so the default has to stay in all of them.
    EXPECT_EQ(s1.signal.rssi, -255);
    if (r.log != nullptr) {
      EXPECT_EQ(log_count(r.log), 1) << log_text();
    }
  }
}

TEST_F(SimTest, DamagedFileIsReplacedWhole) {
  save("{\"selectedSimId\":1,\"sim");
  // A leftover from an interrupted write must neither block the next one nor get into the result.
  ASSERT_TRUE(testsupport::write_file(root.path(std::string(kSimDataPath) + ".tmp"), "left over"));
  json_object* update = parse(R"({"apnList":[{"priority":1}]})");
  // Without the flag the merge changes only the data in memory.
  ASSERT_EQ(simData_merge(update, false), 0);
  EXPECT_EQ(saved(), "{\"selectedSimId\":1,\"sim") << "not written without the flag";
  // The cut-off file counts as empty, so the result holds the merged key alone and not the
  // selectedSimId that can still be read in the old text.
  ASSERT_EQ(simData_merge(update, true), 0);
  json_object_put(update);
  EXPECT_EQ(saved(), R"({"apnList":[{"priority":1}]})");
  EXPECT_FALSE(testsupport::file_exists(root.path(std::string(kSimDataPath) + ".tmp")));
  EXPECT_EQ(simData_merge(nullptr, true), 902);
  // A copy handed out does not change with later merges' values.
  json_object* data = simData_get();
  json_object* more = parse(R"({"x":2})");
  simData_merge(more, false);
  json_object_put(more);
  // A null third argument only asks whether the key is there.
  EXPECT_TRUE(json_object_object_get_ex(data, "x", nullptr)) << "a reference to the one copy";
  // Gives back this test's reference only; the shared data stay until simData_release.
  json_object_put(data);
  simData_release();
  data = simData_get();
  // x was merged without the flag and so was never in the file, which makes its absence the proof
  // of a new read.
  EXPECT_FALSE(json_object_object_get_ex(data, "x", nullptr)) << "released: read from the file again";
  json_object_put(data);
}
