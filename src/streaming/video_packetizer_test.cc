#include "src/streaming/video_packetizer.h"

#include "src/streaming/fec.h"

#include <gtest/gtest.h>

#include <chrono>
#include <tuple>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(VideoPacketizer, ParityPlanKeepsTheClientsCountAndTheFieldLimits) {
  struct case_t {
    int data, percentage, min_parity;
    int parity, expected_percentage;
    bool raised;
  };
  const std::vector<case_t> cases = {
    {2, 20, 0, 1, 20, false},
    {212, 20, 0, 43, 20, false},  // 212 + 43 = 255
    {3, 20, 2, 2, 66, true},      // ceil(0.6) = 1 is below the minimum of 2
    {3, 20, 1, 1, 20, false},
    {4, 0, 5, 0, 0, false},       // a frame sent without parity stays without
    {1, 20, 3, 3, 255, true},     // 300 % does not fit the field: 255 % gives ceil(2.55) = 3
    {1, 20, 4, 3, 255, true},
    {10, 20, 250, 26, 255, true},
    {200, 20, 250, 54, 27, true},  // 255 - 200 = 55 is not a whole-percent count; 54 is
    {212, 1, 4, 5, 2, true},       // 1 % gives only 3; 2 % the next count the client can derive
    {252, 1, 3, 3, 1, false},
    {254, 1, 2, 0, 0, false},      // 1 % would need 3 parity shards past 255: none
    {255, 20, 0, 0, 0, false},     // 255 data shards leave no room for parity
  };
  for (const auto &c : cases) {
    const auto plan = stream::plan_parity(c.data, c.percentage, c.min_parity);
    EXPECT_EQ(std::tie(plan.parity_packets, plan.percentage, plan.raised),
              std::tie(c.parity, c.expected_percentage, c.raised))
      << c.data << " data, " << c.percentage << " %, minimum " << c.min_parity;
    EXPECT_EQ(plan.parity_packets, (c.data * plan.percentage + 99) / 100);
    EXPECT_LE(c.data + plan.parity_packets, 255);
  }
}

TEST(VideoPacketizer, TimestampsAndLatencyField) {
  const std::vector<std::pair<std::chrono::nanoseconds, std::uint32_t>> stamps = {
    {0ns, 0},
    {1s, 90000},
    {50000ns, 4},    // 4.5 ticks: to the even 4
    {150000ns, 14},  // 13.5: to the even 14
    {50001ns, 5},
    {-50000ns, static_cast<std::uint32_t>(-4)},  // -4.5: to the even -4, modulo 2^32
    {std::chrono::hours(14), static_cast<std::uint32_t>(90000ull * 3600 * 14)},
  };
  for (auto [since, ticks] : stamps) {
    EXPECT_EQ(stream::video_rtp_timestamp(since), ticks) << since.count();
  }
  EXPECT_EQ(stream::video_rtp_timestamp(-1s), static_cast<std::uint32_t>(-90000));

  const std::vector<std::pair<std::chrono::nanoseconds, std::uint16_t>> latencies = {
    {-150000ns, 0}, {-149999ns, 0}, {0ns, 0}, {49999ns, 0}, {50000ns, 1}, {2500us, 25}, {2549us, 25},
    {2550us, 26}, {10s, 65535},
  };
  for (auto [elapsed, field] : latencies) {
    EXPECT_EQ(stream::frame_latency_field(elapsed), field) << elapsed.count();
  }
}

TEST(VideoPacketizer, SplitsAFrameIntoHeaderedPacketsAndBlocks) {
  fec_init();
  stream::video_packetizer_t packetizer;
  EXPECT_FALSE(packetizer.split({}, {}, 16, 20));
  EXPECT_FALSE(packetizer.split({}, {}, 65537, 20));

  // 2000 bytes with packet size 1024: 1008 + 1000 payload bytes, one block of 2 + 1.
  std::vector<std::uint8_t> frame(2000, 0x33);
  ASSERT_TRUE(packetizer.split({.frame_index = 7, .frame_type = 2, .latency = 0x1234}, frame, 1024, 20));
  EXPECT_EQ(packetizer.packet_count(), 2);
  EXPECT_EQ(packetizer.block_count(), 1);
  EXPECT_EQ(packetizer.last_payload_length(), 1000);
  auto &block = packetizer.protect(0, 70000, 0, false);
  ASSERT_EQ(block.data_packets, 2);
  ASSERT_EQ(block.parity_packets, 1);
  std::uint64_t iv = 0;
  packetizer.seal(0xA1B2C3D4, nullptr, iv);
  const std::uint8_t *p0 = block.packet(0);
  EXPECT_EQ(std::vector<std::uint8_t>(p0, p0 + 8), (std::vector<std::uint8_t>{0x90, 0, 0x11, 0x70, 0xA1, 0xB2, 0xC3, 0xD4}));
  // packet index (70000 << 8), frame index 7, flags, 0, 0x10, block byte, FEC info word
  EXPECT_EQ(std::vector<std::uint8_t>(p0 + 16, p0 + 32),
            (std::vector<std::uint8_t>{0x00, 0x70, 0x11, 0x01, 7, 0, 0, 0, 0x05, 0, 0x10, 0x00, 0x40, 0x01, 0x80, 0x00}));
  // frame header: 1, latency, type, last payload length 1000, 0
  EXPECT_EQ(std::vector<std::uint8_t>(p0 + 32, p0 + 40), (std::vector<std::uint8_t>{1, 0x34, 0x12, 2, 0xE8, 0x03, 0, 0}));
  const std::uint8_t *parity = block.packet(2);
  EXPECT_EQ(parity[1], 0);
  EXPECT_EQ(std::vector<std::uint8_t>(parity + 8, parity + 16), std::vector<std::uint8_t>(8, 0));
  EXPECT_EQ(parity[28] | parity[29] << 8 | parity[30] << 16 | parity[31] << 24, 2 << 22 | 2 << 12 | 20 << 4);
  EXPECT_EQ(iv, 0u);

  // Exactly one full packet: the last payload length is the packet's 1008, not 0.
  ASSERT_TRUE(packetizer.split({}, std::vector<std::uint8_t>(1000), 1024, 20));
  EXPECT_EQ(packetizer.packet_count(), 1);
  EXPECT_EQ(packetizer.last_payload_length(), 1008);
}

} // namespace
