#pragma once
// Kubernetes resource quantities ("250m", "52144Ki", "1.5Gi", "2e3"): parsing and the canonical
// text form the API server itself prints. The value is held exactly as a 128-bit mantissa with a
// power-of-ten scale; like the API server, anything finer than a nano unit is rounded up
// (away from zero) to the next nano unit.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace kube {

// 128-bit mantissa (a GCC/Clang extension, hence the marker for -Wpedantic).
__extension__ typedef unsigned __int128 QuantityMantissa;

enum class QuantityFormat { DecimalExponent, BinarySI, DecimalSI };

class Quantity {
 public:
  Quantity() = default;

  // Canonical form: "0"; binary suffixes (Ki..Ei) for whole values written with one when they
  // are at least 1024 in size; otherwise the mantissa with a power of ten that is a multiple of
  // three, written as an SI suffix (n, u, m, k, M, G, T, P, E) or as "e<exponent>".
  std::string String() const;
  // The value as a floating-point number (cores for CPU, bytes for memory).
  double AsApproximateFloat64() const;
  bool IsZero() const { return mantissa_ == 0; }
  bool Negative() const { return negative_; }
  QuantityFormat Format() const { return format_; }

 private:
  friend core::Result<Quantity> ParseQuantity(std::string_view text);
  bool negative_ = false;
  QuantityMantissa mantissa_ = 0;
  int scale_ = 0;  // value = mantissa * 10^scale
  QuantityFormat format_ = QuantityFormat::DecimalSI;
};

// The error of texts that are no quantity at all.
extern const core::Error ErrQuantityFormat;
// The error of an unknown suffix.
extern const core::Error ErrQuantitySuffix;
// The error of values beyond what a quantity here can hold exactly.
extern const core::Error ErrQuantityRange;

core::Result<Quantity> ParseQuantity(std::string_view text);

}  // namespace kube
