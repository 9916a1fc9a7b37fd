// Zero-adjusted Dirichlet fit without covariates.
#include "pelvarin.h"

// [[Rcpp::depends(RcppArmadillo)]]

// [[Rcpp::export]]
Rcpp::List zad_mle_cpp(const arma::mat& y, double tol, int maxiters) {
  Rcpp::stop("not implemented yet");
}
