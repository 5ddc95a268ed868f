#include "intern/rpcclient/codec.h"

#include "intern/common/bounded-json.h"

#include <iterator>
#include <mutex>
#include <utility>
#include <vector>
#include <shared_mutex>
#include <unordered_map>

namespace lumarest::rpcclient {

using common::Error;
using common::ErrorKind;

namespace fieldcodec {

// JSON has no NaN or infinities; they travel as texts so that a real keeps its value.
Json EncodeReal(double v) {
  if (std::isnan(v)) return Json("NaN");
  if (std::isinf(v)) return Json(v > 0 ? "+Inf" : "-Inf");
  return Json(v);
}

common::Result<double> DecodeReal(const Json& j) {
  if (j.is_number()) return j.get<double>();
  if (j.is_string()) {
    const auto& s = j.get_ref<const std::string&>();
    if (s == "NaN") return std::numeric_limits<double>::quiet_NaN();
    if (s == "+Inf") return std::numeric_limits<double>::infinity();
    if (s == "-Inf") return -std::numeric_limits<double>::infinity();
  }
  return Error("not a real", ErrorKind::kInvalid);
}

common::Status CheckTreeDepth(const Json& j, std::string_view where) {
  std::vector<std::pair<const Json*, int>> todo{{&j, 1}};
  while (!todo.empty()) {
    auto [node, depth] = todo.back();
    todo.pop_back();
    if (!node->is_structured()) continue;
    if (depth > common::kMaxJsonDepth)
      return Error("cannot decode " + std::string(where) + ": nested deeper than " +
                       std::to_string(common::kMaxJsonDepth) + " levels",
                   ErrorKind::kInvalid);
    for (const auto& child : *node) todo.emplace_back(&child, depth + 1);
  }
  return {};
}

}  // namespace fieldcodec

namespace {

constexpr std::string_view kText = "text";
constexpr std::string_view kBool = "bool";
constexpr std::string_view kInt = "int";
constexpr std::string_view kReal = "real";
constexpr std::string_view kTime = "time";
constexpr std::string_view kTexts = "[]text";
constexpr std::string_view kInts = "[]int";
constexpr std::string_view kList = "[]any";
constexpr std::string_view kMap = "map";
constexpr std::string_view kMaps = "[]map";

bool IsBuiltinName(std::string_view n) {
  return n == kText || n == kBool || n == kInt || n == kReal || n == kTime || n == kTexts || n == kInts ||
         n == kList || n == kMap || n == kMaps;
}

class Registry {
 public:
  void Add(KindCodec c) {
    std::unique_lock lock(mu_);
    if (auto it = byType_.find(c.type); it != byType_.end()) byName_.erase(it->second->name);
    if (auto it = byName_.find(c.name); it != byName_.end()) byType_.erase(it->second->type);
    auto shared = std::make_shared<const KindCodec>(std::move(c));
    byType_[shared->type] = shared;
    byName_[shared->name] = shared;
  }
  std::shared_ptr<const KindCodec> ByType(std::type_index t) const {
    std::shared_lock lock(mu_);
    auto it = byType_.find(t);
    return it == byType_.end() ? nullptr : it->second;
  }
  std::vector<std::string> Names() const {
    std::shared_lock lock(mu_);
    std::vector<std::string> out;
    for (const auto& [name, c] : byName_) out.push_back(name);
    return out;
  }
  std::shared_ptr<const KindCodec> ByName(const std::string& n) const {
    std::shared_lock lock(mu_);
    auto it = byName_.find(n);
    return it == byName_.end() ? nullptr : it->second;
  }

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::type_index, std::shared_ptr<const KindCodec>> byType_;
  std::unordered_map<std::string, std::shared_ptr<const KindCodec>> byName_;
};

Registry& Kinds() {
  static Registry* r = new Registry();  // outlives every task that may still encode at exit
  return *r;
}

Error Unregistered() {
  return Error("value of a kind that cannot be carried (not registered)", ErrorKind::kInvalid);
}

Json Tagged(std::string_view kind, Json payload) { return Json::array({std::string(kind), std::move(payload)}); }

// Values nest through recursion here; past this many levels the input is refused, whoever built it.
Error TooDeep() {
  return Error("cannot decode value: nested deeper than " + std::to_string(common::kMaxJsonDepth) + " levels",
               ErrorKind::kInvalid);
}

common::Result<Value> DecodeValueAt(const Json& j, int depth);

common::Result<Map> DecodeMapAt(const Json& j, int depth) {
  if (depth > common::kMaxJsonDepth) return TooDeep();
  if (!j.is_object()) return Error("cannot decode map: not an object", ErrorKind::kInvalid);
  Map out;
  for (const auto& [k, e] : j.items()) {
    auto v = DecodeValueAt(e, depth + 1);
    if (!v) return v.error().Wrap("key " + k);
    out.emplace(k, std::move(*v));
  }
  return out;
}

common::Result<Value> DecodeValueAt(const Json& j, int depth) {
  if (depth > common::kMaxJsonDepth) return TooDeep();
  if (!j.is_array() || j.size() != 2 || !j[0].is_string())
    return Error("cannot decode value: not a [kind, value] pair", ErrorKind::kInvalid);
  const std::string& kind = j[0].get_ref<const std::string&>();
  const Json& p = j[1];
  auto decodeAs = [&]<typename T>(T out) -> common::Result<Value> {
    if (auto st = fieldcodec::Decode(p, out, kind); !st.ok()) return st.error();
    return Value(std::move(out));
  };
  if (kind == kText) return decodeAs(std::string());
  if (kind == kBool) return decodeAs(false);
  if (kind == kInt) return decodeAs(std::int64_t{0});
  if (kind == kReal) return decodeAs(0.0);
  if (kind == kTime) return decodeAs(common::TimePoint{});
  if (kind == kTexts) return decodeAs(std::vector<std::string>{});
  if (kind == kInts) return decodeAs(std::vector<std::int64_t>{});
  if (kind == kList) {
    if (!p.is_array()) return Error("cannot decode list: not an array", ErrorKind::kInvalid);
    List out;
    for (const auto& e : p) {
      auto v = DecodeValueAt(e, depth + 1);
      if (!v) return v.error();
      out.push_back(std::move(*v));
    }
    return Value(std::move(out));
  }
  if (kind == kMap) {
    auto m = DecodeMapAt(p, depth + 1);
    if (!m) return m.error();
    return Value(std::move(*m));
  }
  if (kind == kMaps) {
    if (!p.is_array()) return Error("cannot decode list of maps: not an array", ErrorKind::kInvalid);
    std::vector<Map> out;
    for (const auto& e : p) {
      auto m = DecodeMapAt(e, depth + 1);
      if (!m) return m.error();
      out.push_back(std::move(*m));
    }
    return Value(std::move(out));
  }
  auto codec = Kinds().ByName(kind);
  if (!codec) return Error("cannot decode value of unknown kind \"" + kind + "\"", ErrorKind::kInvalid);
  return codec->decode(p);
}

common::Result<Value> FromPlainJsonAt(const Json& j, int depth);

}  // namespace

void RegisterKindCodec(KindCodec codec) {
  if (IsBuiltinName(codec.name)) return;
  Kinds().Add(std::move(codec));
}

bool KindRegistered(std::type_index type) { return Kinds().ByType(type) != nullptr; }

common::Result<std::string> KindOf(const Value& v) {
  struct Visitor {
    common::Result<std::string> operator()(const std::monostate&) const { return Unregistered(); }
    common::Result<std::string> operator()(const std::string&) const { return std::string(kText); }
    common::Result<std::string> operator()(bool) const { return std::string(kBool); }
    common::Result<std::string> operator()(std::int64_t) const { return std::string(kInt); }
    common::Result<std::string> operator()(double) const { return std::string(kReal); }
    common::Result<std::string> operator()(const common::TimePoint&) const { return std::string(kTime); }
    common::Result<std::string> operator()(const std::vector<std::string>&) const { return std::string(kTexts); }
    common::Result<std::string> operator()(const std::vector<std::int64_t>&) const { return std::string(kInts); }
    common::Result<std::string> operator()(const List&) const { return std::string(kList); }
    common::Result<std::string> operator()(const Map&) const { return std::string(kMap); }
    common::Result<std::string> operator()(const std::vector<Map>&) const { return std::string(kMaps); }
    common::Result<std::string> operator()(const std::shared_ptr<const Boxed>& b) const {
      auto c = b ? Kinds().ByType(b->Type()) : nullptr;
      if (!c) return Unregistered();
      return c->name;
    }
  };
  return std::visit(Visitor{}, v.Raw());
}

common::Result<Json> EncodeMap(const Map& m, Secrets secrets) {
  Json obj = Json::object();
  for (const auto& [k, v] : m) {
    auto e = EncodeValue(v, secrets);
    if (!e) return e.error().Wrap("key " + k);
    obj[k] = std::move(*e);
  }
  return obj;
}

common::Result<Json> EncodeValue(const Value& v, Secrets secrets) {
  auto kind = KindOf(v);
  if (!kind) return kind.error();
  const auto& raw = v.Raw();
  if (auto* s = std::get_if<std::string>(&raw)) return Tagged(kText, *s);
  if (auto* b = std::get_if<bool>(&raw)) return Tagged(kBool, *b);
  if (auto* i = std::get_if<std::int64_t>(&raw)) return Tagged(kInt, *i);
  if (auto* d = std::get_if<double>(&raw)) return Tagged(kReal, fieldcodec::EncodeReal(*d));
  if (auto* t = std::get_if<common::TimePoint>(&raw)) return Tagged(kTime, fieldcodec::Encode(*t));
  if (auto* ls = std::get_if<std::vector<std::string>>(&raw)) return Tagged(kTexts, *ls);
  if (auto* li = std::get_if<std::vector<std::int64_t>>(&raw)) return Tagged(kInts, *li);
  if (auto* l = std::get_if<List>(&raw)) {
    Json arr = Json::array();
    for (std::size_t i = 0; i < l->size(); ++i) {
      auto e = EncodeValue((*l)[i], secrets);
      if (!e) return e.error().Wrap("list element " + std::to_string(i));
      arr.push_back(std::move(*e));
    }
    return Tagged(kList, std::move(arr));
  }
  if (auto* m = std::get_if<Map>(&raw)) {
    auto e = EncodeMap(*m, secrets);
    if (!e) return e.error();
    return Tagged(kMap, std::move(*e));
  }
  if (auto* lm = std::get_if<std::vector<Map>>(&raw)) {
    Json arr = Json::array();
    for (const auto& m : *lm) {
      auto e = EncodeMap(m, secrets);
      if (!e) return e.error();
      arr.push_back(std::move(*e));
    }
    return Tagged(kMaps, std::move(arr));
  }
  auto codec = Kinds().ByType(v.Box()->Type());
  if (!codec) return Unregistered();
  if (secrets == Secrets::kWithhold) {
    // A kind without a stripping step cannot prove it holds no secret.
    if (!codec->withoutSecrets) return Unregistered();
    Value stripped = codec->withoutSecrets(*v.Box());
    return Tagged(codec->name, codec->encode(*stripped.Box()));
  }
  return Tagged(codec->name, codec->encode(*v.Box()));
}

Value WithoutSecrets(const Value& v) {
  const auto& raw = v.Raw();
  if (auto* l = std::get_if<List>(&raw)) {
    List out;
    out.reserve(l->size());
    for (const auto& e : *l) out.push_back(WithoutSecrets(e));
    return Value(std::move(out));
  }
  if (auto* m = std::get_if<Map>(&raw)) {
    Map out;
    for (const auto& [k, e] : *m) out.emplace(k, WithoutSecrets(e));
    return Value(std::move(out));
  }
  if (auto* lm = std::get_if<std::vector<Map>>(&raw)) {
    std::vector<Map> out;
    for (const auto& m : *lm) out.push_back(*WithoutSecrets(Value(m)).As<Map>());
    return Value(std::move(out));
  }
  const Boxed* b = v.Box();
  if (!b) return v;
  auto codec = Kinds().ByType(b->Type());
  if (!codec || !codec->withoutSecrets) return Value();  // unknown kinds do not travel at all
  return codec->withoutSecrets(*b);
}

std::vector<std::string> RegisteredKindNames() { return Kinds().Names(); }

common::Result<Value> KindWithSecrets(const std::string& name, const std::function<std::string()>& next) {
  auto codec = Kinds().ByName(name);
  if (!codec || !codec->withSecrets) return Error("no kind \"" + name + "\"", ErrorKind::kNotExist);
  return codec->withSecrets(next);
}


namespace {

void OpenTagged(std::string& out, std::string_view kind) {
  out += "[\"";
  out += kind;  // kind names are plain
  out += "\",";
}

bool AppendValueFast(std::string& out, const Value& v, bool strip);

bool AppendMapFast(std::string& out, const Map& m, bool strip) {
  out += '{';
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ',';
    first = false;
    jsontext::AppendString(out, k);
    out += ':';
    if (!AppendValueFast(out, v, strip)) return false;
  }
  out += '}';
  return true;
}

bool AppendValueFast(std::string& out, const Value& v, bool strip) {
  const auto& raw = v.Raw();
  auto scalar = [&](std::string_view kind, const auto& payload) {
    OpenTagged(out, kind);
    fieldcodec::Write(out, payload, strip);
    out += ']';
    return true;
  };
  if (auto* s = std::get_if<std::string>(&raw)) return scalar(kText, *s);
  if (auto* b = std::get_if<bool>(&raw)) return scalar(kBool, *b);
  if (auto* i = std::get_if<std::int64_t>(&raw)) return scalar(kInt, *i);
  if (auto* d = std::get_if<double>(&raw)) return scalar(kReal, *d);
  if (auto* t = std::get_if<common::TimePoint>(&raw)) return scalar(kTime, *t);
  if (auto* ls = std::get_if<std::vector<std::string>>(&raw)) return scalar(kTexts, *ls);
  if (auto* li = std::get_if<std::vector<std::int64_t>>(&raw)) return scalar(kInts, *li);
  if (auto* l = std::get_if<List>(&raw)) {
    OpenTagged(out, kList);
    out += '[';
    for (std::size_t i = 0; i < l->size(); ++i) {
      if (i) out += ',';
      if (!AppendValueFast(out, (*l)[i], strip)) return false;
    }
    out += "]]";
    return true;
  }
  if (auto* m = std::get_if<Map>(&raw)) {
    OpenTagged(out, kMap);
    if (!AppendMapFast(out, *m, strip)) return false;
    out += ']';
    return true;
  }
  if (auto* lm = std::get_if<std::vector<Map>>(&raw)) {
    OpenTagged(out, kMaps);
    out += '[';
    for (std::size_t i = 0; i < lm->size(); ++i) {
      if (i) out += ',';
      if (!AppendMapFast(out, (*lm)[i], strip)) return false;
    }
    out += "]]";
    return true;
  }
  const Boxed* box = v.Box();
  if (!box) return false;
  auto codec = Kinds().ByType(box->Type());
  // A kind without a stripping step cannot prove it holds no secret.
  if (!codec || (strip && !codec->withoutSecrets)) return false;
  out += '[';
  jsontext::AppendString(out, codec->name);
  out += ',';
  const std::string* kept = nullptr;
  if (strip && codec->write)
    kept = box->AnswerText([&](std::string& text) { codec->write(text, *box, true); });
  if (kept) {
    out += *kept;
  } else if (codec->write) {
    codec->write(out, *box, strip);
  } else if (strip) {
    Value stripped = codec->withoutSecrets(*box);
    out += codec->encode(*stripped.Box()).dump(-1, ' ', false, Json::error_handler_t::replace);
  } else {
    out += codec->encode(*box).dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  out += ']';
  return true;
}

bool ReadValueFast(common::JsonReader& r, Value& out, int depth, ReadCache* cache);

bool ReadMapFast(common::JsonReader& r, Map& out, int depth, ReadCache* cache) {
  if (depth > common::kMaxJsonDepth || !r.EnterObject()) return false;
  std::string_view key;
  while (r.NextMember(key)) {
    std::string k(key);
    Value v;
    if (!ReadValueFast(r, v, depth + 1, cache)) return false;
    // Written in key order: each key goes at the end, without a search.
    if (out.empty() || std::prev(out.end())->first < k) {
      out.emplace_hint(out.end(), std::move(k), std::move(v));
      continue;
    }
    if (!out.emplace(std::move(k), std::move(v)).second) return r.Fail("duplicate member");
  }
  return r.ok();
}

bool ReadValueFast(common::JsonReader& r, Value& out, int depth, ReadCache* cache) {
  if (depth > common::kMaxJsonDepth) return r.Fail("nested too deep");
  std::string kind;
  if (!r.EnterArray() || !r.NextElement() || !r.ReadString(kind) || !r.NextElement()) return false;
  auto as = [&]<typename T>(T v) {
    if (!fieldcodec::Read(r, v)) return false;
    out = Value(std::move(v));
    return true;
  };
  bool read = false;
  if (kind == kText) {
    read = as(std::string());
  } else if (kind == kBool) {
    read = as(false);
  } else if (kind == kInt) {
    read = as(std::int64_t{0});
  } else if (kind == kReal) {
    read = as(0.0);
  } else if (kind == kTime) {
    read = as(common::TimePoint{});
  } else if (kind == kTexts) {
    read = as(std::vector<std::string>{});
  } else if (kind == kInts) {
    read = as(std::vector<std::int64_t>{});
  } else if (kind == kList) {
    List l;
    read = r.EnterArray();
    while (read && r.NextElement()) {
      Value e;
      read = ReadValueFast(r, e, depth + 1, cache);
      l.push_back(std::move(e));
    }
    read = read && r.ok();
    if (read) out = Value(std::move(l));
  } else if (kind == kMap) {
    Map m;
    read = ReadMapFast(r, m, depth + 1, cache);
    if (read) out = Value(std::move(m));
  } else if (kind == kMaps) {
    std::vector<Map> l;
    read = r.EnterArray();
    while (read && r.NextElement()) {
      Map m;
      read = ReadMapFast(r, m, depth + 1, cache);
      l.push_back(std::move(m));
    }
    read = read && r.ok();
    if (read) out = Value(std::move(l));
  } else {
    auto codec = Kinds().ByName(kind);
    if (!codec) return r.Fail("unknown kind");
    if (cache && cache->Take(codec, r, out)) {
      read = true;
    } else if (codec->read) {
      (void)r.Peek();  // the value's bytes begin after any space
      const std::size_t start = r.Pos();
      read = codec->read(r, out);
      if (read && cache) cache->Keep(codec, r.Text().substr(start, r.Pos() - start), r, out);
    } else {
      const std::size_t start = r.Pos();
      if (!r.SkipValue()) return false;
      Json j;
      try {
        j = Json::parse(r.Text().substr(start, r.Pos() - start));
      } catch (const std::exception&) {
        return r.Fail("invalid JSON");
      }
      auto v = codec->decode(j);
      if (!v) return r.Fail("undecodable");
      out = std::move(*v);
      read = true;
    }
  }
  if (!read) return false;
  if (r.NextElement() || !r.ok()) return r.Fail("not a [kind, value] pair");
  return true;
}

}  // namespace

common::Status AppendMap(std::string& out, const Map& m, Secrets secrets) {
  const std::size_t mark = out.size();
  if (AppendMapFast(out, m, secrets == Secrets::kWithhold)) return {};
  out.resize(mark);
  // Only a value that cannot be carried fails here; the tree form names it.
  auto e = EncodeMap(m, secrets);
  if (!e) return e.error();
  out += e->dump(-1, ' ', false, Json::error_handler_t::replace);
  return {};
}

bool ReadMap(common::JsonReader& r, Map& out, ReadCache* cache) {
  out.clear();
  return ReadMapFast(r, out, 1, cache);
}

bool ReadCache::Take(const std::shared_ptr<const KindCodec>& codec, common::JsonReader& r, Value& out) {
  std::lock_guard lock(mu_);
  auto it = byKind_.find(codec->name);
  if (it == byKind_.end()) return false;
  const Entry& e = it->second;
  // Taken at another depth, or under other limits, the same bytes might not have been taken.
  if (e.codec != codec || e.depth != r.Depth() || e.maxDepth != r.MaxDepth() || !r.SkipIfNext(e.bytes))
    return false;
  out = e.value;
  return true;
}

void ReadCache::Keep(const std::shared_ptr<const KindCodec>& codec, std::string_view bytes,
                     const common::JsonReader& r, const Value& v) {
  // Only a whole object or array is known to end where its bytes do.
  if (bytes.size() < minBytes_ || (bytes.front() != '{' && bytes.front() != '[')) return;
  std::lock_guard lock(mu_);
  auto it = byKind_.find(codec->name);
  if (it == byKind_.end()) it = byKind_.emplace(codec->name, Entry{}).first;
  it->second.codec = codec;
  it->second.bytes.assign(bytes);
  it->second.depth = r.Depth();
  it->second.maxDepth = r.MaxDepth();
  it->second.value = v;
}

common::Result<Map> DecodeMap(const Json& j) { return DecodeMapAt(j, 1); }

common::Result<Value> DecodeValue(const Json& j) { return DecodeValueAt(j, 1); }

common::Result<Json> ToPlainJson(const Value& v) {
  auto e = EncodeValue(v);
  if (!e) return e.error();
  // Strip the tags: records are already plain; built-in containers hold tagged children.
  std::function<Json(const Json&)> strip = [&](const Json& tagged) -> Json {
    const std::string& kind = tagged[0].get_ref<const std::string&>();
    const Json& p = tagged[1];
    if (kind == kList) {
      Json arr = Json::array();
      for (const auto& c : p) arr.push_back(strip(c));
      return arr;
    }
    if (kind == kMap) {
      Json obj = Json::object();
      for (const auto& [k, c] : p.items()) obj[k] = strip(c);
      return obj;
    }
    if (kind == kMaps) {
      Json arr = Json::array();
      for (const auto& m : p) {
        Json obj = Json::object();
        for (const auto& [k, c] : m.items()) obj[k] = strip(c);
        arr.push_back(std::move(obj));
      }
      return arr;
    }
    return p;
  };
  return strip(*e);
}

common::Result<Value> FromPlainJson(const Json& j) { return FromPlainJsonAt(j, 1); }

namespace {

common::Result<Value> FromPlainJsonAt(const Json& j, int depth) {
  if (depth > common::kMaxJsonDepth) return TooDeep();
  switch (j.type()) {
    case Json::value_t::string:
      return Value(j.get<std::string>());
    case Json::value_t::boolean:
      return Value(j.get<bool>());
    case Json::value_t::number_integer:
      return Value(j.get<std::int64_t>());
    case Json::value_t::number_unsigned: {
      auto u = j.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return Error("integer out of range", ErrorKind::kInvalid);
      return Value(static_cast<std::int64_t>(u));
    }
    case Json::value_t::number_float:
      return Value(j.get<double>());
    case Json::value_t::object: {
      if (j.contains("$kind")) {
        if (!j["$kind"].is_string() || !j.contains("value"))
          return Error("a \"$kind\" object needs a kind name and a \"value\"", ErrorKind::kInvalid);
        return DecodeValueAt(Json::array({j["$kind"], j["value"]}), depth + 1);
      }
      Map m;
      for (const auto& [k, e] : j.items()) {
        auto v = FromPlainJsonAt(e, depth + 1);
        if (!v) return v.error().Wrap("key " + k);
        m.emplace(k, std::move(*v));
      }
      return Value(std::move(m));
    }
    case Json::value_t::array: {
      bool allText = !j.empty(), allInt = !j.empty(), allMap = !j.empty();
      for (const auto& e : j) {
        allText = allText && e.is_string();
        allInt = allInt && e.is_number_integer();
        allMap = allMap && e.is_object() && !e.contains("$kind");
      }
      if (allText) return Value(j.get<std::vector<std::string>>());
      if (allInt) return Value(j.get<std::vector<std::int64_t>>());
      if (allMap) {
        std::vector<Map> out;
        for (const auto& e : j) {
          auto v = FromPlainJsonAt(e, depth + 1);
          if (!v) return v.error();
          out.push_back(*v->As<Map>());
        }
        return Value(std::move(out));
      }
      List out;
      for (const auto& e : j) {
        auto v = FromPlainJsonAt(e, depth + 1);
        if (!v) return v.error();
        out.push_back(std::move(*v));
      }
      return Value(std::move(out));
    }
    default:
      return Error("null has no value kind", ErrorKind::kInvalid);
  }
}

}  // namespace

}  // namespace lumarest::rpcclient
