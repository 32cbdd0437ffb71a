// The cloud's APN list: validation, the network check on the slots that use
// a changed carrier and its exact undoing, the saved list and its hash.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <functional>
#include <string>

#include "tests/uplinkd/simcard/sim_fixture.h"
#include "uplinkd/simcard/simcard_internal.h"

using simtest::SimTest;

namespace {

// Ten valid entries, priorities 1..10.
std::string base_list(const std::function<void(int, std::string&)>& edit = nullptr, int count = 10) {
  // edit gets the index from 0 and the members of that entry without braces, and may extend or
  // replace them. For i = 4 it starts from "priority":5, and appending ,"user":"x" gives
  // {"priority":5,"user":"x"}.
  std::string out = "[";
  for (int i = 0; i < count; ++i) {
    std::string e = "\"priority\":" + std::to_string(i + 1);
    if (edit) edit(i, e);
    out += (i ? ",{" : "{") + e + "}";
  }
  return out + "]";
}

std::string md5(const std::string& text) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), d, &n, EVP_md5(), nullptr);
  // MD5 gives 16 bytes, so 32 hex digits and the closing NUL. Each snprintf writes two digits and
  // a NUL that the next one overwrites; the last NUL lands at index 32.
  char hex[33];
  for (unsigned i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
  return hex;
}

// One list text and the code that apn_validateAndSave must return for it: 0 for accepted or 902
// for refused.
struct ListRow {
  const char* name;
  std::string list;
  int result;
};

}  // namespace

TEST_F(SimTest, ApnListValidationTable) {
  const std::string apn255(255, 'a');
  // Most rows change one thing in a valid list. Priority 11 passes with eleven entries but not
  // with ten. The numbers beyond a type's range are picked so that cutting them off would give a
  // valid value: 4294967298 is 2^32 + 2 and would become 2, just the priority missing at that
  // place, and 259 is 256 + 3 and would become profile 3.
  const ListRow rows[] = {
      {"ten plain entries", base_list(), 0},
      {"nine entries", base_list(nullptr, 9), 902},
      {"eleven entries, priority 11", base_list(nullptr, 11), 0},
      {"a key \"user\"", base_list([](int i, std::string& e) { if (i == 4) e += ",\"user\":\"x\""; }), 902},
      {"priority 3 twice", base_list([](int i, std::string& e) { if (i == 5) e = "\"priority\":3"; }), 902},
      {"priority 11 of 10", base_list([](int i, std::string& e) { if (i == 9) e = "\"priority\":11"; }), 902},
      {"priority 0", base_list([](int i, std::string& e) { if (i == 0) e = "\"priority\":0"; }), 902},
      {"no priority", base_list([](int i, std::string& e) { if (i == 2) e = "\"apn\":\"a.b\""; }), 902},
      {"99 and 150 repeat freely",
       base_list([](int i, std::string& e) { if (i >= 6) e = i % 2 ? "\"priority\":99" : "\"priority\":150"; }), 0},
      {"negative priorities repeat freely",
       base_list([](int i, std::string& e) { if (i >= 8) e = "\"priority\":-4"; }), 0},
      {"priority as text", base_list([](int i, std::string& e) { if (i == 1) e = "\"priority\":\"2\""; }), 902},
      {"priority as a decimal", base_list([](int i, std::string& e) { if (i == 1) e = "\"priority\":2.0"; }), 902},
      {"priority beyond 32 bits",
       base_list([](int i, std::string& e) { if (i == 1) e = "\"priority\":4294967298"; }), 902},
      {"apn of 255 characters", base_list([&](int i, std::string& e) { if (i == 1) e += ",\"apn\":\"" + apn255 + "\""; }), 0},
      {"apn of 256 characters",
       base_list([&](int i, std::string& e) { if (i == 1) e += ",\"apn\":\"" + apn255 + "b\""; }), 902},
      {"apn as a number", base_list([](int i, std::string& e) { if (i == 1) e += ",\"apn\":5"; }), 902},
      {"apn null", base_list([](int i, std::string& e) { if (i == 1) e += ",\"apn\":null"; }), 902},
      {"apn with a NUL", base_list([](int i, std::string& e) { if (i == 1) e += ",\"apn\":\"a\\u0000b\""; }), 902},
      {"profileIdx 16", base_list([](int i, std::string& e) { if (i == 1) e += ",\"profileIdx\":16"; }), 0},
      {"profileIdx 17", base_list([](int i, std::string& e) { if (i == 1) e += ",\"profileIdx\":17"; }), 902},
      {"profileIdx 0", base_list([](int i, std::string& e) { if (i == 1) e += ",\"profileIdx\":0"; }), 902},
      {"profileIdx 259 (3 in 8 bits)", base_list([](int i, std::string& e) { if (i == 1) e += ",\"profileIdx\":259"; }),
       902},
      {"requirePLMNClear as a boolean",
       base_list([](int i, std::string& e) { if (i == 1) e += ",\"requirePLMNClear\":true"; }), 902},
      {"an element that is no object", "[1," + base_list().substr(1), 902},
      {"an element that is null", "[null," + base_list().substr(1), 902},
      {"an object instead of a list", "{\"priority\":1}", 902},
  };
  for (const ListRow& r : rows) {
    SCOPED_TRACE(r.name);
    json_object* list = json_tokener_parse(r.list.c_str());
    if (r.list[0] == '[' || r.list[0] == '{') {
      // A typing mistake in the table would parse to null and could pass as an expected 902, so
      // the text must be valid JSON first.
      ASSERT_NE(list, nullptr) << r.list;
    }
    // The check alone must give the same verdict before anything is applied.
    EXPECT_EQ(apn_checkList(list), r.result == 0 ? 0 : 902);
    apn_profile telenor = apn_getProfile(8);
    // Taken anew for each row: accepted rows change the profiles and the saved list, and the
    // fixture is not reset between rows.
    const std::string before = saved();
    int result = apn_validateAndSave(list);
    EXPECT_EQ(result, r.result);
    if (result == 902) {
      EXPECT_STREQ(apn_resultText(result), "Invalid arguments");
      apn_profile after = apn_getProfile(8);
      EXPECT_EQ(std::memcmp(&telenor, &after, sizeof after), 0) << "refused whole: nothing applied";
      EXPECT_EQ(saved(), before);
    } else {
      // The copied key is a reference of its own and is released below. Both sides are compared as
      // plain text, so spacing in the source does not matter.
      json_object* stored = simData_copyKey("apnList");
      EXPECT_STREQ(json_object_to_json_string_ext(stored, JSON_C_TO_STRING_PLAIN),
                   json_object_to_json_string_ext(list, JSON_C_TO_STRING_PLAIN));
      json_object_put(stored);
    }
    json_object_put(list);
  }
  EXPECT_STREQ(apn_resultText(0), "Success");
  EXPECT_STREQ(apn_resultText(1), "Verication failed");
  EXPECT_STREQ(apn_resultText(13), "Unable to save");
}

TEST_F(SimTest, ListAppliesPositionsToProfilesOneToTen) {
  json_object* list = json_tokener_parse(
      base_list(
          [](int i, std::string& e) {
            // Entry i sets profile i + 1: index 1 is profile 2 and index 6 is profile 7. The list
            // has 12 entries, so the last two have no profile to go to.
            if (i == 1) e += ",\"apn\":\"kore.new\",\"profileIdx\":5";
            if (i == 6) e += ",\"requirePLMNClear\":0";
          },
          12)
          .c_str());
  std::uint32_t changed = 0;
  ASSERT_EQ(apn_parseEntry(list, &changed), 0);
  json_object_put(list);
  // Bit n stands for profile n. New priorities and the requirePLMNClear of profile 7 are applied
  // without setting a bit, as the mask marks only changes to the apn or the profile index.
  EXPECT_EQ(changed, 1u << 2) << "only KORE got an apn or a profile";
  apn_profile kore = apn_getProfile(2);
  EXPECT_STREQ(kore.apn, "kore.new");
  EXPECT_EQ(kore.profileIdx, 5);
  EXPECT_EQ(kore.priority, 2);
  EXPECT_EQ(kore.requirePLMNClear, 0);
  EXPECT_EQ(apn_getProfile(7).requirePLMNClear, 0);
  EXPECT_STREQ(apn_getProfile(7).apn, "jtm2m") << "a missing key keeps the field";
  EXPECT_EQ(apn_getProfile(10).priority, 10);
  EXPECT_EQ(apn_getProfile(0).priority, 999) << "position 10 and on are ignored; profile 0 is never set";
  // Goes back to the built-in table, which also undoes the fields the list had set.
  apn_resetProfiles();
  EXPECT_STREQ(apn_getProfile(2).apn, "VZWINTERNET");
}

TEST_F(SimTest, FailedNetworkCheckIsUndoneExactly) {
  // Slot 1: a KORE card whose network takes only "VZWINTERNET"; slot 0 a
  // TELENOR card with a signal too low for a check.
  card(0, simtest::kImsiTelenor);
  card(1, simtest::kImsiKore);
  modemsim::set_value("sim1.apn", "VZWINTERNET");
  // 20 is too low for a check and 70 is enough, so one list meets both the skipped and the checked
  // slot.
  cell.norm[0] = 20;
  cell.norm[1] = 70;
  cell.firstBoot = 1;
  // An accepted list first, so that there is a backup to keep.
  const std::string first =
      base_list([](int i, std::string& e) { if (i == 1) e += ",\"apn\":\"VZWINTERNET\""; });
  json_object* list = json_tokener_parse(first.c_str());
  // Must come before sim_init: once the cards are read, a changed carrier in use would be checked
  // on the network.
  ASSERT_EQ(apn_validateAndSave(list), 0) << "no card read yet: nothing to check";
  json_object_put(list);
  ASSERT_EQ(sim_init(), 0);
  ASSERT_EQ(sim_getCurrentSlot(), 1);
  apn_profile tableBefore[kApnProfiles];
  // Taken after the first list was applied, so an undo that merely went back to the built-in table
  // would not match.
  for (int i = 0; i < kApnProfiles; ++i) tableBefore[i] = apn_getProfile(i);
  const std::string fileBefore = saved();
  ASSERT_NE(fileBefore.find("apnList"), std::string::npos);

  // The new list gives KORE a wrong APN and fields the first list left out.
  const std::string bad = base_list([](int i, std::string& e) {
    // requirePLMNClear is missing in the first list, and a missing key keeps the field. Applying
    // the first list again would therefore leave the 1 in place; only restoring the profiles
    // themselves passes.
    if (i == 1) e = "\"priority\":1,\"apn\":\"wrong.apn\",\"requirePLMNClear\":1";
    // Entry 0 takes priority 2 because entry 1 now has 1. A repeated priority would be refused
    // with 902 before the network check.
    if (i == 0) e = "\"priority\":2";
    // Entry 7 is profile 8, the carrier of slot 0, so that slot has something to check and is left
    // out only for its signal.
    if (i == 7) e += ",\"apn\":\"telenor.other\"";
  });
  list = json_tokener_parse(bad.c_str());
  cell.events.clear();
  modemsim::clear_journal();
  // 1 means that the list was well formed but failed on the network; 902 would mean that it was
  // refused before.
  EXPECT_EQ(apn_validateAndSave(list), 1);
  json_object_put(list);
  EXPECT_EQ(log_count("fail to validate apn list"), 1);
  EXPECT_EQ(log_count("Can't validate apn; lost data connection"), 1);
  EXPECT_EQ(log_count("Can't validate apn; signal strenght too low"), 1) << "slot 0 at 20 is not checked";
  for (int i = 0; i < kApnProfiles; ++i) {
    apn_profile now = apn_getProfile(i);
    EXPECT_EQ(std::memcmp(&now, &tableBefore[i], sizeof now), 0) << "profile " << i;
  }
  EXPECT_EQ(saved(), fileBefore) << "nothing written";
  json_object* backup = simData_copyKey("apnListBackup");
  EXPECT_EQ(backup, nullptr) << "the in-memory data are untouched too";
  // json_object_put accepts null, so this is harmless when the expectation above holds and frees
  // the object when it does not.
  json_object_put(backup);
  // One data start is tried with the wrong APN and then stopped. The hold is released on this
  // failing path too.
  EXPECT_EQ(cell.events, (std::vector<std::string>{"hold on", "start 3", "stop", "hold off"}));
  EXPECT_EQ(modemsim::value("apn.3"), "VZWINTERNET") << "the module has the old APN again";
  EXPECT_EQ(sim_getCurrentSlot(), 1);
  std::vector<std::string> sets = calls({"QL_APN_Set"});
  ASSERT_FALSE(sets.empty());
  // The first write tries the new APN and the last one puts the old one back, both on module
  // profile 3.
  EXPECT_EQ(sets.front(), "QL_APN_Set(3,0,0,wrong.apn) = 0");
  EXPECT_EQ(sets.back(), "QL_APN_Set(3,0,0,VZWINTERNET) = 0");

  // A list whose APN the network takes is kept, with the old one as backup.
  const std::string good = base_list([](int i, std::string& e) {
    if (i == 1) e = "\"priority\":1,\"apn\":\"VZWINTERNET\",\"requirePLMNClear\":0";
    if (i == 0) e = "\"priority\":2";
  });
  list = json_tokener_parse(good.c_str());
  cell.events.clear();
  EXPECT_EQ(apn_validateAndSave(list), 0);
  json_object_put(list);
  // There is no "stop" this time: the connection that proved the APN is left running.
  EXPECT_EQ(cell.events, (std::vector<std::string>{"hold on", "start 3", "hold off"}));
  json_object* file = json_tokener_parse(saved().c_str());
  json_object* v = nullptr;
  // v is borrowed from file: it is not released on its own and is not valid once file is put.
  ASSERT_TRUE(json_object_object_get_ex(file, "apnList", &v));
  EXPECT_EQ(json_object_to_json_string_ext(v, JSON_C_TO_STRING_PLAIN), good);
  ASSERT_TRUE(json_object_object_get_ex(file, "apnListBackup", &v));
  // The backup is the list accepted before. The refused list in between left no trace.
  EXPECT_EQ(json_object_to_json_string_ext(v, JSON_C_TO_STRING_PLAIN), first);
  ASSERT_TRUE(json_object_object_get_ex(file, "selectedSimId", &v)) << "the records stay";
  json_object_put(file);
  EXPECT_EQ(apn_getProfile(2).priority, 1);
  char hash[33];
  ASSERT_EQ(apn_getListHash(hash, sizeof hash), 0);
  // The hash is taken over the plain text of the saved list. good is built without spaces, so it
  // equals that text byte for byte.
  EXPECT_EQ(hash, md5(good));
}

TEST_F(SimTest, SavedListAndHash) {
  char hash[33];
  // 32 bytes would hold the digits but not the closing NUL.
  EXPECT_EQ(apn_getListHash(hash, 32), 902) << "33 bytes needed";
  ASSERT_EQ(apn_getListHash(hash, sizeof hash), 0);
  // The list is made up from profiles 1 to 10 in order: the eighth entry has priority 1, which is
  // the default of profile 8 checked below.
  EXPECT_EQ(std::string(hash),
            md5(R"([{"priority":2},{"priority":3},{"priority":4},{"priority":7},{"priority":6},{"priority":5},)"
                R"({"priority":8},{"priority":1},{"priority":9},{"priority":99}])"))
      << "no saved list: the default priorities";
  // 61 is the result when there is no saved data at all.
  EXPECT_EQ(apn_loadSavedList(), 61);
  save(R"({"apnList":)" + base_list(nullptr, 9) + "}");
  // Drops the copy in memory; without this the load would not see the file that was just written.
  simData_release();
  // Too few entries give 1 here, while apn_validateAndSave gives 902 for the same list.
  EXPECT_EQ(apn_loadSavedList(), 1);
  EXPECT_EQ(apn_getProfile(8).priority, 1) << "a short list is not applied";
  const std::string list = base_list([](int i, std::string& e) { if (i == 2) e += ",\"apn\":\"vf.saved\""; });
  save(R"({"apnList":)" + list + "}");
  simData_release();
  EXPECT_EQ(apn_loadSavedList(), 0);
  EXPECT_STREQ(apn_getProfile(3).apn, "vf.saved");
  // The default was 1. The entry at index 7 now sets 8, which shows that the whole list was
  // applied and not only the entry with an apn.
  EXPECT_EQ(apn_getProfile(8).priority, 8);
  ASSERT_EQ(apn_getListHash(hash, sizeof hash), 0);
  EXPECT_EQ(std::string(hash), md5(list));
  // A saved list that would not pass as an update is not applied either.
  apn_resetProfiles();
  save(R"({"apnList":)" + base_list([](int i, std::string& e) { if (i == 2) e += ",\"profileIdx\":300"; }) + "}");
  simData_release();
  EXPECT_EQ(apn_loadSavedList(), 902);
  // Still the default: 300 is over the limit of 16, and the entry was refused together with its
  // list.
  EXPECT_EQ(apn_getProfile(3).profileIdx, 1);
}
