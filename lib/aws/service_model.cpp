// ServiceModel: the embedded, trimmed botocore-format models of lib/aws/models/<client-name>.json.
#include <map>
#include <mutex>

#include "aws/protocol.hpp"
#include "aws/wire.hpp"
#include "drossmark/util/embedded.hpp"

namespace aws {
namespace {
// A paginator field is either one text or a list of texts.
std::vector<std::string> text_list(const Json& entry, const char* key) {
  // An absent key, or a value that is neither a string nor an array, gives an empty list, and
  // array elements that are not strings are skipped. Thus "Marker" and ["Marker"] both come back
  // as one element, and callers need handle only lists.
  std::vector<std::string> out;
  auto it = entry.find(key);
  if (it == entry.end()) return out;
  if (it->is_string()) {
    out.push_back(it->get<std::string>());
  } else if (it->is_array()) {
    for (const auto& v : *it)
      if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}
}  // namespace

// The cache lives as long as the process and shares one immutable model per name, so references
// into a model stay good while a caller holds its pointer.
std::shared_ptr<const ServiceModel> ServiceModel::load(const std::string& service_name) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<const ServiceModel>> cache;
  // Held through the parse as well as the lookup: threads asking for the same service at once
  // parse it only once, the later ones finding the first one's result. The cost is that loads of
  // different services wait for each other.
  std::lock_guard<std::mutex> lock(mu);
  if (auto it = cache.find(service_name); it != cache.end()) return it->second;

  auto text = drossmark::embedded::get("lib/aws/models/" + service_name + ".json");
  // Each throw in this function comes before the model is cached, so a failed load leaves no entry
  // and the next call tries again.
  if (!text) throw Error("unknown AWS service \"" + service_name + "\": no service model is built in");
  Json doc;
  try {
    doc = Json::parse(*text);
  } catch (const Json::exception& e) {
    throw Error("the built-in model of " + service_name + " is not valid JSON: " + e.what());
  }
  if (!doc.is_object() || !doc.contains("service"))
    throw Error("the built-in model of " + service_name + " has no \"service\" document");
  Json paginators = doc.contains("paginators") ? doc["paginators"] : Json::object();
  // Moves the service document out of doc, which must not be read for it afterwards. Validation of
  // the inner sections is left to the constructor.
  auto model = std::make_shared<const ServiceModel>(std::move(doc["service"]), std::move(paginators));
  cache.emplace(service_name, model);
  return model;
}

// Keeps the compiled form and its once-flag behind a pointer: a std::once_flag can be neither
// copied nor moved, so holding it directly in ServiceModel would rule out the defaulted moves
// below.
struct ServiceModel::Compiled {
  std::once_flag once;
  std::unique_ptr<const protocol::CompiledModel> model;
};

// Brings both documents into a known form before indexing them. The accessors rely on this: they
// use operator[] on a const Json, which must not be given a missing key, so "metadata",
// "operations" and "shapes" have to exist even when the input lacks them.
ServiceModel::ServiceModel(Json service, Json paginators)
    : service_(std::move(service)), paginators_(std::move(paginators)) {
  if (!service_.is_object()) throw Error("a service model must be a JSON object");
  for (const char* key : {"metadata", "operations", "shapes"})
    if (!service_.contains(key) || !service_[key].is_object()) service_[key] = Json::object();
  // A whole paginators-1.json document ({"pagination": {...}}) is accepted as well as its entries.
  if (paginators_.is_object() && paginators_.contains("pagination") && paginators_["pagination"].is_object())
    paginators_ = Json(paginators_["pagination"]);
  // A missing or malformed paginators document counts as one without entries, so paginator() can
  // call find on it without a check.
  if (!paginators_.is_object()) paginators_ = Json::object();
  // The entries never move once built (the model is not modified after this), so pointers stay valid,
  // also when the model itself is moved.
  const Json& ops = service_["operations"];
  // Indexes by name with pointers into service_, not copies. Any later change to that section of
  // service_ would leave them dangling.
  for (auto it = ops.begin(); it != ops.end(); ++it) operations_.emplace(it.key(), &it.value());
  const Json& shapes = service_["shapes"];
  for (auto it = shapes.begin(); it != shapes.end(); ++it) shapes_.emplace(it.key(), &it.value());
  compiled_ = std::make_unique<Compiled>();
}

// Defaulted here and not in the class, because destroying or moving the owner of a Compiled needs
// its full definition.
ServiceModel::~ServiceModel() = default;
ServiceModel::ServiceModel(ServiceModel&&) noexcept = default;
ServiceModel& ServiceModel::operator=(ServiceModel&&) noexcept = default;

// Compiles on first use, so a model that is only looked up by name never pays for it. Threads
// arriving together wait for the one doing the work. If the compilation throws, call_once leaves
// the flag unset and the next caller tries again.
const protocol::CompiledModel& ServiceModel::compiled() const {
  std::call_once(compiled_->once,
                 [this] { compiled_->model = std::make_unique<const protocol::CompiledModel>(*this); });
  return *compiled_->model;
}

const Json& ServiceModel::metadata() const {
  return service_["metadata"];
}

namespace {
// Text that is absent or not a string reads as empty, which lets signing_name() use emptiness as
// its test for a fallback.
std::string meta_text(const Json& metadata, const char* key) {
  auto it = metadata.find(key);
  return it != metadata.end() && it->is_string() ? it->get<std::string>() : std::string();
}
}  // namespace

std::string ServiceModel::protocol() const {
  return meta_text(metadata(), "protocol");
}
std::string ServiceModel::endpoint_prefix() const {
  return meta_text(metadata(), "endpointPrefix");
}
// The signing name is given only where it differs from the endpoint prefix, so without one the
// prefix is used to sign.
std::string ServiceModel::signing_name() const {
  std::string name = meta_text(metadata(), "signingName");
  return name.empty() ? endpoint_prefix() : name;
}
std::string ServiceModel::api_version() const {
  return meta_text(metadata(), "apiVersion");
}
std::string ServiceModel::service_id() const {
  return meta_text(metadata(), "serviceId");
}

bool ServiceModel::has_operation(const std::string& name) const {
  return operations_.count(name) != 0;
}

// The reference points into this model and is valid only as long as it lives. An unknown name
// throws, so has_operation() is the way to ask first.
const Json& ServiceModel::operation(const std::string& name) const {
  auto it = operations_.find(name);
  if (it == operations_.end())
    throw Error("unknown operation " + name + " for service " + endpoint_prefix() +
                " (add it to lib/aws/models/operations.txt and run scripts/gen-aws-models)");
  return *it->second;
}

std::vector<std::string> ServiceModel::operation_names() const {
  std::vector<std::string> names;
  for (auto it = service_["operations"].begin(); it != service_["operations"].end(); ++it)
    names.push_back(it.key());
  return names;
}

const Json& ServiceModel::shape(const std::string& name) const {
  auto it = shapes_.find(name);
  if (it == shapes_.end()) throw Error("the model of " + endpoint_prefix() + " has no shape named " + name);
  return *it->second;
}

const Json& ServiceModel::shapes() const {
  return service_["shapes"];
}

// No entry means the operation is not paginated as far as the model tells. In an entry that is
// there, absent fields keep their defaults, so callers must expect empty token lists. Of
// "more_results" and "limit_key" only the first text is used.
std::optional<ServiceModel::Paginator> ServiceModel::paginator(const std::string& operation) const {
  auto it = paginators_.find(operation);
  if (it == paginators_.end() || !it->is_object()) return std::nullopt;
  Paginator p;
  p.input_token = text_list(*it, "input_token");
  p.output_token = text_list(*it, "output_token");
  p.result_key = text_list(*it, "result_key");
  if (auto more = text_list(*it, "more_results"); !more.empty()) p.more_results = more.front();
  if (auto limit = text_list(*it, "limit_key"); !limit.empty()) p.limit_key = limit.front();
  return p;
}
}  // namespace aws
