// The regression routine's R side: the checks of its arguments, the reading
// of the list of index sets (one R vector per row) into plain C++ data, the
// R warnings that reading gives, repeated in every pass in the order a fresh
// read would give them, and the result list. The fit itself
// (zadr_irls.cpp) sees no R object.
#include "zadr_irls.h"

#include <cstddef>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

// [[Rcpp::depends(RcppArmadillo)]]

namespace {

using arma::uword;
using pelvarin::irls::IndexSets;

// Same exception and text as the matrix library's element access out of
// range, so that a bad component number and a too small `logy` read the same.
[[noreturn]] void index_out_of_bounds() {
  throw std::out_of_range("Mat::operator(): index out of bounds");
}

// One element of `nonzero` as an integer vector: integers as they are;
// logical, double, complex and raw through R's coercion (whose warnings reach
// the caller as R warnings); anything else, NULL included, is refused. The
// coercion runs under unwind protection so that a warning turned into an error
// (or caught by a handler) unwinds the C++ frames properly.
SEXP as_integer_elem(SEXP el) {
  switch (TYPEOF(el)) {
    case INTSXP:
      return el;
    case LGLSXP:
    case REALSXP:
    case CPLXSXP:
    case RAWSXP:
      return Rcpp::unwindProtect([el]() { return Rf_coerceVector(el, INTSXP); });
    default:
      throw Rcpp::not_compatible(
          "Not compatible with requested type: [type=%s; target=%s].",
          Rf_type2char(TYPEOF(el)), Rf_type2char(INTSXP));
  }
}

// R warning raised under unwind protection (see above).
void r_warning(const std::string& msg) {
  Rcpp::unwindProtect([&msg]() {
    Rf_warning("%s", msg.c_str());
    return R_NilValue;
  });
}

// Reads the list's elements into index sets, row by row, before the first
// pass: every check happens then (type, range against D, bounds of `logy`),
// so that errors surface in row order. Rows whose elements are one and the
// same integer vector (as the package's R code builds them, one per zero
// pattern) share a span, so the sets cost a few bytes per row.
class IndexSetReader {
 public:
  IndexSetReader(SEXP list, uword n, uword D, const arma::mat& logy)
      : list_(list), list_len_(Rf_xlength(list)), n_(n), D_(D),
        logy_rows_(logy.n_rows), logy_cols_(logy.n_cols), seen_(D, 0) {}

  IndexSets read_all() {
    IndexSets sets;
    sets.row_span.reserve(n_);
    for (uword j = 0; j < n_; ++j) read_row(j, sets);
    return sets;
  }

 private:
  // Reads, checks and stores the index set of row j.
  void read_row(uword j, IndexSets& sets) {
    if (static_cast<R_xlen_t>(j) >= list_len_) {
      // The list is never read past its end: the row has no index set, which
      // is reported as R's list subscript warning and then as an error.
      r_warning("subscript out of bounds (index " + std::to_string(j) +
                " >= vector size " + std::to_string(list_len_) + ")");
      Rcpp::stop("nonzero has " + std::to_string(list_len_) +
                 " elements but y has " + std::to_string(n_) + " rows");
    }
    SEXP el = VECTOR_ELT(list_, static_cast<R_xlen_t>(j));
    const bool row_in_logy = j < logy_rows_;
    if (TYPEOF(el) == INTSXP) {
      // An integer vector needs no coercion (and so gives no warning): a
      // vector seen before has been checked, except against the rows of logy.
      auto hit = shared_.find(el);
      if (hit != shared_.end()) {
        const uword span = hit->second;
        if (!row_in_logy && sets.span_start[span + 1] > sets.span_start[span])
          index_out_of_bounds();
        sets.row_span.push_back(span);
        return;
      }
    }
    // A complex element's coercion to integer can warn ("imaginary parts
    // discarded") without giving NA, so it is coerced again in every later
    // pass to repeat those warnings as a fresh read would. The other
    // coercions warn only when they produce NA, which stops the fit here,
    // and so need no repeat.
    if (TYPEOF(el) == CPLXSXP) sets.reread.push_back(j);
    Rcpp::Shield<SEXP> iv(as_integer_elem(el));
    const int* v = INTEGER(iv);
    const R_xlen_t len = XLENGTH(iv);
    bool repeated = false;
    ++mark_;
    for (R_xlen_t t = 0; t < len; ++t) {
      // NA_integer_ is the smallest int, so it fails the lower bound.
      if (v[t] < 1 || static_cast<uword>(v[t]) > D_) index_out_of_bounds();
      const uword k = static_cast<uword>(v[t]) - 1;
      if (!row_in_logy || k >= logy_cols_) index_out_of_bounds();
      sets.pos.push_back(k);
      if (seen_[k] == mark_) repeated = true;
      seen_[k] = mark_;
    }
    const uword span = static_cast<uword>(sets.span_repeats.size());
    sets.span_start.push_back(sets.pos.size());
    sets.span_repeats.push_back(repeated);
    sets.row_span.push_back(span);
    if (TYPEOF(el) == INTSXP && shared_.size() < kMaxShared) shared_.emplace(el, span);
  }

  const SEXP list_;
  const R_xlen_t list_len_;
  const uword n_, D_, logy_rows_, logy_cols_;
  // Integer vectors met so far and their spans (at most kMaxShared of them).
  std::unordered_map<SEXP, uword> shared_;
  static const std::size_t kMaxShared = 4096;
  // Repeat check: the component's mark is the row's when already listed.
  std::vector<uword> seen_;
  uword mark_ = 0;
};

// Coerces a row's list element again for the warnings that gives; the copy
// is dropped (the row's set was stored at the first read).
class ListRereader final : public pelvarin::irls::RowRereader {
 public:
  explicit ListRereader(SEXP list) : list_(list) {}
  void reread(uword row) override {
    SEXP el = VECTOR_ELT(list_, static_cast<R_xlen_t>(row));
    Rcpp::Shield<SEXP> again(as_integer_elem(el));
  }

 private:
  const SEXP list_;
};

Rcpp::List result_list(const pelvarin::irls::Fit& fit) {
  return Rcpp::List::create(Rcpp::Named("be") = fit.be, Rcpp::Named("phi") = fit.phi,
                            Rcpp::Named("loglik") = fit.loglik,
                            Rcpp::Named("iters") = fit.iters);
}

}  // namespace

// Fits the zero-adjusted Dirichlet regression.
//   y        n x D; only its dimensions are used.
//   x        n x p covariates, used as given (no intercept added).
//   nonzero  list of n integer-like vectors: 1-based non-zero columns per row.
//   logy     log proportions; entry (j, k) is read only for k listed in row j.
//   tol      stop when |loglik - previous loglik| < tol (never for NaN).
//   maxiters largest number of passes; below 1 returns the starting state.
// Returns list(be = p x (D-1), phi, loglik, iters).
// A y without columns (D = 0) has no model and stops with an error. With
// D = 1 or p = 0 there are no coefficients: the coefficient step is skipped
// and only the precision is fitted.
// [[Rcpp::export]]
Rcpp::List zadr_irls_cpp(const arma::mat& y, const arma::mat& x,
                         const Rcpp::List& nonzero, const arma::mat& logy,
                         double tol, int maxiters) {
  pelvarin::check_elem_count(y, "y");
  pelvarin::check_elem_count(x, "x");
  pelvarin::check_elem_count(logy, "logy");
  if (y.n_cols == 0)
    Rcpp::stop("'y' has no columns: a composition needs at least one component");
  const uword n = y.n_rows, D = y.n_cols;

  // be = 0, phi = 1, and R's NA as the log-likelihood before any pass
  pelvarin::irls::Fit fit(x.n_cols, D - 1, NA_REAL);
  if (maxiters < 1) return result_list(fit);

  // The means need one row of x per row of y. Refused before any row is
  // read, with the matrix library's message for a column of the wrong length
  // copied into an n-row matrix (the message this fault has always given).
  if (x.n_rows != n)
    throw std::logic_error("copy into submatrix: incompatible matrix dimensions: " +
                           std::to_string(n) + "x1 and " +
                           std::to_string(x.n_rows) + "x1");

  SEXP list = nonzero;
  const IndexSets sets = IndexSetReader(list, n, D, logy).read_all();
  ListRereader rereader(list);
  pelvarin::irls::fit_rows(x, logy, D, sets, tol, maxiters, rereader, fit);
  return result_list(fit);
}
