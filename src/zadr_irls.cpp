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
//
// This unit computes on plain C++ data; the routine's R side (argument
// checks, the list of index sets, R warnings, the result list) is
// zadr_irls_r.cpp.
#include "zadr_irls.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>
#include <vector>

namespace {

using arma::uword;
using pelvarin::irls::IndexSets;
using pelvarin::irls::RowRereader;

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
      : p_(p), K_(K), n_xx_(p * (p + 1) / 2),
        n_pairs_(static_cast<std::size_t>(K) * (K + 1) / 2),
        sums_(n_pairs_ * n_xx_), xx_(n_xx_) {}

  void clear() { std::fill(sums_.begin(), sums_.end(), 0.0); }

  // Copies or adds the sums of another accumulator of the same size.
  void copy_from(const InfoAccumulator& o) {
    std::copy(o.sums_.begin(), o.sums_.end(), sums_.begin());
  }
  void add(const InfoAccumulator& o) {
    for (std::size_t e = 0; e < sums_.size(); ++e) sums_[e] += o.sums_[e];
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
    switch (n_xx_) {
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
          double* __restrict dst = sums_.data() + pair_[a] * n_xx_;
          const double hs = h_[a];
#pragma omp simd
          for (std::size_t b = 0; b < n_xx_; ++b) dst[b] += hs * xx[b];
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
          const double* blk = sums_.data() + pair(std::min(u, v), std::max(u, v)) * n_xx_;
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
      double* __restrict dst = sums_.data() + pair_[a] * N;
      const double hs = h_[a];
#pragma omp simd
      for (int b = 0; b < N; ++b) dst[b] += hs * xx[b];
    }
  }

  static std::size_t tri(uword i, uword k) {  // i <= k
    return static_cast<std::size_t>(k) * (k + 1) / 2 + i;
  }

  const uword p_, K_;
  const std::size_t n_xx_;          // products x_i x_k, i <= k: p(p + 1)/2
  const std::size_t n_pairs_;       // pairs (u, v), u <= v: K(K + 1)/2
  std::vector<double> sums_;        // a run of n_xx_ sums per pair
  std::vector<double> xx_;          // current row
  std::vector<std::size_t> pair_;   // current row's pairs (u, v) ...
  std::vector<double> h_;           // ... and their terms phi^2 H(u, v)
  std::size_t n_set_ = 0;           // how many the row has set
};

// Dimensions and data of the fit, read-only during the passes.
struct Model {
  uword n, D, K, p;
  const double* x;     // n x p
  const double* logy;  // column-major, logy_stride rows (at least n), D columns
  std::size_t logy_stride;
  bool coef;           // false when there are no coefficients (D = 1 or p = 0)
};

// Current parameters and their functions used by every row.
struct Params {
  const double* be;  // p x K
  double phi, phi2, lg_phi, dg_phi, tg_phi;
};

// What a pass accumulates over rows.
struct PassSums {
  PassSums(const Model& model)
      : U(model.coef ? model.p * model.K : 0),
        info(model.coef ? model.p : 0, model.coef ? model.K : 0) {}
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
  explicit RowWork(const Model& model)
      : xr(model.p), eta(model.K), E(model.K), mus(model.D), m(model.D),
        r(model.D), w(model.D), t(model.D), q(model.D), g_set(model.D),
        col_start(model.D) {
    set.reserve(model.D);
    if (model.coef) {
      z.resize(model.K);
      g.resize(model.K);
      c.resize(model.K);
      H.resize(static_cast<std::size_t>(model.K) * model.K);
    }
  }
  std::vector<double> xr, eta, E;                   // covariates, predictors, exp
  // per listed component (g_set: the closed-form g(u) of the component)
  std::vector<double> mus, m, r, w, t, q, g_set;
  std::vector<std::size_t> col_start;               // per listed component
  std::vector<double> Gs, J, T, z, g, c, H;         // general row step only
  pelvarin::SetDerivatives set;
  void grow(std::size_t Kj) {
    if (Kj <= mus.size()) return;
    for (auto* v : {&mus, &m, &r, &w, &t, &q, &g_set}) v->resize(Kj);
    col_start.resize(Kj);
    set.reserve(Kj);
  }
};

// Means of row j: eta = x_j be, E = exp(eta); returns mu_1 (pelvarin.h).
double row_means(const Model& model, const Params& params, uword j, RowWork& work) {
  for (uword i = 0; i < model.p; ++i)
    work.xr[i] = model.x[static_cast<std::size_t>(i) * model.n + j];
  for (uword u = 0; u < model.K; ++u) {
    const double* bu = params.be + static_cast<std::size_t>(u) * model.p;
    double eta = 0.0;
    for (uword i = 0; i < model.p; ++i) eta += work.xr[i] * bu[i];
    work.eta[u] = eta;
  }
  return pelvarin::exp_predictors(work.eta.data(), model.K, work.E.data());
}

// Means of the listed components and their mass a_j, in listed order.
double set_mass(const uword* S, std::size_t Kj, double mu1, RowWork& work) {
  double a = 0.0;
  for (std::size_t k = 0; k < Kj; ++k) {
    work.mus[k] = pelvarin::mean_of(S[k], work.E.data(), mu1);
    a += work.mus[k];
  }
  return a;
}

// The row's Dirichlet terms: adds L_j and its derivatives in phi,
//   dL/dphi   = psi(phi) - sum_k m_k psi(alpha_k) + sum_k m_k log y_k,
//   d2L/dphi2 = psi'(phi) - sum_k m_k^2 psi'(alpha_k),
// and fills m, r = log y - psi(alpha), w = psi'(alpha), t = m^2 w and q = m r.
// Off R's thread an alpha outside the range of the package's own special
// functions stops the row (need_r_thread): R's functions may raise R warnings.
// Otherwise the terms are all finite, or some are not (not_finite: the row
// then takes the general step).
enum class RowTerms { finite, not_finite, need_r_thread };
RowTerms dirichlet_terms(const Model& model, const Params& params, uword j,
                         const uword* S, std::size_t Kj, double a, bool on_r_thread,
                         RowWork& work, PassSums& sums) {
  double sum_lg = 0.0, sum_ly = 0.0;
  double d1 = params.dg_phi, d2 = params.tg_phi;
  double check = 0.0;  // non-finite when any r, w or m is
  const double* lyj = model.logy + j;
  // m = mu / a; a single component gets exactly m = 1, so that its alpha is
  // phi itself
  const double ia = 1.0 / a;
  for (std::size_t k = 0; k < Kj; ++k) {
    const double m = Kj == 1 ? work.mus[k] / a : work.mus[k] * ia;
    const double al = params.phi * m;
    const double ly = lyj[S[k] * model.logy_stride];
    double lg, dg, tg;
    if (on_r_thread)
      pelvarin::gamma3(al, lg, dg, tg);
    else if (!pelvarin::gamma3_off_r(al, lg, dg, tg))
      return RowTerms::need_r_thread;
    sum_lg += lg;
    sum_ly += (al - 1.0) * ly;
    d1 = (d1 - dg * m) + ly * m;
    d2 = d2 - m * m * tg;
    const double r = ly - dg;
    work.m[k] = m;
    work.r[k] = r;
    work.w[k] = tg;
    work.t[k] = m * m * tg;
    work.q[k] = m * r;
    check += r + tg + m;
  }
  sums.ll += (params.lg_phi - sum_lg) + sum_ly;
  sums.u_phi += d1;
  sums.h_phi += d2;
  return std::isfinite(check) ? RowTerms::finite : RowTerms::not_finite;
}

// Score and information terms of the listed non-reference components in
// closed form (pelvarin::SetDerivatives): g(u) for the components, and the
// terms phi^2 H(u, v) of their pairs handed to the accumulator. The entries
// for components outside S_j are zero and are not visited. False when a term
// is not finite (the row then takes the general step).
bool closed_form_terms(const Params& params, const uword* S, std::size_t Kj,
                       double a, RowWork& work, InfoAccumulator& info) {
  work.set.prepare(work.mus.data(), a, work.m.data(), work.q.data(), work.t.data(), Kj);
  info.start_row(work.xr.data(), Kj * (Kj + 1) / 2);
  // position of pair (u, v), u <= v, is v (v + 1) / 2 + u (InfoAccumulator)
  for (std::size_t k = 0; k < Kj; ++k)
    work.col_start[k] = S[k] == 0 ? 0 : InfoAccumulator::pair(0, S[k] - 1);
  double hcheck = 0.0;
  for (std::size_t k = 0; k < Kj; ++k) {
    if (S[k] == 0) continue;
    const uword u = S[k] - 1;
    work.g_set[k] = work.set.score(k);
    const double hkk = work.set.info_diag(k);
    hcheck += work.g_set[k] + hkk;
    info.set_at(work.col_start[k] + u, hkk * params.phi2);
    const auto pairs = work.set.pairs_of(k);
    for (std::size_t l = k + 1; l < Kj; ++l) {
      if (S[l] == 0) continue;
      const uword v = S[l] - 1;
      const double h = pairs(l);
      hcheck += h;
      info.set_at(u <= v ? work.col_start[l] + u : work.col_start[k] + v,
                  h * params.phi2);
    }
  }
  return std::isfinite(hcheck);
}

// U[u p + i] += x_ji phi g(u) for the row's components, and block (u, v) of
// I += phi^2 H(u, v) x_j x_j' for its pairs.
void add_closed_form(const Model& model, const Params& params, const uword* S,
                     std::size_t Kj, RowWork& work, PassSums& sums) {
  for (std::size_t k = 0; k < Kj; ++k) {
    if (S[k] == 0) continue;
    const double pg = params.phi * work.g_set[k];
    double* Uu = sums.U.data() + static_cast<std::size_t>(S[k] - 1) * model.p;
    for (uword i = 0; i < model.p; ++i) Uu[i] += work.xr[i] * pg;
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
void general_derivatives(const Model& model, const uword* S, std::size_t Kj,
                         double a, double mu1, double tg_phi, RowWork& work) {
  const uword K = model.K;
  if (work.Gs.size() < Kj * K) {
    work.Gs.resize(Kj * K);
    work.J.resize(Kj * K);
    work.T.resize(Kj * K);
  }
  double *gs = work.Gs.data(), *jm = work.J.data(), *tm = work.T.data();
  for (uword u = 0; u < K; ++u) {
    const double mu_u1 = pelvarin::mean_of(u + 1, work.E.data(), mu1);
    double zu = 0.0;
    for (std::size_t k = 0; k < Kj; ++k) {
      const double delta = (S[k] == u + 1) ? 1.0 : 0.0;
      const double v = (delta - mu_u1) * work.mus[k];
      gs[k + u * Kj] = v;
      zu += v;
    }
    work.z[u] = zu;
  }
  for (uword u = 0; u < K; ++u)
    for (std::size_t k = 0; k < Kj; ++k)
      jm[k + u * Kj] = (gs[k + u * Kj] - work.m[k] * work.z[u]) / a;
  for (uword u = 0; u < K; ++u) {
    double gu = 0.0, cu = 0.0;
    for (std::size_t k = 0; k < Kj; ++k) {
      gu += jm[k + u * Kj] * work.r[k];
      cu += jm[k + u * Kj];
    }
    work.g[u] = gu;
    work.c[u] = cu;
  }
  for (uword v = 0; v < K; ++v)
    for (std::size_t k = 0; k < Kj; ++k)
      tm[k + v * Kj] = work.w[k] * jm[k + v * Kj] - tg_phi * work.c[v];
  for (uword v = 0; v < K; ++v)
    for (uword u = 0; u <= v; ++u) {
      double h = 0.0;
      for (std::size_t k = 0; k < Kj; ++k) h += jm[k + u * Kj] * tm[k + v * Kj];
      work.H[u + v * K] = h;
      work.H[v + u * K] = h;
    }
}

// U and I from the general derivatives: every entry.
void add_general(const Model& model, const Params& params, RowWork& work,
                 PassSums& sums) {
  const uword K = model.K, p = model.p;
  for (uword u = 0; u < K; ++u) {
    const double pg = params.phi * work.g[u];
    for (uword i = 0; i < p; ++i) sums.U[u * p + i] += work.xr[i] * pg;
  }
  sums.info.start_row(work.xr.data(), static_cast<std::size_t>(K) * (K + 1) / 2);
  for (uword v = 0; v < K; ++v)
    for (uword u = 0; u <= v; ++u) sums.info.set(u, v, work.H[u + v * K] * params.phi2);
  sums.info.add_row();
}

// Row j's contribution to the pass. False when the row needs R's thread.
bool row_step(const Model& model, const Params& params, const IndexSets& sets, uword j,
              bool on_r_thread, RowWork& work, PassSums& sums) {
  const uword span = sets.row_span[j];
  const uword* S = sets.pos.data() + sets.span_start[span];
  const std::size_t Kj = sets.span_start[span + 1] - sets.span_start[span];
  // The closed forms assume distinct components; rows listing one twice take
  // the general step. (A non-finite covariate needs no flag: with be = 0 in
  // the first pass its predictor is NaN, and so are the row's means.)
  const bool repeated = sets.span_repeats[span];
  work.grow(Kj);
  const double mu1 = row_means(model, params, j, work);
  const double a = set_mass(S, Kj, mu1, work);
  const RowTerms terms =
      dirichlet_terms(model, params, j, S, Kj, a, on_r_thread, work, sums);
  if (terms == RowTerms::need_r_thread) return false;
  const bool finite = terms == RowTerms::finite;
  // A row with one component has m = (1) and J = 0: no score and no
  // information (unless a non-finite term makes 0 * inf = NaN).
  if (!model.coef || (Kj < 2 && finite && !repeated)) return true;
  if (finite && !repeated && closed_form_terms(params, S, Kj, a, work, sums.info)) {
    add_closed_form(model, params, S, Kj, work, sums);
    return true;
  }
  general_derivatives(model, S, Kj, a, mu1, params.tg_phi, work);
  add_general(model, params, work, sums);
  return true;
}

// The rows are taken in fixed blocks. Each block's sums start from zero and
// the blocks' sums are added in block order, so the pass gives the same
// result whichever thread computes a block and however many threads there
// are (and, for data of one block, the plain row-order sums).
constexpr uword kBlockRows = 4096;

// Sums of block b. Before each row listed in sets.reread, the rereader
// (given on R's thread in passes after the first, null otherwise) reads the
// row's set again, in row order among the rows. Off R's thread false when a
// row needs R's thread.
bool block_sums(const Model& model, const Params& params, const IndexSets& sets,
                RowRereader* rereader, uword b, bool on_r_thread, RowWork& work,
                PassSums& sums) {
  sums.clear();
  const uword j0 = b * kBlockRows, j1 = std::min(model.n, j0 + kBlockRows);
  auto next = std::lower_bound(sets.reread.begin(), sets.reread.end(), j0);
  for (uword j = j0; j < j1; ++j) {
    if (rereader && next != sets.reread.end() && *next == j) {
      rereader->reread(j);
      ++next;
    }
    if (!row_step(model, params, sets, j, on_r_thread, work, sums)) return false;
  }
  return true;
}

// Whether block b has a row whose set is read again.
bool block_rereads(const IndexSets& sets, uword b) {
  auto next = std::lower_bound(sets.reread.begin(), sets.reread.end(), b * kBlockRows);
  return next != sets.reread.end() && *next < (b + 1) * kBlockRows;
}

// The passes' threads and memory. Each worker thread computes in work space
// and sums of its own, allocated by itself (so that no two threads write to
// neighbouring memory), and copies a finished block's sums into the round's
// slot; R's thread computes straight into the slot.
struct PassThreads {
  PassThreads(const Model& model, int threads)
      : rounds(n_blocks(model), slots(model, threads), threads), work(threads),
        local(threads) {
    for (std::size_t s = 0; s < rounds.slots(); ++s)
      block.emplace_back(new PassSums(model));
    work[0].reset(new RowWork(model));  // R's thread
  }
  static std::size_t n_blocks(const Model& model) {
    return (model.n + kBlockRows - 1) / kBlockRows;
  }
  // as many blocks per round as 32 MB of sums hold, at least one per thread
  static std::size_t slots(const Model& model, int threads) {
    const std::size_t bytes = sizeof(double) * (model.coef ? model.p * model.K +
        InfoAccumulator::size(model.p, model.K) : 0) + 64;
    const std::size_t budget = std::size_t(32) << 20;
    return pelvarin::blocks_per_round(n_blocks(model), threads, 1, budget / bytes);
  }
  pelvarin::BlockRounds rounds;
  std::vector<std::unique_ptr<RowWork>> work;    // per thread
  std::vector<std::unique_ptr<PassSums>> local;  // per worker thread
  std::vector<std::unique_ptr<PassSums>> block;  // per block of the round
};

// One pass over the rows: the sums of all blocks, added in block order.
// Blocks with a row to read again are left to R's thread, which alone may
// call R.
void row_pass(const Model& model, const Params& params, const IndexSets& sets,
              RowRereader* rereader, PassThreads& th, PassSums& sums) {
  sums.clear();
  th.rounds.run(
      [&](int t, std::size_t b, std::size_t s) {
        if (rereader && block_rereads(sets, b)) return false;
        if (!th.work[t]) th.work[t].reset(new RowWork(model));
        if (!th.local[t]) th.local[t].reset(new PassSums(model));
        if (!block_sums(model, params, sets, nullptr, b, false, *th.work[t],
                        *th.local[t]))
          return false;
        th.block[s]->copy_from(*th.local[t]);
        return true;
      },
      [&](std::size_t b, std::size_t s) {
        block_sums(model, params, sets, rereader, b, true, *th.work[0], *th.block[s]);
      },
      [&](std::size_t s) { sums.add(*th.block[s]); });
}

// Fisher-scoring step for vec(be) (pelvarin::scoring_step).
void coefficient_step(const Model& model, const PassSums& sums, arma::mat& I,
                      arma::mat& be) {
  if (!model.coef) return;
  sums.info.expand(I);
  const arma::vec U(const_cast<double*>(sums.U.data()), sums.U.size(), false, true);
  be += arma::reshape(pelvarin::scoring_step(I, U), model.p, model.K);
}

Params pass_params(const arma::mat& be, double phi) {
  return Params{be.memptr(), phi, phi * phi, pelvarin::lgam(phi),
                pelvarin::digam(phi), pelvarin::trigam(phi)};
}

}  // namespace

void pelvarin::irls::fit_rows(const arma::mat& x, const arma::mat& logy, uword D,
                              const IndexSets& sets, double tol, int maxiters,
                              RowRereader& rereader, Fit& fit) {
  const uword n = x.n_rows, K = D - 1, p = x.n_cols;
  const Model model{n, D, K, p, x.memptr(), logy.memptr(), logy.n_rows,
                    fit.be.n_elem > 0};
  // The information matrix first: the matrix library refuses sizes past its
  // element count before the compact accumulator would try to allocate them.
  arma::mat I(fit.be.n_elem, fit.be.n_elem);
  PassSums sums(model);
  PassThreads threads(model, pelvarin::fit_threads());
  double ll_prev = -std::numeric_limits<double>::infinity();
  for (long long it = 1; it <= maxiters; ++it) {
    fit.iters = static_cast<int>(it);
    // the sets were read before the first pass; later passes read some again
    row_pass(model, pass_params(fit.be, fit.phi), sets, it > 1 ? &rereader : nullptr,
             threads, sums);
    fit.loglik = sums.ll;
    if (tol > std::fabs(fit.loglik - ll_prev)) break;
    coefficient_step(model, sums, I, fit.be);
    // at or below zero: the fixed 1e-4 (see pelvarin::precision_step)
    fit.phi = pelvarin::precision_step(fit.phi, sums.u_phi, sums.h_phi, 1e-4);
    ll_prev = fit.loglik;
  }
}
