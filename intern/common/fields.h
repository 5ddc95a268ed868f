#pragma once
// Records declare their fields once, in a field table, which drives their JSON form, the
// local-RPC codec and equality:
//
//   struct Route {
//     std::string dest;
//     std::vector<std::string> resolvedIps;
//     static constexpr auto Fields() {
//       return std::make_tuple(common::Field("dest", &Route::dest),
//                              common::Field("resolved_ips", &Route::resolvedIps, common::kOmitEmpty));
//     }
//   };
#include <cstdint>
#include <string_view>
#include <tuple>
#include <utility>

namespace lumarest::common {

enum FieldFlag : std::uint32_t {
  kNoFlags = 0,
  kOmitEmpty = 1u << 0,   // left out of the JSON form when empty / zero / false
  kNullWhenEmpty = 1u << 1,  // an empty list is written as null rather than []
  kSecret = 1u << 2,      // never shown, logged or sent where the design does not send it
  kReadOnly = 1u << 3,    // read from JSON but never written (legacy keys)
};

template <typename R, typename T>
struct FieldDef {
  using Record = R;
  using Type = T;
  std::string_view name;
  T R::*member;
  std::uint32_t flags;

  constexpr bool Has(FieldFlag f) const { return (flags & f) != 0; }
  T& Get(R& r) const { return r.*member; }
  const T& Get(const R& r) const { return r.*member; }
};

template <typename R, typename T>
constexpr FieldDef<R, T> Field(std::string_view name, T R::*member, std::uint32_t flags = kNoFlags) {
  return FieldDef<R, T>{name, member, flags};
}

template <typename R>
concept Record = requires { R::Fields(); };

// fn(const FieldDef<R, T>& def) for each field, in declaration order.
template <Record R, typename Fn>
constexpr void ForEachField(Fn&& fn) {
  std::apply([&](const auto&... defs) { (fn(defs), ...); }, R::Fields());
}

template <Record R>
constexpr std::size_t FieldCount() {
  return std::tuple_size_v<decltype(R::Fields())>;
}

// Field-by-field equality (nested records compare through their own operator==).
template <Record R>
bool FieldsEqual(const R& a, const R& b) {
  bool eq = true;
  ForEachField<R>([&](const auto& def) {
    if (eq && !(def.Get(a) == def.Get(b))) eq = false;
  });
  return eq;
}

}  // namespace lumarest::common
