// Helpers shared by both fitting routines: argument size checks, the
// multinomial-logit mean map and R's special functions.
#ifndef PELVARIN_H
#define PELVARIN_H

#include <RcppArmadillo.h>
#include <cstdint>
#include <limits>

namespace pelvarin {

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

// R's log-gamma, digamma and trigamma, one double in and one out.
inline double lgam(double x) { return Rf_lgammafn(x); }
inline double digam(double x) { return Rf_digamma(x); }
inline double trigam(double x) { return Rf_trigamma(x); }

}  // namespace pelvarin

#endif
