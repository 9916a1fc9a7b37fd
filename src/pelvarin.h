// Helpers shared by both fitting routines: argument size checks, the
// multinomial-logit mean map and the log-gamma, digamma and trigamma
// functions.
//
// The special functions depend on R's headers only: with PELVARIN_SPECIAL_ONLY
// defined before inclusion, this header compiles without Rcpp and Armadillo
// (the accuracy test builds them that way).
#ifndef PELVARIN_H
#define PELVARIN_H

#ifndef PELVARIN_SPECIAL_ONLY
#include <RcppArmadillo.h>
#else
extern "C" {
double Rf_lgammafn(double);
double Rf_digamma(double);
double Rf_trigamma(double);
}
#endif

#include <cmath>
#include <cstdint>
#include <limits>

namespace pelvarin {

// ---------------------------------------------------------------------------
// log-gamma, digamma and trigamma
//
// The fits evaluate lgamma, digamma and trigamma at every positive entry in
// every pass, always at the same argument, so the three are computed together
// and share their argument reduction. R's Rf_lgammafn, Rf_digamma and
// Rf_trigamma agree with these to a few units in the last place (relative
// 1e-14 or better; near the zeros of lgamma at 1 and 2 and of digamma at
// 1.4616... the agreement is absolute, of the order of 1e-16). Outside
// [kFastMin, kFastMax], and for zero, negative and non-finite arguments, R's
// functions are called instead.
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
namespace special {

constexpr int kStepsPerUnit = 16;                 // centres c = 1 + i / 16
constexpr int kTableTop = 16;                     // last centre
constexpr int kCentres = (kTableTop - 1) * kStepsPerUnit + 1;
constexpr int kTerms = 12;                        // a_0 ... a_11 per function
constexpr double kLnSqrt2Pi = 0.91893853320467274178;  // log(2 pi) / 2
constexpr double kFastMin = 1e-8;  // validated range of the fast evaluation
constexpr double kFastMax = 1e15;

// True for finite x in the validated range (false for NaN).
inline bool fast_range(double x) { return x >= kFastMin && x <= kFastMax; }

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

struct TaylorTable {
  // [centre][power k][function]: {a_k, (k+1) a_(k+1), (k+1)(k+2) a_(k+2)}.
  double a[kCentres][kTerms][3];
};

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

constexpr gen::TaylorTable kTaylor = gen::make_taylor_table();

// The three series of centre i at e, each split into its even and odd
// powers (polynomials in e^2): six short independent Horner chains. N terms
// (a_0 ... a_(N-1)) are used: all kTerms about centres below 2, where the
// terms fall by a factor 32 per power; from 2 on they fall by 64 or more and
// from 4 on by 128 or more, and the last two or four are below 1e-17 of the
// result.
template <int N>
inline void taylor3(int i, double e, double& p0, double& p1, double& p2) {
  static_assert(N % 2 == 0 && N <= kTerms, "even and odd halves of equal length");
  const double* a = &kTaylor.a[i][0][0];  // a[3 k + f]: power k, function f
  const double e2 = e * e;
  const double* c = a + 3 * (N - 2);
  double s0 = c[0], s1 = c[1], s2 = c[2];  // even powers
  double t0 = c[3], t1 = c[4], t2 = c[5];  // odd powers
  for (int k = N - 4; k >= 0; k -= 2) {
    c = a + 3 * k;
    s0 = s0 * e2 + c[0];
    s1 = s1 * e2 + c[1];
    s2 = s2 * e2 + c[2];
    t0 = t0 * e2 + c[3];
    t1 = t1 * e2 + c[4];
    t2 = t2 * e2 + c[5];
  }
  p0 = s0 + e * t0;
  p1 = s1 + e * t1;
  p2 = s2 + e * t2;
}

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

#if defined(__GNUC__)
#define PELVARIN_NOINLINE __attribute__((noinline))
#define PELVARIN_INLINE inline __attribute__((always_inline))
#else
#define PELVARIN_NOINLINE
#define PELVARIN_INLINE inline
#endif

// The less common regions, kept out of line so that the table lookup of
// gamma3_fast() stays small enough to inline.
PELVARIN_NOINLINE inline void gamma3_outer(double x, double& lg, double& dg,
                                           double& tg) {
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

// lgamma, digamma and trigamma at x in the validated range.
PELVARIN_INLINE void gamma3_fast(double x, double& lg, double& dg, double& tg) {
  // 31/32 <= x < 16 + 1/32: the series about the nearest j/16, j >= 16
  if (x >= 1.0 - 0.5 / kStepsPerUnit && x < kTableTop + 0.5 / kStepsPerUnit) {
    const int j = static_cast<int>(kStepsPerUnit * x + 0.5);  // 16 x is exact
    const double e = x - static_cast<double>(j) / kStepsPerUnit;  // exact
    if (j < 2 * kStepsPerUnit)
      taylor3<kTerms>(j - kStepsPerUnit, e, lg, dg, tg);
    else if (j < 4 * kStepsPerUnit)
      taylor3<kTerms - 2>(j - kStepsPerUnit, e, lg, dg, tg);
    else
      taylor3<kTerms - 4>(j - kStepsPerUnit, e, lg, dg, tg);
    return;
  }
  gamma3_outer(x, lg, dg, tg);
}

}  // namespace special

// lgamma, digamma and trigamma of x together. Outside the fast range R's
// functions are called, digamma first, as one-at-a-time code would.
inline void gamma3(double x, double& lg, double& dg, double& tg) {
  if (special::fast_range(x)) {
    special::gamma3_fast(x, lg, dg, tg);
  } else {
    dg = Rf_digamma(x);
    tg = Rf_trigamma(x);
    lg = Rf_lgammafn(x);
  }
}

// One of the three; the same values as gamma3() gives.
inline double lgam(double x) {
  if (!special::fast_range(x)) return Rf_lgammafn(x);
  double lg, dg, tg;
  special::gamma3_fast(x, lg, dg, tg);
  return lg;
}
inline double digam(double x) {
  if (!special::fast_range(x)) return Rf_digamma(x);
  double lg, dg, tg;
  special::gamma3_fast(x, lg, dg, tg);
  return dg;
}
inline double trigam(double x) {
  if (!special::fast_range(x)) return Rf_trigamma(x);
  double lg, dg, tg;
  special::gamma3_fast(x, lg, dg, tg);
  return tg;
}

#ifndef PELVARIN_SPECIAL_ONLY
// A matrix argument is read in place with 32-bit row, column and element
// counts. R allows matrices whose element count does not fit in 32 bits; the
// count would then silently wrap, so such an argument is refused up front.
inline void check_elem_count(const arma::mat& m, const char* name) {
  const std::uint64_t n = static_cast<std::uint64_t>(m.n_rows) *
                          static_cast<std::uint64_t>(m.n_cols);
  if (n > static_cast<std::uint64_t>(std::numeric_limits<arma::uword>::max()))
    Rcpp::stop("'%s' has %.0f elements; at most %.0f are supported", name,
               static_cast<double>(n),
               static_cast<double>(std::numeric_limits<arma::uword>::max()));
}

// Mean map with component 1 as reference (additive log-ratio inverse):
//   den = 1 + sum_k exp(eta_k),  mu_1 = 1 / den,  mu_{k+1} = exp(eta_k) / den.
// With no predictors (one component) mu = (1).
inline arma::vec mean_map(const arma::vec& eta) {
  const arma::uword K = eta.n_elem;
  arma::vec mu(K + 1);
  double den = 1.0;
  for (arma::uword k = 0; k < K; ++k) {
    mu[k + 1] = std::exp(eta[k]);
    den += mu[k + 1];
  }
  mu[0] = 1.0 / den;
  for (arma::uword k = 0; k < K; ++k) mu[k + 1] /= den;
  return mu;
}

#endif  // PELVARIN_SPECIAL_ONLY

}  // namespace pelvarin

#endif
