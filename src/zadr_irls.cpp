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
// Fitting. Each iteration makes one pass over the rows accumulating the
// log-likelihood, the score U and Fisher information I of vec(be), and the
// first and second derivatives of the log-likelihood in phi; then (unless the
// log-likelihood changed by less than tol) be takes the Fisher-scoring step
// I^-1 U and phi a Newton step, both from the same pass.
//
// Cost. A row's means are formed from its covariates when the row is visited
// (no n x D matrix of means is kept), lgamma, digamma and trigamma of an
// entry are evaluated together, and the row's contribution to I is
// accumulated in a compact form (see InfoAccumulator) that holds each
// distinct product once. Apart from its means, a row with K_j positive parts
// costs O(K_j^2 p^2): its score, information and work space touch only its
// own components and pairs of components.
#include "pelvarin.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif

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

// Index sets of all rows as 0-based component positions. Each distinct set
// (span) is stored once: span s owns pos[span_off[s]] ... pos[span_off[s + 1] - 1],
// in listed order, and row j uses span row_span[j]. Rows whose list elements
// are one and the same integer vector (as the package's R code builds them,
// one per zero pattern) share a span, so the sets cost a few bytes per row.
// They are read once, row by row before the first pass, which is when every
// check happens (type, range against D, bounds of `logy`), so that errors
// surface in row order.
struct IndexSets {
  std::vector<uword> pos;
  std::vector<std::size_t> span_off;
  std::vector<unsigned char> span_repeat;  // a component listed twice
  std::vector<uword> row_span;
  // Rows whose element is complex: its coercion to integer can warn
  // ("imaginary parts discarded") without giving NA, so it is coerced again
  // on every later pass to repeat those warnings as a fresh read would. The
  // other coercions warn only when they produce NA, which stops the first
  // pass, and so need no repeat.
  std::vector<uword> replay;
  std::vector<uword> seen;  // scratch for the repeat check: mark per component
  uword mark = 0;
  // Integer vectors met so far and their spans (at most kMaxShared of them).
  std::unordered_map<SEXP, uword> shared;
  static const std::size_t kMaxShared = 4096;
};

// Reads, checks and stores the index set of row j.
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
  const bool row_in_logy = j < logy.n_rows;
  if (TYPEOF(el) == INTSXP) {
    // An integer vector needs no coercion (and so gives no warning): a
    // vector seen before has been checked, except against the rows of logy.
    auto hit = sets.shared.find(el);
    if (hit != sets.shared.end()) {
      const uword sp = hit->second;
      if (!row_in_logy && sets.span_off[sp + 1] > sets.span_off[sp])
        index_out_of_bounds();
      sets.row_span.push_back(sp);
      return;
    }
  }
  if (TYPEOF(el) == CPLXSXP) sets.replay.push_back(j);
  Rcpp::Shield<SEXP> iv(as_integer_elem(el));
  const int* v = INTEGER(iv);
  const R_xlen_t len = XLENGTH(iv);
  bool repeated = false;
  ++sets.mark;
  for (R_xlen_t t = 0; t < len; ++t) {
    // NA_integer_ is the smallest int, so it fails the lower bound.
    if (v[t] < 1 || static_cast<uword>(v[t]) > D) index_out_of_bounds();
    const uword k = static_cast<uword>(v[t]) - 1;
    if (!row_in_logy || k >= logy.n_cols) index_out_of_bounds();
    sets.pos.push_back(k);
    if (sets.seen[k] == sets.mark) repeated = true;
    sets.seen[k] = sets.mark;
  }
  const uword sp = static_cast<uword>(sets.span_repeat.size());
  sets.span_off.push_back(sets.pos.size());
  sets.span_repeat.push_back(repeated);
  sets.row_span.push_back(sp);
  if (TYPEOF(el) == INTSXP && sets.shared.size() < IndexSets::kMaxShared)
    sets.shared.emplace(el, sp);
}

// Accumulates the information matrix
//   I = sum_j kron(phi^2 H_j, x_j x_j')
// (block (u, v) of I is sum_j phi^2 H_j(u, v) x_j x_j'). Both factors are
// symmetric, so the distinct entries of I are the products of the distinct
// entries of H_j, pairs u <= v, and of x_j x_j', pairs i <= k:
//   M[(u, v), (i, k)] = sum_j (phi^2 H_j(u, v)) (x_ji x_jk).
// A row adds one run of p(p + 1)/2 products for each pair (u, v) it sets, and
// only for those: H_j(u, v) is zero unless both components are among the
// row's positive parts, so a row with K_j of them costs O(K_j^2 p^2)
// whatever the number of components. Each entry of I receives the same terms
// in the same row order as the entry-by-entry sum over its upper triangle.
class InfoAccumulator {
 public:
  InfoAccumulator(uword p, uword K)
      : p_(p), K_(K), PP_(p * (p + 1) / 2),
        NP_(static_cast<std::size_t>(K) * (K + 1) / 2),
        M_(NP_ * PP_), xx_(PP_) {}

  void clear() { std::fill(M_.begin(), M_.end(), 0.0); }

  // Copies or adds the sums of another accumulator of the same size.
  void copy_from(const InfoAccumulator& o) {
    std::copy(o.M_.begin(), o.M_.end(), M_.begin());
  }
  void add(const InfoAccumulator& o) {
    for (std::size_t e = 0; e < M_.size(); ++e) M_[e] += o.M_[e];
  }

  // Number of sums held for p covariates and K non-reference components.
  static std::size_t size(uword p, uword K) {
    return static_cast<std::size_t>(K) * (K + 1) / 2 * (p * (p + 1) / 2);
  }

  // Starts a row that will set at most max_pairs terms of H: its products
  // x_ji x_jk (i <= k) and no terms yet.
  void start_row(const double* xr, std::size_t max_pairs) {
    std::size_t b = 0;
    for (uword k = 0; k < p_; ++k)
      for (uword i = 0; i <= k; ++i) xx_[b++] = xr[i] * xr[k];
    if (pair_.size() < max_pairs) {
      pair_.resize(max_pairs);
      h_.resize(max_pairs);
    }
    n_set_ = 0;
  }

  // Sets the term phi^2 H(u, v), u <= v, of the current row (each pair once),
  // or that of the pair at position pair(u, v).
  void set(uword u, uword v, double hs) { set_at(pair(u, v), hs); }
  void set_at(std::size_t at, double hs) {
    pair_[n_set_] = at;
    h_[n_set_++] = hs;
  }

  // Position of pair (u, v), u <= v.
  static std::size_t pair(uword u, uword v) { return tri(u, v); }

  // Adds the current row: M[pair] += h x' for the pairs set. For p <= 8 the
  // run has a fixed length, which the compiler unrolls.
  void add_row() {
    switch (PP_) {
      case 1: add_runs<1>(); break;
      case 3: add_runs<3>(); break;
      case 6: add_runs<6>(); break;
      case 10: add_runs<10>(); break;
      case 15: add_runs<15>(); break;
      case 21: add_runs<21>(); break;
      case 28: add_runs<28>(); break;
      case 36: add_runs<36>(); break;
      default: {
        const double* __restrict xx = xx_.data();
        for (std::size_t a = 0; a < n_set_; ++a) {
          double* __restrict dst = M_.data() + pair_[a] * PP_;
          const double hs = h_[a];
#pragma omp simd
          for (std::size_t b = 0; b < PP_; ++b) dst[b] += hs * xx[b];
        }
      }
    }
  }

  // Writes the full symmetric matrix into I (pK x pK).
  void expand(arma::mat& I) const {
    const uword pK = p_ * K_;
    double* Ip = I.memptr();
    for (uword v = 0; v < K_; ++v)
      for (uword k = 0; k < p_; ++k) {
        double* col = Ip + static_cast<std::size_t>(v * p_ + k) * pK;
        for (uword u = 0; u < K_; ++u) {
          const double* blk = M_.data() + pair(std::min(u, v), std::max(u, v)) * PP_;
          for (uword i = 0; i < p_; ++i)
            col[u * p_ + i] = blk[i <= k ? tri(i, k) : tri(k, i)];
        }
      }
  }

 private:
  // Independent element updates (no reduction), so vector instructions
  // give the same values as scalar ones.
  template <int N>
  void add_runs() {
    const double* __restrict xx = xx_.data();
    for (std::size_t a = 0; a < n_set_; ++a) {
      double* __restrict dst = M_.data() + pair_[a] * N;
      const double hs = h_[a];
#pragma omp simd
      for (int b = 0; b < N; ++b) dst[b] += hs * xx[b];
    }
  }

  static std::size_t tri(uword i, uword k) {  // i <= k
    return static_cast<std::size_t>(k) * (k + 1) / 2 + i;
  }

  const uword p_, K_;
  const std::size_t PP_, NP_;
  std::vector<double> M_;           // K(K+1)/2 blocks of p(p+1)/2
  std::vector<double> xx_;          // current row
  std::vector<std::size_t> pair_;   // current row's pairs (u, v) ...
  std::vector<double> h_;           // ... and their terms phi^2 H(u, v)
  std::size_t n_set_ = 0;           // how many the row has set
};

// Dimensions and data of the fit, read-only during the passes.
struct Model {
  uword n, D, K, p;
  const double* x;     // n x p
  const double* logy;  // ldl x D
  std::size_t ldl;
  bool coef;           // false when there are no coefficients (D = 1 or p = 0)
};

// Current parameters and their functions used by every row.
struct Params {
  const double* be;  // p x K
  double phi, phi2, lg_phi, dg_phi, tg_phi;
};

// What a pass accumulates over rows.
struct PassSums {
  PassSums(const Model& md)
      : U(md.coef ? md.p * md.K : 0), info(md.coef ? md.p : 0, md.coef ? md.K : 0) {}
  double ll = 0.0, u_phi = 0.0, h_phi = 0.0;  // L and its derivatives in phi
  std::vector<double> U;                      // score of vec(be)
  InfoAccumulator info;                       // information of vec(be)
  void clear() {
    ll = u_phi = h_phi = 0.0;
    std::fill(U.begin(), U.end(), 0.0);
    info.clear();
  }
  // The sums of another run of rows (of the same model), copied or added.
  void copy_from(const PassSums& o) {
    ll = o.ll;
    u_phi = o.u_phi;
    h_phi = o.h_phi;
    std::copy(o.U.begin(), o.U.end(), U.begin());
    info.copy_from(o.info);
  }
  void add(const PassSums& o) {
    ll += o.ll;
    u_phi += o.u_phi;
    h_phi += o.h_phi;
    for (std::size_t i = 0; i < U.size(); ++i) U[i] += o.U[i];
    info.add(o.info);
  }
};

// Work space of one row, sized D (components) or K (predictors); the
// per-component arrays grow for sets that list a component more than once.
struct RowWork {
  explicit RowWork(const Model& md)
      : xr(md.p), eta(md.K), E(md.K), mus(md.D), m(md.D), r(md.D), w(md.D),
        t(md.D), q(md.D), gq(md.D), col_start(md.D) {
    set.reserve(md.D);
    if (md.coef) {
      z.resize(md.K);
      g.resize(md.K);
      c.resize(md.K);
      H.resize(static_cast<std::size_t>(md.K) * md.K);
    }
  }
  std::vector<double> xr, eta, E;                   // covariates, predictors, exp
  std::vector<double> mus, m, r, w, t, q, gq;       // per listed component
  std::vector<std::size_t> col_start;               // per listed component
  std::vector<double> Gs, J, T, z, g, c, H;         // general row step only
  pelvarin::SetDerivatives set;
  void grow(std::size_t Kj) {
    if (Kj <= mus.size()) return;
    for (auto* v : {&mus, &m, &r, &w, &t, &q, &gq}) v->resize(Kj);
    col_start.resize(Kj);
    set.reserve(Kj);
  }
};

// Means of row j: eta = x_j be, E = exp(eta); returns mu_1 (pelvarin.h).
double row_means(const Model& md, const Params& pr, uword j, RowWork& wk) {
  for (uword i = 0; i < md.p; ++i) wk.xr[i] = md.x[static_cast<std::size_t>(i) * md.n + j];
  for (uword u = 0; u < md.K; ++u) {
    const double* bu = pr.be + static_cast<std::size_t>(u) * md.p;
    double eta = 0.0;
    for (uword i = 0; i < md.p; ++i) eta += wk.xr[i] * bu[i];
    wk.eta[u] = eta;
  }
  return pelvarin::exp_predictors(wk.eta.data(), md.K, wk.E.data());
}

// Means of the listed components and their mass a_j, in listed order.
double set_mass(const uword* S, std::size_t Kj, double mu1, RowWork& wk) {
  double a = 0.0;
  for (std::size_t k = 0; k < Kj; ++k) {
    wk.mus[k] = pelvarin::mean_of(S[k], wk.E.data(), mu1);
    a += wk.mus[k];
  }
  return a;
}

// The row's Dirichlet terms: adds L_j and its derivatives in phi,
//   dL/dphi   = psi(phi) - sum_k m_k psi(alpha_k) + sum_k m_k log y_k,
//   d2L/dphi2 = psi'(phi) - sum_k m_k^2 psi'(alpha_k),
// and fills m, r = log y - psi(alpha), w = psi'(alpha), t = m^2 w and q = m r.
// Off R's thread an alpha outside the range of the package's own special
// functions stops the row (needs_r): R's functions may raise R warnings.
enum class Terms { finite, nonfinite, needs_r };
Terms dirichlet_terms(const Model& md, const Params& pr, uword j, const uword* S,
                      std::size_t Kj, double a, bool on_r_thread, RowWork& wk,
                      PassSums& sums) {
  double sum_lg = 0.0, sum_ly = 0.0;
  double d1 = pr.dg_phi, d2 = pr.tg_phi;
  double check = 0.0;  // non-finite when any r, w or m is
  const double* lyj = md.logy + j;
  // m = mu / a; a single component gets exactly m = 1, so that its alpha is
  // phi itself
  const double ia = 1.0 / a;
  for (std::size_t k = 0; k < Kj; ++k) {
    const double m = Kj == 1 ? wk.mus[k] / a : wk.mus[k] * ia;
    const double al = pr.phi * m;
    const double ly = lyj[S[k] * md.ldl];
    double lg, dg, tg;
    if (on_r_thread)
      pelvarin::gamma3(al, lg, dg, tg);
    else if (!pelvarin::gamma3_off_r(al, lg, dg, tg))
      return Terms::needs_r;
    sum_lg += lg;
    sum_ly += (al - 1.0) * ly;
    d1 = (d1 - dg * m) + ly * m;
    d2 = d2 - m * m * tg;
    const double r = ly - dg;
    wk.m[k] = m;
    wk.r[k] = r;
    wk.w[k] = tg;
    wk.t[k] = m * m * tg;
    wk.q[k] = m * r;
    check += r + tg + m;
  }
  sums.ll += (pr.lg_phi - sum_lg) + sum_ly;
  sums.u_phi += d1;
  sums.h_phi += d2;
  return std::isfinite(check) ? Terms::finite : Terms::nonfinite;
}

// Score and information terms of the listed non-reference components in
// closed form (pelvarin::SetDerivatives): g(u) for the components, and the
// terms phi^2 H(u, v) of their pairs handed to the accumulator. The entries
// for components outside S_j are zero and are not visited. False when a term
// is not finite (the row then takes the general step).
bool closed_form_terms(const Params& pr, const uword* S, std::size_t Kj,
                       double a, RowWork& wk, InfoAccumulator& info) {
  wk.set.prepare(wk.mus.data(), a, wk.m.data(), wk.q.data(), wk.t.data(), Kj);
  info.start_row(wk.xr.data(), Kj * (Kj + 1) / 2);
  // position of pair (u, v), u <= v, is v (v + 1) / 2 + u (InfoAccumulator)
  for (std::size_t k = 0; k < Kj; ++k)
    wk.col_start[k] = S[k] == 0 ? 0 : InfoAccumulator::pair(0, S[k] - 1);
  double hcheck = 0.0;
  for (std::size_t k = 0; k < Kj; ++k) {
    if (S[k] == 0) continue;
    const uword u = S[k] - 1;
    wk.gq[k] = wk.set.score(k);
    const double hkk = wk.set.info_diag(k);
    hcheck += wk.gq[k] + hkk;
    info.set_at(wk.col_start[k] + u, hkk * pr.phi2);
    const auto pairs = wk.set.pairs_of(k);
    for (std::size_t l = k + 1; l < Kj; ++l) {
      if (S[l] == 0) continue;
      const uword v = S[l] - 1;
      const double h = pairs(l);
      hcheck += h;
      info.set_at(u <= v ? wk.col_start[l] + u : wk.col_start[k] + v, h * pr.phi2);
    }
  }
  return std::isfinite(hcheck);
}

// U[u p + i] += x_ji phi g(u) for the row's components, and block (u, v) of
// I += phi^2 H(u, v) x_j x_j' for its pairs.
void add_closed_form(const Model& md, const Params& pr, const uword* S,
                     std::size_t Kj, RowWork& wk, PassSums& sums) {
  for (std::size_t k = 0; k < Kj; ++k) {
    if (S[k] == 0) continue;
    const double pg = pr.phi * wk.gq[k];
    double* Uu = sums.U.data() + static_cast<std::size_t>(S[k] - 1) * md.p;
    for (uword i = 0; i < md.p; ++i) Uu[i] += wk.xr[i] * pg;
  }
  sums.info.add_row();
}

// Derivatives of the row by the full matrix products, for rows with a
// repeated component, a non-finite covariate or non-finite terms, so that NaN
// and infinite values reach U and I exactly where those products put them:
//   G(k, u) = dmu_k/deta_u = (delta_{k,u+1} - mu_{u+1}) mu_k,
//   Gs = rows of G at S_j, z = column sums of Gs (= da/deta),
//   J(k, u) = dm_k/deta_u = (Gs(k, u) - m_k z(u)) / a,
//   g = J' r,  H = J' W J with W = diag(w) - psi'(phi) 1 1'.
void general_derivatives(const Model& md, const uword* S, std::size_t Kj,
                         double a, double mu1, double tg_phi, RowWork& wk) {
  const uword K = md.K;
  if (wk.Gs.size() < Kj * K) {
    wk.Gs.resize(Kj * K);
    wk.J.resize(Kj * K);
    wk.T.resize(Kj * K);
  }
  double *gs = wk.Gs.data(), *jm = wk.J.data(), *tm = wk.T.data();
  for (uword u = 0; u < K; ++u) {
    const double mu_u1 = pelvarin::mean_of(u + 1, wk.E.data(), mu1);
    double zu = 0.0;
    for (std::size_t k = 0; k < Kj; ++k) {
      const double delta = (S[k] == u + 1) ? 1.0 : 0.0;
      const double v = (delta - mu_u1) * wk.mus[k];
      gs[k + u * Kj] = v;
      zu += v;
    }
    wk.z[u] = zu;
  }
  for (uword u = 0; u < K; ++u)
    for (std::size_t k = 0; k < Kj; ++k)
      jm[k + u * Kj] = (gs[k + u * Kj] - wk.m[k] * wk.z[u]) / a;
  for (uword u = 0; u < K; ++u) {
    double gu = 0.0, cu = 0.0;
    for (std::size_t k = 0; k < Kj; ++k) {
      gu += jm[k + u * Kj] * wk.r[k];
      cu += jm[k + u * Kj];
    }
    wk.g[u] = gu;
    wk.c[u] = cu;
  }
  for (uword v = 0; v < K; ++v)
    for (std::size_t k = 0; k < Kj; ++k)
      tm[k + v * Kj] = wk.w[k] * jm[k + v * Kj] - tg_phi * wk.c[v];
  for (uword v = 0; v < K; ++v)
    for (uword u = 0; u <= v; ++u) {
      double h = 0.0;
      for (std::size_t k = 0; k < Kj; ++k) h += jm[k + u * Kj] * tm[k + v * Kj];
      wk.H[u + v * K] = h;
      wk.H[v + u * K] = h;
    }
}

// U and I from the general derivatives: every entry.
void add_general(const Model& md, const Params& pr, RowWork& wk, PassSums& sums) {
  const uword K = md.K, p = md.p;
  for (uword u = 0; u < K; ++u) {
    const double pg = pr.phi * wk.g[u];
    for (uword i = 0; i < p; ++i) sums.U[u * p + i] += wk.xr[i] * pg;
  }
  sums.info.start_row(wk.xr.data(), static_cast<std::size_t>(K) * (K + 1) / 2);
  for (uword v = 0; v < K; ++v)
    for (uword u = 0; u <= v; ++u) sums.info.set(u, v, wk.H[u + v * K] * pr.phi2);
  sums.info.add_row();
}

// Row j's contribution to the pass. False when the row needs R's thread.
bool row_step(const Model& md, const Params& pr, const IndexSets& sets, uword j,
              bool on_r_thread, RowWork& wk, PassSums& sums) {
  const uword sp = sets.row_span[j];
  const uword* S = sets.pos.data() + sets.span_off[sp];
  const std::size_t Kj = sets.span_off[sp + 1] - sets.span_off[sp];
  // The closed forms assume distinct components; rows listing one twice take
  // the general step. (A non-finite covariate needs no flag: with be = 0 in
  // the first pass its predictor is NaN, and so are the row's means.)
  const bool repeated = sets.span_repeat[sp];
  wk.grow(Kj);
  const double mu1 = row_means(md, pr, j, wk);
  const double a = set_mass(S, Kj, mu1, wk);
  const Terms terms = dirichlet_terms(md, pr, j, S, Kj, a, on_r_thread, wk, sums);
  if (terms == Terms::needs_r) return false;
  const bool finite = terms == Terms::finite;
  // A row with one component has m = (1) and J = 0: no score and no
  // information (unless a non-finite term makes 0 * inf = NaN).
  if (!md.coef || (Kj < 2 && finite && !repeated)) return true;
  if (finite && !repeated && closed_form_terms(pr, S, Kj, a, wk, sums.info)) {
    add_closed_form(md, pr, S, Kj, wk, sums);
    return true;
  }
  general_derivatives(md, S, Kj, a, mu1, pr.tg_phi, wk);
  add_general(md, pr, wk, sums);
  return true;
}

// Reads, checks and stores the index sets of all rows, in row order.
void read_index_sets(IndexSets& sets, SEXP list, const Model& md, const arma::mat& logy) {
  const R_xlen_t list_len = Rf_xlength(list);
  sets.span_off.push_back(0);
  sets.row_span.reserve(md.n);
  sets.seen.assign(md.D, 0);
  for (uword j = 0; j < md.n; ++j)
    read_index_set(sets, list, list_len, j, md.n, md.D, logy);
}

// The rows are taken in fixed blocks. Each block's sums start from zero and
// the blocks' sums are added in block order, so the pass gives the same
// result whichever thread computes a block and however many threads there
// are (and, for data of one block, the plain row-order sums).
constexpr uword kBlockRows = 4096;

// Sums of block b. On R's thread the list elements of the rows whose coercion
// warns are coerced again, so that every pass repeats their warnings in row
// order. Off R's thread false when a row needs R's thread.
bool block_sums(const Model& md, const Params& pr, const IndexSets& sets, SEXP list,
                bool replay, uword b, bool on_r_thread, RowWork& wk, PassSums& sums) {
  sums.clear();
  const uword j0 = b * kBlockRows, j1 = std::min(md.n, j0 + kBlockRows);
  auto next = std::lower_bound(sets.replay.begin(), sets.replay.end(), j0);
  for (uword j = j0; j < j1; ++j) {
    if (replay && next != sets.replay.end() && *next == j) {
      Rcpp::Shield<SEXP> again(as_integer_elem(VECTOR_ELT(list, static_cast<R_xlen_t>(j))));
      ++next;
    }
    if (!row_step(md, pr, sets, j, on_r_thread, wk, sums)) return false;
  }
  return true;
}

// Whether block b has a row whose coercion is repeated (R's thread only).
bool block_replays(const IndexSets& sets, uword b) {
  auto next = std::lower_bound(sets.replay.begin(), sets.replay.end(), b * kBlockRows);
  return next != sets.replay.end() && *next < (b + 1) * kBlockRows;
}

// Threads, and the sums of the blocks of one round: a round's blocks are
// computed at once by the worker threads, then added in order on R's thread,
// which also computes the blocks the workers could not. Each worker computes
// in work space and sums of its own, allocated by itself (so that no two
// threads write to neighbouring memory), and copies a finished block's sums
// into the round's slot.
struct PassThreads {
  PassThreads(const Model& md, int threads)
      : n_threads(threads), work(threads), local(threads) {
    const uword nb = (md.n + kBlockRows - 1) / kBlockRows;
    // as many blocks per round as 32 MB of sums hold, at least one per thread
    const std::size_t bytes = sizeof(double) * (md.coef ? md.p * md.K +
        InfoAccumulator::size(md.p, md.K) : 0) + 64;
    const std::size_t budget = std::size_t(32) << 20;
    const std::size_t slots = n_threads > 1
        ? std::max<std::size_t>(1, std::min<std::size_t>(
              nb, std::max<std::size_t>(n_threads, budget / bytes)))
        : 1;
    for (std::size_t s = 0; s < slots; ++s) block.emplace_back(new PassSums(md));
    work[0].reset(new RowWork(md));  // R's thread
    done.assign(slots, 0);
  }
  int n_threads;
  std::vector<std::unique_ptr<RowWork>> work;    // per thread
  std::vector<std::unique_ptr<PassSums>> local;  // per worker thread
  std::vector<std::unique_ptr<PassSums>> block;  // per block of the round
  std::vector<char> done;
};

// Block b on worker thread t, into th.block[s]; false when it is left to R's
// thread (a row needs R's special functions, or memory ran out).
bool worker_block(const Model& md, const Params& pr, const IndexSets& sets,
                  uword b, int s, int t, PassThreads& th) {
  try {
    if (!th.work[t]) th.work[t].reset(new RowWork(md));
    if (!th.local[t]) th.local[t].reset(new PassSums(md));
    if (!block_sums(md, pr, sets, R_NilValue, false, b, false, *th.work[t],
                    *th.local[t]))
      return false;
    th.block[s]->copy_from(*th.local[t]);
    return true;
  } catch (...) {
    return false;
  }
}

// The blocks b0 ... b0 + nr - 1 on the worker threads; done marks those
// computed. Workers never call R: blocks with repeated coercions are left to
// R's thread from the start.
void worker_blocks(const Model& md, const Params& pr, const IndexSets& sets,
                   bool replay, uword b0, int nr, PassThreads& th) {
  for (int s = 0; s < nr; ++s)
    th.done[s] = replay && block_replays(sets, b0 + s) ? 2 : 0;
#ifdef _OPENMP
#pragma omp parallel for num_threads(th.n_threads) schedule(dynamic, 1)
#endif
  for (int s = 0; s < nr; ++s) {
    if (th.done[s] == 2) continue;
    int t = 0;
#ifdef _OPENMP
    t = omp_get_thread_num();
#endif
    th.done[s] = worker_block(md, pr, sets, b0 + s, s, t, th);
  }
}

// One pass over the rows: the sums of all blocks, added in block order.
void row_pass(const Model& md, const Params& pr, const IndexSets& sets, SEXP list,
              bool replay, PassThreads& th, PassSums& sums) {
  sums.clear();
  const uword nb = (md.n + kBlockRows - 1) / kBlockRows;
  const uword slots = static_cast<uword>(th.block.size());
  for (uword b0 = 0; b0 < nb; b0 += slots) {
    const int nr = static_cast<int>(std::min(slots, nb - b0));
    std::fill(th.done.begin(), th.done.end(), 0);
    if (th.n_threads > 1 && nr > 1) worker_blocks(md, pr, sets, replay, b0, nr, th);
    for (int s = 0; s < nr; ++s) {
      if (th.done[s] != 1)
        block_sums(md, pr, sets, list, replay, b0 + s, true, *th.work[0], *th.block[s]);
      sums.add(*th.block[s]);
    }
  }
}

// Fisher-scoring step for vec(be). solve() falls back to a least-squares
// solution (with a console warning) for a singular system and throws when
// that fails too.
void coefficient_step(const Model& md, const PassSums& sums, arma::mat& I, arma::mat& be) {
  if (!md.coef) return;
  sums.info.expand(I);
  const arma::vec U(const_cast<double*>(sums.U.data()), sums.U.size(), false, true);
  be += arma::reshape(arma::solve(I, U), md.p, md.K);
}

// Newton step for phi; a step that ends at or below zero is replaced by a
// small positive precision (NaN passes unchanged).
double precision_step(double phi, const PassSums& sums) {
  const double phi_new = phi - sums.u_phi / sums.h_phi;
  return phi_new <= 0.0 ? 1e-4 : phi_new;
}

Params pass_params(const arma::mat& be, double phi) {
  return Params{be.memptr(), phi, phi * phi, pelvarin::lgam(phi),
                pelvarin::digam(phi), pelvarin::trigam(phi)};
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
  const uword n = y.n_rows, D = y.n_cols, K = D - 1, p = x.n_cols;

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

  // The means need one row of x per row of y. Reported as the matrix
  // library reports assigning a column of the wrong length into the n x D
  // matrix of means, before any row is read.
  if (x.n_rows != n)
    throw std::logic_error("copy into submatrix: incompatible matrix dimensions: " +
                           std::to_string(n) + "x1 and " +
                           std::to_string(x.n_rows) + "x1");

  const Model md{n, D, K, p, x.memptr(), logy.memptr(), logy.n_rows, be.n_elem > 0};
  SEXP list = nonzero;
  IndexSets sets;
  read_index_sets(sets, list, md, logy);

  // The information matrix first: the matrix library refuses sizes past its
  // element count before the compact accumulator would try to allocate them.
  arma::mat I(be.n_elem, be.n_elem);
  PassSums sums(md);
  PassThreads threads(md, pelvarin::fit_threads());
  for (long long it = 1; it <= maxiters; ++it) {
    iters = static_cast<int>(it);
    row_pass(md, pass_params(be, phi), sets, list, it > 1, threads, sums);
    ll = sums.ll;
    if (tol > std::fabs(ll - ll_prev)) break;
    coefficient_step(md, sums, I, be);
    phi = precision_step(phi, sums);
    ll_prev = ll;
  }
  return result();
}
