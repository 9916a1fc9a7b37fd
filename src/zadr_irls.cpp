// Zero-adjusted Dirichlet regression by iteratively reweighted least squares.
#include "pelvarin.h"

// [[Rcpp::depends(RcppArmadillo)]]

// [[Rcpp::export]]
Rcpp::List zadr_irls_cpp(const arma::mat& y, const arma::mat& x,
                         const Rcpp::List& nonzero, const arma::mat& logy,
                         double tol, int maxiters) {
  Rcpp::stop("not implemented yet");
}
