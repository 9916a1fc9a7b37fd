// lgamma, digamma and trigamma: the coefficient table (one copy in the
// library) and the less common regions of the fast evaluation.
//
// The fits evaluate lgamma, digamma and trigamma at every positive entry in
// every pass, always at the same argument, so the three are computed together
// and share their argument reduction. R's Rf_lgammafn, Rf_digamma and
// Rf_trigamma agree with these to a few units in the last place (relative
// 1e-14 or better; near the zeros of lgamma at 1 and 2 and of digamma at
// 1.4616... the agreement is absolute, of the order of 1e-16). Outside
// [kFastMin, kFastMax], and for zero, negative and non-finite arguments, R's
// functions are called instead (gammafn.h).
//
// Two regions:
//  * x < 16 + 1/32: Taylor series about the nearest multiple c of 1/16,
//      lgamma(c + e) = sum_k a_k e^k,   |e| <= 1/32,
//      a_0 = lgamma(c), a_1 = digamma(c), a_k = (-1)^k zeta(k, c) / k (k >= 2),
//    with zeta(k, c) = sum_{n >= 0} (c + n)^-k (Hurwitz), and its first and
//    second derivatives for digamma and trigamma. The tables hold c = 1 ...
//    16; below 31/32 the recurrences Gamma(x + 1) = x Gamma(x),
//    digamma(x + 1) = digamma(x) + 1/x, trigamma(x + 1) = trigamma(x) - 1/x^2
//    move the series up by one or two (the argument e = x - c stays exact).
//    The terms fall at least by a factor 32 from one power to the next, and
//    the series about 1 and 2 have a_0 = 0, so lgamma keeps its relative
//    accuracy up to its zeros.
//  * x >= 16 + 1/32: the asymptotic (Stirling) expansions
//      lgamma(x)   = (x - 1/2) log x - x + log(2 pi)/2 + sum B_2k / (2k (2k-1) x^(2k-1)),
//      digamma(x)  = log x - 1/(2x) - sum B_2k / (2k x^2k),
//      trigamma(x) = 1/x + 1/(2x^2) + sum B_2k / x^(2k+1),
//    truncated where the next term is below 1e-17 of the result.
// The coefficient tables are computed by the compiler in extended precision
// (long double) from the series themselves (see make_taylor_table), so each
// a_0, a_1 and a_2 is the double nearest to its value.
#include "gammafn.h"

#include <cmath>

namespace pelvarin {
namespace special {

namespace {
constexpr double kLnSqrt2Pi = 0.91893853320467274178;  // log(2 pi) / 2
}  // namespace

namespace gen {
// Extended-precision pieces for the tables, evaluated at compile time.
typedef long double ld;
constexpr ld kLn2 = 0.693147180559945309417232121458176568L;
constexpr ld kLnSqrt2PiL = 0.918938533204672741780329736405617640L;
// Bernoulli numbers B_2 ... B_20.
constexpr ld kB[10] = {1.0L / 6, -1.0L / 30, 1.0L / 42, -1.0L / 30, 5.0L / 66,
                       -691.0L / 2730, 7.0L / 6, -3617.0L / 510,
                       43867.0L / 798, -174611.0L / 330};

// log x for x > 0: x = m 2^k with m in [3/4, 3/2), log m = 2 atanh((m-1)/(m+1)).
constexpr ld log_ld(ld x) {
  int k = 0;
  while (x >= 1.5L) { x /= 2; ++k; }
  while (x < 0.75L) { x *= 2; --k; }
  const ld t = (x - 1) / (x + 1), t2 = t * t;
  ld term = t, sum = 0;
  for (int j = 1; j < 40; j += 2) { sum += term / j; term *= t2; }
  return 2 * sum + k * kLn2;
}

// Hurwitz zeta(s, c) for s = 2 ... smax, c >= 1: the first 24 terms, then
// the Euler-Maclaurin tail with B_2 ... B_16.
constexpr int kZetaTerms = 24;
struct ZetaRow {
  ld v[kTerms + 2];  // v[s] = zeta(s, c), s >= 2
};
constexpr ZetaRow hurwitz(ld c, int smax) {
  ZetaRow out{};
  ld inv[kZetaTerms] = {}, pw[kZetaTerms] = {};
  for (int n = 0; n < kZetaTerms; ++n) {
    inv[n] = 1 / (c + n);
    pw[n] = inv[n];
  }
  const ld z = c + kZetaTerms, iz = 1 / z;
  ld izs = iz;  // z^-s
  for (int s = 2; s <= smax; ++s) {
    ld sum = 0;
    for (int n = kZetaTerms - 1; n >= 0; --n) {
      pw[n] *= inv[n];
      sum += pw[n];
    }
    izs *= iz;
    ld tail = z * izs / (s - 1) + izs / 2;
    // + B_2j / (2j)! * s (s+1) ... (s+2j-2) * z^-(s+2j-1)
    ld fac = 1, rise = s, zp = izs * iz;
    for (int j = 1; j <= 8; ++j) {
      fac *= (2 * j - 1) * (2 * j);
      tail += kB[j - 1] / fac * rise * zp;
      rise *= (s + 2 * j - 1) * (s + 2 * j);
      zp *= iz * iz;
    }
    out.v[s] = sum + tail;
  }
  return out;
}

// lgamma(c) and digamma(c), c >= 1: recurrence up to z = c + N >= 32, then
// the asymptotic expansions with B_2 ... B_20.
constexpr ld lgamma_ld(ld c) {
  ld prod = 1, z = c;
  while (z < 32) { prod *= z; z += 1; }
  const ld r = 1 / z, r2 = r * r;
  ld s = 0, rp = r;
  for (int k = 1; k <= 10; ++k) {
    s += kB[k - 1] / ((2 * k) * (2 * k - 1)) * rp;
    rp *= r2;
  }
  return (z - 0.5L) * log_ld(z) - z + kLnSqrt2PiL + s - log_ld(prod);
}
constexpr ld digamma_ld(ld c) {
  ld sum = 0, z = c;
  while (z < 32) { sum += 1 / z; z += 1; }
  const ld r = 1 / z, r2 = r * r;
  ld s = 0, rp = r2;
  for (int k = 1; k <= 10; ++k) {
    s += kB[k - 1] / (2 * k) * rp;
    rp *= r2;
  }
  return log_ld(z) - r / 2 - s - sum;
}

constexpr TaylorTable make_taylor_table() {
  TaylorTable t{};
  for (int i = 0; i < kCentres; ++i) {
    const ld c = 1 + static_cast<ld>(i) / kStepsPerUnit;
    ld a[kTerms + 2] = {};
    // lgamma(1) = lgamma(2) = 0 exactly
    a[0] = (i == 0 || i == kStepsPerUnit) ? 0 : lgamma_ld(c);
    a[1] = digamma_ld(c);
    const ZetaRow zeta = hurwitz(c, kTerms + 1);
    for (int k = 2; k < kTerms + 2; ++k)
      a[k] = (k % 2 ? -1 : 1) * zeta.v[k] / k;
    for (int k = 0; k < kTerms; ++k) {
      t.a[i][k][0] = static_cast<double>(a[k]);
      t.a[i][k][1] = static_cast<double>((k + 1) * a[k + 1]);
      t.a[i][k][2] = static_cast<double>((k + 1) * (k + 2) * a[k + 2]);
    }
  }
  return t;
}
}  // namespace gen

// Built by the compiler: a constant, placed in the library's read-only data.
constexpr TaylorTable kTaylor = gen::make_taylor_table();

namespace {
// Asymptotic expansions for z >= 16 (Bernoulli numbers B_2 ... B_14).
inline void asymptotic3(double z, double& lg, double& dg, double& tg) {
  const double lz = std::log(z);
  const double r = 1.0 / z;
  const double r2 = r * r;
  const double slg =
      1.0 / 12 + r2 * (-1.0 / 360 + r2 * (1.0 / 1260 + r2 * (-1.0 / 1680 +
      r2 * (1.0 / 1188 + r2 * (-691.0 / 360360 + r2 * (1.0 / 156))))));
  const double sdg =
      1.0 / 12 + r2 * (-1.0 / 120 + r2 * (1.0 / 252 + r2 * (-1.0 / 240 +
      r2 * (1.0 / 132 + r2 * (-691.0 / 32760 + r2 * (1.0 / 12))))));
  const double stg =
      1.0 / 6 + r2 * (-1.0 / 30 + r2 * (1.0 / 42 + r2 * (-1.0 / 30 +
      r2 * (5.0 / 66 + r2 * (-691.0 / 2730 + r2 * (7.0 / 6))))));
  lg = (((z - 0.5) * lz - z) + kLnSqrt2Pi) + r * slg;
  dg = lz - (0.5 * r + r2 * sdg);
  tg = r + r2 * (0.5 + r * stg);
}

}  // namespace

// The fast range below 31/32 and from 16 + 1/32 on.
void gamma3_outer(double x, double& lg, double& dg, double& tg) {
  if (x >= kTableTop + 0.5 / kStepsPerUnit) {
    asymptotic3(x, lg, dg, tg);
    return;
  }
  // nearest multiple j/16 of 1/16 below 31/32 (16 x is exact)
  const int j = static_cast<int>(kStepsPerUnit * x + 0.5);
  const double e = x - static_cast<double>(j) / kStepsPerUnit;  // exact
  double p0, p1, p2;
  if (j >= kStepsPerUnit / 2) {
    // one step up, centre j/16 + 1: Gamma(x) = Gamma(x + 1) / x
    taylor3<kTerms>(j, e, p0, p1, p2);
    const double a = 1.0 / x;
    lg = p0 - std::log(x);
    dg = p1 - a;
    tg = p2 + a * a;
  } else {
    // two steps up, centre j/16 + 2: Gamma(x) = Gamma(x + 2) / (x (x + 1))
    taylor3<kTerms>(j + kStepsPerUnit, e, p0, p1, p2);
    const double a = 1.0 / x, b = 1.0 / (x + 1.0);
    lg = p0 - std::log(x * (x + 1.0));
    dg = p1 - (a + b);
    tg = p2 + (a * a + b * b);
  }
}

}  // namespace special
}  // namespace pelvarin
