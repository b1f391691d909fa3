// Port mapping on the home router: a UPnP IGD client (miniupnpc) and a NAT-PMP client
// (libnatpmp) behind one Gateway interface.
//
// DiscoverGateway asks both at once (UPnP's SSDP search on the LAN, NAT-PMP to the default
// gateway), waits for both answers and gives the service at the machine's default gateway
// (UPnP before NAT-PMP when both are there), else whichever answered. Sends to the LAN and the
// router: never call it on the host network from a test.
//
// Thread safety: a Gateway may be used from one thread at a time (the probe, then its
// refresher); DiscoverGateway keeps no state.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "common/error.h"

namespace dirod::portmap {

class Gateway {
 public:
  virtual ~Gateway() = default;
  virtual std::string Type() const = 0;  // "UPnP (IGD)" or "NAT-PMP"
  virtual common::Result<std::string> DeviceAddress() = 0;
  virtual common::Result<std::string> InternalAddress() = 0;
  virtual common::Result<std::string> ExternalAddress() = 0;
  // Maps `protocol` ("tcp") `internalPort` for `lease`; the external port the router chose.
  virtual common::Result<int> AddPortMapping(const std::string& protocol, int internalPort,
                                             const std::string& description,
                                             std::chrono::seconds lease) = 0;
};

// The router's port-mapping service found within `timeout`, or the error of the search.
common::Result<std::shared_ptr<Gateway>> DiscoverGateway(std::chrono::milliseconds timeout);

// The default gateway's address from the kernel's route table ("" without one).
std::string DefaultGateway();

}  // namespace dirod::portmap
