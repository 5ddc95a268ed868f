#pragma once
// The JSON form of every record, driven by its field table.
//
// Writing: keys in table order, omit-empty keys left out when empty, empty lists marked
// null-when-empty written as null, read-only (legacy) keys never written.
// Reading fills a record in place: keys match whatever their letter case, unknown keys are
// ignored, an absent key leaves its field alone; null leaves a scalar alone and empties a list,
// map or optional record; a value of the wrong kind is an error.
// A type takes over its own reading with a DecodeJsonValue(const Json&, T&) found by ADL, and a
// record may fix itself up after its keys are read with a member AfterDecode().
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "intern/common/bounded-json.h"
#include "intern/common/clock.h"
#include "intern/common/fields.h"
#include "intern/common/result.h"

namespace lumarest::models::json {

using Json = nlohmann::ordered_json;

// RFC 3339 with the fraction digits needed, in UTC; TimePoint{} is "0001-01-01T00:00:00Z".
std::string FormatTime(common::TimePoint t);
// Any zone offset; times outside the clock's range are clamped to it.
common::Result<common::TimePoint> ParseTime(std::string_view text);

// A parser's message without the input it quotes (which may be a secret).
std::string ParseErrorText(const std::exception& e);

// Kind names for messages.
std::string_view KindName(const Json& j);

namespace detail {

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
struct IsStringMap : std::false_type {};
template <typename V>
struct IsStringMap<std::map<std::string, V>> : std::true_type {};

template <typename T>
concept ListLike = !std::is_same_v<T, std::string> && requires(T& v, const T& c) {
  typename T::value_type;
  v.clear();
  v.push_back(std::declval<typename T::value_type>());
  c.begin();
  c.end();
  c.empty();
};

template <typename T>
concept CustomDecode = requires(const Json& j, T& v) {
  { DecodeJsonValue(j, v) } -> std::same_as<common::Status>;
};

template <typename T>
concept HasAfterDecode = requires(T& v) { v.AfterDecode(); };

inline bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

inline common::Error KindError(const Json& j, std::string_view want, std::string_view where) {
  return common::Error("json: cannot unmarshal " + std::string(KindName(j)) + " into " + std::string(where) +
                           " of kind " + std::string(want),
                       common::ErrorKind::kInvalid);
}

}  // namespace detail

template <typename T>
bool IsEmptyValue(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (detail::IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (detail::ListLike<T> || detail::IsStringMap<T>::value) {
    return v.empty();
  } else {
    return false;  // records and times are never empty
  }
}

template <common::Record R>
Json EncodeRecord(const R& r);

template <typename T>
Json Encode(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return Json(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    return Json(v);
  } else if constexpr (std::is_integral_v<T>) {
    return Json(static_cast<std::int64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    return Json(static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, common::TimePoint>) {
    return Json(FormatTime(v));
  } else if constexpr (detail::IsOptional<T>::value) {
    return v ? Encode(*v) : Json(nullptr);
  } else if constexpr (detail::IsStringMap<T>::value) {
    Json obj = Json::object();
    for (const auto& [k, e] : v) obj[k] = Encode(e);
    return obj;
  } else if constexpr (detail::ListLike<T>) {
    Json arr = Json::array();
    for (const auto& e : v) arr.push_back(Encode(e));
    return arr;
  } else {
    static_assert(common::Record<T>, "no JSON form for this type");
    return EncodeRecord(v);
  }
}

template <common::Record R>
Json EncodeRecord(const R& r) {
  Json obj = Json::object();
  common::ForEachField<R>([&](const auto& def) {
    if (def.Has(common::kReadOnly)) return;
    const auto& v = def.Get(r);
    const bool empty = IsEmptyValue(v);
    if (def.Has(common::kOmitEmpty) && empty) return;
    if (def.Has(common::kNullWhenEmpty) && empty) {
      obj[std::string(def.name)] = nullptr;
      return;
    }
    obj[std::string(def.name)] = Encode(v);
  });
  return obj;
}

template <common::Record R>
common::Status DecodeRecord(const Json& j, R& r, std::string_view where);

// Decodes j into v in place. where names the key for messages.
template <typename T>
common::Status Decode(const Json& j, T& v, std::string_view where = "value") {
  if constexpr (detail::CustomDecode<T>) {
    return DecodeJsonValue(j, v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (j.is_null()) return {};
    if (!j.is_string()) return detail::KindError(j, "text", where);
    v = j.template get_ref<const std::string&>();
    return {};
  } else if constexpr (std::is_same_v<T, bool>) {
    if (j.is_null()) return {};
    if (!j.is_boolean()) return detail::KindError(j, "flag", where);
    v = j.template get<bool>();
    return {};
  } else if constexpr (std::is_integral_v<T>) {
    if (j.is_null()) return {};
    if (j.is_number_unsigned()) {
      auto u = j.template get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return detail::KindError(j, "integer", where);
      v = static_cast<T>(u);
      return {};
    }
    if (!j.is_number_integer()) return detail::KindError(j, "integer", where);
    auto s = j.template get<std::int64_t>();
    if (s < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
        s > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
      return detail::KindError(j, "integer", where);
    v = static_cast<T>(s);
    return {};
  } else if constexpr (std::is_floating_point_v<T>) {
    if (j.is_null()) return {};
    if (!j.is_number()) return detail::KindError(j, "real", where);
    v = j.template get<T>();
    return {};
  } else if constexpr (std::is_same_v<T, common::TimePoint>) {
    if (j.is_null()) return {};
    if (!j.is_string()) return detail::KindError(j, "time", where);
    auto t = ParseTime(j.template get_ref<const std::string&>());
    if (!t) return t.error().Wrap(std::string(where));
    v = *t;
    return {};
  } else if constexpr (detail::IsOptional<T>::value) {
    if (j.is_null()) {
      v.reset();
      return {};
    }
    if (!v) v.emplace();
    return Decode(j, *v, where);
  } else if constexpr (detail::IsStringMap<T>::value) {
    if (j.is_null()) {
      v.clear();
      return {};
    }
    if (!j.is_object()) return detail::KindError(j, "map", where);
    T out;
    for (const auto& [k, e] : j.items()) {
      typename T::mapped_type value{};
      if (auto st = Decode(e, value, where); !st.ok()) return st;
      out[k] = std::move(value);
    }
    v = std::move(out);
    return {};
  } else if constexpr (detail::ListLike<T>) {
    if (j.is_null()) {
      v.clear();
      return {};
    }
    if (!j.is_array()) return detail::KindError(j, "list", where);
    T out;
    for (const auto& e : j) {
      typename T::value_type value{};
      if (auto st = Decode(e, value, where); !st.ok()) return st;
      out.push_back(std::move(value));
    }
    v = std::move(out);
    return {};
  } else {
    static_assert(common::Record<T>, "no JSON form for this type");
    if (j.is_null()) return {};
    return DecodeRecord(j, v, where);
  }
}

template <common::Record R>
common::Status DecodeRecord(const Json& j, R& r, std::string_view where) {
  if (!j.is_object()) return detail::KindError(j, "record", where);
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& key = it.key();
    const Json& value = it.value();
    // An exact match wins over one that differs in letter case.
    int exact = -1, folded = -1, index = 0;
    common::ForEachField<R>([&](const auto& def) {
      if (exact < 0 && def.name == key) exact = index;
      if (folded < 0 && detail::EqualFold(def.name, key)) folded = index;
      ++index;
    });
    const int chosen = exact >= 0 ? exact : folded;
    if (chosen < 0) continue;
    common::Status st;
    index = 0;
    common::ForEachField<R>([&](const auto& def) {
      if (index++ == chosen) st = Decode(value, def.Get(r), def.name);
    });
    if (!st.ok()) return st;
  }
  if constexpr (detail::HasAfterDecode<R>) r.AfterDecode();
  return {};
}

namespace detail {

inline void Newline(std::string& out, int indent, int level) {
  out += '\n';
  out.append(static_cast<std::size_t>(indent) * static_cast<std::size_t>(level), ' ');
}

}  // namespace detail

// The text of Encode(v).dump(indent) written straight into out, with no tree in between; level is
// the depth v sits at (its members are indented one level further).
template <typename T>
void AppendText(std::string& out, const T& v, int indent, int level);

template <common::Record R>
void AppendRecordText(std::string& out, const R& r, int indent, int level) {
  out += '{';
  bool any = false;
  common::ForEachField<R>([&](const auto& def) {
    if (def.Has(common::kReadOnly)) return;
    const auto& v = def.Get(r);
    const bool empty = IsEmptyValue(v);
    if (def.Has(common::kOmitEmpty) && empty) return;
    if (any) out += ',';
    any = true;
    if (indent >= 0) detail::Newline(out, indent, level + 1);
    common::AppendJsonString(out, def.name);
    out += indent >= 0 ? ": " : ":";
    if (def.Has(common::kNullWhenEmpty) && empty) {
      out += "null";
    } else {
      AppendText(out, v, indent, level + 1);
    }
  });
  if (any && indent >= 0) detail::Newline(out, indent, level);
  out += '}';
}

template <typename T>
void AppendText(std::string& out, const T& v, int indent, int level) {
  if constexpr (std::is_same_v<T, std::string>) {
    common::AppendJsonString(out, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    out += std::to_string(static_cast<std::int64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    out += Json(static_cast<double>(v)).dump();
  } else if constexpr (std::is_same_v<T, common::TimePoint>) {
    common::AppendJsonString(out, FormatTime(v));
  } else if constexpr (detail::IsOptional<T>::value) {
    if (v) {
      AppendText(out, *v, indent, level);
    } else {
      out += "null";
    }
  } else if constexpr (detail::IsStringMap<T>::value || detail::ListLike<T>) {
    constexpr bool kObject = detail::IsStringMap<T>::value;
    out += kObject ? '{' : '[';
    bool any = false;
    for (const auto& e : v) {
      if (any) out += ',';
      any = true;
      if (indent >= 0) detail::Newline(out, indent, level + 1);
      if constexpr (kObject) {
        common::AppendJsonString(out, e.first);
        out += indent >= 0 ? ": " : ":";
        AppendText(out, e.second, indent, level + 1);
      } else {
        AppendText(out, static_cast<const typename T::value_type&>(e), indent, level + 1);
      }
    }
    if (any && indent >= 0) detail::Newline(out, indent, level);
    out += kObject ? '}' : ']';
  } else if constexpr (common::Record<T>) {
    AppendRecordText(out, v, indent, level);
  } else {
    // A type with a writer of its own: its tree, indented to where it sits.
    const std::string text = Encode(v).dump(indent, ' ', false, Json::error_handler_t::replace);
    if (indent < 0) {
      out += text;
    } else {
      for (char c : text) {
        out += c;
        if (c == '\n') out.append(static_cast<std::size_t>(indent) * static_cast<std::size_t>(level), ' ');
      }
    }
  }
}

// The whole text of a record; indent < 0 gives one line.
template <common::Record R>
std::string ToText(const R& r, int indent = 2) {
  // Sized like the largest text of its kind so far: a large file is not copied while it grows.
  static std::atomic<std::size_t> largest{0};
  std::string out;
  out.reserve(largest.load(std::memory_order_relaxed));
  AppendRecordText(out, r, indent, 0);
  if (out.size() > largest.load(std::memory_order_relaxed)) largest.store(out.size(), std::memory_order_relaxed);
  return out;
}

// Every text read here may come from outside the process: it is parsed within limits.
inline constexpr common::JsonLimits kRecordTextLimits{.maxBytes = common::kMaxStateFileJson};

common::Result<Json> ParseText(std::string_view text, const common::JsonLimits& limits);

template <common::Record R>
common::Status FromText(std::string_view text, R& r, const common::JsonLimits& limits = kRecordTextLimits) {
  auto j = ParseText(text, limits);
  if (!j) return j.error();
  return DecodeRecord(*j, r, "record");
}

}  // namespace lumarest::models::json
