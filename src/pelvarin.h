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
// Three regions:
//  * x >= 10: the asymptotic (Stirling) expansions
//      lgamma(x)   = (x - 1/2) log x - x + log(2 pi)/2 + sum B_2k / (2k (2k-1) x^(2k-1)),
//      digamma(x)  = log x - 1/(2x) - sum B_2k / (2k x^2k),
//      trigamma(x) = 1/x + 1/(2x^2) + sum B_2k / x^(2k+1),
//    truncated where the next term is below 1e-17 of the result.
//  * 3.5 <= x < 10: the recurrences Gamma(x + 1) = x Gamma(x),
//    digamma(x + 1) = digamma(x) + 1/x, trigamma(x + 1) = trigamma(x) - 1/x^2
//    carry x up to z = x + N >= 10. The N factors are combined into one
//    product P and two numerators over P and P^2, so that the step costs one
//    logarithm and one division:
//      lgamma(x) = lgamma(z) - log P,  digamma(x) = digamma(z) - N1 / P,
//      trigamma(x) = trigamma(z) + N2 / P^2.
//  * x < 3.5: the same recurrences, at most two steps in either direction,
//    move x to within 1/4 of 2 or of 5/2, where Taylor series are evaluated:
//      lgamma(c + e) = sum_k a_k e^k,  a_0 = lgamma(c), a_1 = digamma(c),
//      a_k = (-1)^k zeta(k, c) / k  for k >= 2 (Hurwitz zeta),
//    and their first and second derivatives for digamma and trigamma. With
//    |e| <= 1/4 the terms fall by a factor 8 (c = 2) or 10 (c = 5/2), and the
//    shifted argument e is exact. Centring on 2 keeps the zeros of lgamma at
//    1 and 2 (where lgamma(x) = a_1 e + ... - log x, or a_1 e + ...) free of
//    cancellation, which an upward recurrence to 10 would not.
namespace special {

// Taylor coefficients about 2, per power k: {a_k, (k+1) a_(k+1),
// (k+1)(k+2) a_(k+2)} for lgamma, digamma and trigamma.
constexpr double kSeries2[21][3] = {
    {0, 0.42278433509846713, 0.64493406684822641},
    {0.42278433509846713, 0.64493406684822641, -0.40411380631918858},
    {0.3224670334241132, -0.20205690315959429, 0.24696970113341454},
    {-0.067352301053198102, 0.082323233711138186, -0.14771102057347971},
    {0.020580808427784546, -0.036927755143369927, 0.086715309922245701},
    {-0.0073855510286739857, 0.01734306198444914, -0.050095664291536959},
    {0.0028905103307415234, -0.0083492773819228271, 0.028541493385610378},
    {-0.001192753911703261, 0.0040773561979443396, -0.016067142608657714},
    {0.00050966952474304245, -0.0020083928260822143, 0.0089511761503627673},
    {-0.00022315475845357936, 0.00099457512781808526, -0.0049418860411946453},
    {9.9457512781808531e-05, -0.00049418860411946453, 0.0027069520863885316},
    {-4.4926236738133142e-05, 0.00024608655330804832, -0.0014725601709418697},
    {2.0507212775670694e-05, -0.00012271334757848915, 0.00079622575576316279},
    {-9.439488275268395e-06, 6.1248135058704828e-05, -0.00042823530829828692},
    {4.3748667899074873e-06, -3.0588236307020493e-05, 0.00022923389112977806},
    {-2.0392157538013662e-06, 1.5282259408651871e-05, -0.0001221951622063962},
    {9.5514121304074194e-07, -7.6371976378997626e-06, 6.4893985504997287e-05},
    {-4.4924691987645662e-07, 3.8172932649998402e-06, -3.43478288979709e-05},
    {2.1207184805554667e-07, -1.908212716553939e-06, 1.8125278643583128e-05},
    {-1.00432248239681e-07, 9.5396203387279621e-07, -9.5386597357561285e-06},
    {4.7698101693639811e-08, -4.7693298678780645e-07, 5.007460557282393e-06}};

// The same about 5/2 (a_0 = lgamma(5/2) = log(3 sqrt(pi) / 4),
// a_1 = digamma(5/2) = 8/3 - gamma - 2 log 2).
constexpr double kSeries25[19][3] = {
    {0.28468287047291918, 0.70315664064524319, 0.49035775610023485},
    {0.70315664064524319, 0.49035775610023485, -0.23620405164172736},
    {0.24517887805011743, -0.11810202582086368, 0.11195292440862603},
    {-0.039367341940287896, 0.037317641469542008, -0.052292666584455229},
    {0.009329410367385502, -0.013073166646113807, 0.024107049106965976},
    {-0.0026146333292227614, 0.0048214098213931952, -0.010983384229583627},
    {0.00080356830356553258, -0.0018305640382639378, 0.0049517171562821266},
    {-0.00026150914832341967, 0.00070738816518316097, -0.0022115140341011771},
    {8.8423520647895121e-05, -0.00027643925426264714, 0.00097943257861817672},
    {-3.071547269584968e-05, 0.00010882584206868629, -0.00043052688655542595},
    {1.088258420686863e-05, -4.3052688655542592e-05, 0.00018798083918727902},
    {-3.9138807868675086e-06, 1.7089167198843548e-05, -8.1587150783697529e-05},
    {1.4240972665702957e-06, -6.7989292319747944e-06, 3.5220587733069825e-05},
    {-5.2299455630575344e-07, 2.7092759794669098e-06, -1.5131362670829826e-05},
    {1.9351971281906499e-07, -1.0808116193449876e-06, 6.4725847945376908e-06},
    {-7.2054107956332513e-08, 4.3150565296917937e-07, -2.7579241831107195e-06},
    {2.696910331057371e-08, -1.7237026144441997e-07, 1.1709983206372158e-06},
    {-1.0139427143789411e-08, 6.8882254155130341e-08, -4.9561528322294143e-07},
    {3.8267918975072416e-09, -2.7534182401274525e-08, 2.0915856387022871e-07}};

constexpr double kLnSqrt2Pi = 0.91893853320467274178;  // log(2 pi) / 2
constexpr double kAsymptotic = 10.0;  // the expansions hold from here on
constexpr double kFastMin = 1e-8;     // validated range of the fast evaluation
constexpr double kFastMax = 1e15;

// True for finite x in the validated range (false for NaN).
inline bool fast_range(double x) { return x >= kFastMin && x <= kFastMax; }

template <int N>
inline void taylor3(const double (&a)[N][3], double e, double& p0, double& p1,
                    double& p2) {
  double s0 = a[N - 1][0], s1 = a[N - 1][1], s2 = a[N - 1][2];
  for (int k = N - 2; k >= 0; --k) {
    s0 = s0 * e + a[k][0];
    s1 = s1 * e + a[k][1];
    s2 = s2 * e + a[k][2];
  }
  p0 = s0;
  p1 = s1;
  p2 = s2;
}

// Asymptotic expansions for z >= 10 (Bernoulli numbers B_2 ... B_18).
inline void asymptotic3(double z, double& lg, double& dg, double& tg) {
  const double lz = std::log(z);
  const double r = 1.0 / z;
  const double r2 = r * r;
  const double slg =
      1.0 / 12 + r2 * (-1.0 / 360 + r2 * (1.0 / 1260 + r2 * (-1.0 / 1680 +
      r2 * (1.0 / 1188 + r2 * (-691.0 / 360360 + r2 * (1.0 / 156 +
      r2 * (-3617.0 / 122400)))))));
  const double sdg =
      1.0 / 12 + r2 * (-1.0 / 120 + r2 * (1.0 / 252 + r2 * (-1.0 / 240 +
      r2 * (1.0 / 132 + r2 * (-691.0 / 32760 + r2 * (1.0 / 12 +
      r2 * (-3617.0 / 8160 + r2 * (43867.0 / 14364))))))));
  const double stg =
      1.0 / 6 + r2 * (-1.0 / 30 + r2 * (1.0 / 42 + r2 * (-1.0 / 30 +
      r2 * (5.0 / 66 + r2 * (-691.0 / 2730 + r2 * (7.0 / 6 +
      r2 * (-3617.0 / 510 + r2 * (43867.0 / 798))))))));
  lg = (((z - 0.5) * lz - z) + kLnSqrt2Pi) + r * slg;
  dg = lz - (0.5 * r + r2 * sdg);
  tg = r + r2 * (0.5 + r * stg);
}

// lgamma, digamma and trigamma at x in the validated range.
inline void gamma3_fast(double x, double& lg, double& dg, double& tg) {
  if (x >= kAsymptotic) {
    asymptotic3(x, lg, dg, tg);
    return;
  }
  if (x >= 3.5) {
    double z = x, P = 1.0, N1 = 0.0, N2 = 0.0;
    do {
      N1 = N1 * z + P;
      N2 = N2 * (z * z) + P * P;
      P *= z;
      z += 1.0;
    } while (z < kAsymptotic);
    asymptotic3(z, lg, dg, tg);
    const double iP = 1.0 / P;
    lg -= std::log(P);
    dg -= N1 * iP;
    tg += (N2 * iP) * iP;
    return;
  }
  double p0, p1, p2;
  if (x < 0.75) {
    // two steps up: Gamma(x) = Gamma(x + 2) / (x (x + 1))
    if (x < 0.25)
      taylor3(kSeries2, x, p0, p1, p2);
    else
      taylor3(kSeries25, x - 0.5, p0, p1, p2);
    const double a = 1.0 / x, b = 1.0 / (x + 1.0);
    lg = p0 - std::log(x * (x + 1.0));
    dg = p1 - (a + b);
    tg = p2 + (a * a + b * b);
  } else if (x < 1.75) {
    // one step up: Gamma(x) = Gamma(x + 1) / x
    if (x < 1.25)
      taylor3(kSeries2, x - 1.0, p0, p1, p2);
    else
      taylor3(kSeries25, x - 1.5, p0, p1, p2);
    const double a = 1.0 / x;
    lg = p0 - std::log(x);
    dg = p1 - a;
    tg = p2 + a * a;
  } else if (x < 2.75) {
    if (x < 2.25)
      taylor3(kSeries2, x - 2.0, lg, dg, tg);
    else
      taylor3(kSeries25, x - 2.5, lg, dg, tg);
  } else {
    // one step down: Gamma(x) = (x - 1) Gamma(x - 1)
    if (x < 3.25)
      taylor3(kSeries2, x - 3.0, p0, p1, p2);
    else
      taylor3(kSeries25, x - 3.5, p0, p1, p2);
    const double w = x - 1.0, a = 1.0 / w;
    lg = p0 + std::log(w);
    dg = p1 + a;
    tg = p2 - a * a;
  }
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
