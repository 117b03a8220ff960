// Bytes in the content codings servers send, made with zlib, for tests of clients that decode
// them.
//
//   std::string body = test_support::compressed("page", test_support::kGzipBits);
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include <zlib.h>

namespace test_support {

// zlib's window bits for each form: gzip, the zlib format ("deflate" as the standard names it),
// and a bare deflate stream (what some servers send as "deflate").
inline constexpr int kGzipBits = 15 + 16;
inline constexpr int kZlibBits = 15;
inline constexpr int kRawDeflateBits = -15;

inline std::string compressed(std::string_view data, int window_bits) {
  z_stream z{};
  if (::deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, window_bits, 9, Z_DEFAULT_STRATEGY) !=
      Z_OK)
    throw std::runtime_error("deflateInit2");
  std::string out(::deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = ::deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  ::deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate did not finish");
  return out;
}

}  // namespace test_support
