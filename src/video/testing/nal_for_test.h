// Helpers for tests of the parameter-set code: FFmpeg records around byte
// vectors, NAL units found in and spliced into packets, the reader's view of
// a unit, and units re-assembled bit by bit.
#pragma once

#include "src/video/cbs_bits.h"
#include "src/video/cbs_h264.h"
#include "src/video/cbs_h265.h"
#include "src/video/testing/encode_for_test.h"

#include <algorithm>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace vt::test {

struct codec_ctx_deleter {
  void operator()(AVCodecContext *p) const { avcodec_free_context(&p); }
};
using codec_ctx_t = std::unique_ptr<AVCodecContext, codec_ctx_deleter>;

// The fields the rewrite reads, as a session would have set them.
struct stream_settings_t {
  int width = 0, height = 0, refs = 0;
  AVColorPrimaries primaries = AVCOL_PRI_BT709;
  AVColorTransferCharacteristic trc = AVCOL_TRC_BT709;
  AVColorSpace space = AVCOL_SPC_BT709;
  AVColorRange range = AVCOL_RANGE_MPEG;
};

inline codec_ctx_t make_codec_ctx(const stream_settings_t &s) {
  codec_ctx_t ctx(avcodec_alloc_context3(nullptr));
  ctx->width = s.width;
  ctx->height = s.height;
  ctx->refs = s.refs;
  ctx->color_primaries = s.primaries;
  ctx->color_trc = s.trc;
  ctx->colorspace = s.space;
  ctx->color_range = s.range;
  return ctx;
}

// A packet that borrows the bytes.
struct packet_deleter {
  void operator()(AVPacket *p) const { av_packet_free(&p); }
};
using packet_t = std::unique_ptr<AVPacket, packet_deleter>;

inline packet_t packet_of(const bytes_t &bytes) {
  packet_t p(av_packet_alloc());
  p->data = const_cast<std::uint8_t *>(bytes.data());
  p->size = static_cast<int>(bytes.size());
  return p;
}

template <class Buffer>
bytes_t to_bytes(const Buffer &b) {
  return bytes_t(b.begin(), b.end());
}

inline std::size_t find_bytes(const bytes_t &hay, const bytes_t &needle) {
  if (needle.empty()) {
    return std::string::npos;
  }
  const auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end());
  return it == hay.end() ? std::string::npos : static_cast<std::size_t>(it - hay.begin());
}

// The packet with the first occurrence of `from` replaced by `to` (what the
// sender does with a replacement entry); unchanged when `from` is absent.
inline bytes_t splice(bytes_t packet, const bytes_t &from, const bytes_t &to) {
  const auto at = find_bytes(packet, from);
  if (at != std::string::npos) {
    packet.erase(packet.begin() + static_cast<std::ptrdiff_t>(at),
                 packet.begin() + static_cast<std::ptrdiff_t>(at + from.size()));
    packet.insert(packet.begin() + static_cast<std::ptrdiff_t>(at), to.begin(), to.end());
  }
  return packet;
}

inline int h264_type(std::span<const std::uint8_t> unit) { return unit[0] & 0x1f; }
inline int h265_type(std::span<const std::uint8_t> unit) { return (unit[0] >> 1) & 0x3f; }

// The first unit of that type, framed the way the writer frames a unit.
inline bytes_t framed_unit(const bytes_t &packet, int type, bool hevc) {
  for (const auto unit : cbs::bits::split_annexb(packet)) {
    if ((hevc ? h265_type(unit) : h264_type(unit)) == type) {
      bytes_t out {0, 0, 0, 1};
      out.insert(out.end(), unit.begin(), unit.end());
      return out;
    }
  }
  return {};
}

// A framed unit read alone: the reader's elements, or the error text.
struct unit_view_t {
  std::vector<cbs::bits::element_t> elements;
  std::string error;
};

template <class Context>
unit_view_t view_unit(const bytes_t &framed, Context &ctx) {
  unit_view_t view;
  const cbs::bits::trace_fn trace = [&view](const cbs::bits::element_t &e) { view.elements.push_back(e); };
  try {
    for (const auto unit : cbs::bits::split_annexb(framed)) {
      read_unit(ctx, unit, 0, &trace);
    }
  } catch (const cbs::bits::syntax_error_t &e) {
    view.error = e.text;
  }
  return view;
}

// Every unit of the packet read into a fresh context; empty text on success.
template <class Context>
std::string read_all(const bytes_t &packet, Context &ctx) {
  try {
    for (const auto unit : cbs::bits::split_annexb(packet)) {
      read_unit(ctx, unit, 0);
    }
  } catch (const cbs::bits::syntax_error_t &e) {
    return e.text;
  }
  return {};
}

// The framed unit rebuilt from its first `keep_bits` RBSP bits (NAL header
// included), then `insert` (a string of '0' and '1'), then the unit's bits
// from `resume_at` on, if given; zero bytes at the end are dropped.
inline bytes_t rebuild_unit(const bytes_t &framed, std::size_t keep_bits, const std::string &insert,
                            std::size_t resume_at = std::string::npos) {
  const auto units = cbs::bits::split_annexb(framed);
  const auto rbsp = cbs::bits::unescape(units.at(0), "test unit");
  cbs::bits::syntax_writer_t w("test unit");
  const auto copy = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      w.fixed("bit", 1, (rbsp[i / 8] >> (7 - i % 8)) & 1);
    }
  };
  copy(0, keep_bits);
  for (const char c : insert) {
    w.fixed("bit", 1, c == '1' ? 1 : 0);
  }
  if (resume_at != std::string::npos) {
    copy(resume_at, rbsp.size() * 8);
  }
  auto bytes = w.take();
  while (!bytes.empty() && bytes.back() == 0) {
    bytes.pop_back();  // a unit ends in its stop bit, not in zero bytes
  }
  return cbs::bits::frame_unit(bytes);
}

inline const cbs::bits::element_t *element_named(const unit_view_t &view, const std::string &name) {
  for (const auto &e : view.elements) {
    if (e.name == name) {
      return &e;
    }
  }
  return nullptr;
}

// Position of the first element of that name, or npos.
inline std::size_t position_of(const unit_view_t &view, const std::string &name) {
  const auto *e = element_named(view, name);
  return e ? e->position : std::string::npos;
}

} // namespace vt::test
