// The preview cache key of texts that are not valid UTF-8.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "core/utf8.hpp"
#include "tools/framework/module_config.hpp"
#include "support/hex_bytes.hpp"

namespace {

using kelvora::tools::get_cache_key;
using kelvora::tools::Json;

std::string key_of(const std::string& text) { return get_cache_key(Json{{"text", text}}); }

std::string hex(std::string_view s) { return kelvora::testing::hex_bytes(s); }

TEST(ModuleConfigKey, ValidTextKeepsItsKey) {
  EXPECT_EQ(key_of("Kelvora"), R"({"text": "Kelvora"})");
  EXPECT_EQ(key_of("Á中😀\n\"\\"), R"({"text": "\u00c1\u4e2d\ud83d\ude00\n\"\\"})");
  EXPECT_EQ(key_of("\xEF\xBF\xBD"), R"({"text": "\ufffd"})");
  EXPECT_EQ(key_of(std::string(1, '\0')), R"({"text": "\u0000"})");
}

TEST(ModuleConfigKey, EachBrokenByteIsWrittenAsItself) {
  EXPECT_EQ(key_of("\xC3" "A"), R"({"text": "\xc3A"})");
  EXPECT_EQ(key_of("a\xE4\xB8"), R"({"text": "a\xe4\xb8"})");
  EXPECT_EQ(key_of("\xED\xA0\x80"), R"({"text": "\xed\xa0\x80"})");
  EXPECT_EQ(get_cache_key(Json{{"\xFF", 1}}), R"({"\xff": 1})");  // keys of a map too
}

TEST(ModuleConfigKey, BrokenTextNeverSharesAKeyWithItsValidLookAlike) {
  struct Case {
    const char* why;
    std::string broken, look_alike;  // the look-alike is valid UTF-8
  };
  const Case cases[] = {
      {"bad continuation", "\xC3" "A", "Á"},
      {"bad continuation (3-byte, second)", "\xE4" "A" "\xAD", "䁭"},
      {"bad continuation (3-byte, third)", "\xE4\xB8" "A", "丁"},
      {"bad continuation (4-byte)", "\xF0\x9F\x98" "A", "😁"},
      {"Latin-1 text", "caf\xE9 au lait", "caf頡u lait"},
      {"truncated at the end", "\xC3", "\xEF\xBF\xBD"},
      {"lone continuation byte", "\x80", "\xEF\xBF\xBD"},
      {"no UTF-8 byte", "\xFF", "\xEF\xBF\xBD"},
      {"five-byte form", "\xF8\x88\x80\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong NUL", "\xC0\x80", std::string(1, '\0')},
      {"overlong 2-byte", "\xC0\x81", "\x01"},
      {"overlong 3-byte", "\xE0\x83\xA9", "é"},
      {"overlong 4-byte", "\xF0\x80\x82\xA9", "©"},
      {"surrogate pair written as halves", "\xED\xA0\xBD\xED\xB8\x80", "😀"},
  };
  for (const auto& c : cases) {
    for (size_t at = 0; at < c.look_alike.size(); at += kelvora::decode_utf8_at(c.look_alike, at).size)
      ASSERT_TRUE(kelvora::decode_utf8_at(c.look_alike, at).valid) << c.why;
    EXPECT_NE(key_of(c.broken), key_of(c.look_alike)) << c.why << ": " << hex(c.broken);
  }
}

TEST(ModuleConfigKey, DifferentTextsHaveDifferentKeys) {
  // Every text of up to three bytes from an alphabet of ASCII, escapes,
  // continuation bytes and lead bytes: valid, broken, too large (F4 90..),
  // surrogates (ED A0..) and overlong (E0 80.., F0 80..) forms alike.
  const unsigned char alphabet[] = {'A', '\\', 'x', 'u', '\0', 0x80, 0x90, 0xA0, 0xA9, 0xBF,
                                    0xC3, 0xE0, 0xED, 0xEF, 0xF0, 0xF4, 0xFF};
  std::vector<std::string> texts = {""};
  for (unsigned char a : alphabet) {
    texts.emplace_back(1, static_cast<char>(a));
    for (unsigned char b : alphabet) {
      texts.push_back({static_cast<char>(a), static_cast<char>(b)});
      for (unsigned char c : alphabet) texts.push_back({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)});
    }
  }
  // Two broken texts the old key mixed up: a value above U+10FFFF and two low halves.
  texts.push_back("\xF4\x90\x80\x80");
  texts.push_back("\xED\xB0\x80\xED\xB0\x80");
  std::set<std::string> keys;
  for (const auto& t : texts) keys.insert(key_of(t));
  EXPECT_EQ(keys.size(), texts.size());
}

}  // namespace
