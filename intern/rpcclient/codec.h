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
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <vector>

#include "intern/common/fields.h"
#include "intern/common/result.h"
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

}  // namespace fieldcodec

// How one registered kind is written and read.
struct KindCodec {
  std::string name;
  std::type_index type = typeid(void);
  std::function<Json(const Boxed&)> encode;
  std::function<common::Result<Value>(const Json&)> decode;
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
