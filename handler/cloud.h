// The relay-cloud record of the running process (rizuDevuzConf): the cloud host, the account,
// its sub domain and token, and the port mapping. One lock over all fields, held only while
// they are copied or changed, never across a cloud or router request.
//
// Read by the three /cloud routes, the cloud and NAT refreshers and the HTTPS listener's host
// check; the status routes read SubDomain and PublicPort for the public address. Any thread.
#pragma once

#include <functional>
#include <string>

#include "common/mutex.h"

namespace dirod::handler {

class RizuDevuzConf {
 public:
  struct Fields {
    std::string host;  // the option's whole value (may hold several hosts, comma separated)
    std::string username;
    std::string password;  // never logged or replied
    std::string SubDomain;
    std::string token;  // never logged or replied
    std::string publicIP;
    int publicPort = 0;
    int localPort = 0;
  };
  Fields Get() const EXCLUDES(mu_) {
    common::MutexLock l(mu_);
    return f_;
  }
  void Update(const std::function<void(Fields&)>& change) EXCLUDES(mu_) {
    common::MutexLock l(mu_);
    change(f_);
  }
  std::string SubDomain() const EXCLUDES(mu_) {
    common::MutexLock l(mu_);
    return f_.SubDomain;
  }
  int PublicPort() const EXCLUDES(mu_) {
    common::MutexLock l(mu_);
    return f_.publicPort;
  }

 private:
  mutable common::Mutex mu_;
  Fields f_ GUARDED_BY(mu_);
};

}  // namespace dirod::handler
