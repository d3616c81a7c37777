// The run report: report lines recognised in the console bytes with the time
// of their first byte, LED and trigger timing, statistics and the JSON text.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "sonvel/sim/firmware/report.hpp"

namespace sonvel::sim {
namespace {

constexpr Picos kByte = 1'041'718'750;  // ten bits at 9600 baud from the 16 MHz PIOSC

// The document in `text` as the JSON library itself lays it out (keys in
// their order, two-space indentation): the report is written in pieces, and
// must read the same as if the library had written it whole.
std::string library_layout(const std::string& text) { return nlohmann::ordered_json::parse(text).dump(2) + "\n"; }

// Sends `text` byte after byte from `start`; returns the time after the last byte.
Picos send(RunReport& report, Picos start, const std::string& text) {
  Picos t = start;
  for (const char c : text) {
    report.console_byte(t, static_cast<std::uint8_t>(c));
    t += kByte;
  }
  return t;
}

TEST(Report, ReportLinesAreRecognisedWithTheTimeOfTheirCarriageReturn) {
  RunReport report;
  const Picos banner = from_s(0.001);
  const Picos after_banner = send(report, banner, "\x1b[2JRange Finder example\r\n");
  send(report, after_banner, "\r\n CM_4: 33\r\n");  // directly after the banner's CR LF
  send(report, from_s(4.71), "\r\n CM_4: 365\r\n");
  send(report, from_s(4.83), "\r\n CM_4: -7\r\n");
  send(report, from_s(4.95), "\r\n CM_4: x\r\n");     // not a report
  send(report, from_s(5.05), "\r\n CM_4: 12\r\r\n");  // broken line end
  send(report, from_s(5.07), "x\n CM_4: 13\r\n");     // the line before it ends without CR
  send(report, from_s(5.09), "\r\n CM_4: 12345678901\r\n");  // more digits than an int has
  send(report, from_s(5.15), "\r\n CM_4: 0\r\n");

  ASSERT_TRUE(report.banner_s());
  EXPECT_DOUBLE_EQ(*report.banner_s(), 0.001);
  const auto& reports = report.reports();
  ASSERT_EQ(reports.size(), 4u);
  EXPECT_DOUBLE_EQ(reports[0].t_s, to_s(banner + 26 * kByte));
  EXPECT_EQ(reports[0].cm, 33);
  EXPECT_DOUBLE_EQ(reports[1].t_s, 4.71);
  EXPECT_EQ(reports[1].cm, 365);
  EXPECT_EQ(reports[2].cm, -7);
  EXPECT_DOUBLE_EQ(reports[3].t_s, 5.15);
  EXPECT_EQ(reports[3].cm, 0);
}

TEST(Report, CycleStatisticsBetweenConsecutiveReports) {
  RunReport report;
  send(report, from_s(4.60), "\r\n CM_4: 33\r\n");
  send(report, from_s(4.71), "\r\n CM_4: 33\r\n");
  send(report, from_s(4.83), "\r\n CM_4: 33\r\n");
  send(report, from_s(4.94), "\r\n CM_4: 33\r\n");
  const auto cycle = report.cycle_s();
  ASSERT_TRUE(cycle);
  EXPECT_NEAR(cycle->min, 0.11, 1e-12);
  EXPECT_NEAR(cycle->median, 0.11, 1e-12);  // 0.11, 0.11, 0.12
  EXPECT_NEAR(cycle->max, 0.12, 1e-12);
}

TEST(Report, LedOnIsTheFirstRiseAndOffTheFallAfterIt) {
  RunReport report;
  report.led_edge(from_s(0.030), true);
  report.led_edge(from_s(4.530), false);
  report.led_edge(from_s(9.0), true);
  report.led_edge(from_s(9.5), false);
  EXPECT_DOUBLE_EQ(*report.led_on_s(), 0.030);
  EXPECT_DOUBLE_EQ(*report.led_off_s(), 4.530);
}

TEST(Report, TriggerPulseWidths) {
  RunReport report;
  const double widths_us[] = {10.0, 10.2, 10.1, 10.3};
  Picos t = from_s(4.6);
  for (const double w : widths_us) {
    report.trigger_edge(t, true);
    report.trigger_edge(t + from_us(w), false);
    t += from_s(0.11);
  }
  const auto high = report.trigger_high_us();
  ASSERT_TRUE(high);
  EXPECT_NEAR(high->min, 10.0, 1e-9);
  EXPECT_NEAR(high->median, 10.15, 1e-9) << "even count: mean of the middle two";
  EXPECT_NEAR(high->max, 10.3, 1e-9);
}

TEST(Report, JsonKeysInFixedOrder) {
  RunReport report;
  report.console_byte(from_s(0.001), 0x1b);
  report.led_edge(from_s(0.03), true);
  report.led_edge(from_s(4.53), false);
  report.trigger_edge(from_s(4.55), true);
  report.trigger_edge(from_s(4.55) + from_us(10), false);
  send(report, from_s(4.6), "\r\n CM_4: 33\r\n");
  report.set_run(6.0, 0.1234, "time");
  // Times to the microsecond, pulse widths to the nanosecond, the wall time to
  // the millisecond; trailing zeros are not written.
  EXPECT_EQ(report.json(),
            "{\n"
            "  \"banner_s\": 0.001,\n"
            "  \"led_on_s\": 0.03,\n"
            "  \"led_off_s\": 4.53,\n"
            "  \"reports\": [\n"
            "    {\n"
            "      \"t_s\": 4.6,\n"
            "      \"cm\": 33\n"
            "    }\n"
            "  ],\n"
            "  \"cycle_s\": null,\n"
            "  \"trigger_high_us\": {\n"
            "    \"min\": 10.0,\n"
            "    \"median\": 10.0,\n"
            "    \"max\": 10.0\n"
            "  },\n"
            "  \"simulated_s\": 6.0,\n"
            "  \"wall_s\": 0.123,\n"
            "  \"stopped\": \"time\"\n"
            "}\n");
}

TEST(Report, ValuesAreWrittenAtTheirResolution) {
  RunReport report;
  send(report, from_s(4.5610384), "\r\n CM_4: 33\r\n");
  report.trigger_edge(from_s(4.5), true);
  report.trigger_edge(from_s(4.5) + 10'224'600, false);  // 10.2246 us
  report.set_run(6.0, 0.12345, "a \"quoted\" \x01 \xff stop");
  const std::string json = report.json();
  EXPECT_NE(json.find("\"t_s\": 4.561038,"), std::string::npos) << json;
  EXPECT_NE(json.find("\"min\": 10.225,"), std::string::npos) << json;
  EXPECT_NE(json.find("\"wall_s\": 0.123,"), std::string::npos) << json;
  // Control bytes escaped, a byte that is not UTF-8 replaced: the file stays JSON.
  EXPECT_NE(json.find("\"stopped\": \"a \\\"quoted\\\" \\u0001 \xef\xbf\xbd stop\""), std::string::npos) << json;
}

TEST(Report, EmptyRunGivesNullsAndAnEmptyList) {
  RunReport report;
  report.set_run(0.5, 0.01, "stopped in FaultISR \"hard fault\"");
  const std::string json = report.json();
  EXPECT_NE(json.find("\"banner_s\": null"), std::string::npos) << json;
  EXPECT_NE(json.find("\"reports\": []"), std::string::npos) << json;
  EXPECT_NE(json.find("\"trigger_high_us\": null"), std::string::npos) << json;
  EXPECT_NE(json.find("\"stopped\": \"stopped in FaultISR \\\"hard fault\\\"\""), std::string::npos) << json;
  EXPECT_EQ(json, library_layout(json));
}

// A day's run has hundreds of thousands of readings; the report keeps the
// older ones out of memory. What it writes must not show where they were kept.
TEST(Report, LongListReadsBackInOrderAndStreamsAsOneDocument) {
  RunReport report;
  constexpr int kReadings = 10'000;  // more than are held in memory at once
  Picos t = from_s(4.56);
  for (int i = 0; i < kReadings; ++i) {
    send(report, t, "\r\n CM_4: " + std::to_string(i % 366) + "\r\n");
    t += (110 * kPicosPerMilli);
  }
  report.set_run(1200.0, 1.0, "time");

  const auto reports = report.reports();
  ASSERT_EQ(reports.size(), static_cast<std::size_t>(kReadings));
  for (int i : {0, 4095, 4096, 8191, 8192, kReadings - 1}) {
    EXPECT_EQ(reports[i].cm, i % 366) << "reading " << i;
    EXPECT_DOUBLE_EQ(reports[i].t_s, to_s(from_s(4.56) + i * (110 * kPicosPerMilli))) << "reading " << i;
  }
  const std::string text = report.json();
  EXPECT_EQ(text, library_layout(text));
  const nlohmann::json parsed = nlohmann::json::parse(text);
  ASSERT_EQ(parsed["reports"].size(), static_cast<std::size_t>(kReadings));
  EXPECT_EQ(parsed["reports"][kReadings - 1]["cm"], (kReadings - 1) % 366);
  EXPECT_EQ(parsed["stopped"], "time");
}

}  // namespace
}  // namespace sonvel::sim
