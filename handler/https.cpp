// The HTTPS port: the main router over TLS, for the relay cloud's sub domain.
#include "common/logger/logger.h"
#include "handler/handler.h"

namespace dirod::handler {

void Handler::startHTTPSTask() {
  tasks_.Go("StartHTTPSListener", [this] {
    if (common::Error err = StartHTTPSListener()) {
      logger::Std().Debugf("https listener: %s", err.Text());
    }
  });
}

common::Error Handler::StartHTTPSListener() {
  const std::string sub = rizudevuzConf.SubDomain();
  if (sub.empty()) return common::Error::New("no sub domain allocated yet");
  logger::Std().Infof("start listen at %s with lets encrypt URL: %s", sub, conf.LetsEncryptAPI);
  return common::Error::New("https listener: no certificate manager in this build");
}

}  // namespace dirod::handler
