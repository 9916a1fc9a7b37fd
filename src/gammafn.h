// lgamma, digamma and trigamma for the fits' inner loops.
//
// The fits evaluate the three functions at every positive entry in every
// pass, always at the same argument, so they are computed together and share
// their argument reduction (see gammafn.cpp for the method). Between kFastMin
// and kFastMax the package's own evaluation is used; it agrees with R's
// Rf_lgammafn, Rf_digamma and Rf_trigamma to a few units in the last place
// and never calls R, so it may run on any thread. Outside that range (zero,
// negative and non-finite arguments included) R's functions are called, which
// may raise R warnings and so must run on R's thread.
//
// This header needs nothing but the C++ library: it compiles without R's,
// Rcpp's or Armadillo's headers.
#ifndef PELVARIN_GAMMAFN_H
#define PELVARIN_GAMMAFN_H

#include <cmath>

extern "C" {
double Rf_lgammafn(double);
double Rf_digamma(double);
double Rf_trigamma(double);
}

#if defined(__GNUC__)
#define PELVARIN_INLINE inline __attribute__((always_inline))
#define PELVARIN_HIDDEN __attribute__((visibility("hidden")))
#else
#define PELVARIN_INLINE inline
#define PELVARIN_HIDDEN
#endif

namespace pelvarin {
namespace special {

constexpr int kStepsPerUnit = 16;                 // centres c = 1 + i / 16
constexpr int kTableTop = 16;                     // last centre
constexpr int kCentres = (kTableTop - 1) * kStepsPerUnit + 1;
constexpr int kTerms = 12;                        // a_0 ... a_11 per function
constexpr double kFastMin = 1e-8;  // validated range of the fast evaluation
constexpr double kFastMax = 1e15;

// True for finite x in the validated range (false for NaN).
inline bool fast_range(double x) { return x >= kFastMin && x <= kFastMax; }

// Taylor coefficients of lgamma about the centres c = 1, 1 + 1/16, ..., 16:
// [centre][power k][function] = {a_k, (k+1) a_(k+1), (k+1)(k+2) a_(k+2)},
// the series of lgamma, digamma and trigamma. Defined once, in gammafn.cpp.
struct TaylorTable {
  double a[kCentres][kTerms][3];
};
extern const TaylorTable kTaylor PELVARIN_HIDDEN;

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

// The less common regions of the fast range (below 31/32 and from 16 + 1/32
// on), kept out of line so that gamma3_fast() stays small enough to inline.
void gamma3_outer(double x, double& lg, double& dg, double& tg);

// lgamma, digamma and trigamma at x in the fast range.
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
// functions are called, digamma first, as one-at-a-time code would: R's
// thread only.
inline void gamma3(double x, double& lg, double& dg, double& tg) {
  if (special::fast_range(x)) {
    special::gamma3_fast(x, lg, dg, tg);
  } else {
    dg = Rf_digamma(x);
    tg = Rf_trigamma(x);
    lg = Rf_lgammafn(x);
  }
}

// The same for any thread: false (and nothing computed) when x is outside the
// fast range and R's functions are needed.
inline bool gamma3_off_r(double x, double& lg, double& dg, double& tg) {
  if (!special::fast_range(x)) return false;
  special::gamma3_fast(x, lg, dg, tg);
  return true;
}

// One of the three, the same value as gamma3() gives: which = 0 (lgamma),
// 1 (digamma) or 2 (trigamma), r_fn R's function for it. R's thread only.
inline double gamma_one(double x, int which, double (*r_fn)(double)) {
  if (!special::fast_range(x)) return r_fn(x);
  double v[3];
  special::gamma3_fast(x, v[0], v[1], v[2]);
  return v[which];
}
inline double lgam(double x) { return gamma_one(x, 0, Rf_lgammafn); }
inline double digam(double x) { return gamma_one(x, 1, Rf_digamma); }
inline double trigam(double x) { return gamma_one(x, 2, Rf_trigamma); }

}  // namespace pelvarin

#endif
