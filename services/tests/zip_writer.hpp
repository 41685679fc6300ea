/*
 * Builds a zip archive in memory from entries whose bytes are stored uncompressed. Each entry's
 * local header and data go to the output, and its central header goes to a separate buffer. After
 * the last entry, that buffer is appended as the central directory, followed by the end record; a
 * zip64 end record and locator come first when the entry count reaches 0xFFFF. Sizes move into a
 * zip64 extra field when the entry asks for it or the declared size reaches 0xFFFFFFFF.
 */
#pragma once
// Writes zip archives byte by byte so that tests can build what no honest writer makes:
// names with NUL or "..", declared sizes that lie, zip64 sizes, duplicate names.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lorvex::testzip {

struct RawEntry {
  std::string name;  // raw bytes, may hold NUL
  std::string data;  // stored as is (method 0)
  std::optional<std::uint64_t> declared;  // uncompressed size to claim; default data.size()
  bool zip64 = false;                     // sizes in a zip64 extra field
  std::uint32_t unix_mode = 0;            // external attributes' high half, 0 = none
};

// Bitwise reflected CRC-32; `0u - (c & 1u)` is all ones only when the low bit is set, so the
// polynomial is XORed in just then.
inline std::uint32_t crc32(const std::string& s) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : s) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

// Little-endian; the wider writers split into low half first.
inline void put16(std::string& o, std::uint32_t v) {
  o.push_back(static_cast<char>(v & 0xFF));
  o.push_back(static_cast<char>((v >> 8) & 0xFF));
}
inline void put32(std::string& o, std::uint32_t v) {
  put16(o, v & 0xFFFF);
  put16(o, v >> 16);
}
inline void put64(std::string& o, std::uint64_t v) {
  put32(o, static_cast<std::uint32_t>(v));
  put32(o, static_cast<std::uint32_t>(v >> 32));
}

inline std::string build_zip(const std::vector<RawEntry>& entries) {
  std::string out, central;
  for (const auto& e : entries) {
    const std::uint64_t offset = out.size();
    // Only the uncompressed size can lie; the compressed size is always the real data length.
    const std::uint64_t usize = e.declared.value_or(e.data.size());
    const std::uint64_t csize = e.data.size();
    // A declared size of 0x100000000 forces zip64 even with `zip64` false.
    const bool z64 = e.zip64 || usize >= 0xFFFFFFFFu;
    std::string extra;
    if (z64) {
      put16(extra, 0x0001);
      put16(extra, 16);
      put64(extra, usize);
      put64(extra, csize);
    }
    // The CRC covers the stored bytes, whatever size is declared.
    const std::uint32_t crc = crc32(e.data);
    auto header = [&](std::string& o, bool central_header) {
      put32(o, central_header ? 0x02014b50 : 0x04034b50);
      if (central_header) put16(o, (3 << 8) | 45);  // made by: unix
      put16(o, z64 ? 45 : 20);
      put16(o, 0x0800);  // UTF-8 names
      put16(o, 0);       // stored
      put16(o, 0);
      put16(o, 0x21);
      put32(o, crc);
      put32(o, z64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(csize));
      put32(o, z64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(usize));
      put16(o, static_cast<std::uint32_t>(e.name.size()));
      put16(o, static_cast<std::uint32_t>(extra.size()));
      if (central_header) {
        put16(o, 0);
        put16(o, 0);
        put16(o, 0);
        put32(o, e.unix_mode << 16);
        // The offset is cut to 32 bits; the zip64 extra field carries no offset.
        put32(o, static_cast<std::uint32_t>(offset));
      }
      o += e.name;
      o += extra;
    };
    header(out, false);
    out += e.data;
    header(central, true);
  }
  const std::uint64_t cd_offset = out.size();
  const std::uint64_t n = entries.size();
  out += central;
  // From 65535 entries on, the end record's counts saturate at 0xFFFF and the zip64 record carries
  // the real count.
  if (n >= 0xFFFF) {
    const std::uint64_t z64_eocd = out.size();
    put32(out, 0x06064b50);
    put64(out, 44);
    put16(out, 45);
    put16(out, 45);
    put32(out, 0);
    put32(out, 0);
    put64(out, n);
    put64(out, n);
    put64(out, central.size());
    put64(out, cd_offset);
    put32(out, 0x07064b50);
    put32(out, 0);
    put64(out, z64_eocd);
    put32(out, 1);
  }
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, n >= 0xFFFF ? 0xFFFF : static_cast<std::uint32_t>(n));
  put16(out, n >= 0xFFFF ? 0xFFFF : static_cast<std::uint32_t>(n));
  // These stay 32-bit even when a zip64 end record was written.
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, static_cast<std::uint32_t>(cd_offset));
  put16(out, 0);
  return out;
}

}  // namespace lorvex::testzip
