#pragma once
// The values that travel inside a local request: one string-keyed map each way, every value
// keeping its kind. Texts, flags, integers, reals, times and the plain lists and maps are built
// in; records (and lists and maps of records) travel boxed and must be registered with the codec
// (codec.h) under a kind name before they can be sent or received.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <variant>
#include <vector>

#include "intern/common/clock.h"

namespace lumarest::rpcclient {

class Value;
using List = std::vector<Value>;
using Map = std::map<std::string, Value>;

// A record value of a registered kind, held by type.
class Boxed {
 public:
  virtual ~Boxed() = default;
  virtual std::type_index Type() const = 0;
  virtual const void* Data() const = 0;
  virtual bool Equals(const Boxed& other) const = 0;
  // The answer form (secrets withheld) of a box that may keep it: made once by make, then given
  // again. nullptr for boxes that do not keep it.
  virtual const std::string* AnswerText(const std::function<void(std::string&)>& make) const {
    (void)make;
    return nullptr;
  }
};

template <typename T>
class BoxedOf final : public Boxed {
 public:
  explicit BoxedOf(T v) : value_(std::move(v)) {}
  std::type_index Type() const override { return typeid(T); }
  const void* Data() const override { return &value_; }
  bool Equals(const Boxed& other) const override {
    if (other.Type() != Type()) return false;
    if constexpr (requires(const T& a) { a == a; }) {
      return value_ == *static_cast<const T*>(other.Data());
    } else {
      return false;
    }
  }
  const T& Get() const { return value_; }

 private:
  T value_;
};

// A record shared rather than copied into the value: what it points to never changes, so the
// box keeps its answer form after the first answer that carries it.
template <typename T>
class SharedBoxedOf final : public Boxed {
 public:
  explicit SharedBoxedOf(std::shared_ptr<const T> v) : value_(std::move(v)) {}
  std::type_index Type() const override { return typeid(T); }
  const void* Data() const override { return value_.get(); }
  bool Equals(const Boxed& other) const override {
    if (other.Type() != Type()) return false;
    if constexpr (requires(const T& a) { a == a; }) {
      return *value_ == *static_cast<const T*>(other.Data());
    } else {
      return false;
    }
  }
  const std::string* AnswerText(const std::function<void(std::string&)>& make) const override {
    std::call_once(made_, [&] { make(text_); });
    return &text_;
  }

 private:
  std::shared_ptr<const T> value_;
  mutable std::once_flag made_;
  mutable std::string text_;
};

template <typename T>
struct IsIntegerList : std::false_type {};
template <typename I>
struct IsIntegerList<std::vector<I>>
    : std::bool_constant<std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, std::int64_t>> {};

template <typename T>
inline constexpr bool kBuiltinKind =
    std::is_same_v<T, std::string> || std::is_same_v<T, bool> || std::is_same_v<T, std::int64_t> ||
    std::is_same_v<T, double> || std::is_same_v<T, common::TimePoint> ||
    std::is_same_v<T, std::vector<std::string>> || std::is_same_v<T, std::vector<std::int64_t>> ||
    std::is_same_v<T, List> || std::is_same_v<T, Map> || std::is_same_v<T, std::vector<Map>>;

class Value {
 public:
  using Variant = std::variant<std::monostate, std::string, bool, std::int64_t, double, common::TimePoint,
                               std::vector<std::string>, std::vector<std::int64_t>, List, Map, std::vector<Map>,
                               std::shared_ptr<const Boxed>>;

  Value() = default;
  Value(std::string v) : v_(std::move(v)) {}  // NOLINT: values convert implicitly by design
  Value(const char* v) : v_(std::string(v)) {}  // NOLINT
  Value(std::string_view v) : v_(std::string(v)) {}  // NOLINT
  Value(bool v) : v_(v) {}  // NOLINT
  template <typename I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
  Value(I v) : v_(static_cast<std::int64_t>(v)) {}  // NOLINT
  Value(double v) : v_(v) {}  // NOLINT
  Value(common::TimePoint v) : v_(v) {}  // NOLINT
  Value(std::vector<std::string> v) : v_(std::move(v)) {}  // NOLINT
  Value(std::vector<std::int64_t> v) : v_(std::move(v)) {}  // NOLINT
  // Lists of other integer types travel as lists of integers.
  template <typename L>
    requires IsIntegerList<std::decay_t<L>>::value
  Value(const L& v) : v_(std::vector<std::int64_t>(v.begin(), v.end())) {}  // NOLINT
  Value(List v) : v_(std::move(v)) {}  // NOLINT
  Value(Map v) : v_(std::move(v)) {}  // NOLINT
  Value(std::vector<Map> v) : v_(std::move(v)) {}  // NOLINT
  // Any other type travels boxed; sending it fails unless its kind is registered.
  template <typename T>
    requires(!kBuiltinKind<std::decay_t<T>> && !IsIntegerList<std::decay_t<T>>::value &&
             !std::is_arithmetic_v<std::decay_t<T>> &&
             !std::is_same_v<std::decay_t<T>, Value> && !std::is_convertible_v<T, std::string_view> &&
             !std::is_same_v<std::decay_t<T>, std::shared_ptr<const Boxed>>)
  Value(T&& v)  // NOLINT
      : v_(std::shared_ptr<const Boxed>(std::make_shared<BoxedOf<std::decay_t<T>>>(std::forward<T>(v)))) {}
  explicit Value(std::shared_ptr<const Boxed> boxed) : v_(std::move(boxed)) {}

  bool IsNil() const { return std::holds_alternative<std::monostate>(v_); }
  const Variant& Raw() const { return v_; }
  // The boxed record, or nullptr for built-in kinds.
  const Boxed* Box() const {
    auto* p = std::get_if<std::shared_ptr<const Boxed>>(&v_);
    return p ? p->get() : nullptr;
  }

  // The value when it is of kind T, else nullptr: a value of another kind counts as absent.
  template <typename T>
  const T* As() const {
    if constexpr (kBuiltinKind<T>) {
      return std::get_if<T>(&v_);
    } else {
      const Boxed* b = Box();
      if (!b || b->Type() != std::type_index(typeid(T))) return nullptr;
      return static_cast<const T*>(b->Data());
    }
  }

  bool operator==(const Value& o) const;

 private:
  Variant v_;
};

inline bool Value::operator==(const Value& o) const {
  const Boxed* a = Box();
  const Boxed* b = o.Box();
  if (a || b) return a && b && a->Equals(*b);
  return v_ == o.v_;
}

// A value of kind T that shares *v (which must never change) instead of copying it.
template <typename T>
Value SharedValue(std::shared_ptr<const T> v) {
  return Value(std::shared_ptr<const Boxed>(std::make_shared<SharedBoxedOf<T>>(std::move(v))));
}

// The argument of kind T under key, or nullptr when absent or of another kind.
template <typename T>
const T* Get(const Map& m, std::string_view key) {
  auto it = m.find(std::string(key));
  return it == m.end() ? nullptr : it->second.template As<T>();
}

}  // namespace lumarest::rpcclient
