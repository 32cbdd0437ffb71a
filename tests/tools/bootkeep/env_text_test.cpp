/*
 * Pins down a text format such as "[tovi];a=1;", where a section token in brackets is followed by
 * param=value pairs that end in semicolons. The write tests load a body into a buffer, let
 * write_env change one param in place and compare the whole text, while the read tests let
 * read_env copy one value into a buffer of a chosen size. Names have to match as a whole, and a
 * result that does not fit is refused. The last two tests cover which words may enter such a text
 * and how the text is taken out of a block image.
 */
#include "tools/bootkeep/env_text.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using bootkeep::read_env;
using bootkeep::write_env;

// One edit and its outcome: `token`, `param` and `value` go to write_env, and `after` is the whole
// body expected afterwards, so damage to a neighbouring section fails the row as well.
struct SetCase {
  const char* name;
  const char* body;
  const char* token;
  const char* param;
  const char* value;  // nullptr deletes
  int result;
  const char* after;
};

TEST(WriteEnv, Table) {
  const SetCase cases[] = {
      {"existing param keeps its place", "[tovi];a=1;b=2;c=3;", "tovi", "b", "9", 0, "[tovi];a=1;b=9;c=3;"},
      {"longer value", "[tovi];a=1;b=2;", "tovi", "a", "12345", 0, "[tovi];a=12345;b=2;"},
      {"new param goes before the next section", "[tovi];a=1;[warn_led];x=0;", "tovi", "b", "2", 0,
       "[tovi];a=1;b=2;[warn_led];x=0;"},
      {"new param in the last section", "[tovi];a=1;", "tovi", "b", "2", 0, "[tovi];a=1;b=2;"},
      {"new section at the end", "[tovi];a=1;", "warn_led", "warn_active", "1", 0,
       "[tovi];a=1;[warn_led];warn_active=1;"},
      {"empty body", "", "tovi", "a", "1", 0, "[tovi];a=1;"},
      {"a suffix of another param is a new param", "[tovi];prev_ir_mode=1;", "tovi", "ir_mode", "0", 0,
       "[tovi];prev_ir_mode=1;ir_mode=0;"},
      {"a prefix of another param is a new param", "[tovi];wdm_rebootEpoch=5;", "tovi", "wdm_reboot", "1", 0,
       "[tovi];wdm_rebootEpoch=5;wdm_reboot=1;"},
      {"token only inside another section's value", "[tovi];a=warn_led];", "warn_led", "b", "1", 0,
       "[tovi];a=warn_led];[warn_led];b=1;"},
      {"token suffix is another section", "[xtovi];a=1;", "tovi", "a", "2", 0, "[xtovi];a=1;[tovi];a=2;"},
      {"param of the other section untouched", "[tovi];a=1;[warn_led];a=5;", "warn_led", "a", "6", 0,
       "[tovi];a=1;[warn_led];a=6;"},
      {"unclosed value keeps the next sections", "[tovi];a=1[warn_led];x=0;", "tovi", "a", "2", 0,
       "[tovi];a=2;[warn_led];x=0;"},
      {"section without a closing ; before the new param", "[tovi][warn_led];", "tovi", "a", "1", 0,
       "[tovi];a=1;[warn_led];"},
      {"delete", "[tovi];a=1;b=2;", "tovi", "a", nullptr, 0, "[tovi];b=2;"},
      {"delete of a missing section", "[tovi];a=1;", "warn_led", "a", nullptr, 0, "[tovi];a=1;"},
  };
  for (const auto& c : cases) {
    char body[1024];
    // write_env edits in place, so the literal is copied to a writable array that leaves room for
    // the text to grow.
    std::strcpy(body, c.body);
    EXPECT_EQ(write_env(body, sizeof body, c.token, c.param, c.value), c.result) << c.name;
    EXPECT_STREQ(body, c.after) << c.name;
  }
}

TEST(WriteEnv, RefusesABodyThatDoesNotFit) {
  char body[32];
  std::strcpy(body, "[tovi];a=1;");
  // The body has 11 characters and "param=", 14 digits and ";" add 21, which makes 32 and leaves
  // no byte for the NUL. One digit less gives 31.
  EXPECT_EQ(write_env(body, sizeof body, "tovi", "param", "12345678901234"), -1);
  // A refusal leaves the body as it was, and the next call relies on that for its starting text.
  EXPECT_STREQ(body, "[tovi];a=1;");
  // Exactly size - 1 characters fit.
  EXPECT_EQ(write_env(body, sizeof body, "tovi", "param", "1234567890123"), 0);
  EXPECT_EQ(std::strlen(body), sizeof body - 1);
}

TEST(ReadEnv, Table) {
  struct Case {
    const char* text;
    const char* token;
    const char* param;
    // Length of the value: 0 is a param that is present but empty, -1 one that is not found or
    // does not fit.
    int result;
    const char* value;
    std::size_t size = 1024;  // of the caller's buffer
  } cases[] = {
      {"[tovi];a=1;b=22;", "tovi", "b", 2, "22"},
      {"[tovi];a=;", "tovi", "a", 0, ""},
      {"[tovi];wdm_rebootEpoch=5;", "tovi", "wdm_reboot", -1, ""},
      {"[tovi];prev_ir_mode=1;", "tovi", "ir_mode", -1, ""},
      {"[tovi];a=warn_led];[x];b=1;", "warn_led", "b", -1, ""},
      {"[tovi];a=1;[warn_led];b=2;eenv;", "warn_led", "b", 1, "2"},
      {"[tovi];a=1;[warn_led];b=2;", "tovi", "b", -1, ""},
      {"[tovi];a=17", "tovi", "a", 2, "17"},
      {"[tovi];a=1[warn_led];", "tovi", "a", 1, "1"},
      {"[tovi];a=1;b=22;", "tovi", "b", 2, "22", 3},  // the value and its NUL fill the buffer
      {"[tovi];a=1;b=22;", "tovi", "b", -1, "", 2},
      {"[tovi];a=;", "tovi", "a", 0, "", 1},
  };
  for (const auto& c : cases) {
    // On the heap and exactly that long, so that a write past it shows
    // in the sanitizer build.
    std::vector<char> value(c.size, '\0');
    EXPECT_EQ(read_env(c.text, c.token, c.param, value.data(), value.size()), c.result)
        << c.text << " " << c.param << " in " << c.size;
    if (c.result >= 0) {
      EXPECT_STREQ(value.data(), c.value) << c.text;
    }
  }
}

TEST(EnvWord, RefusesStructureCharacters) {
  EXPECT_TRUE(bootkeep::env_word_ok("cap_mode", false));
  EXPECT_TRUE(bootkeep::env_word_ok("-12", false));
  EXPECT_TRUE(bootkeep::env_word_ok("", true));
  EXPECT_FALSE(bootkeep::env_word_ok("", false));
  // The flag is true here, which admits even the empty word, so each refusal comes from a
  // character in the word.
  for (const char* bad : {"a;b", "a=b", "[a", "a]", "a b", "a\nb", "a\tb", "\x7f", "\xc3\xa9"}) {
    EXPECT_FALSE(bootkeep::env_word_ok(bad, true)) << bad;
  }
}

TEST(EnvBlock, DecodeEndsAtNulOrErased) {
  std::string img = bootkeep::env_block_image("senv;eenv;");
  char text[64];
  ASSERT_EQ(bootkeep::env_block_decode(reinterpret_cast<const unsigned char*>(img.data()), text, sizeof text), 0);
  EXPECT_STREQ(text, "senv;eenv;");
  // The text starts at byte 4 and is 10 characters long, so this is the byte right after it.
  img[4 + 10] = '\xFF';  // erased flash instead of a NUL
  ASSERT_EQ(bootkeep::env_block_decode(reinterpret_cast<const unsigned char*>(img.data()), text, sizeof text), 0);
  EXPECT_STREQ(text, "senv;eenv;");
  // Six bytes hold "senv;" and its NUL. A short buffer cuts the text and still gives 0, unlike
  // read_env, which answers -1.
  ASSERT_EQ(bootkeep::env_block_decode(reinterpret_cast<const unsigned char*>(img.data()), text, 6), 0);
  EXPECT_STREQ(text, "senv;");
  img[0] = 'X';
  EXPECT_EQ(bootkeep::env_block_decode(reinterpret_cast<const unsigned char*>(img.data()), text, sizeof text), -1);
}

}  // namespace
