// Normalisation, bars, technology names and the serving-cell parser.
#include <gtest/gtest.h>

#include "uplinkd/cell/cell_signal.h"

namespace {

// RSSI rows follow (198 * RSSI + 23860) / 100 and LTE rows (165 * RSRP + 23200) / 100, held to
// 0..100. An RSRP of -98 gives 7030, so 70. The two negative results must stay apart: -2 is a
// listed technology without a usable reading, -1 a technology value that is not known, such as 8.
TEST(CellNormalize, Table) {
  struct Row {
    std::uint32_t rat;
    std::int32_t rssi, rsrp;
    std::int32_t norm;
    int bars;
  } const rows[] = {
      {RAT_GSM, -113, -255, 14, 1},      // 198*-113+23860 = 1486
      {RAT_GSM, -51, -255, 100, 5},      // limited to 100
      {RAT_GSM, -121, -255, 0, 0},       // below 0: limited
      {RAT_WCDMA, -90, -98, 60, 3},      // RSSI counts outside LTE
      {RAT_CDMA, -100, -255, 40, 2},
      {RAT_LTE, -60, -98, 70, 3},        // RSRP counts on LTE
      {RAT_LTE, -60, -80, 100, 5},
      {RAT_LTE, -255, -140, 1, 1},
      {RAT_LTE, -60, -44, 100, 5},
      {RAT_LTE, -60, -125, 25, 2},       // -20625+23200 = 2575 -> 25
      {RAT_LTE, -60, -126, 24, 1},
      {RAT_LTE, -60, -255, -2, -1},      // no RSRP: not a 0 % reading
      {RAT_LTE, -60, 0, -2, -1},         // not negative
      {RAT_GSM, -255, -80, -2, -1},      // no RSSI
      {RAT_NONE, -70, -80, -2, -1},
      {RAT_UNKNOWN, -70, -80, -1, -1},
      {8, -70, -80, -1, -1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "rat " << r.rat << " rssi " << r.rssi << " rsrp " << r.rsrp);
    EXPECT_EQ(cell_normalize(r.rat, r.rssi, r.rsrp), r.norm);
    // Bars come from the normalised value, not from dBm, so both negative results end as -1 while
    // a measured 0 % gives 0.
    EXPECT_EQ(cell_barsFor(cell_normalize(r.rat, r.rssi, r.rsrp)), r.bars);
  }
}

// Both sides of each limit are tried: five bars from 99, four from 75, three from 50, two from 25
// and one from 1. Zero alone gives no bars, and a negative value stays an error instead of
// becoming an empty display.
TEST(CellNormalize, BarsEdges) {
  struct Row {
    int norm, bars;
  } const rows[] = {{100, 5}, {99, 5}, {98, 4}, {75, 4}, {74, 3}, {50, 3}, {49, 2},
                    {25, 2},  {24, 1}, {1, 1},  {0, 0},  {-1, -1}, {-2, -1}};
  for (const Row& r : rows) EXPECT_EQ(cell_barsFor(r.norm), r.bars) << r.norm;
}

// Indexes one past the last name (8 and 12) and below the first must give the fallback text
// instead of reading outside the table. 0x80000000 would be negative in a signed comparison, so it
// shows that the upper limit holds for the whole unsigned range.
TEST(CellNames, RatAndTechnologyTablesAreBounded) {
  EXPECT_STREQ(sim_ratName(0), "UNKNOWN");
  EXPECT_STREQ(sim_ratName(1), "NONE");
  EXPECT_STREQ(sim_ratName(3), "CDMA");
  EXPECT_STREQ(sim_ratName(5), "TDSCDMA");
  EXPECT_STREQ(sim_ratName(7), "LTE");
  EXPECT_STREQ(sim_ratName(8), "UNKNOWN");
  EXPECT_STREQ(sim_ratName(-1), "UNKNOWN");
  EXPECT_STREQ(cell_techName(0), "unknown");
  EXPECT_STREQ(cell_techName(1), "TD_SCDMA");
  EXPECT_STREQ(cell_techName(4), "LTE");
  EXPECT_STREQ(cell_techName(11), "EVDO_0");
  EXPECT_STREQ(cell_techName(12), "unknown");
  EXPECT_STREQ(cell_techName(0x80000000u), "unknown");
}

// Fields count from 0 at "servingcell", which puts the technology in field 2. A reply without LTE
// there is still accepted when field 10 starts with '-', as in the GSM rows; the WCDMA row has 3
// in that place and fails. Cutting a field to four characters turns -1234 into -123.
TEST(CellQeng, ParserTable) {
  struct Row {
    const char* reply;
    int rc;
    std::int32_t rssi, rsrp;
  } const rows[] = {
      // LTE: field 13 RSRP, field 15 RSSI.
      {"\r\n+QENG: \"servingcell\",\"NOCONN\",\"LTE\",\"FDD\",302,720,1A2D001,98,5110,12,3,3,64,-97,-10,-66,14,29\r\n"
       "\r\nOK\r\n",
       0, -66, -97},
      // A non-negative RSSI drops both values.
      {"+QENG: \"servingcell\",\"NOCONN\",\"LTE\",\"FDD\",302,720,1A2D001,98,5110,12,3,3,64,-97,-10,5,14\r\nOK", 0, -255,
       -255},
      // A non-negative RSRP is dropped, the RSSI kept.
      {"+QENG: \"servingcell\",\"NOCONN\",\"LTE\",\"FDD\",302,720,1A2D001,98,5110,12,3,3,64,0,-10,-70,14\r\nOK", 0, -70,
       -255},
      // Field 10 starting with '-': its value is the RSSI, no RSRP.
      {"+QENG: \"servingcell\",\"NOCONN\",\"GSM\",302,720,3E8,3039,0,-,-,-85\r\nOK", 0, -85, -255},
      {"+QENG: \"servingcell\",\"NOCONN\",\"GSM\",302,720,3E8,3039,0,-,-,-\r\nOK", 0, -255, -255},
      // Fields are taken with at most four characters.
      {"+QENG: \"servingcell\",\"NOCONN\",\"LTE\",\"FDD\",302,720,1,98,5110,12,3,3,64,-1234,-10,-66,14", 0, -66, -123},
      {"+QENG: \"servingcell\",\"NOCONN\",\"LTE\",\"FDD\",302,720,1,98,5110,12,3,3,64,abc,-10,-66,14", 0, -66, -255},
      {"+QENG: \"servingcell\",\"NOCONN\",\"LTE\",\"FDD\",302,720,1,98,5110,12,3,3,64,-97,-10,x7,14", 0, -255, -255},
      // Too few fields: no values.
      {"+QENG: \"servingcell\",\"NOCONN\",\"LTE\",\"FDD\"", 0, -255, -255},
      // Failures: no +QENG, no LTE in field 2.
      {"\r\nOK\r\n", 1, -255, -255},
      {"+QENG: \"servingcell\",\"SEARCH\"\r\nOK", 1, -255, -255},
      {"+QENG: \"servingcell\",\"NOCONN\",\"WCDMA\",302,720,3E8,3039,0,1,2,3,4\r\nOK", 1, -255, -255},
      {"+QENG: ", 1, -255, -255},
      {"", 1, -255, -255},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.reply);
    // Both start at 1, which no row expects, so a parser that left an output unwritten on failure
    // would be noticed.
    std::int32_t rssi = 1, rsrp = 1;
    EXPECT_EQ(cell_parseQeng(r.reply, &rssi, &rsrp), r.rc);
    EXPECT_EQ(rssi, r.rssi);
    EXPECT_EQ(rsrp, r.rsrp);
  }
  // A null reply must be answered with the same failure code as an empty one.
  std::int32_t rssi = 0, rsrp = 0;
  EXPECT_EQ(cell_parseQeng(nullptr, &rssi, &rsrp), 1);
}

}  // namespace
