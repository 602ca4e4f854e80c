#pragma once
// Look-ups several rules need in the same region of the same account (which instances a group
// manages, which snapshots a launch template names, which functions an event source invokes...):
// made once per (region, name) for the account's scan and handed to every rule run that asks, instead
// of once per rule or once per candidate resource.
//
// A read that throws is remembered too: every later caller gets the same exception, so each rule run
// that depended on it records its own failed look-up. Concurrent callers of the same key wait for the
// first one's read to finish; reads of different keys run in parallel. A read must not ask for
// another shared read (the wait could then run in a circle).
#include <any>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "aws/pacing.hpp"
#include "drossmark/util/time.hpp"

namespace drossmark::core {

class SharedReads {
 public:
  SharedReads() = default;
  SharedReads(const SharedReads&) = delete;
  SharedReads& operator=(const SharedReads&) = delete;

  // The value of make() for this region and name, made on the first call. Every caller of one key
  // must ask for the same type T.
  template <class T, class Make>
  std::shared_ptr<const T> get(const std::string& region, const std::string& name, Make&& make) {
    std::shared_ptr<Entry> entry;
    {
      std::lock_guard lock(mu_);
      auto& slot = entries_[region + '\n' + name];
      if (!slot) slot = std::make_shared<Entry>();
      entry = slot;
    }
    std::unique_lock lock(entry->mu, std::try_to_lock);
    if (!lock.owns_lock()) {
      // Another caller is making it: this thread's place is lent while it waits (aws::pacing).
      const ::aws::pacing::ThreadWaiting waiting;
      lock.lock();
    }
    if (!entry->done) {
      try {
        entry->value = std::make_shared<const T>(make());
      } catch (...) {
        entry->error = std::current_exception();
      }
      entry->done = true;
    }
    if (entry->error) std::rethrow_exception(entry->error);
    return std::any_cast<std::shared_ptr<const T>>(entry->value);
  }

  // A read of the whole account that does not depend on the region (every bucket's configuration,
  // CloudFront's distributions): made once for the account's scan, whichever region asks first. Its key
  // never meets a region's, as no region is named "*".
  template <class T, class Make>
  std::shared_ptr<const T> get_account_wide(const std::string& name, Make&& make) {
    return get<T>(ACCOUNT_WIDE, name, std::forward<Make>(make));
  }

  // The value of a read already made (nullptr when not yet made, being made, or failed), without waiting
  // or starting it: for callers that would otherwise start threads to make reads made long ago.
  template <class T>
  std::shared_ptr<const T> peek(const std::string& region, const std::string& name) {
    std::shared_ptr<Entry> entry;
    {
      std::lock_guard lock(mu_);
      auto it = entries_.find(region + '\n' + name);
      if (it == entries_.end()) return nullptr;
      entry = it->second;
    }
    std::unique_lock lock(entry->mu, std::try_to_lock);
    if (!lock.owns_lock() || !entry->done || entry->error) return nullptr;
    return std::any_cast<std::shared_ptr<const T>>(entry->value);
  }

  static constexpr const char* ACCOUNT_WIDE = "*";

  // The account scan's time limit, a point in time (set by the runner before any rule runs): the reads
  // made through these shared reads (core::shared_call, the reference map) are not begun after it and
  // are cut short at it, as incomplete. None: no limit beyond each read's own.
  void set_deadline(Timestamp deadline) {
    std::lock_guard lock(mu_);
    deadline_ = deadline;
  }
  std::optional<Timestamp> deadline() const {
    std::lock_guard lock(mu_);
    return deadline_;
  }

 private:
  struct Entry {
    std::mutex mu;
    bool done = false;
    std::any value;
    std::exception_ptr error;
  };
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Entry>> entries_;
  std::optional<Timestamp> deadline_;
};

}  // namespace drossmark::core
