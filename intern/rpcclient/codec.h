#pragma once
// The wire form of request values. Every value goes out as [kind, payload]; records go out
// through their field tables, every field written (the pipe is ours, so the form is lossless
// rather than compact), and come back as the same C++ type. A value whose kind is not known to
// this process cannot be carried: encoding or decoding it fails, and with it the call.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <algorithm>
#include <bitset>
#include <vector>

#include "intern/common/bounded-json.h"
#include "intern/common/fields.h"
#include "intern/common/result.h"
#include "intern/rpcclient/json-text.h"
#include "intern/rpcclient/value.h"

namespace lumarest::rpcclient {

using Json = nlohmann::json;

namespace fieldcodec {

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
struct IsSmartPtr : std::false_type {};
template <typename T>
struct IsSmartPtr<std::shared_ptr<T>> : std::true_type {};
template <typename T>
struct IsSmartPtr<std::unique_ptr<T>> : std::true_type {};

template <typename T>
struct IsDuration : std::false_type {};
template <typename R, typename P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

template <typename T>
concept MapLike = requires(T& m, const T& c) {
  typename T::key_type;
  typename T::mapped_type;
  m.clear();
  m.emplace(std::declval<typename T::key_type>(), std::declval<typename T::mapped_type>());
  c.begin();
};

template <typename T>
concept StringMap = MapLike<T> && std::is_same_v<typename T::key_type, std::string>;

template <typename T>
concept VectorLike = !std::is_same_v<T, std::string> && !MapLike<T> && requires(T& v, const T& c) {
  typename T::value_type;
  v.clear();
  v.push_back(std::declval<typename T::value_type>());
  c.begin();
};

template <typename T>
concept SetLike = !MapLike<T> && !VectorLike<T> && !std::is_same_v<T, std::string> && requires(T& v) {
  typename T::key_type;
  typename T::value_type;
  v.clear();
  v.insert(std::declval<typename T::value_type>());
};

inline common::Error Mismatch(std::string_view want, const Json& got, std::string_view where) {
  return common::Error("cannot decode " + std::string(where) + ": want " + std::string(want) + ", got " +
                           std::string(got.type_name()),
                       common::ErrorKind::kInvalid);
}

Json EncodeReal(double v);
// Whether a tree is at most common::kMaxJsonDepth deep, measured without recursion, so that copying
// it (which recurses) is safe.
common::Status CheckTreeDepth(const Json& j, std::string_view where);
common::Result<double> DecodeReal(const Json& j);

template <typename T>
Json Encode(const T& v);
template <typename T>
common::Status Decode(const Json& j, T& v, std::string_view where);

template <common::Record R>
Json EncodeRecord(const R& r) {
  Json obj = Json::object();
  common::ForEachField<R>([&](const auto& def) { obj[std::string(def.name)] = Encode(def.Get(r)); });
  return obj;
}

template <common::Record R>
common::Status DecodeRecord(const Json& j, R& r, std::string_view where) {
  if (!j.is_object()) return Mismatch("record", j, where);
  common::Status st;
  common::ForEachField<R>([&](const auto& def) {
    if (!st.ok()) return;
    auto it = j.find(std::string(def.name));
    if (it != j.end()) st = Decode(*it, def.Get(r), def.name);
  });
  return st;
}

template <typename T>
Json Encode(const T& v) {
  if constexpr (std::is_same_v<T, Json>) {
    return v;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return Json(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    return Json(v);
  } else if constexpr (std::is_enum_v<T>) {
    return Json(static_cast<std::int64_t>(v));
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    return Json(static_cast<std::uint64_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    return Json(static_cast<std::int64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    return EncodeReal(static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, common::TimePoint>) {
    return Json(static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(v.time_since_epoch()).count()));
  } else if constexpr (IsDuration<T>::value) {
    return Json(static_cast<std::int64_t>(v.count()));
  } else if constexpr (IsOptional<T>::value || IsSmartPtr<T>::value) {
    return v ? Encode(*v) : Json(nullptr);
  } else if constexpr (common::Record<T>) {
    return EncodeRecord(v);
  } else if constexpr (StringMap<T>) {
    Json obj = Json::object();
    for (const auto& [k, e] : v) obj[k] = Encode(e);
    return obj;
  } else if constexpr (MapLike<T>) {
    Json arr = Json::array();
    for (const auto& [k, e] : v) arr.push_back(Json::array({Encode(k), Encode(e)}));
    return arr;
  } else if constexpr (VectorLike<T> || SetLike<T>) {
    Json arr = Json::array();
    for (const auto& e : v) arr.push_back(Encode(e));
    return arr;
  } else {
    static_assert(sizeof(T) == 0, "this field type has no wire form: give its record a field table");
  }
}

template <typename T>
common::Status Decode(const Json& j, T& v, std::string_view where) {
  if constexpr (std::is_same_v<T, Json>) {
    if (auto st = CheckTreeDepth(j, where); !st.ok()) return st;
    v = j;
    return {};
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) return Mismatch("text", j, where);
    v = j.template get_ref<const std::string&>();
    return {};
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) return Mismatch("flag", j, where);
    v = j.template get<bool>();
    return {};
  } else if constexpr (std::is_enum_v<T>) {
    std::underlying_type_t<T> raw{};
    if (auto st = Decode(j, raw, where); !st.ok()) return st;
    v = static_cast<T>(raw);
    return {};
  } else if constexpr (std::is_integral_v<T>) {
    if (j.is_number_unsigned()) {
      auto u = j.template get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return Mismatch("smaller integer", j, where);
      v = static_cast<T>(u);
      return {};
    }
    if (!j.is_number_integer()) return Mismatch("integer", j, where);
    auto s = j.template get<std::int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      if (s < 0) return Mismatch("unsigned integer", j, where);
      if (static_cast<std::uint64_t>(s) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return Mismatch("smaller integer", j, where);
    } else {
      if (s < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
          s > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
        return Mismatch("smaller integer", j, where);
    }
    v = static_cast<T>(s);
    return {};
  } else if constexpr (std::is_floating_point_v<T>) {
    auto d = DecodeReal(j);
    if (!d) return Mismatch("real", j, where);
    v = static_cast<T>(*d);
    return {};
  } else if constexpr (std::is_same_v<T, common::TimePoint>) {
    if (!j.is_number_integer()) return Mismatch("time", j, where);
    v = common::TimePoint(std::chrono::duration_cast<common::TimePoint::duration>(
        std::chrono::nanoseconds(j.template get<std::int64_t>())));
    return {};
  } else if constexpr (IsDuration<T>::value) {
    typename T::rep count{};
    if (auto st = Decode(j, count, where); !st.ok()) return st;
    v = T(count);
    return {};
  } else if constexpr (IsOptional<T>::value) {
    if (j.is_null()) {
      v.reset();
      return {};
    }
    typename T::value_type inner{};
    if (auto st = Decode(j, inner, where); !st.ok()) return st;
    v = std::move(inner);
    return {};
  } else if constexpr (IsSmartPtr<T>::value) {
    if (j.is_null()) {
      v.reset();
      return {};
    }
    using E = typename T::element_type;
    auto inner = std::make_unique<std::remove_const_t<E>>();
    if (auto st = Decode(j, *inner, where); !st.ok()) return st;
    v = T(std::move(inner));
    return {};
  } else if constexpr (common::Record<T>) {
    return DecodeRecord(j, v, where);
  } else if constexpr (StringMap<T>) {
    if (!j.is_object()) return Mismatch("map", j, where);
    v.clear();
    for (const auto& [k, e] : j.items()) {
      typename T::mapped_type value{};
      if (auto st = Decode(e, value, where); !st.ok()) return st;
      v.emplace(k, std::move(value));
    }
    return {};
  } else if constexpr (MapLike<T>) {
    if (!j.is_array()) return Mismatch("map", j, where);
    v.clear();
    for (const auto& e : j) {
      if (!e.is_array() || e.size() != 2) return Mismatch("map entry", e, where);
      typename T::key_type key{};
      typename T::mapped_type value{};
      if (auto st = Decode(e[0], key, where); !st.ok()) return st;
      if (auto st = Decode(e[1], value, where); !st.ok()) return st;
      v.emplace(std::move(key), std::move(value));
    }
    return {};
  } else if constexpr (VectorLike<T> || SetLike<T>) {
    if (!j.is_array()) return Mismatch("list", j, where);
    v.clear();
    for (const auto& e : j) {
      typename T::value_type value{};
      if (auto st = Decode(e, value, where); !st.ok()) return st;
      if constexpr (VectorLike<T>) {
        v.push_back(std::move(value));
      } else {
        v.insert(std::move(value));
      }
    }
    return {};
  } else {
    static_assert(sizeof(T) == 0, "this field type has no wire form: give its record a field table");
  }
}


// The same wire form written straight into text and read straight from it, without a tree.
// Write gives the bytes the tree's serializer would give. Read never takes what Decode refuses;
// it may refuse a few texts Decode takes, so callers fall back to the tree when it fails.
template <typename T>
void Write(std::string& out, const T& v, bool stripSecrets);
template <typename T>
bool Read(common::JsonReader& r, T& v);

// A record's fields in the order of their names, as the tree keeps an object's members.
template <common::Record R>
struct FieldTable {
  using WriteFn = void (*)(std::string&, const R&, bool);
  using ReadFn = bool (*)(common::JsonReader&, R&);
  struct Entry {
    std::string_view name;
    std::string key;  // the name as written, with its quotes and colon
    WriteFn write;
    ReadFn read;
  };
  std::vector<Entry> sorted;

  template <std::size_t I>
  static void WriteAt(std::string& out, const R& r, bool strip) {
    static constexpr auto kFields = R::Fields();
    const auto& def = std::get<I>(kFields);
    using F = typename std::remove_cvref_t<decltype(def)>::Type;
    if (strip && def.Has(common::kSecret)) {
      Write(out, F{}, strip);
    } else {
      Write(out, def.Get(r), strip);
    }
  }
  template <std::size_t I>
  static bool ReadAt(common::JsonReader& reader, R& r) {
    static constexpr auto kFields = R::Fields();
    return Read(reader, std::get<I>(kFields).Get(r));
  }
  template <std::size_t... I>
  static FieldTable Make(std::index_sequence<I...>) {
    FieldTable t;
    (t.sorted.push_back(Entry{std::get<I>(R::Fields()).name, {}, &WriteAt<I>, &ReadAt<I>}), ...);
    std::stable_sort(t.sorted.begin(), t.sorted.end(),
                     [](const Entry& a, const Entry& b) { return a.name < b.name; });
    for (auto& e : t.sorted) {
      jsontext::AppendString(e.key, e.name);
      e.key += ':';
    }
    return t;
  }
  static const FieldTable& Get() {
    static const FieldTable table = Make(std::make_index_sequence<common::FieldCount<R>()>{});
    return table;
  }
};

template <common::Record R>
void WriteRecord(std::string& out, const R& r, bool strip) {
  const auto& table = FieldTable<R>::Get();
  out += '{';
  bool first = true;
  for (const auto& e : table.sorted) {
    if (!first) out += ',';
    first = false;
    out += e.key;
    e.write(out, r, strip);
  }
  out += '}';
}

template <common::Record R>
bool ReadRecord(common::JsonReader& reader, R& r) {
  const auto& sorted = FieldTable<R>::Get().sorted;
  constexpr std::size_t kCount = common::FieldCount<R>();
  if (!reader.EnterObject()) return false;
  std::bitset<kCount + 1> seen;
  std::size_t hint = 0;
  std::string_view key;
  bool hit = false;
  // Our own writer gives every field in table order, so the member expected next is almost
  // always the one there, and is taken by its bytes.
  while (reader.NextMember(key, hint < kCount ? std::string_view(sorted[hint].key) : std::string_view(), hit)) {
    std::size_t at = kCount;
    if (hit) {
      at = hint;
    } else {
      auto it = std::lower_bound(sorted.begin(), sorted.end(), key,
                                 [](const auto& e, std::string_view k) { return e.name < k; });
      if (it != sorted.end() && it->name == key) at = static_cast<std::size_t>(it - sorted.begin());
    }
    if (at == kCount) {
      if (!reader.SkipValue()) return false;
      continue;
    }
    // A member given twice: the tree keeps the last; leave that case to it.
    if (seen[at]) return reader.Fail("duplicate member");
    seen[at] = true;
    hint = at + 1;
    if (!sorted[at].read(reader, r)) return false;
  }
  return reader.ok();
}

template <typename T>
struct IsOrderedByText : std::false_type {};
template <typename V, typename A>
struct IsOrderedByText<std::map<std::string, V, std::less<std::string>, A>> : std::true_type {};
template <typename V, typename A>
struct IsOrderedByText<std::map<std::string, V, std::less<>, A>> : std::true_type {};

template <typename T>
void Write(std::string& out, const T& v, bool strip) {
  if constexpr (std::is_same_v<T, Json>) {
    out += v.dump(-1, ' ', false, Json::error_handler_t::replace);
  } else if constexpr (std::is_same_v<T, std::string>) {
    jsontext::AppendString(out, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_enum_v<T>) {
    jsontext::AppendInteger(out, static_cast<std::int64_t>(v));
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    jsontext::AppendInteger(out, static_cast<std::uint64_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    jsontext::AppendInteger(out, static_cast<std::int64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    const double d = static_cast<double>(v);
    if (std::isnan(d)) {
      out += "\"NaN\"";
    } else if (std::isinf(d)) {
      out += d > 0 ? "\"+Inf\"" : "\"-Inf\"";
    } else {
      jsontext::AppendReal(out, d);
    }
  } else if constexpr (std::is_same_v<T, common::TimePoint>) {
    jsontext::AppendInteger(
        out, static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(v.time_since_epoch()).count()));
  } else if constexpr (IsDuration<T>::value) {
    jsontext::AppendInteger(out, static_cast<std::int64_t>(v.count()));
  } else if constexpr (IsOptional<T>::value || IsSmartPtr<T>::value) {
    if (v) {
      Write(out, *v, strip);
    } else {
      out += "null";
    }
  } else if constexpr (common::Record<T>) {
    WriteRecord(out, v, strip);
  } else if constexpr (StringMap<T>) {
    out += '{';
    bool first = true;
    auto member = [&](const std::string& k, const auto& e) {
      if (!first) out += ',';
      first = false;
      jsontext::AppendString(out, k);
      out += ':';
      Write(out, e, strip);
    };
    if constexpr (IsOrderedByText<T>::value) {
      for (const auto& [k, e] : v) member(k, e);
    } else {
      std::vector<const typename T::value_type*> entries;
      entries.reserve(v.size());
      for (const auto& entry : v) entries.push_back(&entry);
      std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
      // The tree keeps one member per name.
      for (std::size_t i = 0; i < entries.size(); ++i)
        if (i + 1 == entries.size() || entries[i + 1]->first != entries[i]->first)
          member(entries[i]->first, entries[i]->second);
    }
    out += '}';
  } else if constexpr (MapLike<T>) {
    out += '[';
    bool first = true;
    for (const auto& [k, e] : v) {
      if (!first) out += ',';
      first = false;
      out += '[';
      Write(out, k, strip);
      out += ',';
      Write(out, e, strip);
      out += ']';
    }
    out += ']';
  } else if constexpr (VectorLike<T> || SetLike<T>) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ',';
      first = false;
      Write(out, static_cast<const typename T::value_type&>(e), strip);
    }
    out += ']';
  } else {
    static_assert(sizeof(T) == 0, "this field type has no wire form: give its record a field table");
  }
}

template <typename T>
bool ReadInteger(common::JsonReader& r, T& v) {
  common::JsonReader::Number n;
  if (!r.ReadNumber(n)) return false;
  using K = common::JsonReader::Number::Kind;
  if (n.kind == K::kUnsigned) {
    if (n.u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return r.Fail("integer out of range");
    v = static_cast<T>(n.u);
    return true;
  }
  if (n.kind != K::kInteger) return r.Fail("want an integer");
  if constexpr (std::is_unsigned_v<T>) {
    if (n.i < 0) return r.Fail("want an unsigned integer");
    if (static_cast<std::uint64_t>(n.i) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
      return r.Fail("integer out of range");
  } else {
    if (n.i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
        n.i > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
      return r.Fail("integer out of range");
  }
  v = static_cast<T>(n.i);
  return true;
}

template <typename T>
bool Read(common::JsonReader& r, T& v) {
  using Token = common::JsonReader::Token;
  if constexpr (std::is_same_v<T, Json>) {
    const std::size_t start = r.Pos();
    if (!r.SkipValue()) return false;
    try {
      v = Json::parse(r.Text().substr(start, r.Pos() - start));
    } catch (const std::exception&) {
      return r.Fail("invalid JSON");
    }
    return CheckTreeDepth(v, "").ok() || r.Fail("nested too deep");
  } else if constexpr (std::is_same_v<T, std::string>) {
    return r.ReadString(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    return r.ReadBool(v);
  } else if constexpr (std::is_enum_v<T>) {
    std::underlying_type_t<T> raw{};
    if (!Read(r, raw)) return false;
    v = static_cast<T>(raw);
    return true;
  } else if constexpr (std::is_integral_v<T>) {
    return ReadInteger(r, v);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (r.Peek() == Token::kString) {
      std::string s;
      if (!r.ReadString(s)) return false;
      if (s == "NaN") v = std::numeric_limits<T>::quiet_NaN();
      else if (s == "+Inf") v = std::numeric_limits<T>::infinity();
      else if (s == "-Inf") v = -std::numeric_limits<T>::infinity();
      else return r.Fail("want a real");
      return true;
    }
    common::JsonReader::Number n;
    if (!r.ReadNumber(n)) return false;
    using K = common::JsonReader::Number::Kind;
    v = static_cast<T>(n.kind == K::kFloat ? n.d : n.kind == K::kInteger ? static_cast<double>(n.i) : static_cast<double>(n.u));
    return true;
  } else if constexpr (std::is_same_v<T, common::TimePoint>) {
    std::int64_t ns = 0;
    if (!ReadInteger(r, ns)) return false;
    v = common::TimePoint(std::chrono::duration_cast<common::TimePoint::duration>(std::chrono::nanoseconds(ns)));
    return true;
  } else if constexpr (IsDuration<T>::value) {
    typename T::rep count{};
    if (!Read(r, count)) return false;
    v = T(count);
    return true;
  } else if constexpr (IsOptional<T>::value) {
    if (r.Peek() == Token::kNull) {
      v.reset();
      return r.ReadNull();
    }
    typename T::value_type inner{};
    if (!Read(r, inner)) return false;
    v = std::move(inner);
    return true;
  } else if constexpr (IsSmartPtr<T>::value) {
    if (r.Peek() == Token::kNull) {
      v.reset();
      return r.ReadNull();
    }
    using E = typename T::element_type;
    auto inner = std::make_unique<std::remove_const_t<E>>();
    if (!Read(r, *inner)) return false;
    v = T(std::move(inner));
    return true;
  } else if constexpr (common::Record<T>) {
    return ReadRecord(r, v);
  } else if constexpr (StringMap<T>) {
    if (!r.EnterObject()) return false;
    v.clear();
    std::string_view key;
    while (r.NextMember(key)) {
      std::string k(key);
      typename T::mapped_type value{};
      if (!Read(r, value)) return false;
      if constexpr (IsOrderedByText<T>::value) {
        // Written in key order: each key goes at the end, without a search.
        if (v.empty() || std::prev(v.end())->first < k) {
          v.emplace_hint(v.end(), std::move(k), std::move(value));
          continue;
        }
      }
      if (v.find(k) != v.end()) return r.Fail("duplicate member");
      v.emplace(std::move(k), std::move(value));
    }
    return r.ok();
  } else if constexpr (MapLike<T>) {
    if (!r.EnterArray()) return false;
    v.clear();
    while (r.NextElement()) {
      typename T::key_type key{};
      typename T::mapped_type value{};
      if (!r.EnterArray() || !r.NextElement() || !Read(r, key) || !r.NextElement() || !Read(r, value)) return false;
      if (r.NextElement() || !r.ok()) return r.Fail("want a map entry");
      v.emplace(std::move(key), std::move(value));
    }
    return r.ok();
  } else if constexpr (VectorLike<T> || SetLike<T>) {
    if (!r.EnterArray()) return false;
    v.clear();
    while (r.NextElement()) {
      if constexpr (VectorLike<T> && !std::is_same_v<typename T::value_type, bool> &&
                    requires { v.emplace_back(); }) {
        // Read in place: a large record is not built twice.
        if (!Read(r, v.emplace_back())) return false;
      } else {
        typename T::value_type value{};
        if (!Read(r, value)) return false;
        if constexpr (VectorLike<T>) {
          v.push_back(std::move(value));
        } else {
          v.insert(std::move(value));
        }
      }
    }
    return r.ok();
  } else {
    static_assert(sizeof(T) == 0, "this field type has no wire form: give its record a field table");
  }
}

}  // namespace fieldcodec

// How one registered kind is written and read.
struct KindCodec {
  std::string name;
  std::type_index type = typeid(void);
  std::function<Json(const Boxed&)> encode;
  std::function<common::Result<Value>(const Json&)> decode;
  // The same straight into and out of text (see fieldcodec::Write and Read); either may be left
  // empty, and the tree forms serve.
  std::function<void(std::string& out, const Boxed&, bool stripSecrets)> write;
  std::function<bool(common::JsonReader&, Value&)> read;
  // A copy with every field marked kSecret emptied (codec.h's ClearSecrets).
  std::function<Value(const Boxed&)> withoutSecrets;
  // A value whose every secret text field holds next(): for the tests that prove none leaves.
  std::function<Value(const std::function<std::string()>& next)> withSecrets;
};

// Makes a kind known to this process. Registering a name or type again replaces the entry.
void RegisterKindCodec(KindCodec codec);
// Whether a boxed value of this type can be carried.
bool KindRegistered(std::type_index type);
// The kind name a value travels under ("text", "int", ..., or the registered name).
common::Result<std::string> KindOf(const Value& v);

template <typename T>
void ClearSecrets(T& v);
template <typename T>
void FillSecrets(T& v, const std::function<std::string()>& next, int depth);

// T is any type with a wire form: a record, or a list or map of records.
template <typename T>
void RegisterKind(std::string name) {
  KindCodec c;
  c.name = name;
  c.type = typeid(T);
  c.encode = [](const Boxed& b) { return fieldcodec::Encode(*static_cast<const T*>(b.Data())); };
  c.withoutSecrets = [](const Boxed& b) {
    T copy = *static_cast<const T*>(b.Data());
    ClearSecrets(copy);
    return Value(std::move(copy));
  };
  c.withSecrets = [](const std::function<std::string()>& next) {
    T v{};
    FillSecrets(v, next, 0);
    return Value(std::move(v));
  };
  c.write = [](std::string& out, const Boxed& b, bool strip) {
    fieldcodec::Write(out, *static_cast<const T*>(b.Data()), strip);
  };
  c.read = [](common::JsonReader& r, Value& out) {
    T v{};
    if (!fieldcodec::Read(r, v)) return false;
    out = Value(std::move(v));
    return true;
  };
  c.decode = [name](const Json& j) -> common::Result<Value> {
    T out{};
    if (auto st = fieldcodec::Decode(j, out, name); !st.ok()) return st.error();
    return Value(std::move(out));
  };
  RegisterKindCodec(std::move(c));
}

// Whether fields marked kSecret travel. Every answer the agent sends withholds them (no caller,
// elevated or not, is sent a secret); only a caller's own arguments carry them (a password, a
// webhook's key being set).
enum class Secrets { kWithhold, kCarry };

common::Result<Json> EncodeValue(const Value& v, Secrets secrets = Secrets::kWithhold);
common::Result<Value> DecodeValue(const Json& j);
common::Result<Json> EncodeMap(const Map& m, Secrets secrets = Secrets::kWithhold);
common::Result<Map> DecodeMap(const Json& j);
// The same maps as text, in one buffer: AppendMap writes what EncodeMap(m).dump() would (on failure
// out is as it was and the error is EncodeMap's); ReadMap reads one tagged map at the reader and
// fails without a message on anything it does not take, for the caller to fall back to DecodeMap.
common::Status AppendMap(std::string& out, const Map& m, Secrets secrets = Secrets::kWithhold);
class ReadCache;
// With a cache, large values of registered kinds whose bytes come again are taken from it.
bool ReadMap(common::JsonReader& r, Map& out, ReadCache* cache = nullptr);

// The large record values a reader took last, one per kind, each with the bytes it was read from:
// when the same bytes come again (the configuration, in every poll of the agent's state), the
// value already read is given instead of reading them again. Reading is a function of the bytes
// and a value is never changed once read, so handing it out twice is safe. Safe from any number
// of threads.
class ReadCache {
 public:
  // Smaller values are read each time: comparing them would cost about what reading them does.
  static constexpr std::size_t kMinBytes = 16u << 10;
  explicit ReadCache(std::size_t minBytes = kMinBytes) : minBytes_(minBytes) {}

  // The value of this kind at the reader, when its bytes are those of the one kept and it was
  // read by the same codec; true when taken (the reader is past it).
  bool Take(const std::shared_ptr<const KindCodec>& codec, common::JsonReader& r, Value& out);
  // Keeps v, read by codec from bytes at the reader's depth; small ones are not kept.
  void Keep(const std::shared_ptr<const KindCodec>& codec, std::string_view bytes, const common::JsonReader& r,
            const Value& v);

 private:
  struct Entry {
    std::shared_ptr<const KindCodec> codec;  // a kind registered again reads otherwise
    std::string bytes;
    int depth = 0;
    int maxDepth = 0;
    Value value;
  };
  const std::size_t minBytes_;
  std::mutex mu_;
  std::map<std::string, Entry, std::less<>> byKind_;
};
// The value with every secret field inside its records emptied.
Value WithoutSecrets(const Value& v);
// The names of the registered kinds, and a value of one with its secret texts set by next().
std::vector<std::string> RegisteredKindNames();
common::Result<Value> KindWithSecrets(const std::string& name, const std::function<std::string()>& next);

// Plain JSON without kind tags, for people and scripts: records as objects of their fields.
common::Result<Json> ToPlainJson(const Value& v);
// Plain JSON into values: objects become maps, arrays of texts, integers or maps become those
// lists, other arrays lists of values. An object {"$kind": K, "value": V} is the registered
// kind K read from V.
common::Result<Value> FromPlainJson(const Json& j);

}  // namespace lumarest::rpcclient

#include "intern/rpcclient/secrets.h"
