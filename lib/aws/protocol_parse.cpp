// Response parsing for the ec2, query, json, rest-json and rest-xml protocols: typed output from a
// 2xx answer, a ServiceError from any other.
#include <algorithm>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <pugixml.hpp>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <vector>

#include "aws/http.hpp"
#include "aws/kept_answers.hpp"
#include "aws/protocol.hpp"
#include "drossmark/util/hash.hpp"
#include "drossmark/util/json.hpp"
#include "drossmark/util/utf8.hpp"

namespace aws {
using namespace protocol;

namespace {

// A body that does not fit the model; turned into an aws::Error naming the operation.
struct Malformed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string_view trim_view(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string trim(std::string_view s) {
  return std::string(trim_view(s));
}

bool blank(const std::string& body) {
  return std::all_of(body.begin(), body.end(), [](unsigned char c) { return std::isspace(c); });
}

std::string shown(std::string_view text) {
  std::string s(text);
  if (s.size() > 40) {
    s.resize(37);
    s.append("...");
  }
  return "\"" + s + "\"";
}

bool skipped_location(const ShapeRef& member) {
  const std::string loc = member.ref_text("location");
  return loc == "header" || loc == "headers" || loc == "statusCode";
}

// Where a value sits in the answer ("Reservations[0].Instances[2].State"), for error messages only:
// a chain of frames on the readers' stack, turned into text only when something is wrong.
struct Path {
  enum class Step : std::uint8_t { root, member, map_key, index };
  const Path* parent = nullptr;
  Step step = Step::root;
  std::string_view text;  // root text, member name or map key
  std::size_t index = 0;
  std::size_t depth = 0;  // frames above this one

  Path member(std::string_view name) const { return {this, Step::member, name, 0, depth + 1}; }
  Path map_key(std::string_view key) const { return {this, Step::map_key, key, 0, depth + 1}; }
  Path at(std::size_t i) const { return {this, Step::index, {}, i, depth + 1}; }

  std::string str() const {
    switch (step) {
      case Step::root:
        return std::string(text);
      case Step::member: {
        std::string p = parent->str();
        return p.empty() ? std::string(text) : p + "." + std::string(text);
      }
      case Step::map_key:
        return parent->str() + "." + std::string(text);
      case Step::index:
        return parent->str() + "[" + std::to_string(index) + "]";
    }
    return {};
  }
};

bool equals_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// A scalar from its text (XML element, header, query-protocol field).
Json scalar_from_text(ShapeKind kind, std::string_view text, const Path& path) {
  switch (kind) {
    case ShapeKind::integer:
      if (auto v = parse_int_text(text)) return *v;
      throw Malformed("expected an integer for " + path.str() + ", got " + shown(text));
    case ShapeKind::floating:
      if (auto v = parse_float_text(text)) return float_value(*v);
      throw Malformed("expected a number for " + path.str() + ", got " + shown(text));
    case ShapeKind::boolean: {
      if (text == "true") return true;  // as answers write them; any case and spacing is read below
      if (text == "false") return false;
      const std::string_view t = trim_view(text);
      if (equals_nocase(t, "true")) return true;
      if (equals_nocase(t, "false")) return false;
      throw Malformed("expected true or false for " + path.str() + ", got " + shown(text));
    }
    case ShapeKind::timestamp:
      if (auto micros = parse_wire_timestamp(text)) return output_timestamp(*micros);
      throw Malformed("expected a timestamp for " + path.str() + ", got " + shown(text));
    case ShapeKind::blob:
      try {
        return drossmark::base64_decode(trim_view(text));
      } catch (const std::exception&) {
        throw Malformed("expected base64 data for " + path.str());
      }
    default:
      return std::string(text);
  }
}

// Structure members land in the output in model order; each name appears once in a structure, so
// they are appended without the ordered map's search for an existing key.
void append_member(Json& out, const std::string& name, Json&& value) {
  out.get_ref<Json::object_t&>().emplace_back(name, std::move(value));
}

// Per-member scratch of a structure being read: on the stack for the usual sizes.
template <typename T>
class MemberSlots {
 public:
  explicit MemberSlots(std::size_t n)
      : heap_(n > kInline ? n : 0), data_(n > kInline ? heap_.data() : inline_) {
    std::fill(data_, data_ + n, T{});
  }
  T& operator[](std::size_t i) { return data_[i]; }

 private:
  static constexpr std::size_t kInline = 96;
  T inline_[kInline];
  std::vector<T> heap_;
  T* data_;
};

// The readers follow a recursive shape down the answer's own nesting: a limit keeps a hostile
// answer from exhausting the stack.
void check_depth(const Path& path) {
  if (path.depth > drossmark::MAX_JSON_DEPTH)
    throw Malformed("the answer is nested more than " + std::to_string(drossmark::MAX_JSON_DEPTH) +
                    " levels deep");
}

const CompiledShape& usable(const CompiledRef& ref) {
  if (!ref.shape) throw Error(ref.error);
  return *ref.shape;
}

// --- the answer budget ----------------------------------------------------------------------------
// What reading an answer allocates is counted in the answer's share of the process-wide budget
// (wire.hpp) as it is built, so a maximal answer of many small values (a parsed document is many times
// its text) fails the call instead of growing the process: the JSON parser's document value by value,
// the XML parser's document by a bound taken from the text before it is built, and the typed output at
// the size of the document it is read from before it is built, settled at its measured size after.
// The sizes are those of this program's containers and of the allocator's blocks, rounded up.

// One heap block for n bytes: glibc's malloc adds 8 bytes and rounds to 16, 32 at the least.
constexpr std::size_t heap_block(std::size_t n) {
  return n == 0 ? 0 : std::max<std::size_t>(32, (n + 8 + 15) & ~std::size_t{15});
}
// The heap block of a string's text (short ones live inside the string).
constexpr std::size_t text_block(std::size_t capacity) {
  return capacity > 15 ? heap_block(capacity + 1) : 0;
}
constexpr std::size_t VALUE_BYTES = sizeof(Json);
constexpr std::size_t ENTRY_BYTES = sizeof(Json::object_t::value_type);
constexpr std::size_t STRING_BYTES = heap_block(sizeof(Json::string_t));
constexpr std::size_t CONTAINER_BYTES = heap_block(sizeof(Json::array_t));

// The heap a JSON value holds (its own slot is its parent's), as the allocator gave it.
std::size_t footprint(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return STRING_BYTES + text_block(v.get_ref<const Json::string_t&>().capacity());
    case Json::value_t::array: {
      const auto& a = v.get_ref<const Json::array_t&>();
      std::size_t n = CONTAINER_BYTES + heap_block(a.capacity() * VALUE_BYTES);
      for (const Json& item : a) n += footprint(item);
      return n;
    }
    case Json::value_t::object: {
      const auto& o = v.get_ref<const Json::object_t&>();
      std::size_t n = CONTAINER_BYTES + heap_block(o.capacity() * ENTRY_BYTES);
      for (const auto& [key, item] : o) n += text_block(key.capacity()) + footprint(item);
      return n;
    }
    case Json::value_t::binary:
      return heap_block(sizeof(Json::binary_t)) + heap_block(v.get_binary().capacity());
    default:
      return 0;
  }
}

}  // namespace

std::size_t json_footprint(const Json& value) { return VALUE_BYTES + footprint(value); }

namespace {

// An upper bound of what pugixml allocates for a text: the copy of the text it parses in place, a
// node for every element and one for the text before each tag (each begins at a '<'), an attribute for
// every '=', and a page of slack. Its node and attribute records are 8 and 5 pointers.
std::size_t xml_document_bound(std::string_view text) {
  std::size_t tags = 0, equals = 0;
  for (const char c : text) {
    tags += c == '<';
    equals += c == '=';
  }
  return heap_block(text.size() + 1) + (2 * tags + 2) * 8 * sizeof(void*) + equals * 5 * sizeof(void*) +
         (std::size_t{32} << 10);
}

// What one answer's reading holds: its parser's document until the reading ends, and its typed
// output, kept in the answer's share (until the call lets the answer go) once it is built.
class ParseBudget {
 public:
  ParseBudget(const HttpResponse& response, const ServiceModel& model, const std::string& operation)
      : share_(response.budget_hold.get()), model_(&model), operation_(&operation) {}
  ParseBudget(const ParseBudget&) = delete;
  ParseBudget& operator=(const ParseBudget&) = delete;
  // The documents are gone by now (they are built after the budget and go before it). A large one's
  // blocks, freed, stay in the heap of the thread that read it, where no other thread's reading can use
  // them: memory still resident that the count would no longer show. They go back to the system before
  // the count is given back, so what the process holds stays within the budget beyond a few megabytes a
  // thread.
  ~ParseBudget() {
    if (!share_) return;
    release_document();
    if (!output_kept_) share_->give(output_);
  }
  bool active() const { return share_ != nullptr; }
  // A part of the parser's document, counted before (or as) it is allocated.
  void document(std::size_t bytes) {
    take(bytes);
    document_ += bytes;
  }
  // The document is gone (a reading begun again).
  void drop_document() {
    if (share_) release_document();
  }
  // Before the typed output is read: room for it, at the size of the document it is read from.
  void reserve_output() {
    take(document_);
    output_ += document_;
  }
  // The typed output as built: kept in the share at its measured size.
  void settle_output(const Json& out) {
    if (!share_) return;
    const std::size_t measured = VALUE_BYTES + footprint(out);
    if (measured > output_) {
      take(measured - output_);
    } else {
      share_->give(output_ - measured);
    }
    output_ = measured;
    output_kept_ = true;
  }

 private:
  void release_document() {
    if (document_ >= http::RETURN_TO_SYSTEM_BYTES) http::return_freed_memory();
    share_->give(document_);
    document_ = 0;
  }
  void take(std::size_t bytes) {
    if (share_ && bytes > 0 && !share_->take(bytes))
      throw AnswerBudgetError(http::over_budget_text("The answer to " + model_->endpoint_prefix() + " " +
                                                     *operation_));
  }
  AnswerShare* share_;
  const ServiceModel* model_;
  const std::string* operation_;
  std::size_t document_ = 0;
  std::size_t output_ = 0;
  bool output_kept_ = false;
};

// --- XML ------------------------------------------------------------------------------------------

std::string_view local_name(std::string_view name) {
  const auto colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

bool is_text(pugi::xml_node n) {
  return n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata;
}

// The element's text (its text and CDATA children joined); a single piece is read in place. Answers
// are loaded with parse_embed_pcdata, which keeps an element's leading text as the element's own
// value; any later text (after a CDATA section or a child element) stays in child nodes.
std::string_view node_text(pugi::xml_node node, std::string& scratch) {
  const std::string_view own = node.type() == pugi::node_element ? node.value() : "";
  pugi::xml_node first = node.first_child();
  while (first && !is_text(first)) first = first.next_sibling();
  if (!first) return own;
  pugi::xml_node more = first.next_sibling();
  while (more && !is_text(more)) more = more.next_sibling();
  if (own.empty() && !more) return first.value();
  scratch.assign(own);
  for (pugi::xml_node c = first; c; c = c.next_sibling())
    if (is_text(c)) scratch += c.value();
  return scratch;
}

std::string node_text(pugi::xml_node node) {
  std::string scratch;
  return std::string(node_text(node, scratch));
}

// node_text of an element of a loaded answer: most hold one piece of text, kept in the element
// itself, and no children at all, which two calls into pugixml tell.
std::string_view element_text(pugi::xml_node element, std::string& scratch) {
  pugi::xml_node first = element.first_child();
  if (!first) return element.value();
  return node_text(element, scratch);
}

// Only elements have names among the nodes an answer is loaded with (no declarations, processing
// instructions or comments are kept): one call tells an element from text and gives its name.
const char* element_name(pugi::xml_node node) {
  return node.name();
}

bool same_name(const char* element, const std::string& wire) {
  const char* w = wire.c_str();
  while (*w != '\0' && *element == *w) {
    ++element;
    ++w;
  }
  return *w == '\0' && *element == '\0';
}

pugi::xml_node child_named(pugi::xml_node node, std::string_view name) {
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element && local_name(c.name()) == name) return c;
  return {};
}

// Leading text is kept in the element itself (parse_embed_pcdata): half the nodes of an answer made
// of text elements, to build and to walk.
void load_xml(pugi::xml_document& doc, const std::string& body, ParseBudget& budget) {
  if (budget.active()) budget.document(xml_document_bound(body));
  const auto result =
      doc.load_buffer(body.data(), body.size(),
                      pugi::parse_default | pugi::parse_ws_pcdata_single | pugi::parse_embed_pcdata,
                      pugi::encoding_utf8);
  if (!result)
    throw Malformed(std::string("invalid XML (") + result.description() + " at byte " +
                    std::to_string(result.offset) + ")");
  if (!doc.document_element()) throw Malformed("XML without a root element");
}

// pugi::xml_node is a handle holding nothing but its node's pointer: whether a node is there, and the
// handle of a node kept as a pointer, are read without a call into the library.
static_assert(sizeof(pugi::xml_node) == sizeof(pugi::xml_node_struct*) &&
              std::is_trivially_copyable_v<pugi::xml_node>);
bool present(pugi::xml_node node) {
  return std::bit_cast<pugi::xml_node_struct*>(node) != nullptr;
}
pugi::xml_node_struct* handle_of(pugi::xml_node node) {
  return std::bit_cast<pugi::xml_node_struct*>(node);
}
pugi::xml_node node_of(pugi::xml_node_struct* handle) {
  return std::bit_cast<pugi::xml_node>(handle);
}

// Builds the typed output while walking the answer once, in document order: each element is read
// right after its name, while it is still in the cache, and the values wait on a stack of their own
// until their structure or list knows its size, so each is allocated once at its final size. A
// malformed answer is read a second time in model order (each structure's members in the model's
// order), so the error reported is the first in that order, whatever order the answer lists them in.
class XmlReader {
 public:
  Json value(const CompiledShape& shape, pugi::xml_node node, const Path& path) {
    try {
      return read(shape, node, path);
    } catch (...) {
      in_model_order();
      return read(shape, node, path);
    }
  }

  Json structure(const CompiledShape& shape, pugi::xml_node node, const Path& path) {
    try {
      return read_structure(shape, node, path);
    } catch (...) {
      in_model_order();
      return read_structure(shape, node, path);
    }
  }

 private:
  void in_model_order() {
    document_order_ = false;
    pending_.clear();
  }

  Json read(const CompiledShape& shape, pugi::xml_node node, const Path& path) {
    check_depth(path);
    switch (shape.kind) {
      case ShapeKind::structure:
        return read_structure(shape, node, path);
      case ShapeKind::list: {
        const CompiledShape& item = usable(shape.item);
        const std::size_t base = pending_.size();
        std::size_t i = 0;
        for (pugi::xml_node c = node.first_child(); present(c); c = c.next_sibling())
          if (*element_name(c) != '\0') pending_.push_back(read(item, c, path.at(i++)));
        Json out = Json::array();
        auto& items = out.get_ref<Json::array_t&>();
        items.reserve(i);
        for (std::size_t k = base; k < pending_.size(); ++k) items.push_back(std::move(pending_[k]));
        pending_.resize(base);
        return out;
      }
      case ShapeKind::map: {
        Json out = Json::object();
        for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling())
          if (c.type() == pugi::node_element) map_entry(shape, c, out, path);
        return out;
      }
      case ShapeKind::string: {
        std::string scratch;
        return Json(element_text(node, scratch));
      }
      default: {
        std::string scratch;
        return scalar_from_text(shape.kind, element_text(node, scratch), path);
      }
    }
  }

  Json read_structure(const CompiledShape& shape, pugi::xml_node node, const Path& path) {
    if (!shape.broken.empty()) throw Error(shape.broken);
    const std::size_t n = shape.members.size();
    // The first element of each member: the children are read once, each name found by hash.
    MemberSlots<pugi::xml_node_struct*> first(n);
    // In document order, each member's value is read as its element is met and waits in pending_ at
    // the place noted here (flattened collections, made of several elements, are gathered afterwards).
    const bool now = document_order_;
    const std::size_t base = pending_.size();
    MemberSlots<std::size_t> place(now ? n : 0);
    std::size_t found = 0;
    // Answers list members in the model's order, so the member after the last one found is tried
    // first: one comparison instead of a hash look-up.
    std::size_t expected = 0;
    for (pugi::xml_node c = node.first_child(); present(c); c = c.next_sibling()) {
      const char* name = element_name(c);
      if (*name == '\0') continue;
      int guess = -1;
      if (expected < n) {
        // (an element is matched by its local name, so a wire name with a prefix takes the look-up)
        const CompiledRef& e = shape.members[expected];
        if (e.sole_plain_wire && same_name(name, e.wire_name)) guess = static_cast<int>(expected);
      }
      for (int m = guess >= 0 ? guess : shape.by_wire.find_local(name); m >= 0;
           m = shape.members[static_cast<std::size_t>(m)].next_same_wire) {
        const CompiledRef& member = shape.members[static_cast<std::size_t>(m)];
        if (member.xml_attribute || first[static_cast<std::size_t>(m)]) continue;
        first[static_cast<std::size_t>(m)] = handle_of(c);
        ++found;
        expected = static_cast<std::size_t>(m) + 1;
        if (now && !gathered(member)) {
          place[static_cast<std::size_t>(m)] = pending_.size();
          pending_.push_back(read(*member.shape, c, path.member(member.name)));
        }
      }
    }
    Json out = Json::object();
    out.get_ref<Json::object_t&>().reserve(found);
    for (std::size_t m = 0; m < n; ++m) {
      const CompiledRef& member = shape.members[m];
      if (member.header_bound) continue;
      if (member.xml_attribute) {
        const std::string_view wanted = local_name(member.wire_name.c_str());
        for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute())
          if (member.wire_name == a.name() || wanted == local_name(a.name())) {
            append_member(out, member.name, a.value());
            break;
          }
        continue;
      }
      if (!first[m]) continue;
      const pugi::xml_node at = node_of(first[m]);
      const Path member_path = path.member(member.name);
      const CompiledShape& type = *member.shape;
      if (member.flattened && type.kind == ShapeKind::list) {
        const CompiledShape& item = usable(type.item);
        Json list = Json::array();
        std::size_t i = 0;
        for (pugi::xml_node c = at; c; c = c.next_sibling())
          if (c.type() == pugi::node_element && local_name(c.name()) == member.wire_name)
            list.push_back(read(item, c, member_path.at(i++)));
        append_member(out, member.name, std::move(list));
      } else if (member.flattened && type.kind == ShapeKind::map) {
        Json map = Json::object();
        for (pugi::xml_node c = at; c; c = c.next_sibling())
          if (c.type() == pugi::node_element && local_name(c.name()) == member.wire_name)
            map_entry(type, c, map, member_path);
        append_member(out, member.name, std::move(map));
      } else if (now) {
        append_member(out, member.name, std::move(pending_[place[m]]));
      } else {
        append_member(out, member.name, read(type, at, member_path));
      }
    }
    if (now) pending_.resize(base);
    return out;
  }

  // A flattened list or map is made of every element of its name, not only the first.
  static bool gathered(const CompiledRef& member) {
    return member.flattened && (member.shape->kind == ShapeKind::list || member.shape->kind == ShapeKind::map);
  }

  void map_entry(const CompiledShape& shape, pugi::xml_node entry, Json& out, const Path& path) {
    usable(shape.key);
    const CompiledShape& val = usable(shape.value);
    pugi::xml_node k = child_named(entry, shape.key.wire_name);
    pugi::xml_node v = child_named(entry, shape.value.wire_name);
    if (!k) throw Malformed("a map entry without a key in " + path.str());
    std::string scratch;
    const std::string key_text(node_text(k, scratch));
    out[key_text] = v ? read(val, v, path.map_key(key_text)) : Json(nullptr);
    if (out[key_text].is_null()) out.erase(key_text);
  }

  bool document_order_ = true;
  std::vector<Json> pending_;  // values read, waiting for their structure or list
};

// The element holding the output of a query/ec2 answer.
pugi::xml_node query_result_node(pugi::xml_node root, const ShapeRef& out, const std::string& operation,
                                 bool ec2) {
  if (ec2) return root;
  const std::string wrapper = out.ref_text("resultWrapper");
  if (!wrapper.empty()) return child_named(root, wrapper);
  if (pugi::xml_node n = child_named(root, operation + "Result")) return n;
  return root;
}

// --- JSON -----------------------------------------------------------------------------------------

// The DOM parser, each value counted in the answer's budget as it arrives. Arrays and objects grow by
// doubling, and while one moves to its new buffer the old buffer is held too: at that moment a
// container of n values holds 3n slots, so each value is counted at three; a member's value is
// counted beside its entry.
class CountingDomParser {
 public:
  using Dom = nlohmann::detail::json_sax_dom_parser<Json>;
  CountingDomParser(Json& root, ParseBudget& budget) : dom_(root, true), budget_(budget) {}
  ~CountingDomParser() = default;
  bool null() { return charge(SLOT_BYTES) && dom_.null(); }
  bool boolean(bool v) { return charge(SLOT_BYTES) && dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return charge(SLOT_BYTES) && dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return charge(SLOT_BYTES) && dom_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const Json::string_t& text) {
    return charge(SLOT_BYTES) && dom_.number_float(v, text);
  }
  bool string(Json::string_t& v) {
    return charge(SLOT_BYTES + STRING_BYTES + text_block(v.size())) && dom_.string(v);
  }
  bool binary(Json::binary_t& v) { return charge(SLOT_BYTES + heap_block(v.size())) && dom_.binary(v); }
  bool start_object(std::size_t n) { return charge(SLOT_BYTES + CONTAINER_BYTES) && dom_.start_object(n); }
  bool key(Json::string_t& k) { return charge(3 * ENTRY_BYTES + text_block(k.size())) && dom_.key(k); }
  bool end_object() { return dom_.end_object(); }
  bool start_array(std::size_t n) { return charge(SLOT_BYTES + CONTAINER_BYTES) && dom_.start_array(n); }
  bool end_array() { return dom_.end_array(); }
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& e) {
    return dom_.parse_error(position, token, e);
  }
  void finish() { flush(); }

 private:
  static constexpr std::size_t SLOT_BYTES = 3 * VALUE_BYTES;
  // Counted in steps, so answers read at once do not all contend for the shared count value by value.
  static constexpr std::size_t STEP = std::size_t{256} << 10;
  bool charge(std::size_t bytes) {
    pending_ += bytes;
    if (pending_ >= STEP) flush();
    return true;
  }
  void flush() {
    budget_.document(pending_);  // throws AnswerBudgetError past the budget
    pending_ = 0;
  }
  Dom dom_;
  ParseBudget& budget_;
  std::size_t pending_ = 0;
};

// Takes a parsed document apart value by value, from its last, allocating nothing. The library's own
// destructor first moves every value of a container to a new stack of its own: memory no budget counts,
// taken at the moment the document is at its largest. Documents are at most MAX_JSON_DEPTH deep (the
// text is checked before it is parsed), and so is this recursion.
void dismantle(Json& doc) {
  if (doc.is_array()) {
    auto& items = doc.get_ref<Json::array_t&>();
    while (!items.empty()) {
      dismantle(items.back());
      items.pop_back();
    }
  } else if (doc.is_object()) {
    auto& entries = doc.get_ref<Json::object_t&>();
    while (!entries.empty()) {
      dismantle(entries.back().second);
      entries.pop_back();
    }
  }
  doc = nullptr;
}

// Dismantles a document when its reading ends, however it ends.
struct DismantledAtEnd {
  Json& doc;
  ~DismantledAtEnd() { dismantle(doc); }
};

Json parse_json_text(const std::string& text, ParseBudget& budget) {
  if (!budget.active()) return Json::parse(text);
  Json out;
  try {
    CountingDomParser sax(out, budget);
    Json::sax_parse(text, &sax);
    sax.finish();
  } catch (...) {
    dismantle(out);
    throw;
  }
  return out;
}

Json parse_json_body(const std::string& body, ParseBudget& budget) {
  if (!drossmark::json_depth_within(body))
    throw Malformed("the answer is nested more than " + std::to_string(drossmark::MAX_JSON_DEPTH) +
                    " levels deep");
  try {
    return parse_json_text(body, budget);
  } catch (const Json::exception& e) {
    // One byte that is not UTF-8 in one name must not cost the whole answer (every other item of the
    // page): the byte is read as U+FFFD, and the readers of identifiers refuse such a name (as they
    // refuse the raw byte the XML protocols pass on) for that item alone.
    budget.drop_document();  // the first reading's document is gone
    if (!drossmark::is_utf8(body)) {
      // The copy with the bytes replaced is counted as the document's before it is made.
      budget.document(heap_block(drossmark::utf8_replaced_size(body) + 1));
      try {
        return parse_json_text(drossmark::utf8_replacing_invalid(body), budget);
      } catch (const Json::exception&) {
      }
    }
    throw Malformed(std::string("invalid JSON (") + e.what() + ")");
  }
}

// Reads a parsed JSON answer into the typed output, taking its strings and sub-documents over
// instead of copying them: the parsed answer is left in an unspecified state.
class JsonReader {
 public:
  // nullopt: the value is null (absent).
  std::optional<Json> value(const CompiledShape& shape, Json& v, const Path& path) {
    check_depth(path);
    if (v.is_null()) return std::nullopt;
    if (shape.document) return std::move(v);
    switch (shape.kind) {
      case ShapeKind::structure:
        return structure(shape, v, path);
      case ShapeKind::list: {
        if (!v.is_array()) throw Malformed("expected a list for " + path.str());
        const CompiledShape& item = usable(shape.item);
        auto& in = v.get_ref<Json::array_t&>();
        Json out = Json::array();
        auto& items = out.get_ref<Json::array_t&>();
        items.reserve(in.size());
        for (std::size_t i = 0; i < in.size(); ++i)
          if (auto parsed = value(item, in[i], path.at(i))) items.push_back(std::move(*parsed));
        return out;
      }
      case ShapeKind::map: {
        if (!v.is_object()) throw Malformed("expected an object for " + path.str());
        const CompiledShape& val = usable(shape.value);
        auto& in = v.get_ref<Json::object_t&>();
        Json out = Json::object();
        auto& entries = out.get_ref<Json::object_t&>();
        entries.reserve(in.size());
        // The parsed answer holds each key once, so entries are appended in its order.
        for (auto& [key, item] : in)
          if (auto parsed = value(val, item, path.map_key(key)))
            entries.emplace_back(key, std::move(*parsed));
        return out;
      }
      case ShapeKind::timestamp:
        if (v.is_number()) {
          if (auto micros = parse_param_timestamp(v)) return output_timestamp(*micros);
        } else if (v.is_string()) {
          if (auto micros = parse_wire_timestamp(v.get_ref<const std::string&>()))
            return output_timestamp(*micros);
        }
        throw Malformed("expected a timestamp for " + path.str() + ", got " + v.dump());
      case ShapeKind::integer:
        if (v.is_number_integer()) return std::move(v);
        if (v.is_number_float()) {
          // A whole number that a long long holds; casting any other double is undefined.
          const double d = v.get<double>();
          if (std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
            return static_cast<long long>(d);
        }
        if (v.is_string()) return scalar_from_text(shape.kind, v.get_ref<const std::string&>(), path);
        throw Malformed("expected an integer for " + path.str() + ", got " + v.dump());
      case ShapeKind::floating:
        if (v.is_number()) return float_value(v.get<double>());
        if (v.is_string()) return scalar_from_text(shape.kind, v.get_ref<const std::string&>(), path);
        throw Malformed("expected a number for " + path.str() + ", got " + v.dump());
      case ShapeKind::boolean:
        if (v.is_boolean()) return std::move(v);
        if (v.is_string()) return scalar_from_text(shape.kind, v.get_ref<const std::string&>(), path);
        throw Malformed("expected true or false for " + path.str() + ", got " + v.dump());
      case ShapeKind::blob:
        if (v.is_string()) return scalar_from_text(shape.kind, v.get_ref<const std::string&>(), path);
        throw Malformed("expected base64 data for " + path.str());
      default:
        if (v.is_string()) return std::move(v);
        throw Malformed("expected a string for " + path.str() + ", got " + v.dump());
    }
  }

 private:
  Json structure(const CompiledShape& shape, Json& v, const Path& path) {
    if (!v.is_object()) {
      const std::string where = path.str();
      throw Malformed("expected an object for " + (where.empty() ? "the answer" : where));
    }
    if (!shape.broken.empty()) throw Error(shape.broken);
    const std::size_t n = shape.members.size();
    MemberSlots<Json*> slot(n);
    std::size_t found = 0;
    for (auto& [key, item] : v.get_ref<Json::object_t&>()) {
      for (int m = shape.by_wire.find(key); m >= 0;
           m = shape.members[static_cast<std::size_t>(m)].next_same_wire)
        if (!slot[static_cast<std::size_t>(m)]) {
          slot[static_cast<std::size_t>(m)] = &item;
          ++found;
        }
    }
    Json out = Json::object();
    out.get_ref<Json::object_t&>().reserve(found);
    for (std::size_t m = 0; m < n; ++m) {
      Json* item = slot[m];
      if (!item) continue;
      const CompiledRef& member = shape.members[m];
      // Members reading the same wire name each get their own copy: the first must not take it over.
      Json copy;
      if (member.shared_wire) {
        copy = *item;
        item = &copy;
      }
      if (auto parsed = value(*member.shape, *item, path.member(member.name)))
        append_member(out, member.name, std::move(*parsed));
    }
    return out;
  }
};

// --- REST headers ---------------------------------------------------------------------------------

// Splits a header list: "a, b", quoted items ("\"b,c\"") kept whole; HTTP dates keep their comma.
std::vector<std::string> split_header_list(const std::string& text, bool http_dates) {
  std::vector<std::string> items;
  if (http_dates) {
    std::size_t start = 0;
    while (start < text.size()) {
      const auto gmt = text.find("GMT", start);
      const std::size_t end = gmt == std::string::npos ? text.size() : gmt + 3;
      if (std::string item = trim(std::string_view(text).substr(start, end - start)); !item.empty())
        items.push_back(item);
      start = end;
      while (start < text.size() && (text[start] == ',' || text[start] == ' ')) ++start;
    }
    return items;
  }
  std::string current;
  bool quoted = false, was_quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '\\' && i + 1 < text.size()) {
        current += text[++i];
      } else if (c == '"') {
        quoted = false;
      } else {
        current += c;
      }
    } else if (c == '"' && trim(current).empty()) {
      quoted = was_quoted = true;
      current.clear();
    } else if (c == ',') {
      items.push_back(was_quoted ? current : trim(current));
      current.clear();
      was_quoted = false;
    } else if (!(was_quoted && std::isspace(static_cast<unsigned char>(c)))) {
      current += c;
    }
  }
  if (!current.empty() || was_quoted || !items.empty()) items.push_back(was_quoted ? current : trim(current));
  return items;
}

Json header_value(const ShapeRef& ref, const std::string& text, const Path& path) {
  if (ref.type() == "list") {
    const ShapeRef member = ref.list_member();
    const bool dates =
        member.type() == "timestamp" && lower(member.text("timestampFormat", "rfc822")) == "rfc822";
    Json out = Json::array();
    for (const auto& item : split_header_list(text, dates)) out.push_back(header_value(member, item, path));
    return out;
  }
  if (ref.type() == "string" && ref.flag("jsonvalue")) {
    try {
      return drossmark::base64_decode(trim(text));
    } catch (const std::exception&) {
      throw Malformed("expected base64 data in header for " + path.str());
    }
  }
  return scalar_from_text(shape_kind(ref.type()), text, path);
}

// Members bound to headers and the status code.
void read_http_bindings(const ShapeRef& out_ref, const HttpResponse& response, Json& out) {
  for (auto it = out_ref.members().begin(); it != out_ref.members().end(); ++it) {
    const ShapeRef member(out_ref.model(), it.value());
    const std::string location = member.ref_text("location");
    const std::string name = member.ref_text("locationName", it.key());
    if (location == "header") {
      if (const std::string* v = find_header(response.headers, name)) {
        try {
          out[it.key()] = header_value(member, *v, Path{.text = it.key()});
        } catch (const Malformed&) {
          // One odd header (S3 passes a stored "Expires" through as given) must not lose the
          // whole answer: the member stays absent.
        }
      }
    } else if (location == "headers") {
      const std::string prefix = lower(name);
      Json map = Json::object();
      for (const auto& [h, v] : response.headers) {
        const std::string lh = lower(h);
        if (lh.compare(0, prefix.size(), prefix) == 0) map[lh.substr(prefix.size())] = v;
      }
      out[it.key()] = std::move(map);
    } else if (location == "statusCode") {
      out[it.key()] = response.status;
    }
  }
}

// Moves the members of a read body into the output (which may already hold header-bound members).
void merge_into(Json& out, Json&& more) {
  for (auto it = more.begin(); it != more.end(); ++it) out[it.key()] = std::move(it.value());
}

// The compiled form of a shape already reached through a ShapeRef (so known to the model).
const CompiledShape& compiled(const ShapeRef& ref) {
  return *ref.model().compiled().shape(ref.name());
}

Json parse_rest(const ShapeRef& out_ref, const HttpResponse& response, bool json, ParseBudget& budget) {
  Json out = Json::object();
  read_http_bindings(out_ref, response, out);
  const std::string payload = out_ref.shape().value("payload", std::string());
  if (!payload.empty()) {
    const ShapeRef member = out_ref.member(payload);
    if (member.type() == "blob" || member.type() == "string") {
      if (!response.body.empty()) out[payload] = response.body;
    } else if (!blank(response.body)) {
      if (json) {
        Json body = parse_json_body(response.body, budget);
        const DismantledAtEnd drop_body{body};
        budget.reserve_output();
        if (auto v = JsonReader().value(compiled(member), body, Path{.text = payload}))
          out[payload] = std::move(*v);
      } else {
        pugi::xml_document doc;
        load_xml(doc, response.body, budget);
        budget.reserve_output();
        out[payload] = XmlReader().value(compiled(member), doc.document_element(), Path{.text = payload});
      }
    }
  } else if (!blank(response.body)) {
    if (json) {
      Json body = parse_json_body(response.body, budget);
      const DismantledAtEnd drop_body{body};
      budget.reserve_output();
      if (auto v = JsonReader().value(compiled(out_ref), body, Path{})) merge_into(out, std::move(*v));
    } else {
      pugi::xml_document doc;
      load_xml(doc, response.body, budget);
      budget.reserve_output();
      pugi::xml_node root = doc.document_element();
      // S3 GetBucketLocation answers with the member itself as the root element
      // (<LocationConstraint>eu-west-1</LocationConstraint>), not inside a wrapper.
      for (auto it = out_ref.members().begin(); it != out_ref.members().end(); ++it) {
        const ShapeRef member(out_ref.model(), it.value());
        if (!skipped_location(member) && member.type() != "structure" && member.type() != "list" &&
            member.type() != "map" && member.ref_text("locationName", it.key()) == local_name(root.name()) &&
            !root.find_child([](pugi::xml_node n) { return n.type() == pugi::node_element; })) {
          out[it.key()] = XmlReader().value(compiled(member), root, Path{.text = it.key()});
          return out;
        }
      }
      merge_into(out, XmlReader().structure(compiled(out_ref), root, Path{}));
    }
  }
  return out;
}

// --- errors ---------------------------------------------------------------------------------------

std::string reason_phrase(int status) {
  switch (status) {
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 416:
      return "Requested Range Not Satisfiable";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "HTTP status " + std::to_string(status);
  }
}

// "aws.protocoltests#FooError:http://..." -> "FooError"
std::string clean_code(std::string code) {
  code = trim(code);
  if (auto colon = code.find(':'); colon != std::string::npos) code = code.substr(0, colon);
  if (auto hash = code.rfind('#'); hash != std::string::npos) code = code.substr(hash + 1);
  return code;
}

std::optional<ShapeRef> modelled_error(const ServiceModel& model, const Json& op, const std::string& code) {
  auto errors = op.find("errors");
  if (errors == op.end() || !errors->is_array()) return std::nullopt;
  for (const auto& ref : *errors) {
    if (!ref.is_object() || !ref.contains("shape")) continue;
    ShapeRef shape(model, ref);
    std::string shape_code = shape.name();
    if (auto e = shape.shape().find("error");
        e != shape.shape().end() && e->is_object() && e->contains("code"))
      shape_code = (*e)["code"].get<std::string>();
    if (shape_code == code || shape.name() == code) return shape;
  }
  return std::nullopt;
}

// The <Error> element of an XML error answer: the root itself (S3), <ErrorResponse><Error> (query)
// or <Response><Errors><Error> (EC2).
pugi::xml_node xml_error_node(pugi::xml_node root) {
  if (local_name(root.name()) == "Error") return root;
  if (pugi::xml_node e = child_named(root, "Error")) return e;
  if (pugi::xml_node errors = child_named(root, "Errors"))
    if (pugi::xml_node e = child_named(errors, "Error")) return e;
  return {};
}

}  // namespace

namespace protocol {
ParsedError parse_error(const ServiceModel& model, const std::string& operation,
                        const HttpResponse& response) {
  ParsedError e;
  if (const std::string* id = find_header(response.headers, "x-amzn-requestid"))
    e.request_id = *id;
  else if (const std::string* id2 = find_header(response.headers, "x-amz-request-id"))
    e.request_id = *id2;

  const std::string protocol = model.protocol();
  const bool json = protocol == "json" || protocol == "rest-json";
  const Json* op = model.has_operation(operation) ? &model.operation(operation) : nullptr;
  bool unreadable = false;
  // An error body's documents count in the answer's budget too; one past it is left unread.
  ParseBudget budget(response, model, operation);
  Json json_body;
  const DismantledAtEnd drop_body{json_body};
  pugi::xml_document doc;
  pugi::xml_node error_node;

  if (json) {
    if (const std::string* type = find_header(response.headers, "x-amzn-errortype")) e.code = *type;
    if (!blank(response.body)) {
      try {
        if (drossmark::json_depth_within(response.body))
          json_body = parse_json_text(response.body, budget);
        else
          unreadable = true;
      } catch (const Json::exception&) {
        unreadable = true;
      } catch (const AnswerBudgetError&) {
        json_body = nullptr;
        unreadable = true;
      }
      if (json_body.is_object()) {
        for (const char* key : {"__type", "code", "Code"})
          if (e.code.empty() && json_body.contains(key) && json_body[key].is_string())
            e.code = json_body[key].get<std::string>();
        for (const char* key : {"message", "Message", "errorMessage"})
          if (e.message.empty() && json_body.contains(key) && json_body[key].is_string())
            e.message = json_body[key].get<std::string>();
      } else if (!unreadable) {
        unreadable = true;
      }
    }
  } else if (!blank(response.body)) {
    bool within_budget = true;
    try {
      if (budget.active()) budget.document(xml_document_bound(response.body));
    } catch (const AnswerBudgetError&) {
      within_budget = false;
    }
    const auto result =
        within_budget ? doc.load_buffer(response.body.data(), response.body.size(),
                                        pugi::parse_default | pugi::parse_ws_pcdata_single, pugi::encoding_utf8)
                      : pugi::xml_parse_result();
    pugi::xml_node root = result ? doc.document_element() : pugi::xml_node();
    error_node = root ? xml_error_node(root) : pugi::xml_node();
    if (!error_node) {
      unreadable = true;
    } else {
      e.code = trim(node_text(child_named(error_node, "Code")));
      e.message = node_text(child_named(error_node, "Message"));
      if (e.request_id.empty()) {
        for (pugi::xml_node where : {root, error_node})
          for (const char* key : {"RequestId", "RequestID", "requestId"})
            if (e.request_id.empty())
              if (pugi::xml_node n = child_named(where, key)) e.request_id = trim(node_text(n));
      }
    }
  }

  e.code = clean_code(e.code);
  if (e.code.empty()) {
    e.code = status_code_name(response.status);
    if (e.message.empty())
      e.message = reason_phrase(response.status) +
                  (unreadable ? " (the error details in the answer could not be read)" : "");
  }

  // Members of the modelled error shape (the extra fields some services send with an error).
  if (op) {
    if (auto shape = modelled_error(model, *op, e.code)) {
      try {
        Json fields = Json::object();
        if (protocol == "rest-json" || protocol == "rest-xml") read_http_bindings(*shape, response, fields);
        if (json && json_body.is_object()) {
          Json body = std::move(json_body);  // read last: taken over, not copied
          if (auto v = JsonReader().value(compiled(*shape), body, Path{})) merge_into(fields, std::move(*v));
        } else if (error_node) {
          merge_into(fields, XmlReader().structure(compiled(*shape), error_node, Path{}));
        }
        e.fields = std::move(fields);
      } catch (const std::exception&) {
        // The code and message are what callers act on; odd extra fields must not hide them.
      }
    }
  }
  return e;
}
}  // namespace protocol

Json parse_response(const ServiceModel& model, const std::string& operation, const HttpResponse& response) {
  if (response.status < 200 || response.status >= 300) {
    ParsedError e = parse_error(model, operation, response);
    throw ServiceError(e.code, e.message, response.status, operation, e.request_id);
  }
  const Json& op = model.operation(operation);
  const auto out = output_ref(model, op);
  if (!out) return Json::object();
  const std::string protocol = model.protocol();
  ParseBudget budget(response, model, operation);
  // The output stays counted in the answer's share (until the call lets the answer go).
  const auto settled = [&budget](Json out) {
    budget.settle_output(out);
    return out;
  };
  try {
    if (protocol == "ec2" || protocol == "query") {
      if (blank(response.body)) return Json::object();
      pugi::xml_document doc;
      load_xml(doc, response.body, budget);
      pugi::xml_node start = query_result_node(doc.document_element(), *out, operation, protocol == "ec2");
      if (!start) return Json::object();
      budget.reserve_output();
      return settled(XmlReader().structure(compiled(*out), start, Path{}));
    }
    if (protocol == "json") {
      if (blank(response.body)) return Json::object();
      Json body = parse_json_body(response.body, budget);
      const DismantledAtEnd drop_body{body};
      budget.reserve_output();
      auto v = JsonReader().value(compiled(*out), body, Path{});
      return settled(v ? std::move(*v) : Json::object());
    }
    if (protocol == "rest-json" || protocol == "rest-xml")
      return settled(parse_rest(*out, response, protocol == "rest-json", budget));
  } catch (const Malformed& m) {
    throw MalformedAnswer("malformed answer to " + model.endpoint_prefix() + " " + operation + ": " + m.what());
  }
  throw Error("unsupported protocol \"" + protocol + "\" for " + operation);
}

}  // namespace aws
