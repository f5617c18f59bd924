// Cutting a recording as it arrives gives the split of the whole recording.
#include <random>

#include <gtest/gtest.h>

#include "app/chunker/split.hpp"
#include "app/transcribe/piece_cutter.hpp"

namespace orrin::transcribe {
namespace {

// Loud noise with quiet stretches of 0.3 s every `gap` samples (none when 0).
std::vector<float> recording(std::size_t length, std::size_t gap, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> value(-0.5f, 0.5f);
  std::vector<float> out(length);
  for (std::size_t i = 0; i < length; ++i) {
    const bool quiet = gap > 0 && i % gap < 4800;
    out[i] = quiet ? value(random) * 0.001f : value(random);
  }
  return out;
}

TEST(PieceCutter, CutsWhereTheWholeSplitCuts) {
  struct Case {
    std::size_t length;
    std::size_t gap;
  };
  const Case cases[] = {
      {100 * 16000, 0},           // never quiet: overlapping pieces
      {95 * 16000 + 3, 7 * 16000 + 123},
      {200 * 16000, 21 * 16000},  // quiet only here and there
      {448000, 0},
      {448001, 0},
      {1, 0},
      {0, 0},
  };
  for (const Case& c : cases) {
    const std::vector<float> samples = recording(c.length, c.gap, static_cast<unsigned>(c.length));
    const auto expected = chunker::split(samples);
    for (const std::size_t block : {std::size_t{1000}, std::size_t{65536}, std::size_t{500000}}) {
      SCOPED_TRACE(testing::Message() << c.length << " samples, quiet every " << c.gap << ", blocks of " << block);
      PieceCutter cutter;
      std::vector<Piece> pieces;
      std::size_t fed = 0;
      for (;;) {
        while (auto piece = cutter.next()) pieces.push_back(std::move(*piece));
        if (fed == samples.size()) {
          cutter.finish();
          while (auto piece = cutter.next()) pieces.push_back(std::move(*piece));
          break;
        }
        const std::size_t n = std::min(block, samples.size() - fed);
        cutter.append(std::span(samples).subspan(fed, n));
        fed += n;
      }
      ASSERT_EQ(pieces.size(), expected.size());
      for (std::size_t k = 0; k < pieces.size(); ++k) {
        EXPECT_EQ(pieces[k].span, expected[k]);
        EXPECT_TRUE(std::equal(pieces[k].samples.begin(), pieces[k].samples.end(),
                               samples.begin() + static_cast<std::ptrdiff_t>(expected[k].start),
                               samples.begin() + static_cast<std::ptrdiff_t>(expected[k].end)));
        EXPECT_EQ(pieces[k].samples.size(), expected[k].end - expected[k].start);
      }
    }
  }
}

}  // namespace
}  // namespace orrin::transcribe
