// A per-address limit on expensive work (the password checks of logins).
//
// What it owns. AddressSlots counts, per client address, the holders of a slot; at most
// `perAddress` holders share one address at a time. A caller beyond that waits, in arrival
// order, until a holder of its address leaves or its context ends. Addresses do not share
// slots, so a flood from one address only delays itself. An address without holders or
// waiters keeps no state.
//
// Thread safety: any thread; Acquire blocks its caller only.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/mutex.h"

namespace dirod::auth {

class AddressSlots {
 public:
  explicit AddressSlots(int perAddress) : perAddress_(perAddress < 1 ? 1 : perAddress) {}
  AddressSlots(const AddressSlots&) = delete;
  AddressSlots& operator=(const AddressSlots&) = delete;

  // A held slot; leaving it (destruction) lets the next waiter of its address in.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& o) noexcept : owner_(o.owner_), address_(std::move(o.address_)) {
      o.owner_ = nullptr;
    }
    Slot& operator=(Slot&&) = delete;
    ~Slot();
    explicit operator bool() const { return owner_ != nullptr; }

   private:
    friend class AddressSlots;
    Slot(AddressSlots* owner, std::string address) : owner_(owner), address_(std::move(address)) {}
    AddressSlots* owner_ = nullptr;
    std::string address_;
  };

  // Waits for a slot of `address`; an empty Slot when `ctx` ended first.
  Slot Acquire(const common::Context& ctx, std::string_view address);

  // Holders of `address` now (tests).
  int Holding(std::string_view address);

 private:
  struct PerAddress {
    int holders = 0;
    uint64_t nextTicket = 0;             // the ticket the next arrival draws
    uint64_t serving = 0;                // the lowest ticket not yet let in or given up
    std::map<uint64_t, bool> abandoned;  // tickets whose waiters left before their turn
  };
  void release(const std::string& address) EXCLUDES(mu_);
  // Skips the tickets of waiters that gave up.
  static void skipAbandoned(PerAddress& p);

  const int perAddress_;
  common::Mutex mu_;
  std::condition_variable_any cv_;
  std::map<std::string, PerAddress, std::less<>> addresses_ GUARDED_BY(mu_);
};

}  // namespace dirod::auth
