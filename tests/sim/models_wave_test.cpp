// The picture's recorder on its own: a run of any length keeps a bounded
// number of reading buckets without losing a reading's extremes, and the cycle
// drawn is the first that holds a whole echo and a report line.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>

#include "sonvel/sim/firmware/wave.hpp"

namespace sonvel::sim {
namespace {

void send_line(WaveRecorder& wave, Picos t, const std::string& text) {
  for (const char c : text) wave.console_byte(t, static_cast<std::uint8_t>(c));
}

TEST(WaveRecorder, ReadingsOfADayStayBoundedWithTheirExtremes) {
  WaveRecorder wave({});
  const std::uint64_t count = 800'000;  // a day of reports at one per 110 ms
  for (std::uint64_t i = 0; i < count; ++i) {
    const long cm = static_cast<long>(i % 366);  // 0 .. 365
    send_line(wave, i * 110 * kPicosPerMilli, "\r\n CM_4: " + std::to_string(cm) + "\r\n");
  }
  const auto& buckets = wave.readings();
  EXPECT_LE(buckets.size(), WaveRecorder::kMaxReadingBuckets);
  std::uint64_t total = 0;
  long low = 1000, high = -1;
  for (const auto& b : buckets) {
    total += b.count;
    low = std::min(low, b.low);
    high = std::max(high, b.high);
  }
  EXPECT_EQ(total, count);
  EXPECT_EQ(low, 0);
  EXPECT_EQ(high, 365);
  std::ostringstream svg;
  wave.write_svg(svg, count * 110 * kPicosPerMilli);
  EXPECT_NE(svg.str().find("readings, 0 to 365 cm</title>"), std::string::npos);
}

TEST(WaveRecorder, DrawsTheFirstCycleWithAWholeEchoAndAReport) {
  WaveRecorder wave({});
  auto cycle = [&](Picos start, bool echo, long cm) {
    wave.pin(WaveRecorder::kTrigger, start, true);
    wave.pin(WaveRecorder::kTrigger, start + from_us(10), false);
    if (echo) {
      wave.pin(WaveRecorder::kEcho, start + from_us(471), true);
      wave.pin(WaveRecorder::kEcho, start + from_us(2471), false);
    }
    send_line(wave, start + 50 * kPicosPerMilli, "\r\n CM_4: " + std::to_string(cm) + "\r\n");
  };
  cycle(0, false, 365);                        // no echo
  cycle(110 * kPicosPerMilli, true, 33);       // the one to draw
  cycle(220 * kPicosPerMilli, true, 34);
  wave.pin(WaveRecorder::kTrigger, 330 * kPicosPerMilli, true);
  ASSERT_TRUE(wave.cycle().has_value());
  EXPECT_EQ(wave.cycle()->start, 110 * kPicosPerMilli);
  EXPECT_EQ(wave.cycle()->end, 220 * kPicosPerMilli);
  EXPECT_EQ(wave.cycle()->line, "\r\n CM_4: 33\r\n");
  std::ostringstream svg;
  wave.write_svg(svg, 330 * kPicosPerMilli);
  EXPECT_NE(svg.str().find("echo falls +2.471 ms: high 2.000 ms = 13.51 in at 148 µs/in"), std::string::npos)
      << svg.str();
}

}  // namespace
}  // namespace sonvel::sim
