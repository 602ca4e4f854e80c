// Shape references, timestamps and wire texts shared by every protocol.
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "aws/protocol.hpp"
#include "drossmark/util/numbers.hpp"
#include "drossmark/util/time.hpp"

namespace aws::protocol {

// --- ShapeRef ---------------------------------------------------------------------------------

ShapeRef::ShapeRef(const ServiceModel& model, const Json& ref) : model_(&model), ref_(&ref) {
  // The object keeps the addresses of the model and of this JSON reference, so both must outlive
  // it and every ShapeRef reached from it.
  auto it = ref.find("shape");
  if (it == ref.end() || !it->is_string())
    throw Error("service model: a shape reference without a shape name");
  name_ = it->get<std::string>();
  shape_ = &model.shape(name_);
  type_ = shape_->value("type", std::string());
}

// Presence alone decides: a key on the reference hides the shape's, even when its value has an
// unusable type. The pointer leads into the model's JSON and lasts as long as that does.
const Json* ShapeRef::trait(std::string_view key) const {
  const std::string k(key);
  if (auto it = ref_->find(k); it != ref_->end()) return &*it;
  if (auto it = shape_->find(k); it != shape_->end()) return &*it;
  return nullptr;
}

// A trait that is absent or not a boolean reads as false. A non-boolean on the reference does not
// fall through to a true on the shape.
bool ShapeRef::flag(std::string_view key) const {
  const Json* t = trait(key);
  return t && t->is_boolean() && t->get<bool>();
}

std::string ShapeRef::text(std::string_view key, const std::string& fallback) const {
  const Json* t = trait(key);
  return t && t->is_string() ? t->get<std::string>() : fallback;
}

// Looks at the reference directly instead of through trait(), which would also find the shape's
// own key.
std::string ShapeRef::ref_text(std::string_view key, const std::string& fallback) const {
  auto it = ref_->find(std::string(key));
  return it != ref_->end() && it->is_string() ? it->get<std::string>() : fallback;
}

const Json& ShapeRef::members() const {
  // Static so that a reference can be returned for a shape without members; callers can loop over
  // the result without a check.
  static const Json empty = Json::object();
  auto it = shape_->find("members");
  return it != shape_->end() && it->is_object() ? *it : empty;
}

ShapeRef ShapeRef::member(const std::string& name) const {
  const Json& m = members();
  auto it = m.find(name);
  if (it == m.end()) throw Error("service model: shape " + name_ + " has no member " + name);
  return ShapeRef(*model_, *it);
}

namespace {
// Returns a reference into the model's JSON, not a copy, because the ShapeRef built from it keeps
// its address.
const Json& sub_ref(const Json& shape, const char* key, const std::string& shape_name) {
  auto it = shape.find(key);
  if (it == shape.end() || !it->is_object())
    throw Error("service model: shape " + shape_name + " has no " + key + " reference");
  return *it;
}
}  // namespace

ShapeRef ShapeRef::list_member() const {
  return ShapeRef(*model_, sub_ref(*shape_, "member", name_));
}
ShapeRef ShapeRef::map_key() const {
  return ShapeRef(*model_, sub_ref(*shape_, "key", name_));
}
ShapeRef ShapeRef::map_value() const {
  return ShapeRef(*model_, sub_ref(*shape_, "value", name_));
}

// An operation without input is normal and gives nullopt; an input object that lacks a shape name
// still throws from the ShapeRef constructor.
std::optional<ShapeRef> input_ref(const ServiceModel& model, const Json& operation) {
  auto it = operation.find("input");
  if (it == operation.end() || !it->is_object()) return std::nullopt;
  return ShapeRef(model, *it);
}

std::optional<ShapeRef> output_ref(const ServiceModel& model, const Json& operation) {
  auto it = operation.find("output");
  if (it == operation.end() || !it->is_object()) return std::nullopt;
  return ShapeRef(model, *it);
}

// --- compiled shapes -------------------------------------------------------------------------

ShapeKind shape_kind(const std::string& type) {
  // The integer and floating widths collapse into one kind each. Any type not listed, the empty
  // text of a missing type included, is read as a string.
  if (type == "structure") return ShapeKind::structure;
  if (type == "list") return ShapeKind::list;
  if (type == "map") return ShapeKind::map;
  if (type == "integer" || type == "long") return ShapeKind::integer;
  if (type == "float" || type == "double") return ShapeKind::floating;
  if (type == "boolean") return ShapeKind::boolean;
  if (type == "timestamp") return ShapeKind::timestamp;
  if (type == "blob") return ShapeKind::blob;
  return ShapeKind::string;
}

namespace {
// Tolerates a value that is not an object, so a malformed part of the model reads as a missing key
// instead of throwing.
const Json* find_key(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::string string_at(const Json& obj, const char* key) {
  const Json* v = find_key(obj, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// As ShapeRef::flag: the reference's trait when it has one (whatever its type), else the shape's.
bool ref_flag(const Json& ref, const Json* shape, const char* key) {
  const Json* v = find_key(ref, key);
  if (!v && shape) v = find_key(*shape, key);
  return v && v->is_boolean() && v->get<bool>();
}
}  // namespace

// Works in two passes. The first creates every shape and its name entry, the second resolves
// references, so a shape may refer to one listed later or to itself. Shapes sit behind unique_ptr,
// so the addresses taken here stay valid while shapes_ grows.
CompiledModel::CompiledModel(const ServiceModel& model) {
  const Json& shapes = model.shapes();
  std::vector<const Json*> sources;
  for (auto it = shapes.begin(); it != shapes.end(); ++it) {
    if (by_name_.count(it.key())) continue;  // the first of duplicate names, as the JSON look-up finds
    auto shape = std::make_unique<CompiledShape>();
    shape->name = it.key();
    shape->kind = shape_kind(string_at(it.value(), "type"));
    const Json* document = find_key(it.value(), "document");
    shape->document = document && document->is_boolean() && document->get<bool>();
    // The key is a view of the name inside the heap-allocated shape, not of the JSON key; moving
    // the unique_ptr below leaves that string where it is.
    by_name_.emplace(shape->name, shape.get());
    // Pushed together with shapes_, so index i means the same shape in both vectors; the second
    // pass relies on it.
    sources.push_back(&it.value());
    shapes_.push_back(std::move(shape));
  }

  // The same resolution and the same errors as ShapeRef, made once instead of per answer element.
  auto resolve = [&](const Json& ref, std::string name, std::string default_wire) {
    // Never throws for a bad reference: the error text is stored and shape stays null, so one
    // broken reference does not stop the rest of the model from compiling.
    CompiledRef out;
    out.name = std::move(name);
    const Json* shape_name = find_key(ref, "shape");
    const Json* source = nullptr;
    if (!shape_name || !shape_name->is_string()) {
      out.error = "service model: a shape reference without a shape name";
    } else if (auto found = by_name_.find(shape_name->get_ref<const std::string&>());
               found == by_name_.end()) {
      out.error =
          "the model of " + model.endpoint_prefix() + " has no shape named " + shape_name->get<std::string>();
    } else {
      out.shape = found->second;
      // The shape's JSON serves as the fallback for the flags below. It stays null for a broken
      // reference, and then only the reference's own flags count.
      source = &model.shape(found->second->name);
    }
    // Taken from the reference alone, as in ShapeRef::ref_text; a locationName on the target shape
    // is ignored.
    const Json* wire = find_key(ref, "locationName");
    out.wire_name = wire && wire->is_string() ? wire->get<std::string>() : std::move(default_wire);
    const std::string location = string_at(ref, "location");
    out.header_bound = location == "header" || location == "headers" || location == "statusCode";
    out.xml_attribute = ref_flag(ref, source, "xmlAttribute");
    out.flattened = ref_flag(ref, source, "flattened");
    return out;
  };
  // Resolves a list's item or a map's key or value. These have no member name, and a missing
  // reference yields a CompiledRef that carries the error instead of a shape.
  auto sub_ref = [&](const Json& shape, const std::string& shape_name, const char* key,
                     const char* default_wire) {
    const Json* ref = find_key(shape, key);
    if (ref && ref->is_object()) return resolve(*ref, "", default_wire);
    CompiledRef broken;
    broken.error = "service model: shape " + shape_name + " has no " + key + " reference";
    return broken;
  };

  // by_name_ is complete from here on, so each look-up made by resolve gives its final answer.
  for (std::size_t i = 0; i < shapes_.size(); ++i) {
    CompiledShape& shape = *shapes_[i];
    const Json& source = *sources[i];
    if (const Json* members = find_key(source, "members"); members && members->is_object()) {
      for (auto it = members->begin(); it != members->end(); ++it) {
        shape.members.push_back(resolve(it.value(), it.key(), it.key()));
        // Keeps the error of the first broken member in model order; later ones remain only on
        // their own CompiledRef.
        if (shape.broken.empty() && !shape.members.back().error.empty())
          shape.broken = shape.members.back().error;
      }
      // Members reading one wire name are chained in model order from the first of them.
      std::unordered_map<std::string_view, int> first_of;
      // Walks backwards so that each member can point at the one after it. With members 0, 1 and 2
      // all read from "x", 2 is entered first, then 1 links to 2 and 0 links to 1, giving the
      // chain 0, 1, 2 with its head at 0.
      for (int m = static_cast<int>(shape.members.size()) - 1; m >= 0; --m) {
        CompiledRef& member = shape.members[static_cast<std::size_t>(m)];
        if (member.header_bound) continue;
        // The keys view the members' wire names, which is sound only because no member is added to
        // the vector after this point.
        auto [at, fresh] = first_of.try_emplace(member.wire_name, m);
        if (!fresh) {
          member.next_same_wire = at->second;
          member.shared_wire = true;
          // The former head must be marked too: it was entered as the only holder of the name,
          // before the clash was known.
          shape.members[static_cast<std::size_t>(at->second)].shared_wire = true;
          at->second = m;
        }
      }
      // Needs a loop of its own, since shared_wire is final only once every member has been
      // chained.
      for (CompiledRef& member : shape.members)
        member.sole_plain_wire = !member.header_bound && !member.shared_wire &&
                                 member.wire_name.find(':') == std::string::npos;
      // Built once the vector is complete: the index views the members' own wire names.
      shape.by_wire.build(shape.members);
    }
    // Only lists get an item and only maps a key and value; in other kinds these stay default,
    // with a null shape and no error text.
    if (shape.kind == ShapeKind::list) shape.item = sub_ref(source, shape.name, "member", "");
    if (shape.kind == ShapeKind::map) {
      shape.key = sub_ref(source, shape.name, "key", "key");
      shape.value = sub_ref(source, shape.name, "value", "value");
    }
  }
}

namespace {
// Mixes the length with the first and last eight bytes: reads only inside the name, one multiply per
// word. Names that share those (rare among a structure's members) only cost a second comparison.
std::uint64_t name_hash(std::string_view name) {
  // Below eight bytes the whole name goes into head and tail stays zero. From 8 to 15 bytes the
  // two words overlap: a 10-byte name reads bytes 0 to 7 and 2 to 9. Zero-filling both first keeps
  // the unused bytes of a short name from varying the hash.
  std::uint64_t head = 0, tail = 0;
  const std::size_t n = name.size();
  if (n >= 8) {
    std::memcpy(&head, name.data(), 8);
    std::memcpy(&tail, name.data() + n - 8, 8);
  } else {
    std::memcpy(&head, name.data(), n);
  }
  std::uint64_t h = head * 0x9E3779B97F4A7C15ull ^ (tail + n) * 0xC2B2AE3D27D4EB4Full;
  // Folds high bits down, because the table's mask looks at the low bits only.
  return h ^ (h >> 29);
}
}  // namespace

void WireIndex::build(const std::vector<CompiledRef>& members) {
  // A power of two, so that the mask can replace a modulo, and at least twice the member count: 4
  // members get 8 slots, 5 get 16. At least half the slots therefore stay empty, which is what
  // ends every probe loop.
  std::size_t size = 8;
  while (size < members.size() * 2) size *= 2;
  slots_.assign(size, Slot{});
  mask_ = size - 1;
  // Ascending order makes the lowest index win a shared wire name, which is also the head of the
  // chain built by CompiledModel.
  for (std::size_t m = 0; m < members.size(); ++m) {
    const CompiledRef& member = members[m];
    if (member.header_bound) continue;
    const std::uint64_t h = name_hash(member.wire_name);
    std::size_t i = h & mask_;
    bool taken = false;
    for (; slots_[i].member >= 0; i = (i + 1) & mask_)
      if (slots_[i].hash == h && slots_[i].name == member.wire_name) {
        taken = true;  // a later member of the same wire name: reached through the chain
        break;
      }
    // The slot stores a view of the member's wire_name, so the members vector must not grow or
    // change its names while the index is in use.
    if (!taken) slots_[i] = Slot{h, member.wire_name, static_cast<int>(m)};
  }
}

int WireIndex::probe(std::uint64_t hash, std::string_view name) const {
  // An index that was never built, as for a shape without members, has no slots to probe and
  // simply finds nothing.
  if (slots_.empty()) return -1;
  // Stops at the first empty slot: entries are never removed, so a name that is present lies
  // before any gap. The hash is compared first to avoid most text comparisons.
  for (std::size_t i = hash & mask_; slots_[i].member >= 0; i = (i + 1) & mask_)
    if (slots_[i].hash == hash && slots_[i].name == name) return slots_[i].member;
  return -1;
}

int WireIndex::find(std::string_view name) const {
  return probe(name_hash(name), name);
}

int WireIndex::find_local(const char* element) const {
  // One pass finds both the end and the start after the last colon: "ns2:Name" is looked up as
  // "Name", and a name without a colon is used whole. The text must end in NUL.
  const char* start = element;
  const char* p = element;
  for (; *p; ++p)
    if (*p == ':') start = p + 1;
  const std::string_view local(start, static_cast<std::size_t>(p - start));
  return probe(name_hash(local), local);
}

const CompiledShape* CompiledModel::shape(std::string_view name) const {
  // The map is keyed by string_view, so the look-up makes no temporary string.
  auto it = by_name_.find(name);
  return it == by_name_.end() ? nullptr : it->second;
}

const std::string* find_header(const std::map<std::string, std::string>& headers, std::string_view name) {
  // The exact spelling is tried first as the quick route; only a miss pays for the scan below. The
  // pointer returned belongs to the caller's map.
  if (auto it = headers.find(std::string(name)); it != headers.end()) return &it->second;
  for (const auto& [k, v] : headers) {
    if (k.size() != name.size()) continue;
    bool same = true;
    // The casts to unsigned char are required: tolower is undefined for negative char values,
    // which bytes above 127 can be.
    for (std::size_t i = 0; i < k.size() && same; ++i)
      same =
          std::tolower(static_cast<unsigned char>(k[i])) == std::tolower(static_cast<unsigned char>(name[i]));
    if (same) return &v;
  }
  return nullptr;
}

// --- timestamps -------------------------------------------------------------------------------

namespace {
// Epoch seconds of 0001-01-01T00:00:00Z and of the last second of 9999: the years a timestamp text
// can hold. Beyond them the microsecond count overflows, so such a number is no timestamp.
constexpr double MIN_EPOCH_SECONDS = -62135596800.0;
// This is 10000-01-01T00:00:00Z, one second past the last one accepted, so fractions within that
// last second still pass.
constexpr double MAX_EPOCH_SECONDS = 253402300800.0;  // exclusive
// NaN fails both comparisons and so counts as out of range.
bool epoch_in_range(double seconds) { return seconds >= MIN_EPOCH_SECONDS && seconds < MAX_EPOCH_SECONDS; }
}  // namespace

namespace {
// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts a leap day at the very end of the year: 2024-02-29 is
  // handled as a day of year 2023.
  y -= m <= 2;
  // Rounds down for negative years as well, so that the year within the 400-year era lies in 0 to
  // 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year from 0; the 153 and 5 reproduce the 31 and 30 day pattern of the
  // months. For 29 February, (153 * 11 + 2) / 5 + 28 gives 365. The -3 wraps in unsigned
  // arithmetic to the intended m - 3.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era has 146097 days, and 719468 is the distance from 0000-03-01 to 1970-01-01. 2024-02-29
  // gives 5 * 146097 + 8765 - 719468 = 19782.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool is_leap(int y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}
// The month must be 1 to 12, as it indexes the table; civil_micros checks that before it calls.
int days_in_month(int y, int m) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : days[m - 1];
}

// A small cursor over the text being parsed.
struct Cursor {
  // Only a view: the text must outlive the cursor.
  std::string_view s;
  std::size_t i = 0;
  bool done() const { return i >= s.size(); }
  // NUL at the end lets callers test for a character without checking done() first.
  char peek() const { return done() ? '\0' : s[i]; }
  bool eat(char c) {
    if (peek() != c) return false;
    ++i;
    return true;
  }
  // Exactly n digits.
  std::optional<int> digits(int n) {
    // On failure the digits already matched stay consumed, so a caller must give up instead of
    // trying another form from here.
    int v = 0;
    for (int k = 0; k < n; ++k) {
      if (done() || !std::isdigit(static_cast<unsigned char>(s[i]))) return std::nullopt;
      v = v * 10 + (s[i++] - '0');
    }
    return v;
  }
  void skip_spaces() {
    while (!done() && s[i] == ' ') ++i;
  }
};

std::optional<std::int64_t> civil_micros(int y, int mo, int d, int h, int mi, int sec, std::int64_t micro,
                                         int offset_seconds) {
  // The month is tested before days_in_month uses it, so the order of these conditions matters.
  if (mo < 1 || mo > 12 || d < 1 || d > days_in_month(y, mo) || h > 24 || mi > 59 || sec > 60)
    return std::nullopt;
  // Hour 24 is allowed only as the end of a day: 2015-01-25T24:00 comes out as 2015-01-26T00:00.
  if (h == 24 && (mi != 0 || sec != 0 || micro != 0)) return std::nullopt;
  if (sec == 60) sec = 59;  // a leap second reads as the second before it
  const std::int64_t days = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  // The offset is subtracted to reach UTC: 10:00 at +02:00 is 08:00 UTC.
  const std::int64_t secs = days * 86400 + h * 3600 + mi * 60 + sec - offset_seconds;
  return secs * 1000000 + micro;
}

std::optional<std::int64_t> parse_iso(std::string_view text) {
  Cursor c{text};
  auto y = c.digits(4);
  if (!y || !c.eat('-')) return std::nullopt;
  auto mo = c.digits(2);
  if (!mo || !c.eat('-')) return std::nullopt;
  auto d = c.digits(2);
  if (!d) return std::nullopt;
  // These defaults make a bare date midnight UTC, and a time without seconds or zone is likewise
  // completed with zeros and UTC.
  int h = 0, mi = 0, sec = 0;
  std::int64_t micro = 0;
  int offset = 0;
  if (!c.done()) {
    if (!c.eat('T') && !c.eat('t') && !c.eat(' ')) return std::nullopt;
    auto hh = c.digits(2);
    if (!hh || !c.eat(':')) return std::nullopt;
    auto mm = c.digits(2);
    if (!mm) return std::nullopt;
    h = *hh;
    mi = *mm;
    if (c.eat(':')) {
      auto ss = c.digits(2);
      if (!ss) return std::nullopt;
      sec = *ss;
      if (c.eat('.') || c.eat(',')) {
        // Each digit is worth a tenth of the one before: ".5" gives 500000 microseconds and
        // ".1234567" gives 123456.
        int n = 0;
        std::int64_t scale = 100000;
        while (!c.done() && std::isdigit(static_cast<unsigned char>(c.peek()))) {
          // Digits beyond microseconds are dropped, as the output has microsecond precision.
          if (n < 6) micro += (c.peek() - '0') * scale;
          scale /= 10;
          ++n;
          ++c.i;
        }
        // A separator with no digit after it is refused.
        if (n == 0) return std::nullopt;
      }
    }
    if (c.eat('Z') || c.eat('z')) {
    } else if (c.peek() == '+' || c.peek() == '-') {
      const int sign = c.peek() == '-' ? -1 : 1;
      ++c.i;
      auto oh = c.digits(2);
      if (!oh) return std::nullopt;
      // The colon is optional, so "+0530" and "+05:30" both give 19800 seconds.
      c.eat(':');
      auto om = c.digits(2);
      if (!om || *oh > 23 || *om > 59) return std::nullopt;
      offset = sign * (*oh * 3600 + *om * 60);
    }
    // Anything left over means the text was not ISO; a valid beginning is not enough.
    if (!c.done()) return std::nullopt;
  }
  return civil_micros(*y, *mo, *d, h, mi, sec, micro, offset);
}

std::optional<std::int64_t> parse_rfc822(std::string_view text) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  Cursor c{text};
  c.skip_spaces();
  // Optional weekday: "Tue,"
  if (!c.done() && std::isalpha(static_cast<unsigned char>(c.peek()))) {
    while (!c.done() && std::isalpha(static_cast<unsigned char>(c.peek()))) ++c.i;
    if (!c.eat(',')) return std::nullopt;
    c.skip_spaces();
  }
  int d = 0, n = 0;
  // Takes one or two digits, so both "5 Jan" and "05 Jan" are read.
  while (!c.done() && std::isdigit(static_cast<unsigned char>(c.peek())) && n < 2) {
    d = d * 10 + (c.peek() - '0');
    ++c.i;
    ++n;
  }
  if (n == 0) return std::nullopt;
  c.skip_spaces();
  // Guards the three-letter comparison below from running short at the end of the text.
  if (c.i + 3 > c.s.size()) return std::nullopt;
  int mo = 0;
  for (int k = 0; k < 12; ++k)
    if (c.s.substr(c.i, 3) == kMonths[k]) mo = k + 1;
  if (mo == 0) return std::nullopt;
  c.i += 3;
  c.skip_spaces();
  // Only four-digit years are read; the two-digit years of old mail dates are refused.
  auto y = c.digits(4);
  if (!y) return std::nullopt;
  c.skip_spaces();
  auto hh = c.digits(2);
  if (!hh || !c.eat(':')) return std::nullopt;
  auto mm = c.digits(2);
  if (!mm) return std::nullopt;
  int sec = 0;
  if (c.eat(':')) {
    auto ss = c.digits(2);
    if (!ss) return std::nullopt;
    sec = *ss;
  }
  c.skip_spaces();
  int offset = 0;
  // The rest of the text must be the zone and nothing else. No zone at all reads as GMT; a numeric
  // one must be a sign and four digits, so "-0800" gives -28800 seconds.
  std::string_view zone = c.s.substr(c.i);
  if (zone.empty() || zone == "GMT" || zone == "UTC" || zone == "UT" || zone == "Z") {
  } else if ((zone[0] == '+' || zone[0] == '-') && zone.size() == 5) {
    Cursor z{zone.substr(1)};
    auto oh = z.digits(2);
    auto om = z.digits(2);
    if (!oh || !om) return std::nullopt;
    offset = (zone[0] == '-' ? -1 : 1) * (*oh * 3600 + *om * 60);
  } else {
    return std::nullopt;
  }
  return civil_micros(*y, mo, d, *hh, *mm, sec, 0, offset);
}

std::optional<std::int64_t> parse_epoch_text(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::size_t i = 0;
  if (text[0] == '-' || text[0] == '+') i = 1;
  // The characters are checked before strtod sees them, because strtod would also take "inf",
  // "nan" and hexadecimal. A sign is accepted only in front, so "2015-01-25" fails at its first
  // hyphen and is left for the ISO reader.
  bool digit = false, dot = false;
  for (std::size_t k = i; k < text.size(); ++k) {
    if (std::isdigit(static_cast<unsigned char>(text[k]))) {
      digit = true;
    } else if (text[k] == '.' && !dot) {
      dot = true;
    } else if (text[k] == 'e' || text[k] == 'E') {
      // Scientific notation ("1.4e9") from JSON numbers written as text: let strtod decide.
      continue;
    } else {
      return std::nullopt;
    }
  }
  if (!digit) return std::nullopt;
  const std::string s(text);
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  // Refuses text that strtod read only in part, such as "1e". The range check comes before the
  // scaling, so the microsecond count cannot overflow.
  if (end != s.c_str() + s.size() || !epoch_in_range(v)) return std::nullopt;
  // Rounded, not truncated: a double near 1.4e9 is exact only to about a quarter of a microsecond.
  return std::llround(v * 1e6);
}
}  // namespace

std::optional<std::int64_t> parse_wire_timestamp(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  // Each reader must match the whole text, so a failed one just passes it on. Digits alone are
  // taken as epoch seconds, never as a compact date.
  if (auto v = parse_epoch_text(text)) return v;
  if (auto v = parse_iso(text)) return v;
  return parse_rfc822(text);
}

std::optional<std::int64_t> parse_param_timestamp(const Json& value) {
  if (value.is_number()) {
    // The double serves the range check; once that has passed, an integer multiplied by 1000000
    // fits 64 bits. Integers are then scaled exactly, without going through the double.
    const double v = value.get<double>();
    if (!epoch_in_range(v)) return std::nullopt;
    if (value.is_number_integer()) return value.get<std::int64_t>() * 1000000;
    return std::llround(v * 1e6);
  }
  if (!value.is_string()) return std::nullopt;
  const std::string text = value.get<std::string>();
  // ISO text goes to Timestamp first; what it declines, such as epoch seconds as text or an RFC
  // 822 date, gets a second chance in the wire reader.
  if (auto t = drossmark::Timestamp::try_parse_iso(text)) return t->unix_micros();
  return parse_wire_timestamp(text);
}

std::string output_timestamp(std::int64_t micros) {
  // Every timestamp of an answer comes through here: written by hand in the form isoformat gives for
  // years 1-9999, the only ones an answer holds; any other goes through Timestamp itself.
  constexpr std::int64_t kMicrosPerDay = 86400LL * 1000000;
  std::int64_t days = micros / kMicrosPerDay;
  std::int64_t rest = micros % kMicrosPerDay;
  // Division truncates towards zero, so instants before 1970 need a borrow: -1 microsecond becomes
  // day -1 with 86399999999 left, the last microsecond of 1969-12-31.
  if (rest < 0) {
    rest += kMicrosPerDay;
    --days;
  }
  // Civil date from days since 1970-01-01 (proleptic Gregorian).
  const std::int64_t z = days + 719468;
  // The inverse of days_from_civil, with years again starting in March. Day 16460 gives era 5, day
  // 5443 of the era, year 14 of the era, day 330 of that year and mp 10, hence 25 January; the
  // month being 1 or 2 adds a year, giving 2015.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2);
  // The writer below has room for four year digits and no sign.
  if (year < 1 || year > 9999) return drossmark::Timestamp::from_unix_micros(micros, 0).isoformat();

  // The longest text, with a fraction, takes 32 characters.
  char buf[40];
  char* p = buf;
  auto put = [&p](std::int64_t v, int width) {
    // Fills from the right and pads with zeros: put(7, 2) writes "07". Digits beyond the width
    // would be lost, so each value must fit its field.
    for (int k = width - 1; k >= 0; --k, v /= 10) p[k] = static_cast<char>('0' + v % 10);
    p += width;
  };
  const std::int64_t secs = rest / 1000000;
  const std::int64_t us = rest % 1000000;
  put(year, 4);
  *p++ = '-';
  put(month, 2);
  *p++ = '-';
  put(day, 2);
  *p++ = 'T';
  put(secs / 3600, 2);
  *p++ = ':';
  put(secs / 60 % 60, 2);
  *p++ = ':';
  put(secs % 60, 2);
  // A fraction is written with all six digits or not at all: half a second is ".500000".
  if (us != 0) {
    *p++ = '.';
    put(us, 6);
  }
  for (char c : std::string_view("+00:00")) *p++ = c;
  return std::string(buf, static_cast<std::size_t>(p - buf));
}

std::string iso8601_text(std::int64_t micros) {
  const auto t = drossmark::Timestamp::from_unix_micros(micros, 0);
  std::string out = t.strftime("%Y-%m-%dT%H:%M:%S");
  if (t.microsecond() != 0) out += t.strftime(".%f");
  return out + "Z";
}

std::string rfc822_text(std::int64_t micros) {
  static const char* const kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto t = drossmark::Timestamp::from_unix_micros(micros, 0);
  // The day table starts on Monday to match weekday(), while month() counts from 1. This form has
  // no place for a fraction, so microseconds are dropped.
  return std::string(kDays[t.weekday()]) + ", " + t.strftime("%d") + " " + kMonths[t.month() - 1] + " " +
         t.strftime("%Y %H:%M:%S") + " GMT";
}

Json epoch_seconds(std::int64_t micros) {
  // A whole second stays an integer, so that its text is "1422172800" with no ".0" behind it.
  if (micros % 1000000 == 0) return Json(micros / 1000000);
  return Json(static_cast<double>(micros) / 1e6);
}

std::string epoch_seconds_text(std::int64_t micros) {
  return scalar_text(epoch_seconds(micros));
}

// --- texts ------------------------------------------------------------------------------------

std::string percent_encode(std::string_view text, bool keep_slash) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Taken as unsigned char, since a negative value would break both isalnum and the index into
  // kHex. Multi-byte UTF-8 text is encoded byte by byte, a space becomes "%20", and "%" itself
  // becomes "%25", so encoding twice changes the result.
  for (unsigned char ch : text) {
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~' || (keep_slash && ch == '/')) {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += kHex[ch >> 4];
      out += kHex[ch & 0xF];
    }
  }
  return out;
}

std::string scalar_text(const Json& value) {
  // Strings must leave before the dump() calls, which would add JSON quotes and escapes.
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  if (value.is_number_integer()) return value.dump();
  if (value.is_number_float()) {
    const double x = value.get<double>();
    // Handled before float_text so that these values get the spellings parse_float_text reads
    // back.
    if (std::isnan(x)) return "NaN";
    if (std::isinf(x)) return x > 0 ? "Infinity" : "-Infinity";
    return drossmark::float_text(x);
  }
  if (value.is_null()) return "";
  // Arrays and objects end here and are written as JSON text.
  return value.dump();
}

Json float_value(double x) {
  // JSON has no number for NaN or the infinities, so they are carried as strings.
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "Infinity" : "-Infinity";
  return x;
}

std::optional<double> parse_float_text(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  // The special words are matched exactly, case included; "nan" or "inf" is refused by the
  // character check below, though strtod would accept it.
  if (text == "NaN") return std::numeric_limits<double>::quiet_NaN();
  if (text == "Infinity") return std::numeric_limits<double>::infinity();
  if (text == "-Infinity") return -std::numeric_limits<double>::infinity();
  if (text.empty()) return std::nullopt;
  for (char ch : text)
    if (!(std::isdigit(static_cast<unsigned char>(ch)) || ch == '-' || ch == '+' || ch == '.' || ch == 'e' ||
          ch == 'E'))
      return std::nullopt;
  const std::string s(text);
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  // The character check lets through shapes such as "1-2" or "1e"; they are refused here because
  // strtod stops before their end.
  if (end != s.c_str() + s.size()) return std::nullopt;
  return v;
}

std::optional<long long> parse_int_text(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  // The sign is set aside and the magnitude built unsigned, because the negative range reaches one
  // further than the positive.
  const bool negative = text[0] == '-';
  const std::size_t start = (text[0] == '-' || text[0] == '+') ? 1 : 0;
  if (start == text.size()) return std::nullopt;
  // Digits only, within long long (a number beyond it is refused, not clamped).
  const unsigned long long limit =
      static_cast<unsigned long long>(std::numeric_limits<long long>::max()) + (negative ? 1 : 0);
  unsigned long long v = 0;
  for (std::size_t k = start; k < text.size(); ++k) {
    const char ch = text[k];
    if (ch < '0' || ch > '9') return std::nullopt;
    const unsigned digit = static_cast<unsigned>(ch - '0');
    // Tests before multiplying, so v never passes the limit. With v at 922337203685477580, a next
    // digit of 7 is accepted for a positive number and 8 is refused; a negative number may still
    // take the 8.
    if (v > (limit - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  // Negated while unsigned, so that the lowest long long, whose magnitude has no positive
  // counterpart, comes out right.
  return negative ? static_cast<long long>(0ULL - v) : static_cast<long long>(v);
}

std::string status_code_name(int status) {
  switch (status) {
    case 301:
      return "PermanentRedirect";
    case 302:
      return "Found";
    case 304:
      return "NotModified";
    case 307:
      return "TemporaryRedirect";
    case 400:
      return "BadRequest";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "NotFound";
    case 405:
      return "MethodNotAllowed";
    case 409:
      return "Conflict";
    case 412:
      return "PreconditionFailed";
    case 413:
      return "RequestEntityTooLarge";
    case 416:
      return "InvalidRange";
    case 429:
      return "TooManyRequestsException";
    case 500:
      return "InternalError";
    case 502:
      return "BadGateway";
    case 503:
      return "ServiceUnavailable";
    case 504:
      return "GatewayTimeout";
    default:
      // A status without a name becomes its own digits, 418 giving "418", so the code is never
      // empty.
      return std::to_string(status);
  }
}

}  // namespace aws::protocol
