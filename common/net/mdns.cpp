/*
 * Runs one timed DNS-SD browse and hands its entries on as the caller's own type, moving the
 * strings out of the browse result instead of copying them.
 */
#include "common/mdns/mdns.h"

#include "common/net/net.h"

namespace dirod::net {

common::Result<std::vector<MDNSEntry>> DiscoverMDNSServices(const common::Context& ctx,
                                                            const std::string& service,
                                                            const std::string& domain,
                                                            std::chrono::milliseconds timeout) {
  auto [bctx, cancel] = common::Context::WithTimeout(ctx, timeout);
  auto found = mdns::Browse(bctx, service, domain, timeout);
  cancel();
  if (!found) {
    const std::string text = found.error().Text();
    // The failed stage is known only from the error's text, so a cause that begins with "send"
    // must keep that beginning to be reported as a browse failure.
    if (text.rfind("send", 0) == 0) return common::Wrap(found.error(), "Failed to browse");
    return common::Wrap(found.error(), "Failed to create resolver");
  }
  std::vector<MDNSEntry> out;
  for (mdns::Entry& e : *found) {
    out.push_back(MDNSEntry{
        std::move(e.instance), std::move(e.host), e.port, std::move(e.txt), std::move(e.ipv4), {}});
  }
  return out;
}

}  // namespace dirod::net
