/*
 * Answers AWS calls from scripts held in one shared object and logs them. Sessions and clients are
 * thin handles: each holds a shared_ptr to the same FakeAws and forwards to dispatch or
 * dispatch_pages, so a script added later is seen by clients that already exist. The scripts, the
 * log and the list of clients share one mutex, which is released before test callbacks run.
 */
#include "support/fake_aws.hpp"

namespace drossmark::testing {
namespace {
// The order here is service, operation, region, while dispatch takes service, region, operation.
// All are strings, so the compiler won't catch a swap.
std::string key(const std::string& s, const std::string& o, const std::string& r) { return s + "|" + o + "|" + r; }

class FakeClient : public aws::Client {
 public:
  FakeClient(std::shared_ptr<FakeAws> fake, std::string service, std::string region)
      : fake_(std::move(fake)), service_(std::move(service)), region_(std::move(region)) {}
  std::string service_name() const override { return service_; }
  std::string region() const override { return region_; }
  Json call(const std::string& operation, const Json& params) override {
    return fake_->dispatch(service_, region_, operation, params);
  }
  void paginate(const std::string& operation, const Json& params,
                const std::function<bool(const Json&)>& on_page) override {
    fake_->dispatch_pages(service_, region_, operation, params, on_page);
  }
  std::string presign(const std::string& operation, const Json& params, int expires_in) override {
    // Run for its log entry and its errors; the result is dropped. A script for it must use the
    // prefixed name, such as "presign:GetObject".
    fake_->dispatch(service_, region_, "presign:" + operation, params);
    return "https://fake.example/" + service_ + "/" + operation + "?expires=" + std::to_string(expires_in);
  }

 private:
  std::shared_ptr<FakeAws> fake_;
  std::string service_, region_;
};

class FakeSession : public aws::Session {
 public:
  FakeSession(std::shared_ptr<FakeAws> fake, std::string region) : fake_(std::move(fake)), region_(std::move(region)) {}
  std::shared_ptr<aws::Client> client(const std::string& service, const aws::ClientOptions& options) override {
    // A region in the options wins; without one, sts gets "aws-global" and other services the
    // session's region.
    std::string region = options.region.value_or(service == "sts" ? "aws-global" : region_);
    fake_->record_client(service, region);
    return std::make_shared<FakeClient>(fake_, service, region);
  }
  std::optional<std::string> region_name() const override { return region_; }

 private:
  std::shared_ptr<FakeAws> fake_;
  std::string region_;
};
}  // namespace

// Creates the entry if it is new, so repeated setup calls add to one Script. The caller must hold
// mu_.
FakeAws::Script& FakeAws::slot(const std::string& s, const std::string& o, const std::string& r) {
  return scripts_[key(s, o, r)];
}

// A script for the exact region hides the one for "" completely; the two are not merged. The
// caller must hold mu_, and the pointer is for use under that lock.
FakeAws::Script* FakeAws::find(const std::string& s, const std::string& o, const std::string& r) {
  auto it = scripts_.find(key(s, o, r));
  if (it == scripts_.end()) it = scripts_.find(key(s, o, ""));
  return it == scripts_.end() ? nullptr : &it->second;
}

FakeAws& FakeAws::on(const std::string& s, const std::string& o, Json result, const std::string& r) {
  std::lock_guard lock(mu_);
  slot(s, o, r).results.push_back(std::move(result));
  return *this;
}
FakeAws& FakeAws::fail(const std::string& s, const std::string& o, const std::string& code,
                       const std::string& message, int status, const std::string& r) {
  std::lock_guard lock(mu_);
  // The error stays set and outranks results, pages and a handler on the same entry, whatever the
  // order of setup.
  slot(s, o, r).error = aws::ServiceError(code, message, status, o);
  return *this;
}
FakeAws& FakeAws::pages(const std::string& s, const std::string& o, std::vector<Json> pages, const std::string& r) {
  std::lock_guard lock(mu_);
  auto& sc = slot(s, o, r);
  sc.pages = std::move(pages);
  sc.has_pages = true;
  return *this;
}
FakeAws& FakeAws::handle(const std::string& s, const std::string& o, Handler h, const std::string& r) {
  std::lock_guard lock(mu_);
  slot(s, o, r).handler = std::move(h);
  return *this;
}
FakeAws& FakeAws::fallback(const std::string& s, const std::string& o, Json result) {
  std::lock_guard lock(mu_);
  fallbacks_[s + "|" + o] = std::move(result);
  return *this;
}
FakeAws& FakeAws::lenient(bool on) {
  std::lock_guard lock(mu_);
  lenient_ = on;
  return *this;
}

std::vector<FakeCall> FakeAws::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}
std::vector<FakeCall> FakeAws::calls(const std::string& s, const std::string& o) const {
  std::lock_guard lock(mu_);
  std::vector<FakeCall> out;
  for (const auto& c : calls_)
    if (c.service == s && c.operation == o) out.push_back(c);
  return out;
}
std::vector<std::string> FakeAws::clients_made() const {
  std::lock_guard lock(mu_);
  return clients_;
}
void FakeAws::record_client(const std::string& service, const std::string& region) {
  std::lock_guard lock(mu_);
  clients_.push_back(service + "@" + region);
}

std::shared_ptr<aws::Session> FakeAws::session(const std::string& region) {
  // shared_from_this needs this object to be owned by a shared_ptr already. The session then keeps
  // it alive.
  return std::make_shared<FakeSession>(shared_from_this(), region);
}

Json FakeAws::dispatch(const std::string& s, const std::string& r, const std::string& o, const Json& params) {
  Handler handler;
  {
    std::lock_guard lock(mu_);
    // Logged before the lookup, so calls that end in an error are recorded too.
    calls_.push_back({s, r, o, params});
    Script* sc = find(s, o, r);
    if (!sc) {
      if (auto fb = fallbacks_.find(s + "|" + o); fb != fallbacks_.end()) return fb->second;
      if (lenient_) return Json::object();
      throw aws::ServiceError("FakeNotScripted", s + " " + o + " has no scripted result", 400, o);
    }
    if (sc->error) throw *sc->error;
    if (sc->handler) {
      // Copied out so that it runs after the lock is released: mu_ is not recursive, and a handler
      // may use this fake itself.
      handler = sc->handler;
    } else if (!sc->results.empty()) {
      // With results A and B, next goes 0, 1, 2 and then stays at 2, while the index is capped at
      // 1: the calls get A, B, B, and so on.
      const Json& out = sc->results[std::min(sc->next, sc->results.size() - 1)];
      if (sc->next < sc->results.size()) ++sc->next;
      return out;
    } else if (sc->has_pages) {
      return sc->pages.empty() ? Json::object() : sc->pages.front();
    } else {
      return Json::object();
    }
  }
  return handler(params, r);
}

void FakeAws::dispatch_pages(const std::string& s, const std::string& r, const std::string& o, const Json& params,
                             const std::function<bool(const Json&)>& on_page) {
  std::vector<Json> pages;
  {
    std::lock_guard lock(mu_);
    Script* sc = find(s, o, r);
    // Only a plain page script is replayed here; errors and handlers are left to dispatch.
    if (sc && sc->has_pages && !sc->error && !sc->handler) {
      calls_.push_back({s, r, o, params});
      // A copy, so on_page runs without the lock and may make further calls.
      pages = sc->pages;
    }
  }
  if (pages.empty()) {
    // Without copied pages, the single dispatch result is delivered as the only page. The return
    // value of on_page doesn't matter, as nothing follows.
    on_page(dispatch(s, r, o, params));
    return;
  }
  for (const auto& p : pages) {
    // Thrown only when its turn comes, so on_page has already seen the earlier pages. A caller
    // that stops before this page never meets the error.
    if (const Json* e = p.is_object() && p.contains("FakeError") ? &p["FakeError"] : nullptr)
      throw aws::ServiceError(e->value("code", ""), e->value("message", ""), e->value("status", 400), o);
    if (!on_page(p)) return;
  }
}

}  // namespace drossmark::testing
