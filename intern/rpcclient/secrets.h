#pragma once
// Fields a record's table marks kSecret, found wherever they sit: in nested records, optional and
// shared records, lists and maps of them.
#include <functional>
#include <memory>
#include <string>
#include <type_traits>

#include "intern/common/fields.h"
#include "intern/rpcclient/codec.h"

namespace lumarest::rpcclient {

// Empties every secret field inside v.
template <typename T>
void ClearSecrets(T& v) {
  using namespace fieldcodec;
  if constexpr (common::Record<T>) {
    common::ForEachField<T>([&](const auto& def) {
      using F = std::remove_cvref_t<decltype(def.Get(v))>;
      if (def.Has(common::kSecret)) {
        def.Get(v) = F{};
      } else {
        ClearSecrets(def.Get(v));
      }
    });
  } else if constexpr (IsOptional<T>::value) {
    if (v) ClearSecrets(*v);
  } else if constexpr (IsSmartPtr<T>::value) {
    // The pointee may be shared with the agent's own state: strip a copy.
    if (v) {
      auto copy = std::make_unique<std::remove_const_t<typename T::element_type>>(*v);
      ClearSecrets(*copy);
      v = T(std::move(copy));
    }
  } else if constexpr (MapLike<T>) {
    for (auto& entry : v) ClearSecrets(entry.second);
  } else if constexpr (VectorLike<T>) {
    for (auto& e : v) ClearSecrets(e);
  }
  // Texts, numbers, times and sets of plain values hold no field of their own.
}

// Sets every secret text field inside v to next(), making one element in each list, map, optional
// and shared record on the way so that nested secrets exist too. For tests of the stripping.
template <typename T>
void FillSecrets(T& v, const std::function<std::string()>& next, int depth) {
  using namespace fieldcodec;
  if (depth > 8) return;  // records that nest themselves
  if constexpr (common::Record<T>) {
    common::ForEachField<T>([&](const auto& def) {
      using F = std::remove_cvref_t<decltype(def.Get(v))>;
      if constexpr (std::is_same_v<F, std::string>) {
        if (def.Has(common::kSecret)) def.Get(v) = next();
      } else {
        FillSecrets(def.Get(v), next, depth + 1);
      }
    });
  } else if constexpr (IsOptional<T>::value) {
    if (!v) v.emplace();
    FillSecrets(*v, next, depth + 1);
  } else if constexpr (IsSmartPtr<T>::value) {
    auto made = std::make_unique<std::remove_const_t<typename T::element_type>>();
    FillSecrets(*made, next, depth + 1);
    v = T(std::move(made));
  } else if constexpr (MapLike<T>) {
    typename T::mapped_type value{};
    FillSecrets(value, next, depth + 1);
    typename T::key_type key{};
    if constexpr (std::is_same_v<typename T::key_type, std::string>) key = "k";
    v.emplace(std::move(key), std::move(value));
  } else if constexpr (VectorLike<T>) {
    typename T::value_type e{};
    FillSecrets(e, next, depth + 1);
    v.push_back(std::move(e));
  }
}

}  // namespace lumarest::rpcclient
