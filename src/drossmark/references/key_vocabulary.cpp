// The key vocabulary's reader: what the key a value is handed to code under says of a plain word under
// it (data/key_vocabulary.json, reviewed entry by entry), the API parameters that name their type, and
// AWS's naming rules for a name of each type.

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>

#include "drossmark/references/matching_parts.hpp"
#include "drossmark/util/embedded.hpp"

namespace drossmark::references {

using namespace parts;

namespace {

bool all_of_chars(const std::string& text, const char* others) {
  return std::all_of(text.begin(), text.end(), [&](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::strchr(others, c) != nullptr;
  });
}

// The words of a key, lower-case: split at every character that is no letter or digit, after digits, and
// where camelCase starts a word ("targetTableName" -> target, table, name; "DBInstanceId" -> db,
// instance, id). Digits stay with the letters before them ("S3_LOCATION" -> s3, location), and a word
// looked up without them when it is not listed with them ("TABLE2" is a table).
std::vector<std::string> key_words(const std::string& key) {
  std::vector<std::string> words;
  std::string word;
  auto flush = [&] {
    if (!word.empty()) words.push_back(lower(word));
    word.clear();
  };
  for (std::size_t i = 0; i < key.size(); ++i) {
    const auto c = static_cast<unsigned char>(key[i]);
    if (std::isdigit(c)) {
      if (!word.empty()) word += static_cast<char>(c);
      continue;
    }
    if (!std::isalpha(c)) {
      flush();
      continue;
    }
    if (!word.empty() && std::isdigit(static_cast<unsigned char>(word.back()))) flush();
    if (std::isupper(c) && !word.empty()) {
      const bool after_lower = std::islower(static_cast<unsigned char>(word.back()));
      const bool ends_caps = i + 1 < key.size() && std::islower(static_cast<unsigned char>(key[i + 1])) &&
                             std::isupper(static_cast<unsigned char>(word.back()));
      if (after_lower || ends_caps) flush();
    }
    word += static_cast<char>(c);
  }
  flush();
  return words;
}

// The lookups of a vocabulary: "w:<word>", "p:<word> <word>", "k:<whole key>" -> entry.
std::string word_index(const std::string& word) {
  return "w:" + word;
}
std::string pair_index(const std::string& a, const std::string& b) {
  return "p:" + a + " " + b;
}
std::string key_index(const std::string& key) {
  return "k:" + key;
}

std::vector<ResourceType> types_of(const Json& entry, const char* member, const std::string& label) {
  std::vector<ResourceType> out;
  const auto it = entry.find(member);
  if (it == entry.end()) return out;
  if (!it->is_array() || it->empty())
    throw std::invalid_argument("key vocabulary: " + label + ": \"" + member + "\" is not a list of types");
  for (const auto& t : *it) {
    if (!t.is_string())
      throw std::invalid_argument("key vocabulary: " + label + ": \"" + member + "\" holds a non-text type");
    try {
      out.push_back(resource_type_from_text(t.get<std::string>()));
    } catch (const std::invalid_argument&) {
      throw std::invalid_argument("key vocabulary: " + label + ": unknown type \"" + t.get<std::string>() + "\"");
    }
  }
  return out;
}

// A word as keys are read: lower-case letters, then any digits ("s3").
bool lower_letters(const std::string& word) {
  const auto digits = word.find_first_of("0123456789");
  return !word.empty() && word[0] >= 'a' && word[0] <= 'z' &&
         std::all_of(word.begin(), word.begin() + static_cast<long>(std::min(digits, word.size())),
                     [](char c) { return c >= 'a' && c <= 'z'; }) &&
         (digits == std::string::npos ||
          std::all_of(word.begin() + static_cast<long>(digits), word.end(), [](char c) { return c >= '0' && c <= '9'; }));
}

// A word without the digits after it ("table2" -> "table"), and a plural read as its singular when only
// the singular is listed ("tables", "fns"): the forms a word is looked up in, as written first.
std::vector<std::string> word_forms(const std::string& word) {
  std::vector<std::string> forms = {word};
  std::string bare = word;
  while (!bare.empty() && std::isdigit(static_cast<unsigned char>(bare.back()))) bare.pop_back();
  if (bare != word && !bare.empty()) forms.push_back(bare);
  if (bare.size() > 2 && bare.back() == 's') forms.push_back(bare.substr(0, bare.size() - 1));
  return forms;
}

// A word's entry. A setting is one only as written: "TABLE_USERS" and "TABLE_MESSAGES" name tables
// (the plural of a setting word is what a key holds, not how it is set).
const KeyVocabulary::Entry* find_word(const KeyVocabulary& v, const std::string& word) {
  bool first = true;
  for (const auto& form : word_forms(word)) {
    if (const auto* e = v.find(word_index(form)); e && (first || !e->setting)) return e;
    first = false;
  }
  return nullptr;
}

// The words a run-together key joins a vocabulary word with ("TBLNAME", "LAMBDANAME", "DDBTABLE"):
// what says it is the item's name, id or address, not an option.
bool joining_word(const std::string& word) {
  static const char* const WORDS[] = {"name", "names", "id", "ids", "arn", "arns", "uri", "url", "ref", "identifier"};
  return std::any_of(std::begin(WORDS), std::end(WORDS), [&](const char* w) { return word == w; });
}

// A word no entry lists, split into the vocabulary's own words (and the joining words): "tblname" ->
// tbl, name; "ddbtable" -> ddb, table; "loglevel" -> log, level. Every piece must be one, with at least
// one of the vocabulary's, so "login" or "catalog" stays one unclassed word. The split with the fewest
// pieces wins; the classed pieces in order, none when the word does not split.
std::vector<const KeyVocabulary::Entry*> split_run_together(const KeyVocabulary& v, const std::string& word) {
  const std::size_t n = word.size();
  if (n < 4 || n > 64) return {};
  // best[i]: the fewest pieces that make word[0, i), with the piece ending at i.
  constexpr std::size_t NONE = static_cast<std::size_t>(-1);
  std::vector<std::size_t> best(n + 1, NONE), from(n + 1, NONE);
  best[0] = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (best[i] == NONE) continue;
    for (std::size_t j = i + 2; j <= n; ++j) {
      const std::string piece = word.substr(i, j - i);
      if (!joining_word(piece) && !find_word(v, piece)) continue;
      if (best[j] == NONE || best[i] + 1 < best[j]) {
        best[j] = best[i] + 1;
        from[j] = i;
      }
    }
  }
  if (best[n] == NONE || best[n] < 2) return {};
  std::vector<const KeyVocabulary::Entry*> out;
  for (std::size_t j = n; j > 0; j = from[j])
    if (const auto* e = find_word(v, word.substr(from[j], j - from[j]))) out.insert(out.begin(), e);
  return out;
}

const KeyVocabulary::Entry* find_pair(const KeyVocabulary& v, const std::string& a, const std::string& b) {
  for (const auto& first : word_forms(a))
    for (const auto& second : word_forms(b))
      if (const auto* e = v.find(pair_index(first, second))) return e;
  return nullptr;
}

void add_type(std::vector<ResourceType>& to, ResourceType type) {
  if (std::find(to.begin(), to.end(), type) == to.end()) to.push_back(type);
}

}  // namespace

bool parts::alnum(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0;
}

// A plain word: letters only, no digit or separator. Alone it is no evidence of a name.
bool parts::plain_word(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(),
                                      [](char c) { return std::isalpha(static_cast<unsigned char>(c)); });
}

std::string parts::typed_key(ResourceType type, const std::string& name) {
  return "P" + to_text(type) + "|" + name;
}

std::string parts::possible_key(ResourceType type, const std::string& name) {
  return "Q" + to_text(type) + "|" + name;
}

namespace {

// The parameter names that name their type: the parameter is the resource's name, id or list of them
// by definition ("FunctionName" of a Lambda invocation, "SourceImageId" of an image's copy, an SSM
// Automation step's "SecurityGroupIds", a template's "InputBucket"), so the whole value is compared as a
// name of that type only. A name ending in one of these at a word's start ("SourceImageId",
// "ArtifactBucket") names the same type.
struct TypedName {
  const char* name;
  ResourceType type;
};

constexpr TypedName TYPED_NAMES[] = {
    {"FunctionName", ResourceType::FUNCTION},
    {"FunctionNames", ResourceType::FUNCTION},
    {"TableName", ResourceType::TABLE},
    {"TableNames", ResourceType::TABLE},
    {"Bucket", ResourceType::BUCKET},
    {"BucketName", ResourceType::BUCKET},
    {"BucketNames", ResourceType::BUCKET},
    {"LogGroup", ResourceType::LOG_GROUP},
    {"LogGroupName", ResourceType::LOG_GROUP},
    {"LogGroupNames", ResourceType::LOG_GROUP},
    {"SecretId", ResourceType::SECRET},
    {"SecretName", ResourceType::SECRET},
    {"RepositoryName", ResourceType::REPOSITORY},
    {"EndpointName", ResourceType::ENDPOINT},
    {"DBInstanceIdentifier", ResourceType::DATABASE},
    {"DBClusterIdentifier", ResourceType::DATABASE},
    {"ClusterIdentifier", ResourceType::CLUSTER},
    {"LoadBalancerName", ResourceType::LOAD_BALANCER},
    {"LoadBalancerNames", ResourceType::LOAD_BALANCER},
    {"ImageId", ResourceType::IMAGE},
    {"ImageIds", ResourceType::IMAGE},
    {"AmiId", ResourceType::IMAGE},
    {"SnapshotId", ResourceType::SNAPSHOT},
    {"SnapshotIds", ResourceType::SNAPSHOT},
    {"VolumeId", ResourceType::VOLUME},
    {"VolumeIds", ResourceType::VOLUME},
    {"InstanceId", ResourceType::INSTANCE},
    {"InstanceIds", ResourceType::INSTANCE},
    {"SecurityGroupId", ResourceType::SECURITY_GROUP},
    {"SecurityGroupIds", ResourceType::SECURITY_GROUP},
    {"NatGatewayId", ResourceType::NAT_GATEWAY},
};

}  // namespace

std::optional<ResourceType> parts::parameter_type(const std::string& key) {
  if (key.empty()) return std::nullopt;
  // The ECS and Batch log driver's option.
  if (key == "awslogs-group") return ResourceType::LOG_GROUP;
  const TypedName* best = nullptr;
  for (const auto& typed : TYPED_NAMES) {
    const std::string_view name = typed.name;
    if (key.size() < name.size()) continue;
    const std::size_t at = key.size() - name.size();
    bool matches = false;
    if (at == 0) {
      // JSON services write the same parameter with a lower-case first letter ("tableName").
      matches = std::toupper(static_cast<unsigned char>(key[0])) == name[0] &&
                key.compare(1, std::string::npos, name.substr(1)) == 0;
    } else {
      // "SourceImageId", "ArtifactBucket": the type's name starts a word of the parameter's.
      matches = key.compare(at, std::string::npos, name) == 0;
    }
    if (matches && (!best || name.size() > std::strlen(best->name))) best = &typed;
  }
  if (best) return best->type;
  return std::nullopt;
}

const KeyVocabulary::Entry* KeyVocabulary::find(const std::string& index_key) const {
  const auto it = index.find(index_key);
  return it == index.end() ? nullptr : &entries[it->second];
}

KeyVocabulary KeyVocabulary::parse_text(std::string_view text) {
  const Json doc = Json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("entries") || !doc["entries"].is_array())
    throw std::invalid_argument("key vocabulary: not a JSON object with a list of \"entries\"");
  KeyVocabulary out;
  for (const auto& e : doc["entries"]) {
    if (!e.is_object()) throw std::invalid_argument("key vocabulary: an entry is not an object");
    for (const auto& [member, _] : e.items())
      if (member != "words" && member != "key" && member != "names" && member != "places" && member != "setting" &&
          member != "why")
        throw std::invalid_argument("key vocabulary: unknown member \"" + member + "\" in " + e.dump());
    Entry entry;
    const bool has_words = e.contains("words"), has_key = e.contains("key");
    if (has_words == has_key || !(has_words ? e["words"] : e["key"]).is_string())
      throw std::invalid_argument("key vocabulary: an entry needs \"words\" or \"key\" (text), not both: " + e.dump());
    std::string label;
    if (has_words) {
      label = e["words"].get<std::string>();
      std::size_t at = 0;
      while (at <= label.size()) {
        const auto space = label.find(' ', at);
        entry.words.push_back(label.substr(at, space == std::string::npos ? std::string::npos : space - at));
        if (space == std::string::npos) break;
        at = space + 1;
      }
      if (entry.words.size() > 2 || !std::all_of(entry.words.begin(), entry.words.end(), lower_letters))
        throw std::invalid_argument("key vocabulary: \"" + label +
                                    "\": a word or two, each of lower-case letters (then digits), as keys are read");
    } else {
      entry.key = label = e["key"].get<std::string>();
      if (entry.key.empty() || lower(entry.key) != entry.key)
        throw std::invalid_argument("key vocabulary: \"" + label + "\": a whole key is written in lower case");
    }
    entry.names = types_of(e, "names", label);
    entry.places = types_of(e, "places", label);
    if (e.contains("setting") && !(e["setting"].is_boolean() && e["setting"].get<bool>()))
      throw std::invalid_argument("key vocabulary: \"" + label + "\": \"setting\" is true or absent");
    entry.setting = e.contains("setting");
    if (entry.setting == (!entry.names.empty() || !entry.places.empty()))
      throw std::invalid_argument("key vocabulary: \"" + label +
                                  "\": a setting, or the types it names or places (one or the other)");
    for (auto t : entry.names)
      if (std::find(entry.places.begin(), entry.places.end(), t) != entry.places.end())
        throw std::invalid_argument("key vocabulary: \"" + label + "\": names and places " + to_text(t));
    if (!e.contains("why") || !e["why"].is_string() || e["why"].get<std::string>().empty())
      throw std::invalid_argument("key vocabulary: \"" + label + "\": no reason (\"why\")");
    entry.why = e["why"].get<std::string>();
    const std::string index_key = has_key               ? key_index(entry.key)
                                  : entry.words.size() == 1 ? word_index(entry.words[0])
                                                            : pair_index(entry.words[0], entry.words[1]);
    if (!out.index.emplace(index_key, out.entries.size()).second)
      throw std::invalid_argument("key vocabulary: \"" + label + "\" is listed twice");
    out.entries.push_back(std::move(entry));
  }
  return out;
}

const KeyVocabulary& key_vocabulary() {
  static const KeyVocabulary vocabulary = [] {
    const auto text = embedded::get("data/key_vocabulary.json");
    if (!text) throw std::runtime_error("data/key_vocabulary.json is not embedded");
    return KeyVocabulary::parse_text(*text);
  }();
  return vocabulary;
}

KeyClass key_class(const std::string& key, const KeyVocabulary& vocabulary) {
  KeyClass out;
  if (key.empty()) return out;
  // A log driver's option, whole ("--mode" is read as "mode").
  std::string whole = lower(key);
  whole.erase(0, whole.find_first_not_of('-'));
  if (const auto* e = vocabulary.find(key_index(whole))) {
    out.setting = e->setting;
    out.names = e->names;
    out.places = e->places;
    return out;
  }
  const std::vector<std::string> words = key_words(key);
  std::vector<const KeyVocabulary::Entry*> classed;
  for (std::size_t i = 0; i < words.size();) {
    if (i + 1 < words.size())
      if (const auto* pair = find_pair(vocabulary, words[i], words[i + 1])) {
        classed.push_back(pair);
        i += 2;
        continue;
      }
    if (const auto* word = find_word(vocabulary, words[i]))
      classed.push_back(word);
    else
      for (const auto* piece : split_run_together(vocabulary, words[i])) classed.push_back(piece);
    ++i;
  }
  if (classed.empty()) return out;
  // The last classed word decides: "LOG_LEVEL" sets a level, "TABLE_PREFIX" a prefix.
  if (classed.back()->setting) {
    out.setting = true;
    return out;
  }
  // The key names what its last naming word names ("DB_SECRET_ID" a secret, "SOURCE_TABLE" a table),
  // and is a place for what that word places; without one, for what any of its words places.
  const auto naming = std::find_if(classed.rbegin(), classed.rend(),
                                   [](const KeyVocabulary::Entry* e) { return !e->names.empty(); });
  if (naming != classed.rend()) {
    out.names = (*naming)->names;
    out.places = (*naming)->places;
  } else {
    for (const auto* e : classed)
      for (auto t : e->places) add_type(out.places, t);
  }
  return out;
}

std::vector<ResourceType> types_named_by_key(const std::string& key) {
  std::vector<ResourceType> types;
  if (auto type = parameter_type(key)) types.push_back(*type);
  for (auto t : key_class(key).names) add_type(types, t);
  return types;
}

bool key_names_no_resource(const std::string& key) {
  return key_class(key).setting;
}

bool could_be_named(ResourceType type, const std::string& name) {
  const std::size_t n = name.size();
  auto prefixed = [&](const char* prefix) {
    const std::size_t p = std::strlen(prefix);
    return name.compare(0, p, prefix) == 0 && distinctive_id(name);
  };
  switch (type) {
    case ResourceType::BUCKET:
      return n >= 3 && n <= 63 && alnum(name.front()) && alnum(name.back()) &&
             std::all_of(name.begin(), name.end(), [](char c) {
               return std::islower(static_cast<unsigned char>(c)) ||
                      std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '-';
             });
    case ResourceType::LOG_GROUP:
      return n >= 1 && n <= 512 && all_of_chars(name, "_-/.#");
    case ResourceType::TABLE:
      return n >= 3 && n <= 255 && all_of_chars(name, "_.-");
    case ResourceType::FUNCTION:
      return n >= 1 && n <= 64 && all_of_chars(name, "_-");
    case ResourceType::SECRET:
      return n >= 1 && n <= 512 && all_of_chars(name, "/_+=.@-");
    case ResourceType::REPOSITORY:
      return n >= 2 && n <= 256 && alnum(name.front()) && lower(name) == name && all_of_chars(name, "._/-");
    case ResourceType::DATABASE:
      return n >= 1 && n <= 63 && std::isalpha(static_cast<unsigned char>(name.front())) &&
             name.back() != '-' && all_of_chars(name, "-");
    case ResourceType::CLUSTER:
      return n >= 1 && n <= 255 && all_of_chars(name, "_-");
    case ResourceType::ENDPOINT:
      return n >= 1 && n <= 63 && alnum(name.front()) && all_of_chars(name, "-");
    case ResourceType::LOAD_BALANCER:
      return n >= 1 && n <= 32 && alnum(name.front()) && alnum(name.back()) && all_of_chars(name, "-");
    case ResourceType::INSTANCE:
      return prefixed("i-");
    case ResourceType::IMAGE:
      return prefixed("ami-");
    case ResourceType::SNAPSHOT:
      return prefixed("snap-");
    case ResourceType::VOLUME:
      return prefixed("vol-");
    case ResourceType::SECURITY_GROUP:
      return prefixed("sg-");
    case ResourceType::NAT_GATEWAY:
      return prefixed("nat-");
    case ResourceType::IMAGE_DIGEST:
      return n == 71 && name.compare(0, 7, "sha256:") == 0 &&
             std::all_of(name.begin() + 7, name.end(),
                         [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
  }
  return false;
}

}  // namespace drossmark::references
