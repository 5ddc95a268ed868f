// Field arithmetic mod 2^255-19 in five 51-bit limbs; every branch and index is independent of
// secret data.
#include <cstring>

#include "intern/crypto/crypto.h"

namespace lumarest::crypto {

namespace {

using u64 = std::uint64_t;
using u128 = unsigned __int128;
struct Fe {
  u64 v[5];
};
constexpr u64 kMask = (u64(1) << 51) - 1;

u64 Load64(const std::uint8_t* p) {
  u64 r = 0;
  for (int i = 7; i >= 0; --i) r = (r << 8) | p[i];
  return r;
}

void Store64(std::uint8_t* p, u64 v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

Fe FromBytes(const Key& b) {
  Fe h;
  h.v[0] = Load64(b.data()) & kMask;
  h.v[1] = (Load64(b.data() + 6) >> 3) & kMask;
  h.v[2] = (Load64(b.data() + 12) >> 6) & kMask;
  h.v[3] = (Load64(b.data() + 19) >> 1) & kMask;
  h.v[4] = (Load64(b.data() + 24) >> 12) & kMask;
  return h;
}

void Carry(Fe& h) {
  u64 c;
  c = h.v[0] >> 51; h.v[0] &= kMask; h.v[1] += c;
  c = h.v[1] >> 51; h.v[1] &= kMask; h.v[2] += c;
  c = h.v[2] >> 51; h.v[2] &= kMask; h.v[3] += c;
  c = h.v[3] >> 51; h.v[3] &= kMask; h.v[4] += c;
  c = h.v[4] >> 51; h.v[4] &= kMask; h.v[0] += c * 19;
}

Key ToBytes(Fe h) {
  Carry(h);
  Carry(h);
  // Now h < 2^255 + small; subtract p once when h >= p.
  u64 q = (h.v[0] + 19) >> 51;
  q = (h.v[1] + q) >> 51;
  q = (h.v[2] + q) >> 51;
  q = (h.v[3] + q) >> 51;
  q = (h.v[4] + q) >> 51;
  h.v[0] += 19 * q;
  u64 c;
  c = h.v[0] >> 51; h.v[0] &= kMask; h.v[1] += c;
  c = h.v[1] >> 51; h.v[1] &= kMask; h.v[2] += c;
  c = h.v[2] >> 51; h.v[2] &= kMask; h.v[3] += c;
  c = h.v[3] >> 51; h.v[3] &= kMask; h.v[4] += c;
  h.v[4] &= kMask;
  Key out;
  Store64(out.data(), h.v[0] | (h.v[1] << 51));
  Store64(out.data() + 8, (h.v[1] >> 13) | (h.v[2] << 38));
  Store64(out.data() + 16, (h.v[2] >> 26) | (h.v[3] << 25));
  Store64(out.data() + 24, (h.v[3] >> 39) | (h.v[4] << 12));
  return out;
}

Fe Add(const Fe& a, const Fe& b) {
  Fe r;
  for (int i = 0; i < 5; ++i) r.v[i] = a.v[i] + b.v[i];
  return r;
}

// a - b + 4p keeps every limb positive for inputs below 2^53.
Fe Sub(const Fe& a, const Fe& b) {
  Fe r;
  r.v[0] = a.v[0] + 0x1FFFFFFFFFFFB4ULL - b.v[0];
  for (int i = 1; i < 5; ++i) r.v[i] = a.v[i] + 0x1FFFFFFFFFFFFCULL - b.v[i];
  Carry(r);
  return r;
}

// Carries run in 128 bits: the top carry times 19 can exceed 64 bits for unreduced inputs.
Fe Reduce(u128 r0, u128 r1, u128 r2, u128 r3, u128 r4) {
  Fe h;
  r1 += r0 >> 51;
  r2 += r1 >> 51;
  r3 += r2 >> 51;
  r4 += r3 >> 51;
  const u128 t = (r0 & kMask) + (r4 >> 51) * 19;
  h.v[0] = static_cast<u64>(t) & kMask;
  h.v[1] = (static_cast<u64>(r1) & kMask) + static_cast<u64>(t >> 51);
  h.v[2] = static_cast<u64>(r2) & kMask;
  h.v[3] = static_cast<u64>(r3) & kMask;
  h.v[4] = static_cast<u64>(r4) & kMask;
  return h;
}

Fe Mul(const Fe& a, const Fe& b) {
  const u64 b1 = b.v[1] * 19, b2 = b.v[2] * 19, b3 = b.v[3] * 19, b4 = b.v[4] * 19;
  auto m = [](u64 x, u64 y) { return static_cast<u128>(x) * y; };
  u128 r0 = m(a.v[0], b.v[0]) + m(a.v[1], b4) + m(a.v[2], b3) + m(a.v[3], b2) + m(a.v[4], b1);
  u128 r1 = m(a.v[0], b.v[1]) + m(a.v[1], b.v[0]) + m(a.v[2], b4) + m(a.v[3], b3) + m(a.v[4], b2);
  u128 r2 = m(a.v[0], b.v[2]) + m(a.v[1], b.v[1]) + m(a.v[2], b.v[0]) + m(a.v[3], b4) + m(a.v[4], b3);
  u128 r3 = m(a.v[0], b.v[3]) + m(a.v[1], b.v[2]) + m(a.v[2], b.v[1]) + m(a.v[3], b.v[0]) + m(a.v[4], b4);
  u128 r4 = m(a.v[0], b.v[4]) + m(a.v[1], b.v[3]) + m(a.v[2], b.v[2]) + m(a.v[3], b.v[1]) + m(a.v[4], b.v[0]);
  return Reduce(r0, r1, r2, r3, r4);
}

Fe Sq(const Fe& a) { return Mul(a, a); }

Fe SqN(Fe a, int n) {
  for (int i = 0; i < n; ++i) a = Sq(a);
  return a;
}

Fe MulSmall(const Fe& a, u64 k) {
  auto m = [k](u64 x) { return static_cast<u128>(x) * k; };
  return Reduce(m(a.v[0]), m(a.v[1]), m(a.v[2]), m(a.v[3]), m(a.v[4]));
}

// z^(p-2)
Fe Invert(const Fe& z) {
  Fe z2 = Sq(z);
  Fe z9 = Mul(SqN(z2, 2), z);
  Fe z11 = Mul(z9, z2);
  Fe z2_5_0 = Mul(Sq(z11), z9);
  Fe z2_10_0 = Mul(SqN(z2_5_0, 5), z2_5_0);
  Fe z2_20_0 = Mul(SqN(z2_10_0, 10), z2_10_0);
  Fe z2_40_0 = Mul(SqN(z2_20_0, 20), z2_20_0);
  Fe z2_50_0 = Mul(SqN(z2_40_0, 10), z2_10_0);
  Fe z2_100_0 = Mul(SqN(z2_50_0, 50), z2_50_0);
  Fe z2_200_0 = Mul(SqN(z2_100_0, 100), z2_100_0);
  Fe z2_250_0 = Mul(SqN(z2_200_0, 50), z2_50_0);
  return Mul(SqN(z2_250_0, 5), z11);
}

void CSwap(Fe& a, Fe& b, u64 swap) {
  const u64 mask = 0 - swap;
  for (int i = 0; i < 5; ++i) {
    u64 x = mask & (a.v[i] ^ b.v[i]);
    a.v[i] ^= x;
    b.v[i] ^= x;
  }
}

}  // namespace

Key X25519(const Key& scalar, const Key& u) {
  Key k = scalar;
  k[0] &= 248;
  k[31] &= 127;
  k[31] |= 64;
  const Fe x1 = FromBytes(u);
  Fe x2{{1, 0, 0, 0, 0}}, z2{{0, 0, 0, 0, 0}}, x3 = x1, z3{{1, 0, 0, 0, 0}};
  u64 swap = 0;
  for (int t = 254; t >= 0; --t) {
    const u64 bit = (k[t >> 3] >> (t & 7)) & 1;
    swap ^= bit;
    CSwap(x2, x3, swap);
    CSwap(z2, z3, swap);
    swap = bit;
    const Fe a = Add(x2, z2);
    const Fe aa = Sq(a);
    const Fe b = Sub(x2, z2);
    const Fe bb = Sq(b);
    const Fe e = Sub(aa, bb);
    const Fe c = Add(x3, z3);
    const Fe d = Sub(x3, z3);
    const Fe da = Mul(d, a);
    const Fe cb = Mul(c, b);
    x3 = Sq(Add(da, cb));
    z3 = Mul(x1, Sq(Sub(da, cb)));
    x2 = Mul(aa, bb);
    z2 = Mul(e, Add(aa, MulSmall(e, 121665)));
  }
  CSwap(x2, x3, swap);
  CSwap(z2, z3, swap);
  Key out = ToBytes(Mul(x2, Invert(z2)));
  std::memset(k.data(), 0, k.size());
  return out;
}

Key X25519Base(const Key& scalar) {
  Key base{};
  base[0] = 9;
  return X25519(scalar, base);
}

}  // namespace lumarest::crypto
