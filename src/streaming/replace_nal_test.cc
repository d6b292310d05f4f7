/*
 * Checks replace_nal and replace_nal_by_type byte for byte on small hand-made frames. The frames
 * are joined from short unit constants and start codes or length fields; a table feeds them to
 * replace_nal and compares the whole result, so a changed prefix or a disturbed neighbour shows up
 * too. The second test calls the by-type walk directly, since there a missing unit gives an empty
 * optional, while replace_nal hands back an unchanged copy.
 */
#include "src/streaming/replace_nal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using bytes_t = std::vector<std::uint8_t>;

bytes_t cat(std::initializer_list<bytes_t> parts) {
  bytes_t out;
  for (const auto &p : parts) {
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

const bytes_t sc4 = {0, 0, 0, 1};
const bytes_t sc3 = {0, 0, 1};
// H.264 units: SPS (type 7), PPS (8), IDR slice (5); HEVC: VPS (32), SPS (33), PPS (34), IDR slice (19).
const bytes_t sps = {0x67, 0x42, 0xC0, 0x1F, 0xAA};
// One byte longer than sps, so a length field that was not rewritten (5 instead of 6) fails the
// comparison.
const bytes_t sps_new = {0x67, 0x42, 0xC0, 0x1F, 0xBB, 0xCC};
const bytes_t pps = {0x68, 0xCE, 0x38, 0x80};
const bytes_t idr = {0x65, 0x88, 0x84, 0x00, 0x33, 0x12};
// HEVC keeps the type in bits 1 to 6 of the first byte, so 0x42 >> 1 gives 33; H.264 uses the low
// five bits, so 0x67 & 0x1F gives 7.
const bytes_t hevc_vps = {0x40, 0x01, 0x0C, 0x01};
const bytes_t hevc_sps = {0x42, 0x01, 0x01, 0x60, 0x11};
const bytes_t hevc_sps_new = {0x42, 0x01, 0x01, 0x60, 0x22, 0x33};
const bytes_t hevc_pps = {0x44, 0x01, 0xC1};
const bytes_t hevc_idr = {0x26, 0x01, 0xAF, 0x05};

// The field counts the unit alone, not itself: the five bytes of sps become 00 00 00 05 67 42 C0
// 1F AA.
bytes_t len4(const bytes_t &unit) {
  const auto n = unit.size();
  return cat({{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
               static_cast<std::uint8_t>(n)},
              unit});
}
bytes_t len2(const bytes_t &unit) {
  return cat({{static_cast<std::uint8_t>(unit.size() >> 8), static_cast<std::uint8_t>(unit.size())}, unit});
}
// Holds for units of up to 255 bytes; the size of a 300-byte one would be cut to 44.
bytes_t len1(const bytes_t &unit) {
  return cat({{static_cast<std::uint8_t>(unit.size())}, unit});
}

struct case_t {
  std::string name;
  bytes_t frame, old_bytes, new_bytes, expected;
};

TEST(ReplaceNal, AppliesOrLeavesTheFrameAsTheCaseDemands) {
  const bytes_t annex_b = cat({sc4, sps, sc4, pps, sc3, idr});
  // 5001 bytes, so that marker can go in at offset 4100, past the 4096 bytes searched for a direct
  // match and inside the only unit.
  const bytes_t big_idr = cat({{0x65}, bytes_t(5000, 0x11)});
  bytes_t far_old = cat({sc4, big_idr});
  const bytes_t marker = {0x99, 0x98, 0x97};
  far_old.insert(far_old.begin() + 4100, marker.begin(), marker.end());
  // Type 7 by its first byte, so the by-type path takes it up, but 300 does not fit a one-byte
  // length field.
  bytes_t long_unit(300, 0x5A);
  long_unit[0] = 0x67;

  // Old bytes such as 12 34 occur nowhere in their frames, which forces the by-type path.
  const std::vector<case_t> cases = {
    {"old with start code at offset 0", annex_b, cat({sc4, sps}), cat({sc4, sps_new}),
     cat({sc4, sps_new, sc4, pps, sc3, idr})},
    {"old without start code right after one", annex_b, sps, sps_new, cat({sc4, sps_new, sc4, pps, sc3, idr})},
    {"new keeps its own prefix on a direct match", annex_b, sps, len2(sps_new),
     cat({sc4, len2(sps_new), sc4, pps, sc3, idr})},
    {"old inside a unit: the first SPS is replaced by type instead",
     cat({sc4, idr, sc4, sps, sc3, pps}), {0x88, 0x84}, cat({sc4, sps_new}), cat({sc4, idr, sc4, sps_new, sc3, pps})},
    {"PPS by type; new's three-byte start code dropped", annex_b, {0x01, 0x02, 0x03}, cat({sc3, {0x68, 0x77}}),
     cat({sc4, sps, sc4, {0x68, 0x77}, sc3, idr})},
    {"4-byte length fields: unit and field replaced", cat({len4(sps), len4(pps), len4(idr)}), {0x12, 0x34},
     cat({sc4, sps_new}), cat({len4(sps_new), len4(pps), len4(idr)})},
    {"valid only with 2-byte length fields", cat({len2(sps), len2(idr)}), {0x12, 0x34}, len4(sps_new),
     cat({len2(sps_new), len2(idr)})},
    {"1-byte length fields", cat({len1(idr), len1(pps)}), {0x12, 0x34}, {0x68, 0x01},
     cat({len1(idr), len1({0x68, 0x01})})},
    {"a unit too long for 1-byte fields is not written", cat({len1(sps), len1(idr)}), {0x12, 0x34}, long_unit,
     cat({len1(sps), len1(idr)})},
    {"HEVC SPS by type among VPS, SPS, PPS", cat({sc4, hevc_vps, sc4, hevc_sps, sc4, hevc_pps, sc4, hevc_idr}),
     {0x77}, cat({sc4, hevc_sps_new}), cat({sc4, hevc_vps, sc4, hevc_sps_new, sc4, hevc_pps, sc4, hevc_idr})},
    {"HEVC VPS directly", cat({sc4, hevc_vps, sc4, hevc_idr}), cat({sc4, hevc_vps}), cat({sc4, {0x40, 0x01, 0xFF}}),
     cat({sc4, {0x40, 0x01, 0xFF}, sc4, hevc_idr})},
    {"old only beyond 4096 bytes is not matched directly", far_old, marker, {0x65, 0x00},
     far_old},
    {"new of HEVC type 19 has no usable type", cat({sc4, hevc_vps, sc4, hevc_idr}), {0x01, 0x0C},
     cat({sc4, {0x26, 0x01, 0x00}}), cat({sc4, hevc_vps, sc4, hevc_idr})},
    {"new of H.264 type 5 has no usable type", annex_b, {0xC0, 0x1F}, cat({sc4, idr}), annex_b},
    {"no unit of the type in the frame", cat({sc4, idr}), {0x42}, cat({sc4, pps}), cat({sc4, idr})},
    {"empty old", annex_b, {}, sps_new, annex_b},
    {"empty new", annex_b, sps, {}, annex_b},
    {"empty frame", {}, sps, sps_new, {}},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(stream::replace_nal(c.frame, c.old_bytes, c.new_bytes), c.expected) << c.name;
  }
}

TEST(ReplaceNal, ByTypeReportsAFrameWithoutTheType) {
  const bytes_t frame = cat({sc4, sps, sc3, idr});
  EXPECT_FALSE(stream::replace_nal_by_type(frame, false, 8, pps));
  EXPECT_FALSE(stream::replace_nal_by_type({}, true, 33, hevc_sps));
  // An HEVC unit shorter than two bytes never matches.
  EXPECT_FALSE(stream::replace_nal_by_type(cat({sc4, {0x42}}), true, 33, hevc_sps));
  // Unlike replace_nal, the by-type call also takes types that are not parameter sets, here the
  // IDR slice that ends the frame.
  EXPECT_EQ(stream::replace_nal_by_type(frame, false, 5, bytes_t{0x65, 0x01}), cat({sc4, sps, sc3, {0x65, 0x01}}));
}

} // namespace
