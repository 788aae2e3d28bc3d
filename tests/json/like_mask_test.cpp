#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "like_mask.h"

namespace {

// The matcher exactly as the system describes it, tried literally: a walk
// over mask and text that, at a "%", tries the rest of the mask at up to 256
// places. Exponential in the number of "%", so only for small inputs.
int reference_like(const char* mask, const char* text) {
  for (int i = 0; i < 256; ++i) {
    if (mask[i] == '%') {
      if (mask[i + 1] == 0) return 1;
      if (text[i] == 0) return 0;
      for (int j = i, tries = 0; text[j] != 0 && tries < 256; ++j, ++tries) {
        if (reference_like(mask + i + 1, text + j)) return 1;
      }
      return 0;
    }
    if ((mask[i] == 0) != (text[i] == 0)) return 0;
    if (mask[i] != '_' && mask[i] != text[i]) return 0;
    if (mask[i] == 0) return 1;
  }
  return 0;
}

// Tries every mask on every text with both matchers and reports the first 10
// disagreements, each as describe(mask, text, the reference's answer) puts
// it; the number of disagreements.
template <class Describe>
int Differences_From_Reference(const std::vector<std::string>& masks,
                               const std::vector<std::string>& texts, Describe describe) {
  int differences = 0;
  for (const auto& m : masks) {
    for (const auto& t : texts) {
      const int want = reference_like(m.c_str(), t.c_str());
      if (Check_Like_Mask(m.c_str(), t.c_str()) != want && ++differences <= 10) {
        ADD_FAILURE() << describe(m, t, want);
      }
    }
  }
  return differences;
}

struct LikeCase {
  std::string mask;
  std::string text;
  int expected;
};

TEST(LikeMask, Cases) {
  const std::string a255(255, 'a');
  const std::string a256(256, 'a');
  const LikeCase cases[] = {
      // Answer markers of the dongle protocol.
      {"%RESP%", "RESP", 1},
      {"%RESP%", "xxRESPyy", 1},
      {"%RESP%", "xxRESP", 1},
      {"%RESP%", "RES", 0},
      {"%RESP%", "resp", 0},
      {"%RESP%", "", 0},
      // Device descriptions.
      {"VORTA%", "VORTA", 1},
      {"VORTA%", "VORTA QX5 USB", 1},
      {"VORTA%", "xVORTA", 0},
      {"VORTA%", "VORT", 0},
      // "_" is one character, never the end.
      {"_", "", 0},
      {"_", "a", 1},
      {"_", "ab", 0},
      {"a_c", "abc", 1},
      {"a_c", "ac", 0},
      {"a%b", "ab", 1},
      {"a%b", "axxb", 1},
      {"a%b", "abx", 0},
      {"a%b", "abxb", 1},
      {"abc", "ABC", 0},
      {"", "", 1},
      {"", "a", 0},
      {"a", "", 0},
      {"%", "", 1},
      {"%", "anything", 1},
      // A "%" inside the mask needs text left at its place.
      {"%%", "", 0},
      {"%%", "a", 1},
      {"a%%", "a", 0},
      {"a%%", "ab", 1},
      {"a%_", "a", 0},
      {"a%_", "ab", 1},
      {"%_%", "", 0},
      // The 256-position walk.
      {a255, a255, 1},
      {a256, a256, 0},
      {std::string(300, 'a'), std::string(300, 'a'), 0},
      {std::string(255, '_'), a255, 1},
      {std::string(256, '_'), a256, 0},
      {a255 + "%", a256 + "bbb", 1},
      {a256 + "%", a256 + "bbb", 0},
      // One "%" tries 256 places: the match at the 257th is not seen.
      {"%b", std::string(255, 'a') + "b", 1},
      {"%b", std::string(256, 'a') + "b", 0},
      {"%b%", std::string(255, 'a') + "bxx", 1},
      {"%b%", std::string(256, 'a') + "bxx", 0},
      // Each "%" starts a walk of its own, with its own limits.
      {"%" + a255, "x" + a255, 1},
      {"%" + a256, "x" + a256, 0},
      {"x%b%c", "x" + std::string(200, 'a') + "b" + std::string(255, 'a') + "c", 1},
      {"x%b%c", "x" + std::string(200, 'a') + "b" + std::string(256, 'a') + "c", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Check_Like_Mask(c.mask.c_str(), c.text.c_str()), c.expected)
        << "mask [" << c.mask << "] text [" << c.text << "]";
  }
}

// Many "%" before a run that is not in the text: tried literally, every split
// of the text between them is tried before the answer is known.
TEST(LikeMask, ManyPercentAgainstLongText) {
  std::string mask;
  for (int i = 0; i < 40; ++i) mask += "%a";
  const std::string text(2000, 'a');
  EXPECT_EQ(Check_Like_Mask((mask + "%b").c_str(), text.c_str()), 0);
  EXPECT_EQ(Check_Like_Mask((mask + "%b").c_str(), (text + "b").c_str()), 1);
  EXPECT_EQ(Check_Like_Mask((mask + "%b%").c_str(), (text + "bc").c_str()), 1);
  EXPECT_EQ(Check_Like_Mask((mask + "%").c_str(), text.c_str()), 1);
  // Three "%" reach at most about 4 x 256 characters into the text.
  EXPECT_EQ(Check_Like_Mask("%a%a%a%b", (std::string(3000, 'a') + "b").c_str()), 0);
  EXPECT_EQ(Check_Like_Mask("%a%a%a%b", (std::string(900, 'a') + "b").c_str()), 1);
}

// Every mask over {a, b, _, %} up to six characters against every text over
// {a, b} up to seven.
TEST(LikeMask, SameAsLiteralWalkOnAllSmallInputs) {
  const char mask_alphabet[] = {'a', 'b', '_', '%'};
  std::vector<std::string> masks{""};
  for (size_t from = 0, len = 1; len <= 6; ++len) {
    const size_t to = masks.size();
    for (size_t m = from; m < to; ++m) {
      for (char c : mask_alphabet) masks.push_back(masks[m] + c);
    }
    from = to;
  }
  std::vector<std::string> texts{""};
  for (size_t from = 0, len = 1; len <= 7; ++len) {
    const size_t to = texts.size();
    for (size_t t = from; t < to; ++t) {
      texts.push_back(texts[t] + 'a');
      texts.push_back(texts[t] + 'b');
    }
    from = to;
  }
  EXPECT_EQ(Differences_From_Reference(masks, texts,
                                       [](const std::string& m, const std::string& t, int want) {
                                         return "mask [" + m + "] text [" + t + "] want " +
                                                std::to_string(want);
                                       }),
            0);
}

// Long runs near the walk's and the tries' limits, with up to two "%".
TEST(LikeMask, SameAsLiteralWalkNearTheLimits) {
  const int run_lengths[] = {0, 1, 126, 253, 254, 255, 256, 257};
  const char* joints[] = {"", "%", "_", "%_", "_%", "%b", "b%", "%%", "%b%"};
  std::vector<std::string> masks;
  for (int p : run_lengths) {
    for (const char* j : joints) {
      // Two "%" in a row try 256 x 256 places: keep the run behind them short.
      const bool two = std::string(j).find("%%") != std::string::npos;
      for (int q : {0, 1, 2, 254, 255, 256}) {
        if (two && q > 2) continue;
        masks.push_back(std::string(p, 'a') + j + std::string(q, 'a'));
        masks.push_back(std::string(p, '_') + j + std::string(q, 'a'));
      }
    }
  }
  std::vector<std::string> texts;
  for (int r : {0, 1, 2, 253, 254, 255, 256, 257, 258, 300}) {
    texts.push_back(std::string(r, 'a'));
    for (int s : {0, 1, 254, 255, 256}) texts.push_back(std::string(r, 'a') + 'b' + std::string(s, 'a'));
  }
  EXPECT_EQ(Differences_From_Reference(masks, texts,
                                       [](const std::string& m, const std::string& t, int want) {
                                         return "mask length " + std::to_string(m.size()) +
                                                " text length " + std::to_string(t.size()) +
                                                " want " + std::to_string(want) + "\nmask [" + m +
                                                "]\ntext [" + t + "]";
                                       }),
            0);
}

}  // namespace
