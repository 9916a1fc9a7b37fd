// Zero-adjusted Dirichlet regression by iteratively reweighted least squares.
//
// Model. Row j of the compositions has the non-zero components S_j (given by
// the caller). With predictors eta_j = x_j * be (multinomial logit, component
// 1 as reference) the means are mu_j1 = 1 / (1 + s_j), mu_j,u+1 = E_ju / (1 + s_j)
// with E = exp(eta) and s_j = sum_u E_ju. Over S_j they are renormalised,
// m_jk = mu_jk / a_j with a_j = sum_{k in S_j} mu_jk, and the non-zero
// proportions are Dirichlet with alpha_jk = phi * m_jk:
//   L_j = lgamma(phi) - sum_k lgamma(alpha_jk) + sum_k (alpha_jk - 1) log y_jk.
//
// Fitting. Each iteration evaluates the means once, makes one pass over the
// rows accumulating the log-likelihood, the score U and Fisher information I
// of vec(be), and the first and second derivatives of the log-likelihood in
// phi; then (unless the log-likelihood changed by less than tol) be takes the
// Fisher-scoring step I^-1 U and phi a Newton step, both from the same pass.
#include "pelvarin.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

// [[Rcpp::depends(RcppArmadillo)]]

namespace {

using arma::uword;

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

// Index sets of all rows as 0-based component positions, flattened: row j
// owns pos[off[j]] ... pos[off[j + 1] - 1], in listed order. They are read
// row by row during the first pass, which is when every check happens (type,
// range against D, bounds of `logy`), so that errors surface in row order.
struct IndexSets {
  std::vector<uword> pos;
  std::vector<std::size_t> off;
  // Rows whose element is complex: its coercion to integer can warn
  // ("imaginary parts discarded") without giving NA, so it is coerced again
  // on every later pass to repeat those warnings as a fresh read would. The
  // other coercions warn only when they produce NA, which stops the first
  // pass, and so need no repeat.
  std::vector<uword> replay;
};

// Reads, checks and stores the index set of row j (first pass only).
void read_index_set(IndexSets& sets, SEXP list, R_xlen_t list_len, uword j,
                    uword n, uword D, const arma::mat& logy) {
  if (static_cast<R_xlen_t>(j) >= list_len) {
    // The list is never read past its end: the row has no index set, which
    // is reported as R's list subscript warning and then as an error.
    r_warning("subscript out of bounds (index " + std::to_string(j) +
              " >= vector size " + std::to_string(list_len) + ")");
    Rcpp::stop("nonzero has " + std::to_string(list_len) +
               " elements but y has " + std::to_string(n) + " rows");
  }
  SEXP el = VECTOR_ELT(list, static_cast<R_xlen_t>(j));
  if (TYPEOF(el) == CPLXSXP) sets.replay.push_back(j);
  Rcpp::Shield<SEXP> iv(as_integer_elem(el));
  const int* v = INTEGER(iv);
  const R_xlen_t len = XLENGTH(iv);
  const bool row_in_logy = j < logy.n_rows;
  for (R_xlen_t t = 0; t < len; ++t) {
    // NA_integer_ is the smallest int, so it fails the lower bound.
    if (v[t] < 1 || static_cast<uword>(v[t]) > D) index_out_of_bounds();
    const uword k = static_cast<uword>(v[t]) - 1;
    if (!row_in_logy || k >= logy.n_cols) index_out_of_bounds();
    sets.pos.push_back(k);
  }
  sets.off.push_back(sets.pos.size());
}

// Growable scratch buffer: keeps its storage across rows and grows only when
// a row lists more components than any row before it.
inline double* scratch(std::vector<double>& buf, std::size_t len) {
  if (buf.size() < len) buf.resize(len);
  return buf.data();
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

  const uword n = y.n_rows;
  const uword D = y.n_cols;
  if (D == 0)
    Rcpp::stop("'y' has no columns: a composition needs at least one component");
  const uword K = D - 1;  // non-reference components
  const uword p = x.n_cols;

  arma::mat be(p, K, arma::fill::zeros);
  double phi = 1.0;
  double ll = NA_REAL;
  double ll_prev = -std::numeric_limits<double>::infinity();
  int iters = 0;

  auto result = [&]() {
    return Rcpp::List::create(Rcpp::Named("be") = be, Rcpp::Named("phi") = phi,
                              Rcpp::Named("loglik") = ll,
                              Rcpp::Named("iters") = iters);
  };
  if (maxiters < 1) return result();

  const uword pK = be.n_elem;  // length of vec(be)
  const bool coef = pK > 0;    // false for D = 1 or p = 0: empty system

  SEXP list = nonzero;
  const R_xlen_t list_len = Rf_xlength(list);
  IndexSets sets;
  sets.off.reserve(static_cast<std::size_t>(n) + 1);
  sets.off.push_back(0);
  bool sets_read = false;

  // Work storage, sized once per call.
  arma::mat mu(n, D);  // means of all rows
  arma::mat E;         // exp(x * be), rows(x) x K
  arma::vec s;         // row sums of E
  arma::vec U(pK);
  arma::mat I(pK, pK);
  // The p x p and K x K buffers serve only the coefficient system; when it
  // exists they are no larger than I, whose allocation above has succeeded.
  const std::size_t nxx = coef ? static_cast<std::size_t>(p) * p : 0;
  const std::size_t nH = coef ? static_cast<std::size_t>(K) * K : 0;
  std::vector<double> xr(p), xx(nxx), z(K), g(K), c(K), H(nH);
  std::vector<double> mus(D), ms(D), r(D), w(D), Gs, J, T;
  const double* mup = mu.memptr();
  const double* xp = x.memptr();

  for (long long it = 1; it <= maxiters; ++it) {
    iters = static_cast<int>(it);

    // Means. With fewer or more rows in x than in y the column assignment
    // stops with the library's size-mismatch error, before any row is read.
    E = arma::exp(x * be);
    s.zeros(x.n_rows);
    for (uword u = 0; u < K; ++u) s += E.col(u);
    mu.col(0) = 1.0 / (s + 1.0);
    for (uword u = 0; u < K; ++u) mu.col(u + 1) = E.col(u) / (s + 1.0);

    const double lg_phi = pelvarin::lgam(phi);
    const double dg_phi = pelvarin::digam(phi);
    const double tg_phi = pelvarin::trigam(phi);
    const double phi2 = phi * phi;
    ll = 0.0;
    double u_phi = 0.0, h_phi = 0.0;
    if (coef) {
      U.zeros();
      I.zeros();
    }
    std::size_t next_replay = 0;

    for (uword j = 0; j < n; ++j) {
      if (!sets_read) {
        read_index_set(sets, list, list_len, j, n, D, logy);
      } else if (next_replay < sets.replay.size() &&
                 sets.replay[next_replay] == j) {
        Rcpp::Shield<SEXP> again(
            as_integer_elem(VECTOR_ELT(list, static_cast<R_xlen_t>(j))));
        ++next_replay;
      }
      const uword* S = sets.pos.data() + sets.off[j];
      const std::size_t Kj = sets.off[j + 1] - sets.off[j];
      if (Kj > mus.size()) {
        mus.resize(Kj);
        ms.resize(Kj);
        r.resize(Kj);
        w.resize(Kj);
      }

      // Mass of the index set, in listed order.
      double a = 0.0;
      for (std::size_t k = 0; k < Kj; ++k) {
        mus[k] = mup[static_cast<std::size_t>(S[k]) * n + j];
        a += mus[k];
      }

      // Log-likelihood term and the derivatives in phi:
      //   dL/dphi   = psi(phi) - sum_k m_k psi(alpha_k) + sum_k m_k log y_k
      //   d2L/dphi2 = psi'(phi) - sum_k m_k^2 psi'(alpha_k)
      double sum_lg = 0.0, sum_ly = 0.0;
      double d1 = dg_phi, d2 = tg_phi;
      for (std::size_t k = 0; k < Kj; ++k) {
        const double m = mus[k] / a;
        const double al = phi * m;
        const double ly = logy.at(j, S[k]);
        const double dg = pelvarin::digam(al);
        const double tg = pelvarin::trigam(al);
        sum_lg += pelvarin::lgam(al);
        sum_ly += (al - 1.0) * ly;
        d1 = (d1 - dg * m) + ly * m;
        d2 = d2 - m * m * tg;
        ms[k] = m;
        r[k] = ly - dg;
        w[k] = tg;
      }
      ll += (lg_phi - sum_lg) + sum_ly;
      u_phi += d1;
      h_phi += d2;

      if (!coef) continue;

      // Derivatives of the renormalised means in the predictors. With
      // G(k, u) = dmu_k/deta_u = (delta_{k,u+1} - mu_{u+1}) mu_k, its rows Gs
      // at S_j, z = column sums of Gs (= da/deta):
      //   J(k, u) = dm_k/deta_u = (Gs(k, u) - m_k z(u)) / a.
      double* gs = scratch(Gs, Kj * K);
      double* jm = scratch(J, Kj * K);
      double* tm = scratch(T, Kj * K);
      for (uword u = 0; u < K; ++u) {
        const double mu_u1 = mup[static_cast<std::size_t>(u + 1) * n + j];
        double zu = 0.0;
        for (std::size_t k = 0; k < Kj; ++k) {
          const double delta = (S[k] == u + 1) ? 1.0 : 0.0;
          const double v = (delta - mu_u1) * mus[k];
          gs[k + u * Kj] = v;
          zu += v;
        }
        z[u] = zu;
      }
      for (uword u = 0; u < K; ++u)
        for (std::size_t k = 0; k < Kj; ++k)
          jm[k + u * Kj] = (gs[k + u * Kj] - ms[k] * z[u]) / a;

      // g = J' r; with W = diag(w) - psi'(phi) 1 1' (expected negative
      // Hessian in alpha), W J = diag(w) J - psi'(phi) 1 c' where c holds the
      // column sums of J, and H = J' W J, built symmetric.
      for (uword u = 0; u < K; ++u) {
        double gu = 0.0, cu = 0.0;
        for (std::size_t k = 0; k < Kj; ++k) {
          gu += jm[k + u * Kj] * r[k];
          cu += jm[k + u * Kj];
        }
        g[u] = gu;
        c[u] = cu;
      }
      for (uword v = 0; v < K; ++v)
        for (std::size_t k = 0; k < Kj; ++k)
          tm[k + v * Kj] = w[k] * jm[k + v * Kj] - tg_phi * c[v];
      for (uword v = 0; v < K; ++v)
        for (uword u = 0; u <= v; ++u) {
          double h = 0.0;
          for (std::size_t k = 0; k < Kj; ++k) h += jm[k + u * Kj] * tm[k + v * Kj];
          H[u + v * K] = h;
          H[v + u * K] = h;
        }

      // Score: U[u p + i] += x_ji phi g(u).
      for (uword i = 0; i < p; ++i) xr[i] = xp[static_cast<std::size_t>(i) * n + j];
      double* Up = U.memptr();
      for (uword u = 0; u < K; ++u) {
        const double pg = phi * g[u];
        for (uword i = 0; i < p; ++i) Up[u * p + i] += xr[i] * pg;
      }

      // Information: block (u, v) += phi^2 H(u, v) x_j' x_j. Each term is
      // exactly symmetric (H is, and x_ji x_jk = x_jk x_ji), so only the upper
      // triangle is accumulated and mirrored after the pass.
      for (uword k = 0; k < p; ++k)
        for (uword i = 0; i <= k; ++i) xx[i + k * p] = xx[k + i * p] = xr[i] * xr[k];
      double* Ip = I.memptr();
      for (uword v = 0; v < K; ++v)
        for (uword k = 0; k < p; ++k) {
          double* col = Ip + static_cast<std::size_t>(v * p + k) * pK;
          const double* xxk = xx.data() + k * p;
          for (uword u = 0; u <= v; ++u) {
            const double hs = H[u + v * K] * phi2;
            const uword imax = (u < v) ? p : k + 1;
            double* dst = col + u * p;
            for (uword i = 0; i < imax; ++i) dst[i] += hs * xxk[i];
          }
        }
    }
    sets_read = true;

    if (tol > std::fabs(ll - ll_prev)) break;

    // Fisher-scoring step for vec(be). solve() falls back to a least-squares
    // solution (with a console warning) for a singular system and throws
    // when that fails too.
    if (coef) {
      double* Ip = I.memptr();
      for (uword col = 0; col < pK; ++col)
        for (uword row = col + 1; row < pK; ++row)
          Ip[row + static_cast<std::size_t>(col) * pK] =
              Ip[col + static_cast<std::size_t>(row) * pK];
      const arma::vec delta = arma::solve(I, U);
      be += arma::reshape(delta, p, K);
    }

    // Newton step for phi; a step that ends at or below zero is replaced by
    // a small positive precision (NaN passes unchanged).
    double phi_new = phi - u_phi / h_phi;
    if (phi_new <= 0.0) phi_new = 1e-4;
    phi = phi_new;

    ll_prev = ll;
  }

  return result();
}
