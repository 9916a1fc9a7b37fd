// Zero-adjusted Dirichlet fit without covariates.
//
// Every row of y is a composition. Its strictly positive components S follow
// a Dirichlet distribution with parameters phi * mt, where mt is the common
// mean composition mu renormalised to S; which components are zero (the zero
// pattern) is modelled by the observed pattern frequencies. mu is carried by
// the log-ratio coefficients be_k = log(mu_{k+1} / mu_1).
//
// The rows are read once and reduced to pattern groups (row count, positive
// components, sums of the logs of those components). Each estimation pass then
// works on the groups only, so its cost depends on the number of groups and on
// D, never on the number of rows.
#include "pelvarin.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

// [[Rcpp::depends(RcppArmadillo)]]

namespace {

using arma::uword;

// Rows sharing one zero pattern.
struct PatternGroup {
  int count;                      // rows in the group
  std::vector<uword> positive;    // 0-based columns > 0, ascending
  std::vector<double> log_sum;    // per positive column: sum of log y over rows
};

// Everything the fit needs from the data, gathered in a single pass.
struct DataSummary {
  std::vector<PatternGroup> groups;  // in order of first appearance
  arma::vec col_mean;                // column means over all rows
  uword n_complete = 0;              // rows with every entry > 0
  arma::vec complete_mean;           // column means over the complete rows
  arma::vec complete_var;            // column variances (divisor m - 1) over them
};

// Mean of a column from its sum; when that overflows although every entry is
// finite, fall back to a running mean (as Armadillo's mean() does).
double column_mean(double sum, const double* col, uword n) {
  const double m = sum / static_cast<double>(n);
  if (std::isfinite(m)) return m;
  for (uword i = 0; i < n; ++i)
    if (!std::isfinite(col[i])) return m;
  double r = 0.0;
  for (uword i = 0; i < n; ++i) r = r + (col[i] - r) / static_cast<double>(i + 1);
  return r;
}

// Open-addressing hash table from a zero pattern, packed as W 64-bit words
// (bit j of the code = column j is positive), to its group number. Group
// numbers are handed out in order of first insertion; the codes are kept in
// that order, W words per group.
class PatternTable {
 public:
  explicit PatternTable(std::size_t words)
      : W_(words), slots_(64, -1), mask_(63) {}

  std::size_t size() const { return hashes_.size(); }
  const std::uint64_t* code(std::size_t g) const { return &codes_[g * W_]; }

  // Group number of the pattern; a new pattern gets the next number.
  int find_or_insert(const std::uint64_t* key, bool& inserted) {
    const std::uint64_t h = hash(key);
    std::size_t pos = static_cast<std::size_t>(h) & mask_;
    for (;;) {
      const int g = slots_[pos];
      if (g < 0) break;
      if (hashes_[g] == h && std::equal(key, key + W_, &codes_[g * W_])) {
        inserted = false;
        return g;
      }
      pos = (pos + 1) & mask_;
    }
    const int g = static_cast<int>(hashes_.size());
    hashes_.push_back(h);
    codes_.insert(codes_.end(), key, key + W_);
    slots_[pos] = g;
    if (2 * hashes_.size() > slots_.size()) grow();
    inserted = true;
    return g;
  }

 private:
  std::uint64_t hash(const std::uint64_t* key) const {
    std::uint64_t h = 0x9E3779B97F4A7C15ULL;
    for (std::size_t w = 0; w < W_; ++w) {
      h ^= key[w];
      h ^= h >> 30; h *= 0xBF58476D1CE4E5B9ULL;
      h ^= h >> 27; h *= 0x94D049BB133111EBULL;
      h ^= h >> 31;
    }
    return h;
  }
  void grow() {
    std::vector<int> bigger(2 * slots_.size(), -1);
    const std::size_t mask = bigger.size() - 1;
    for (std::size_t g = 0; g < hashes_.size(); ++g) {
      std::size_t pos = static_cast<std::size_t>(hashes_[g]) & mask;
      while (bigger[pos] >= 0) pos = (pos + 1) & mask;
      bigger[pos] = static_cast<int>(g);
    }
    slots_.swap(bigger);
    mask_ = mask;
  }

  const std::size_t W_;
  std::vector<int> slots_;            // group number or -1
  std::size_t mask_;
  std::vector<std::uint64_t> hashes_;  // per group
  std::vector<std::uint64_t> codes_;   // per group, W words
};

// One pass over the data, in blocks of rows. Within a block each column is
// read contiguously (a block of every column stays in cache):
//   1. column sums over all rows and the packed pattern of every row
//      (positive means > 0; zeros, negatives and NaN count as absent);
//   2. the group of every row, in row order, so groups are numbered by first
//      appearance (a run of rows with one pattern skips the lookup);
//   3. log of every positive entry, added to its group's sum for the column;
//   4. for complete rows (all entries > 0): column sums, means and sums of
//      squared deviations.
// Every accumulator receives its terms in row order, exactly as a row-by-row
// walk would. Memory grows only when a new pattern appears.
DataSummary summarise(const arma::mat& y) {
  const uword n = y.n_rows, D = y.n_cols;
  const std::size_t stride = n;
  const std::size_t W = (static_cast<std::size_t>(D) + 63) / 64;
  const double* Y = y.memptr();
  const std::size_t B = 256;  // rows per block; even, so row parity = parity within block

  PatternTable table(W);
  std::vector<int> counts;
  std::vector<double> log_sums;  // D per group, dense; absent columns stay 0
  int full_group = -1;           // group of the all-positive pattern, once seen

  std::vector<std::uint64_t> codes(B * W), last_code(W, 0);
  int last_group = -1;
  std::vector<int> gid(B);
  std::vector<uword> complete_rows(B);
  std::vector<double> cbuf(B);

  // Column sums as two interleaved accumulators (even and odd positions,
  // added at the end): the summation order of Armadillo's mean(), so the
  // starting values agree with it to the last bit.
  std::vector<double> all_even(D, 0.0), all_odd(D, 0.0);
  std::vector<double> comp_even(D, 0.0), comp_odd(D, 0.0);
  std::vector<double> c_mean(D, 0.0), c_m2(D, 0.0);  // complete rows: mean, sum of squared deviations
  uword nc = 0;

  for (std::size_t i0 = 0; i0 < n; i0 += B) {
    const std::size_t nb = std::min<std::size_t>(B, n - i0);

    // 1. Sums and patterns.
    std::fill(codes.begin(), codes.begin() + nb * W, 0);
    for (uword j = 0; j < D; ++j) {
      const double* c = Y + j * stride + i0;
      double ev = all_even[j], od = all_odd[j];
      std::size_t r = 0;
      for (; r + 1 < nb; r += 2) { ev += c[r]; od += c[r + 1]; }
      if (r < nb) ev += c[r];
      all_even[j] = ev;
      all_odd[j] = od;
      std::uint64_t* cw = codes.data() + (j >> 6);
      const unsigned bit = j & 63u;
      for (r = 0; r < nb; ++r)
        cw[r * W] |= static_cast<std::uint64_t>(c[r] > 0.0) << bit;
    }

    // 2. Groups, in row order.
    std::size_t ncb = 0;
    for (std::size_t r = 0; r < nb; ++r) {
      const std::uint64_t* code = codes.data() + r * W;
      int g = last_group;
      if (g < 0 || !std::equal(code, code + W, last_code.begin())) {
        bool inserted;
        g = table.find_or_insert(code, inserted);
        if (inserted) {
          counts.push_back(0);
          log_sums.resize(log_sums.size() + D, 0.0);
          bool full = true;
          for (uword j = 0; j < D && full; ++j) full = (code[j >> 6] >> (j & 63u)) & 1u;
          if (full) full_group = g;
        }
        std::copy(code, code + W, last_code.begin());
        last_group = g;
      }
      ++counts[g];
      gid[r] = g;
      if (g == full_group) complete_rows[ncb++] = static_cast<uword>(r);
    }

    // 3. Logs of the positive entries.
    for (uword j = 0; j < D; ++j) {
      const double* c = Y + j * stride + i0;
      double* ls = log_sums.data() + j;
      for (std::size_t r = 0; r < nb; ++r) {
        const double v = c[r];
        if (v > 0.0) ls[static_cast<std::size_t>(gid[r]) * D] += std::log(v);
      }
    }

    // 4. Complete rows. The means use running sums (even and odd positions,
    // as above); the sums of squared deviations are formed per block by two
    // passes over the cached block and merged into the running totals
    // (Chan et al.), which is as accurate as a two-pass over all rows.
    if (ncb > 0) {
      const std::size_t nc0 = nc;
      const double nbd = static_cast<double>(ncb);
      const double ntot = static_cast<double>(nc0 + ncb);
      for (uword j = 0; j < D; ++j) {
        const double* c = Y + j * stride + i0;
        for (std::size_t q = 0; q < ncb; ++q) cbuf[q] = c[complete_rows[q]];
        double& acc_first = (nc0 & 1u) ? comp_odd[j] : comp_even[j];
        double& acc_second = (nc0 & 1u) ? comp_even[j] : comp_odd[j];
        double x0 = acc_first, x1 = acc_second, s0 = 0.0, s1 = 0.0;
        std::size_t q = 0;
        for (; q + 1 < ncb; q += 2) {
          x0 += cbuf[q]; x1 += cbuf[q + 1];
          s0 += cbuf[q]; s1 += cbuf[q + 1];
        }
        if (q < ncb) { x0 += cbuf[q]; s0 += cbuf[q]; }
        acc_first = x0;
        acc_second = x1;
        const double mb = (s0 + s1) / nbd;
        double d1 = 0.0, d2 = 0.0;
        for (q = 0; q < ncb; ++q) {
          const double d = cbuf[q] - mb;
          d1 += d;
          d2 += d * d;
        }
        const double m2b = d2 - d1 * d1 / nbd;
        if (nc0 == 0) {
          c_mean[j] = mb;
          c_m2[j] = m2b;
        } else {
          const double delta = mb - c_mean[j];
          c_mean[j] += delta * (nbd / ntot);
          c_m2[j] += m2b + delta * delta * (static_cast<double>(nc0) * nbd / ntot);
        }
      }
      nc += static_cast<uword>(ncb);
    }
  }

  // Compact the groups: positive columns ascending, their log sums.
  DataSummary out;
  const std::size_t P = table.size();
  out.groups.resize(P);
  for (std::size_t g = 0; g < P; ++g) {
    PatternGroup& grp = out.groups[g];
    grp.count = counts[g];
    const std::uint64_t* code = table.code(g);
    for (uword j = 0; j < D; ++j) {
      if ((code[j >> 6] >> (j & 63u)) & 1u) {
        grp.positive.push_back(j);
        grp.log_sum.push_back(log_sums[g * D + j]);
      }
    }
  }

  out.col_mean.set_size(D);
  for (uword j = 0; j < D; ++j)
    out.col_mean[j] = column_mean(all_even[j] + all_odd[j], Y + j * stride, n);

  out.n_complete = nc;
  out.complete_mean.zeros(D);
  out.complete_var.zeros(D);
  if (nc > 0) {
    for (uword j = 0; j < D; ++j) {
      const double m = (comp_even[j] + comp_odd[j]) / static_cast<double>(nc);
      out.complete_mean[j] = m;
      // A non-finite mean (infinite entries) has no variance.
      out.complete_var[j] = !std::isfinite(m) ? std::numeric_limits<double>::quiet_NaN()
                            : (nc > 1 ? c_m2[j] / static_cast<double>(nc - 1) : 0.0);
    }
  }
  return out;
}

// Derivatives and log-likelihood of one pass at (be, phi).
struct PassResult {
  double V, Uphi, Hphi;
  arma::vec g;  // score of be
  arma::mat H;  // expected information of be
};

// One estimation pass over the groups.
//
// For a group with positive components S (a of them), count f and log sums L:
//   s = sum_S mu,  mt_m = mu_{S_m} / s,  alpha_m = phi * mt_m,
//   V   += f (lgamma(phi) - sum lgamma(alpha)) + sum (alpha - 1) L,
//   Uphi += f digamma(phi) + sum (L - f digamma(alpha)) mt,
//   Hphi += f trigamma(phi) - sum f mt^2 trigamma(alpha).
// The derivative of mt with respect to be_k (component k + 1) is
//   Jt(m, k) = mt_m (delta(S_m, k + 1) - c_k),
// with c_k = mt of component k + 1 when it is in S and 0 otherwise. With
// r_m = L_m - f digamma(alpha_m) and W = diag(trigamma(alpha)) - trigamma(phi) 11',
//   g += phi Jt' r,   H += f phi^2 Jt' W Jt.
// Jt' 1 = c (1 - sum mt) vanishes, so the rank-one part of W drops out and
//   (Jt' diag(t) Jt)(k, l) = sum_m w_m (delta(S_m,k+1) - c_k)(delta(S_m,l+1) - c_l),
// w_m = mt_m^2 t_m, which is evaluated in closed form in O(a^2) instead of
// forming the a x K matrix Jt. Entries outside S x S are exactly zero. The
// terms 1 - c_k and the sums "all but one" are formed from the other terms
// directly (prefix and suffix sums) so that a dominant component does not
// cancel them away.
class PassEvaluator {
 public:
  PassEvaluator(const std::vector<PatternGroup>& groups, uword D)
      : groups_(groups), K_(D - 1),
        mt_(D), w_(D), q_(D), b_(D), wex_(D), qex_(D),
        pre_(D + 1), suf_(D + 1) {}

  void run(const arma::vec& be, double phi, PassResult& res) {
    const arma::vec mu = pelvarin::mean_map(be);
    const double lg_phi = pelvarin::lgam(phi);
    const double dg_phi = pelvarin::digam(phi);
    const double tg_phi = pelvarin::trigam(phi);
    const double phi2 = phi * phi;
    const double nan = std::numeric_limits<double>::quiet_NaN();

    double V = 0.0, Uphi = 0.0, Hphi = 0.0;
    res.g.zeros(K_);
    res.H.zeros(K_, K_);
    double* g = res.g.memptr();
    double* H = res.H.memptr();

    for (const PatternGroup& grp : groups_) {
      const double f = static_cast<double>(grp.count);
      const uword a = static_cast<uword>(grp.positive.size());
      const uword* S = grp.positive.data();
      const double* L = grp.log_sum.data();
      if (a == 0) {
        V += lg_phi * f;
        Uphi += f * dg_phi;
        Hphi += f * tg_phi;
        continue;
      }

      double s = 0.0;
      for (uword m = 0; m < a; ++m) s += mu[S[m]];

      double sum_lg = 0.0, sum_al = 0.0, sum_u = 0.0, sum_h = 0.0;
      bool w_finite = true, q_finite = true;
      for (uword m = 0; m < a; ++m) {
        const double mt = mu[S[m]] / s;
        const double al = phi * mt;
        double lg, d, t;
        pelvarin::gamma3(al, lg, d, t);
        mt_[m] = mt;
        sum_lg += lg;
        sum_al += (al - 1.0) * L[m];
        const double r = L[m] - f * d;
        sum_u += r * mt;
        sum_h += f * mt * mt * t;
        w_[m] = mt * mt * t;
        q_[m] = mt * r;
        w_finite = w_finite && std::isfinite(w_[m]);
        q_finite = q_finite && std::isfinite(q_[m]);
      }
      V += (lg_phi - sum_lg) * f + sum_al;
      Uphi += f * dg_phi + sum_u;
      Hphi += f * tg_phi - sum_h;

      if (!w_finite || !q_finite) {
        // A non-finite term of the group reaches every entry of the score
        // (through q) or of the information (through w), as it would through
        // the full matrix products; the solve then reports it.
        if (!q_finite)
          for (uword k = 0; k < K_; ++k) g[k] += nan;
        if (!w_finite)
          for (uword e = 0; e < K_ * K_; ++e) H[e] += nan;
        if (!w_finite && !q_finite) continue;
      }
      if (a == 1) continue;  // mt = (1): Jt = 0, no contribution to g or H

      // b_m = 1 - mt_m, as the sum of the other mu over s.
      all_but_one(mu, S, a, b_);
      for (uword m = 0; m < a; ++m) b_[m] /= s;
      // wex_m = sum of w over the others, qex_m likewise for q.
      all_but_one_dense(w_.data(), a, wex_);
      all_but_one_dense(q_.data(), a, qex_);

      // Non-reference components of S: S[m] >= 1, coefficient S[m] - 1.
      const uword m0 = (S[0] == 0) ? 1 : 0;
      for (uword m = m0; m < a; ++m) {
        const uword k = S[m] - 1;
        // (Jt' r)_k = q_m (1 - c_k) - c_k * sum_{others} q.
        g[k] += phi * (q_[m] * b_[m] - mt_[m] * qex_[m]);
      }
      const double scale = f * phi2;
      for (uword m = m0; m < a; ++m) {
        const uword k = S[m] - 1;
        const double ck = mt_[m];
        // Diagonal: w_m (1 - c_k)^2 + c_k^2 * sum_{others} w.
        H[k + k * K_] += scale * (w_[m] * b_[m] * b_[m] + ck * ck * wex_[m]);
        for (uword l = m + 1; l < a; ++l) {
          const uword kl = S[l] - 1;
          const double cl = mt_[l];
          // Off-diagonal: -w_m (1 - c_k) c_l - w_l (1 - c_l) c_k
          //               + c_k c_l * sum_{others than m, l} w.
          const double rest = wex_[m] - w_[l];
          const double v = scale * (-w_[m] * b_[m] * cl - w_[l] * b_[l] * ck +
                                    ck * cl * (rest > 0.0 ? rest : 0.0));
          H[k + kl * K_] += v;
          H[kl + k * K_] += v;
        }
      }
    }
    res.V = V;
    res.Uphi = Uphi;
    res.Hphi = Hphi;
  }

 private:
  // out[m] = sum over S of mu except position m, by prefix and suffix sums.
  void all_but_one(const arma::vec& mu, const uword* S, uword a, std::vector<double>& out) {
    pre_[0] = 0.0;
    for (uword m = 0; m < a; ++m) pre_[m + 1] = pre_[m] + mu[S[m]];
    suf_[a] = 0.0;
    for (uword m = a; m-- > 0;) suf_[m] = suf_[m + 1] + mu[S[m]];
    for (uword m = 0; m < a; ++m) out[m] = pre_[m] + suf_[m + 1];
  }
  void all_but_one_dense(const double* x, uword a, std::vector<double>& out) {
    pre_[0] = 0.0;
    for (uword m = 0; m < a; ++m) pre_[m + 1] = pre_[m] + x[m];
    suf_[a] = 0.0;
    for (uword m = a; m-- > 0;) suf_[m] = suf_[m + 1] + x[m];
    for (uword m = 0; m < a; ++m) out[m] = pre_[m] + suf_[m + 1];
  }

  const std::vector<PatternGroup>& groups_;
  const uword K_;
  std::vector<double> mt_, w_, q_, b_, wex_, qex_, pre_, suf_;
};

}  // namespace

// [[Rcpp::export]]
Rcpp::List zad_mle_cpp(const arma::mat& y, double tol, int maxiters) {
  pelvarin::check_elem_count(y, "y");
  if (y.n_rows == 0) Rcpp::stop("y has no rows");
  if (y.n_cols < 2) Rcpp::stop("y must have at least two columns (components)");

  const uword n = y.n_rows, D = y.n_cols, K = D - 1;
  const DataSummary data = summarise(y);
  const std::vector<PatternGroup>& groups = data.groups;
  const uword P = static_cast<uword>(groups.size());

  // Multinomial log-likelihood of the patterns at their relative frequencies.
  double pattern_loglik = 0.0;
  for (const PatternGroup& grp : groups) {
    const double f = static_cast<double>(grp.count);
    pattern_loglik += f * std::log(f / static_cast<double>(n));
  }

  // Starting values: log-ratios of the normalised column means, and the
  // moment estimate of the precision from the complete rows,
  // Var(y_j) = mu_j (1 - mu_j) / (phi + 1)  =>  phi = sum mu(1-mu) / sum var - 1.
  arma::vec m = data.col_mean;
  double msum = 0.0;
  for (uword j = 0; j < D; ++j) msum += m[j];
  for (uword j = 0; j < D; ++j) m[j] /= msum;
  arma::vec be(K);
  for (uword k = 0; k < K; ++k) be[k] = std::log(m[k + 1] / m[0]);

  double phi = 1.0;
  if (data.n_complete > 2) {
    double A = 0.0, B = 0.0;
    for (uword j = 0; j < D; ++j) {
      const double mc = data.complete_mean[j];
      A += mc * (1.0 - mc);
      B += data.complete_var[j];
    }
    if (B > 0.0) {
      const double phi0 = A / B - 1.0;
      if (phi0 > 0.0) phi = phi0;
    }
  }

  // Fisher scoring for be, Newton-Raphson for phi, both from the same pass.
  // The loop stops when a pass changes the log-likelihood by less than tol
  // (strictly; a NaN change never stops it), before updating; iters counts
  // the passes started.
  PassEvaluator evaluator(groups, D);
  PassResult pass;
  double V = NA_REAL;
  double Vprev = -std::numeric_limits<double>::infinity();
  int iters = 0;
  for (int i = 1; i <= maxiters; ++i) {
    iters = i;
    evaluator.run(be, phi, pass);
    V = pass.V;
    if (tol > std::abs(V - Vprev)) break;

    const arma::vec delta = arma::solve(pass.H, pass.g);
    be += delta;
    const double phi_new = phi - pass.Uphi / pass.Hphi;
    phi = (phi_new <= 0.0) ? phi * 0.5 : phi_new;

    if (i == maxiters) break;  // also keeps ++i from overflowing
    Vprev = V;
  }

  const arma::vec mu = pelvarin::mean_map(be);
  const double loglik = (iters == 0) ? NA_REAL : V + pattern_loglik;

  arma::mat patterns(P, D, arma::fill::zeros);
  arma::vec freq(P);
  for (uword gi = 0; gi < P; ++gi) {
    for (uword j : groups[gi].positive) patterns(gi, j) = 1.0;
    freq[gi] = static_cast<double>(groups[gi].count);
  }

  return Rcpp::List::create(
      Rcpp::Named("loglik") = loglik, Rcpp::Named("phi") = phi,
      Rcpp::Named("mu") = mu, Rcpp::Named("be") = be,
      Rcpp::Named("iters") = iters, Rcpp::Named("patterns") = patterns,
      Rcpp::Named("freq") = freq);
}
