// The port mapping on the home router: probeNatPortMapping finds the router (UPnP IGD or
// NAT-PMP), maps the port and starts the one lease refresher of the process.
#include "common/conf/conf.h"
#include "common/dbx/dbx.h"
#include "common/logger/logger.h"
#include "common/portmap/portmap.h"
#include "handler/handler.h"

namespace dirod::handler {

using common::Error;

common::Result<int> Handler::probeNatPortMapping(int internalPort) {
  auto found = discoverGateway(std::chrono::seconds(10));
  if (!found) return found.error();
  std::shared_ptr<portmap::Gateway> gw = *found;
  logger::Std().Infof("nat type: %s", gw->Type());
  auto dev = gw->DeviceAddress();
  if (!dev) return dev.error();
  logger::Std().Infof("device address: %s", *dev);
  auto internal = gw->InternalAddress();
  if (!internal) return internal.error();
  logger::Std().Infof("internal address: %s", *internal);
  auto external = gw->ExternalAddress();
  if (!external) return external.error();
  logger::Std().Infof("external address: %s", *external);
  {
    // Stopping the previous refresher and starting this one are one step.
    common::MutexLock lock(natMu_);
    if (natStop_) natStop_();
    auto [ctx, cancel] = common::Context::WithCancel(gCtx);
    natStop_ = cancel;
    tasks_.Go("refreshNatPortMapping", [this, ctx = ctx, gw, internalPort] {
      refreshNatPortMapping(ctx, gw, internalPort);
    });
  }
  rizudevuzConf.Update([&](RizuDevuzConf::Fields& f) { f.publicIP = *external; });
  return gw->AddPortMapping("tcp", internalPort, "http", std::chrono::seconds(60));
}

void Handler::refreshNatPortMapping(const common::Context& ctx,
                                    std::shared_ptr<portmap::Gateway> gw, int probePort) {
  while (!ctx.WaitFor(conf.Waits.NatRefresh)) {
    // The record's port once a cloud step has set it; the probe's port until then.
    int port = rizudevuzConf.Get().localPort;
    if (port == 0) port = probePort;
    auto mapped = gw->AddPortMapping("tcp", port, "http", std::chrono::seconds(60));
    if (!mapped) {
      logger::Std().Warnf("add port mapping: %s", mapped.error().Text());
      continue;
    }
    bool changed = false;
    rizudevuzConf.Update([&](RizuDevuzConf::Fields& f) {
      if (f.publicPort != *mapped) {
        f.publicPort = *mapped;
        changed = true;
      }
    });
    if (!changed) continue;
    Error err = db->InQuery(ctx, [&](const common::Context& c, dbx::Tx& tx) {
      return conf::SetConfValue(tx, "portmap_public_port", std::to_string(*mapped));
    });
    if (err.Failed()) logger::Std().Warnf("set cloud port mapping got %s", err.Text());
  }
}

void Handler::stopNatRefresher() {
  common::MutexLock lock(natMu_);
  if (natStop_) natStop_();
  natStop_ = nullptr;
}

}  // namespace dirod::handler
