#pragma once
// The byte stream between a client and the plug-in, as the host carries it:
// every request, reply and event is one text followed by the four bytes
// 05 07 07 05. A request longer than kMaxRequestSize bytes, its delimiter
// included, is refused.
//
// Thread rules: any thread; constants only.

#include <cstddef>

namespace client_stream {

inline constexpr char kDelimiter[] = "\x05\x07\x07\x05";
inline constexpr size_t kDelimiterSize = sizeof kDelimiter - 1;
inline constexpr size_t kMaxRequestSize = size_t{2} << 20;  // 2 MiB

}  // namespace client_stream
