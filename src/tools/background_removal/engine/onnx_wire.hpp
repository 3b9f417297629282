#pragma once
// Just enough of the protobuf wire format to walk the fields of an ONNX file
// without a protobuf library: every read is bounded by the bytes given.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace kelvora::background_removal::onnx_wire {

class WireReader {
 public:
  explicit WireReader(std::span<const uint8_t> bytes) : p_(bytes.data()), end_(bytes.data() + bytes.size()) {}

  bool at_end() const { return p_ >= end_; }

  bool next(uint32_t& field, uint32_t& wire) {
    uint64_t key = 0;
    if (!varint(key)) return false;
    field = uint32_t(key >> 3);
    wire = uint32_t(key & 7);
    return field != 0;
  }

  bool varint(uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (p_ >= end_) return false;
      const uint8_t b = *p_++;
      v |= uint64_t(b & 0x7f) << shift;
      if (!(b & 0x80)) return true;
    }
    return false;
  }

  bool bytes(std::span<const uint8_t>& out) {
    uint64_t n = 0;
    if (!varint(n) || n > uint64_t(end_ - p_)) return false;
    out = std::span<const uint8_t>(p_, size_t(n));
    p_ += n;
    return true;
  }

  bool fixed32(uint32_t& v) {
    if (size_t(end_ - p_) < 4) return false;
    v = uint32_t(p_[0]) | uint32_t(p_[1]) << 8 | uint32_t(p_[2]) << 16 | uint32_t(p_[3]) << 24;
    p_ += 4;
    return true;
  }

  bool skip(uint32_t wire) {
    uint64_t v = 0;
    std::span<const uint8_t> s;
    switch (wire) {
      case 0: return varint(v);
      case 1: return advance(8);
      case 2: return bytes(s);
      case 5: return advance(4);
      default: return false;  // groups are not used by ONNX
    }
  }

 private:
  bool advance(size_t n) {
    if (size_t(end_ - p_) < n) return false;
    p_ += n;
    return true;
  }
  const uint8_t* p_;
  const uint8_t* end_;
};

// Calls `on_field(field, wire, reader)` for each field; the callback must
// consume the value (or return false to stop with an error).
template <typename F>
inline bool each_field(std::span<const uint8_t> message, F&& on_field) {
  WireReader r(message);
  while (!r.at_end()) {
    uint32_t field = 0, wire = 0;
    if (!r.next(field, wire)) return false;
    if (!on_field(field, wire, r)) return false;
  }
  return true;
}

// The first length-delimited field of that number.
inline std::optional<std::span<const uint8_t>> first_message(std::span<const uint8_t> message, uint32_t number) {
  std::optional<std::span<const uint8_t>> found;
  const bool ok = each_field(message, [&](uint32_t field, uint32_t wire, WireReader& r) {
    if (field == number && wire == 2 && !found) {
      std::span<const uint8_t> s;
      if (!r.bytes(s)) return false;
      found = s;
      return true;
    }
    return r.skip(wire);
  });
  if (!ok) return std::nullopt;
  return found;
}

}  // namespace kelvora::background_removal::onnx_wire
