// The video OSD on the SDK stand-in: regions per model and boot-tag time
// format, the text renderer on guarded buffers, one update cycle, the GOP
// pacing, the teardown and the failure roads.
#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "camhub/control/startup.h"
#include "camhub/media/infobar.h"
#include "camhub/media/osd.h"
#include "camhub/media/video.h"
#include "platform/simtime.h"
#include "tests/camhub/media/media_fixture.h"

namespace {

// Counts journal lines that begin with the prefix; rfind with position 0 matches only at the
// start. A failed call is recorded with " = -1", so by default only successful calls are counted,
// and with failed set only the failed ones.
int count_calls(const std::string& prefix, bool failed = false) {
  int n = 0;
  for (const std::string& l : mediasim::journal())
    if (l.rfind(prefix, 0) == 0 && (l.find(" = -1") != std::string::npos) == failed) ++n;
  return n;
}

// Unlike count_calls, this keeps successful and failed calls alike, in the order they were made.
std::vector<std::string> calls(const std::string& prefix) {
  std::vector<std::string> out;
  for (const std::string& l : mediasim::journal())
    if (l.rfind(prefix, 0) == 0) out.push_back(l);
  return out;
}

// Fixture for the video overlay on group 0 of the simulated SDK. osd_init creates, registers and
// fills the regions and returns an array of handles indexed by slot; osd_exit hides and removes
// them, destroys the group and releases the array when it succeeds. A test that calls osd_init
// again after osd_exit must therefore create the group again first. The journal of SDK calls is
// the main evidence the tests read.
class Osd : public MediaTest {
 protected:
  void SetUp() override {
    MediaTest::SetUp();
    rt->boot_reason = 0;
    rt->rtc_valid = 1;
    ASSERT_EQ(T31_system_init(&pipeline_channel), 0);
    ASSERT_EQ(IMP_OSD_CreateGroup(0), 0);
    // Clearing the journal comes last, so the set-up's own calls don't enter later counts.
    mediasim::clear_journal();
    video_done = 0;
    gop_counter = 0;
  }
  void TearDown() override {
    // These globals outlive the test; a video_done left at 1 would end the waits of a later one at
    // once.
    video_done = 0;
    gop_counter = 0;
    MediaTest::TearDown();
  }
};

std::string rect_text(const ImpOsdRgnAttr& a) {
  char b[64];
  // Both corners belong to the rectangle: (0,1020)-(1919,1079) is 1920 wide and 60 high.
  std::snprintf(b, sizeof b, "(%d,%d)-(%d,%d)", a.p0.x, a.p0.y, a.p1.x, a.p1.y);
  return b;
}

TEST_F(Osd, RegionsPerModelAndTimeFormat) {
  for (int model : {-1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}) {
    for (int tf : {0, 1}) {
      SCOPED_TRACE("model " + std::to_string(model) + " tf " + std::to_string(tf));
      // osd_exit destroys the group at the end of each pass, so the SDK is started afresh here:
      // system first, then the group.
      mediasim::reset();
      ASSERT_EQ(T31_system_init(&pipeline_channel), 0);
      ASSERT_EQ(IMP_OSD_CreateGroup(0), 0);
      mediasim::clear_journal();
      rt->kest_model = model;
      rt->time_format = tf;
      int* h = osd_init(0);
      ASSERT_NE(h, nullptr);
      // Model 6 has six regions, models 2 to 4 have ten because of their extra badge, and the rest
      // have nine. The slot array still has ten entries for a nine-region model, with one unused,
      // so its size must not be taken as the number of regions.
      const int regions = model == 6 ? 6 : (model >= 2 && model <= 4) ? 10 : 9;
      EXPECT_EQ(count_calls("IMP_OSD_CreateRgn"), regions);
      EXPECT_EQ(count_calls("IMP_OSD_RegisterRgn"), regions);
      EXPECT_EQ(osd_slot_count(model), model == 6 ? 6 : 10);
      // Set in creation order, each with the rectangle of the table.
      const std::vector<std::string> set = calls("IMP_OSD_SetRgnAttr");
      ASSERT_EQ(static_cast<int>(set.size()), regions);
      // Regions are created in this order, which differs from the slot numbering. Slots the model
      // lacks are skipped without advancing i, so i keeps pointing at the next recorded call.
      const int order[] = {OSD_DATE, OSD_TIME, OSD_MERIDIEM, OSD_FARENHEIT, OSD_CELCIUS,
                           OSD_COVER, OSD_LOGO, OSD_LOGO1, OSD_LOGO2, OSD_LOGO3};
      int i = 0;
      for (int slot : order) {
        if (!osd_has_slot(model, slot)) continue;
        const ImpOsdRgnAttr a = osd_region_attr(model, tf, slot);
        char want[96];
        std::snprintf(want, sizeof want, "IMP_OSD_SetRgnAttr(%d,type%d,%s,fmt17)", h[slot], a.type, rect_text(a).c_str());
        EXPECT_EQ(set[i++], want) << slot;
      }
      EXPECT_EQ(osd_exit(h, 0), 0);
    }
  }
}

TEST_F(Osd, LayoutRows) {
  struct Row {
    int model, tf, slot;
    const char* rect;
  } rows[] = {
      {6, 0, OSD_FARENHEIT, "(563,1032)-(752,1077)"}, {6, 1, OSD_FARENHEIT, "(482,1032)-(671,1077)"},
      {6, 0, OSD_COVER, "(0,1020)-(1919,1079)"},      {6, 0, OSD_LOGO, "(1640,1022)-(1909,1077)"},
      {7, 0, OSD_DATE, "(20,672)-(339,719)"},         {7, 1, OSD_CELCIUS, "(605,672)-(764,719)"},
      {7, 0, OSD_COVER, "(0,672)-(1279,719)"},        {7, 1, OSD_LOGO2, "(760,676)-(799,715)"},
      {1, 0, OSD_TIME, "(365,1032)-(524,1079)"},      {1, 1, OSD_FARENHEIT, "(575,1032)-(734,1079)"},
      {3, 0, OSD_LOGO3, "(1829,1050)-(1896,1067)"},   {3, 0, OSD_LOGO1, "(1663,1047)-(1810,1068)"},
      {5, 0, OSD_LOGO, "(1415,1037)-(1633,1075)"},    {8, 0, OSD_LOGO, "(1400,1037)-(1618,1075)"},
      {9, 0, OSD_LOGO1, "(1610,1050)-(1879,1066)"},   {0, 1, OSD_CELCIUS, "(785,1032)-(944,1079)"},
      {10, 0, OSD_LOGO, "(1581,1037)-(1799,1075)"},   {0, 0, OSD_LOGO2, "(1090,1036)-(1129,1075)"},
      {0, 0, OSD_FARENHEIT, "(648,1032)-(807,1079)"}, {0, 1, OSD_FARENHEIT, "(568,1032)-(727,1079)"},
      {0, 0, OSD_CELCIUS, "(865,1032)-(1024,1079)"},  {2, 1, OSD_FARENHEIT, "(568,1032)-(727,1079)"},
  };
  for (const Row& r : rows)
    EXPECT_EQ(rect_text(osd_region_attr(r.model, r.tf, r.slot)), r.rect) << r.model << "/" << r.tf << "/" << r.slot;
  EXPECT_FALSE(osd_has_slot(5, OSD_LOGO3));
  EXPECT_FALSE(osd_has_slot(6, OSD_LOGO1));
  EXPECT_EQ(osd_region_attr(0, 0, OSD_COVER).type, IMP_OSD_RGN_COVER);
  EXPECT_EQ(osd_region_attr(0, 0, OSD_COVER).color, 0xFF000000u);
  EXPECT_EQ(osd_region_attr(0, 0, OSD_DATE).picture, nullptr);
  EXPECT_NE(osd_region_attr(0, 0, OSD_LOGO1).picture, nullptr);
  // Alphas and layers.
  struct Alpha {
    int model, slot, gae, fg, bg, layer;
  } alphas[] = {{0, OSD_DATE, 1, 255, 0, 3}, {6, OSD_FARENHEIT, 1, 255, 0, 3}, {0, OSD_LOGO2, 1, 255, 0, 2},
                {6, OSD_COVER, 1, 63, 1, 2},  {0, OSD_COVER, 0, 127, 0, 2},      {3, OSD_LOGO3, 1, 255, 0, 2}};
  for (const Alpha& a : alphas) {
    const ImpOsdGrpRgnAttr g = osd_group_attr(a.model, a.slot);
    EXPECT_EQ(g.global_alpha_en, a.gae) << a.model << "/" << a.slot;
    EXPECT_EQ(g.fg_alpha, a.fg) << a.model << "/" << a.slot;
    EXPECT_EQ(g.bg_alpha, a.bg) << a.model << "/" << a.slot;
    EXPECT_EQ(g.layer, a.layer) << a.model << "/" << a.slot;
  }
}

TEST_F(Osd, Model6LogoChoiceAndLogLines) {
  struct Case {
    int boot_reason, prev_ir, day_night;
    const char* line;
  } cases[] = {{1, 0, 1, "Talmiz Day logo selected !"}, {1, 1, 0, "Talmiz Night logo selected !"},
               {0, 1, 0, "Talmiz Day logo selected !"}, {0, 0, 1, "Talmiz Night logo selected !"},
               {2, 0, 0, "Talmiz Night logo selected !"}};
  rt->kest_model = 6;
  for (const Case& c : cases) {
    // Several rows expect the same line, so the log is emptied first; otherwise an earlier row's
    // line would satisfy the check.
    clear_log();
    rt->boot_reason = c.boot_reason;
    rt->prev_ir_mode = c.prev_ir;
    rt->day_night_val = c.day_night;
    int* h = osd_init(0);
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(logged(c.line)) << c.line;
    EXPECT_EQ(osd_exit(h, 0), 0);
    // osd_exit destroyed the group, and the next osd_init needs one to register its regions in.
    ASSERT_EQ(IMP_OSD_CreateGroup(0), 0);
  }
  rt->kest_model = 3;
  clear_log();
  int* h = osd_init(0);
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(logged("Quorvane logo selected !"));
  EXPECT_TRUE(logged("Kest -t/v58 logo selected !"));
  EXPECT_TRUE(logged("T58C logo selected !"));
  EXPECT_EQ(osd_exit(h, 0), 0);
}

// A failure at each step returns no array and leaves no region behind.
TEST_F(Osd, InitFailureReleasesItsRegions) {
  // skip is the number of calls that succeed before the failing one, counted in creation order.
  // Six successful creates cover date, time, meridiem, both temperatures and the cover, so the
  // seventh, the logo, fails. A skip of 9 works only because model 2 has a tenth region.
  struct Case {
    const char* call;
    int skip;
    const char* line;
  } cases[] = {{"IMP_OSD_CreateRgn", 0, "IMP_OSD_CreateRgn Date error !"},
               {"IMP_OSD_CreateRgn", 6, "IMP_OSD_CreateRgn Logo:QUORVANE error !"},
               {"IMP_OSD_CreateRgn", 9, "IMP_OSD_CreateRgn Logo3:T-58  error !"},
               {"IMP_OSD_RegisterRgn", 5, "IVS IMP_OSD_RegisterRgn Infobar failed"},
               {"IMP_OSD_SetRgnAttr", 1, "IMP_OSD_SetRgnAttr Time error !"},
               {"IMP_OSD_GetGrpRgnAttr", 8, "IMP_OSD_GetGrpRgnAttr Logo2 error !"},
               {"IMP_OSD_SetGrpRgnAttr", 4, "IMP_OSD_SetGrpRgnAttr Celcius error !"},
               {"IMP_OSD_Start", 0, "IMP_OSD_Start TimeStamp, Logo, Cover and Rect error !"}};
  rt->kest_model = 2;
  for (const Case& c : cases) {
    clear_log();
    mediasim::clear_journal();
    mediasim::fail_call(c.call, c.skip, 1);
    EXPECT_EQ(osd_init(0), nullptr) << c.line;
    mediasim::clear_failures();
    EXPECT_TRUE(logged(c.line)) << c.line;
    // count_calls leaves out failed calls, so a create that failed needs no matching destroy.
    EXPECT_EQ(count_calls("IMP_OSD_CreateRgn"), count_calls("IMP_OSD_DestroyRgn")) << c.line;
    // The group is empty again: destroying it succeeds.
    EXPECT_EQ(IMP_OSD_DestroyGroup(0), 0) << c.line;
    ASSERT_EQ(IMP_OSD_CreateGroup(0), 0);
  }
}

TEST_F(Osd, ExitOrderAndFailures) {
  rt->kest_model = 0;
  int* h = osd_init(0);
  ASSERT_NE(h, nullptr);
  mediasim::clear_journal();
  // osd_exit walks the slots by number, not in creation order, so one skipped call leads to the
  // Logo and two to the Cover, although the Cover is created sixth.
  mediasim::fail_call("IMP_OSD_ShowRgn", 1, 1);      // the Logo
  mediasim::fail_call("IMP_OSD_UnRegisterRgn", 2, 1);  // the Cover
  // The Cover stays registered, so the group cannot go: -1, array kept.
  EXPECT_EQ(osd_exit(h, 0), -1);
  EXPECT_TRUE(logged("IMP_OSD_ShowRgn close Logo error"));
  EXPECT_TRUE(logged("IMP_OSD_UnRegisterRgn Cover error"));
  const std::vector<std::string> hide = calls("IMP_OSD_ShowRgn");
  // calls also lists the failed hide, so nine entries show that one failure doesn't stop the
  // remaining regions from being hidden.
  ASSERT_EQ(hide.size(), 9u);
  const int slots[] = {0, 1, 2, 3, 4, 5, 6, 7, 8};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(hide[i].rfind("IMP_OSD_ShowRgn(" + std::to_string(h[slots[i]]) + ",0,0)", 0), 0u);
  EXPECT_EQ(count_calls("IMP_OSD_DestroyRgn"), 8);  // the Cover is still registered: its destroy fails
  // When osd_exit returns -1 the array still belongs to the caller, which has to free it.
  std::free(h);
  // A group that cannot be destroyed: -1 and the array kept.
  int* h2 = nullptr;
  // The Cover is still registered from the first half, so the SDK is reset before a new group is
  // made.
  mediasim::reset();
  ASSERT_EQ(T31_system_init(&pipeline_channel), 0);
  ASSERT_EQ(IMP_OSD_CreateGroup(0), 0);
  h2 = osd_init(0);
  ASSERT_NE(h2, nullptr);
  mediasim::fail_call("IMP_OSD_DestroyGroup", 0, 1);
  EXPECT_EQ(osd_exit(h2, 0), -1);
  EXPECT_TRUE(logged("IMP_OSD_DestroyGroup(0) error"));
  std::free(h2);
}

// ---- text ----------------------------------------------------------------------

// A buffer of the kind with guard words on both sides.
struct Guarded {
  std::vector<std::uint32_t> words;
  int w = 0, h = 0;
  Guarded(int model, int kind) {
    osd_buffer_size(model, kind, &w, &h);
    words.assign(static_cast<std::size_t>(w) * h + 64, 0xDEADBEEFu);
    std::fill(words.begin() + 32, words.end() - 32, 0u);
  }
  std::uint32_t* data() { return words.data() + 32; }
  bool guards_intact() const {
    for (int i = 0; i < 32; ++i)
      if (words[i] != 0xDEADBEEFu || words[words.size() - 1 - i] != 0xDEADBEEFu) return false;
    return true;
  }
  // The caller gives the row length because it isn't always the buffer width: dates are laid out
  // with a row length that depends on the text.
  std::uint32_t at(int row_len, int r, int c) const { return words[32 + static_cast<std::size_t>(r) * row_len + c]; }
  int ink() const {
    int n = 0;
    // Written as i + 32 < size so that the rear guard is left out without an unsigned subtraction.
    for (std::size_t i = 32; i + 32 < words.size(); ++i) n += words[i] != 0;
    return n;
  }
};

TEST_F(Osd, RenderStaysInsideItsBuffer) {
  // Several texts are deliberately too long for their buffer. They still return 0: what doesn't
  // fit is left out, and that isn't reported as an error. An empty text is accepted as well.
  struct Case {
    int model, kind;
    const char* text;
  } cases[] = {{0, OSD_TEXT_DATE, "12/31/2099"}, {0, OSD_TEXT_TIME, "12:59"},   {0, OSD_TEXT_MERIDIEM, "PM"},
               {0, OSD_TEXT_TEMPERATURE, "-40~F"}, {0, OSD_TEXT_TEMPERATURE, "1234567890"},
               {0, OSD_TEXT_DATE, "0000000000000"}, {6, OSD_TEXT_DATE, "31/12/2099"},
               {6, OSD_TEXT_TIME, "23:59:59"},     {6, OSD_TEXT_TEMPERATURE, "255~C"},
               {6, OSD_TEXT_TIME, "::::::::::"},   {6, OSD_TEXT_MERIDIEM, "AMAMAMAMAM"}, {0, OSD_TEXT_DATE, ""}};
  for (const Case& c : cases) {
    // The renderer isn't passed a model, so the global must match the model the buffer was sized
    // for.
    rt->kest_model = c.model;
    Guarded g(c.model, c.kind);
    EXPECT_EQ(osd_render_text(c.text, g.data(), c.kind), 0);
    EXPECT_TRUE(g.guards_intact()) << c.model << " " << c.text;
    if (*c.text != '\0') {
      EXPECT_GT(g.ink(), 0) << c.text;
    }
  }
}

TEST_F(Osd, GlyphPlacementAndWindows) {
  rt->kest_model = 0;
  // x of a glyph is the sum of the widths before it ('8' is 26 wide in font B).
  Guarded one(0, OSD_TEXT_TEMPERATURE), two(0, OSD_TEXT_TEMPERATURE);
  osd_render_text("8", one.data(), OSD_TEXT_TEMPERATURE);
  osd_render_text("88", two.data(), OSD_TEXT_TEMPERATURE);
  for (int r = 0; r < 48; ++r)
    for (int c = 0; c < 26; ++c) {
      // The first "8" must be unchanged by the second one, and the second must be the same picture
      // 26 columns further right in the 160-wide rows.
      ASSERT_EQ(two.at(160, r, c), one.at(160, r, c));
      ASSERT_EQ(two.at(160, r, c + 26), one.at(160, r, c));
    }
  // Characters without a glyph take no room.
  Guarded skipped(0, OSD_TEXT_TEMPERATURE);
  osd_render_text("8#8", skipped.data(), OSD_TEXT_TEMPERATURE);
  // This compares the complete buffers, guards included, so the skipped '#' must leave no pixel
  // and no gap.
  EXPECT_EQ(skipped.words, two.words);
  // '7' starts one glyph row later in dates and times than in temperatures.
  Guarded date(0, OSD_TEXT_DATE), temp(0, OSD_TEXT_TEMPERATURE);
  osd_render_text("7", date.data(), OSD_TEXT_DATE);  // row length 1 x 32
  osd_render_text("7", temp.data(), OSD_TEXT_TEMPERATURE);
  int compared = 0;
  // Row r of the date glyph is compared with row r + 1 of the temperature glyph, so the loop stops
  // one row short of 48. The two buffers have different row lengths, 32 and 160.
  for (int r = 0; r + 1 < 48; ++r)
    for (int c = 0; c < 19; ++c) {
      EXPECT_EQ(date.at(32, r, c), temp.at(160, r + 1, c));
      // Counts inked pixels, so that two blank glyphs can't pass as equal.
      compared += date.at(32, r, c) != 0;
    }
  EXPECT_GT(compared, 0);
}

// ---- update cycle and pacing ----------------------------------------------------

TEST_F(Osd, OneUpdateCycle) {
  // updates is the number of regions redrawn in one cycle. The base model redraws six, one fewer
  // in 24-hour format because the meridiem is left out; model 6 has no moon and a single
  // temperature, which leaves four. Without a valid RTC nothing is redrawn.
  struct Case {
    int model;
    std::uint8_t rtc_valid, stamp_taken;
    std::uint32_t time_format;
    int updates;
  } cases[] = {
      {0, 1, 0, 0, 6},  // date, moon, time, meridiem, Fahrenheit, Celsius
      {0, 1, 0, 1, 5},  // 24-hour: no meridiem
      {6, 1, 0, 0, 4},  // date, time, meridiem, the one temperature
      {0, 0, 1, 0, 0},  // RTC not valid: nothing
      {0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    rt->kest_model = c.model;
    rt->rtc_valid = c.rtc_valid;
    pSysInfo->time_format = c.time_format;
    stamp1_taken = c.stamp_taken;
    stamp1_trusted = 1;
    int* h = osd_init(0);
    ASSERT_NE(h, nullptr);
    OsdBuffers b;
    ASSERT_TRUE(b.allocate(c.model));
    mediasim::clear_journal();
    EXPECT_EQ(osd_update_cycle(h, b), c.rtc_valid != 0);
    EXPECT_EQ(count_calls("IMP_OSD_UpdateRgnAttrData"), c.updates) << c.model << " " << c.time_format;
    // Trust in stamp 1 is withdrawn only when a stamp was taken while the RTC was not valid. The
    // taken flag is cleared either way, and the clock fields are filled even when nothing is
    // drawn.
    EXPECT_EQ(stamp1_trusted.load(), c.rtc_valid == 0 && c.stamp_taken ? 0 : 1);
    EXPECT_EQ(stamp1_taken.load(), 0);
    EXPECT_GT(rt->osd_clock.year.load(), 2000);
    EXPECT_NE(rt->osd_time.load(), 0);
    // Model 6 shows no moon, so the phase in stamp 2 is checked only for the others.
    if (c.model != 6) {
      EXPECT_EQ(preview_stamp_2.moon_phase,
                static_cast<std::uint32_t>(moon_phase(rt->osd_clock.year, rt->osd_clock.month, rt->osd_clock.day)));
    }
    EXPECT_EQ(osd_exit(h, 0), 0);
    ASSERT_EQ(IMP_OSD_CreateGroup(0), 0);
  }
}

TEST_F(Osd, PacingFollowsTheGopCounterAndEndsOnVideoDone) {
  gop_counter = 3;
  // Taken before the thread starts: its first pause may pass before this
  // thread runs again on a busy machine.
  const std::int64_t t0 = platform::mono_ms();
  std::thread bump([] {
    platform::sleep_ms(50);
    gop_counter = 4;
    platform::sleep_ms(50);
    gop_counter = 5;
  });
  osd_pace(5);  // returns once GOP 5 has started
  EXPECT_GE(gop_counter.load(), 5);
  EXPECT_GE(platform::mono_ms() - t0, 90);
  bump.join();
  // A recording that ends during the wait ends it.
  gop_counter = 2;
  std::thread done([] {
    platform::sleep_ms(50);
    video_done = 1;
  });
  osd_pace(9);
  EXPECT_EQ(video_done.load(), 1);
  done.join();
  // Before the first GOP and after GOP 14: a one-second sleep.
  video_done = 0;
  gop_counter = 15;
  const std::int64_t t1 = platform::mono_ms();
  osd_pace(16);
  EXPECT_GE(platform::mono_ms() - t1, 1000);
}

// The pacing's ends: from GOP 1 to GOP 14 a cycle waits for the next GOP
// (here it never comes: the wait lasts until the recording ends, 5 s in);
// at GOP 0 and from GOP 15 on it sleeps 1 s and returns before that.
TEST_F(Osd, PacingWaitsForTheGopsOneToFourteen) {
  struct Case {
    int gop;
    bool waits;
  } cases[] = {{0, false}, {1, true}, {14, true}, {15, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gop);
    video_done = 0;
    gop_counter = c.gop;
    // Taken before the recording's end starts counting, so a wait that
    // lasts until that end takes at least its 5 s.
    const std::int64_t t0 = platform::mono_ms();
    std::thread done([] {
      platform::sleep_ms(5000);
      video_done = 1;
    });
    osd_pace(c.gop + 1);
    const bool ended_by_done = video_done.load() != 0;
    const std::int64_t took = platform::mono_ms() - t0;
    done.join();
    if (c.waits) {
      EXPECT_TRUE(ended_by_done);
      EXPECT_GE(took, 5000);
    } else {
      EXPECT_GE(took, 1000);
      EXPECT_FALSE(ended_by_done) << "a 1 s sleep, not a wait for the GOP";
    }
  }
  video_done = 0;
}

// A region that cannot be shown ends the thread (its buffers freed: ASan).
TEST_F(Osd, ShowFailureEndsTheThread) {
  rt->kest_model = 0;
  // The thread takes its regions from this global, so it must be set before the thread is created.
  osd_regions = osd_init(0);
  ASSERT_NE(osd_regions, nullptr);
  // Two regions are shown and the third, the cover, fails. The join below returns only if that
  // failure really ends the thread.
  mediasim::fail_call("IMP_OSD_ShowRgn", 2, 1);
  pthread_t t;
  ASSERT_EQ(pthread_create(&t, nullptr, time_update_thread, nullptr), 0);
  pthread_join(t, nullptr);
  EXPECT_TRUE(logged("IMP_OSD_ShowRgn() Infobar error"));
  EXPECT_TRUE(logged("OSD show error"));
  // No pixel data was sent, so showing the regions comes before the first update.
  EXPECT_EQ(count_calls("IMP_OSD_UpdateRgnAttrData"), 0);
  // The thread doesn't release the regions when it ends; the test does, and then clears the global
  // so that it doesn't keep a stale pointer.
  EXPECT_EQ(osd_exit(osd_regions, 0), 0);
  osd_regions = nullptr;
}

}  // namespace
