// Zero-adjusted Dirichlet regression: the computation (zadr_irls.cpp), on
// plain C++ data. Its R side (zadr_irls_r.cpp) checks and converts the
// routine's arguments, reads the list of index sets into IndexSets, and
// turns the fitted state into the routine's result list.
#ifndef PELVARIN_ZADR_IRLS_H
#define PELVARIN_ZADR_IRLS_H

#include "pelvarin.h"

#include <cstddef>
#include <vector>

namespace pelvarin {
namespace irls {

// Index sets of all rows as 0-based component positions, each checked
// against D and against the columns and rows of `logy`. Each distinct set
// (span) is stored once: span s owns pos[span_start[s]] ...
// pos[span_start[s + 1] - 1], in listed order, and row j uses span
// row_span[j].
struct IndexSets {
  std::vector<arma::uword> pos;
  std::vector<std::size_t> span_start{0};
  std::vector<unsigned char> span_repeats;  // the span lists a component twice
  std::vector<arma::uword> row_span;
  // Rows, ascending, whose set is to be read again on R's thread before the
  // row is computed, in every pass after the first (RowRereader).
  std::vector<arma::uword> reread;
};

// Reads the set of a row again (RowRereader::reread(j), for the rows listed
// in IndexSets::reread). Called on R's thread only, in row order among the
// rows computed there, so that what reading a row does on R's side (the R
// warnings of coercing its list element) happens again in every pass, in the
// order a fresh read of every row would give.
class RowRereader {
 public:
  virtual void reread(arma::uword row) = 0;

 protected:
  ~RowRereader() = default;
};

// Coefficients be (p x (D - 1), column u for component u + 1 against
// component 1), precision phi, the log-likelihood of the last pass and the
// number of passes.
struct Fit {
  Fit(arma::uword p, arma::uword K, double loglik_before_any_pass)
      : be(p, K, arma::fill::zeros), loglik(loglik_before_any_pass) {}
  arma::mat be;
  double phi = 1.0;
  double loglik;
  int iters = 0;
};

// Fits from the starting state in `fit` (be = 0, phi = 1): at most maxiters
// passes over the n rows of x, each followed, unless the log-likelihood
// changed by less than tol (strictly; a NaN change never stops), by a
// Fisher-scoring step for be and a Newton step for phi. x is n x p, logy has
// at least n rows and D columns, the sets have been checked against both.
void fit_rows(const arma::mat& x, const arma::mat& logy, arma::uword D,
              const IndexSets& sets, double tol, int maxiters,
              RowRereader& rereader, Fit& fit);

}  // namespace irls
}  // namespace pelvarin

#endif
