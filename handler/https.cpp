// The HTTPS port: the main router over TLS, for the relay cloud's sub domain.
#include <algorithm>
#include <memory>

#include "common/acme/manager.h"
#include "common/httpd/server.h"
#include "common/httpd/tls.h"
#include "common/logger/logger.h"
#include "handler/handler.h"

namespace dirod::handler {

// Hands StartHTTPSListener to tasks_; a failure, such as a sub domain that is not allocated yet,
// ends in a debug log line and does not reach the caller.
void Handler::startHTTPSTask() {
  tasks_.Go("StartHTTPSListener", [this] {
    if (common::Error err = StartHTTPSListener(); err.Failed()) {
      logger::Std().Debugf("https listener: %s", err.Text());
    }
  });
}

// The policy and host callbacks capture this, so the handler must outlive the manager.
std::shared_ptr<acme::Manager> Handler::newCertManager() {
  acme::ManagerOptions o;
  o.client.directoryURL = conf.LetsEncryptAPI;
  o.client.caFile = conf.AcmeCAFile;
  o.cacheDir = conf.CertDir;
  // Exactly the sub domain held at the time of each request.
  o.policy = [this](const std::string& host) -> common::Error {
    const std::string sub = rizudevuzConf.SubDomain();
    if (host != sub) {
      return common::Errorf("receive %s request, but only %s host is allowed", host, sub);
    }
    return {};
  };
  o.host = [this] { return rizudevuzConf.SubDomain(); };
  if (conf.Waits.AcmeRetry.count() > 0) o.retry = conf.Waits.AcmeRetry;
  // The ceiling may not lie below the first delay: with a retry of 10 minutes and a maxRetry of 5,
  // maxRetry becomes 10.
  o.maxRetry = std::max(o.maxRetry, o.retry);
  return std::make_shared<acme::Manager>(std::move(o));
}

common::Error Handler::StartHTTPSListener() {
  const std::string sub = rizudevuzConf.SubDomain();
  if (sub.empty()) return common::Error::New("no sub domain allocated yet");
  logger::Std().Infof("start listen at %s with lets encrypt URL: %s", sub, conf.LetsEncryptAPI);
  // Checked before the narrowing cast below, where 65536 would wrap to 0. Port 0 passes.
  if (conf.ListenPortHTTPS < 0 || conf.ListenPortHTTPS > 65535) {
    return common::Errorf("listen tcp :%d: invalid port", conf.ListenPortHTTPS);
  }
  std::shared_ptr<acme::Manager> manager = newCertManager();
  auto tls = std::make_shared<httpd::TLSOptions>();
  tls->protocols = manager->Protocols();
  // The manager's own protocols stay first; ordinary web clients need http/1.1 in the list to
  // agree on a protocol.
  tls->protocols.push_back("http/1.1");
  tls->getCertificate = [manager](const httpd::ClientHello& hello) {
    return manager->GetCertificate(hello);
  };
  // The main port's caps and time-outs.
  httpd::ServerOptions opts;
  opts.port = static_cast<uint16_t>(conf.ListenPortHTTPS);
  opts.baseContext = gCtx;
  if (conf.BodyReadTimeout.count() > 0) {
    // Rounding up keeps a positive time-out below one millisecond from turning into 0.
    opts.bodyReadTimeout = std::chrono::ceil<std::chrono::milliseconds>(conf.BodyReadTimeout);
  }
  opts.tls = std::move(tls);
  auto server = std::make_shared<httpd::Server>(Router().AsHandler(), opts);
  if (common::Error err = server->Listen(); err.Failed()) return err;
  // The callback shares ownership of the server, so a later shutdown still finds it alive.
  // Registered only once Listen has succeeded.
  RegisterListener([server] { (void)server->Shutdown(std::chrono::seconds(5)); });
  // The certificate is obtained ahead of the handshakes, for as long as the port serves.
  manager->Start(gCtx);
  common::Error err = server->Serve();
  // Reached when Serve returns, with or without an error, so the manager does not run on without
  // its port.
  manager->Stop();
  return err;
}

}  // namespace dirod::handler
