// The datagram plumbing that the responder and the browser share (not part of the package's face).
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "common/error.h"

namespace dirod::mdns {

inline constexpr const char* kGroup = "224.0.0.251";

struct Datagram {
  std::array<uint8_t, 9000> buf{};
  size_t size = 0;
  std::string peerIP;
  int peerPort = 0;
  int ifIndex = 0;
};

// Sends `bytes` to ip:port; a multicast goes out on `ifIndex` (0: the system's choice).
common::Error SendTo(int fd, const std::string& bytes, const std::string& ip, int port,
                     int ifIndex);
// Waits up to `waitMs` for one datagram: true with `out` filled, false when none came.
common::Result<bool> RecvFrom(int fd, int waitMs, Datagram& out);

}  // namespace dirod::mdns
