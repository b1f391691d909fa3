/*
 * Admits callers per address in ticket order: Acquire draws a ticket, sleeps on the one condition
 * variable that the addresses share, and returns a Slot whose destructor gives the place back
 * through release. The counters and the map change only under mu_. A Slot calls back through a
 * plain pointer, so it must be destroyed before its AddressSlots.
 */
#include "common/auth/slots.h"

#include "common/sync/sync.h"

namespace dirod::auth {

AddressSlots::Slot::~Slot() {
  if (owner_ != nullptr) owner_->release(address_);
}

void AddressSlots::skipAbandoned(PerAddress& p) {
  // If ticket 6 gave up while 5 was waiting, admitting 5 moves serving to 6 and this loop moves it
  // to 7; otherwise ticket 7 would never match.
  for (auto it = p.abandoned.find(p.serving); it != p.abandoned.end();
       it = p.abandoned.find(p.serving)) {
    p.abandoned.erase(it);
    ++p.serving;
  }
}

AddressSlots::Slot AddressSlots::Acquire(const common::Context& ctx, std::string_view address) {
  common::MutexLock lock(mu_);
  auto it = addresses_.find(address);
  if (it == addresses_.end()) it = addresses_.emplace(std::string(address), PerAddress{}).first;
  PerAddress& p = it->second;
  const uint64_t ticket = p.nextTicket++;
  if (sync::Wait(cv_, lock, ctx, [&] { return p.serving == ticket && p.holders < perAddress_; })) {
    ++p.serving;
    skipAbandoned(p);
    ++p.holders;
    cv_.notify_all();  // the next ticket may fit as well
    return Slot(this, it->first);
  }
  // Gave up before its turn.
  if (p.serving == ticket) {
    ++p.serving;
    skipAbandoned(p);
    cv_.notify_all();
  } else {
    p.abandoned.emplace(ticket, true);
  }
  // Outstanding tickets keep the entry alive, since their waiters hold a reference into it.
  if (p.holders == 0 && p.serving == p.nextTicket) addresses_.erase(it);
  return Slot();
}

void AddressSlots::release(const std::string& address) {
  {
    common::MutexLock lock(mu_);
    auto it = addresses_.find(address);
    if (it == addresses_.end()) return;
    PerAddress& p = it->second;
    --p.holders;
    if (p.holders == 0 && p.serving == p.nextTicket) addresses_.erase(it);
  }
  cv_.notify_all();
}

int AddressSlots::Holding(std::string_view address) {
  common::MutexLock lock(mu_);
  auto it = addresses_.find(address);
  return it == addresses_.end() ? 0 : it->second.holders;
}

}  // namespace dirod::auth
