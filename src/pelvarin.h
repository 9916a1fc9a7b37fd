// Helpers shared by both fitting routines: argument size checks, the thread
// rounds of the row passes, the multinomial-logit mean map, sums over all
// terms but one, the closed-form score and information of means renormalised
// to a set of components, and the two steps of an iteration (scoring solve,
// Newton step for the precision). The special functions live in gammafn.h.
#ifndef PELVARIN_H
#define PELVARIN_H

#include <RcppArmadillo.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif

#include "gammafn.h"

namespace pelvarin {

// Threads for the row passes: min(8, OpenMP's maximum), within OpenMP's
// thread limit (OMP_NUM_THREADS, OMP_THREAD_LIMIT); 1 without OpenMP and in a
// forked child process (threads.cpp).
int fit_threads();

// Blocks per round of a threaded pass over nb blocks (BlockRounds): at least
// per_thread blocks for each thread, more when by_memory (how many blocks'
// sums the pass allows itself to hold at once) is larger, never more than nb
// and never less than one. With one thread a round is one block.
inline std::size_t blocks_per_round(std::size_t nb, int threads,
                                    std::size_t per_thread, std::size_t by_memory) {
  if (threads <= 1) return 1;
  const std::size_t want =
      std::max(per_thread * static_cast<std::size_t>(threads), by_memory);
  return std::max<std::size_t>(1, std::min(nb, want));
}

// A pass over fixed blocks of rows whose result must not depend on the
// threads: every block's sums start from zero, and the blocks' sums are added
// in block order, so any thread may compute any block.
//
// The blocks go in rounds of `slots` (one slot per block of the round). In a
// round, the worker threads first compute the round's blocks at once:
// worker(t, b, s) computes block b on thread t into slot s and returns false
// when the block must be left to R's thread (it needs R, or memory ran out;
// an exception counts as false). Then R's thread goes through the round in
// block order, computes with on_r_thread(b, s) each block the workers left,
// and hands every slot to fold(s), which adds it to the pass's sums. Only R's
// thread ever calls R: worker() must not.
class BlockRounds {
 public:
  BlockRounds(std::size_t n_blocks, std::size_t slots, int threads)
      : n_blocks_(n_blocks), slots_(slots), threads_(threads), done_(slots) {}

  std::size_t slots() const { return slots_; }

  template <class Worker, class OnRThread, class Fold>
  void run(Worker&& worker, OnRThread&& on_r_thread, Fold&& fold) {
    for (std::size_t b0 = 0; b0 < n_blocks_; b0 += slots_) {
      const int nr = static_cast<int>(std::min(slots_, n_blocks_ - b0));
      std::fill(done_.begin(), done_.end(), 0);
      if (threads_ > 1 && nr > 1) {
#ifdef _OPENMP
#pragma omp parallel for num_threads(threads_) schedule(dynamic, 1)
#endif
        for (int s = 0; s < nr; ++s) {
          int t = 0;
#ifdef _OPENMP
          t = omp_get_thread_num();
#endif
          try {
            done_[s] = worker(t, b0 + s, s) ? 1 : 0;
          } catch (...) {
            done_[s] = 0;
          }
        }
      }
      for (int s = 0; s < nr; ++s) {
        if (!done_[s]) on_r_thread(b0 + s, s);
        fold(s);
      }
    }
  }

 private:
  const std::size_t n_blocks_, slots_;
  const int threads_;
  std::vector<char> done_;
};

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

// Mean map with component 1 as reference (additive log-ratio inverse): for
// predictors eta_1 ... eta_K,
//   E_u = exp(eta_u),  mu_1 = 1 / (1 + sum_u E_u),  mu_{u+1} = E_u mu_1.
// Writes E and returns mu_1; mean_of() reads mu_k back from them (a row of
// the regression's means).
inline double exp_predictors(const double* eta, std::size_t K, double* E) {
  double s = 0.0;
  for (std::size_t u = 0; u < K; ++u) {
    E[u] = std::exp(eta[u]);
    s += E[u];
  }
  return 1.0 / (s + 1.0);
}
inline double mean_of(std::size_t k, const double* E, double mu1) {
  return k == 0 ? mu1 : E[k - 1] * mu1;
}

// The whole mean vector (D = K + 1 components) of coefficients be, with
// den = 1 + sum_u E_u: mu_1 = 1 / den, mu_{u+1} = E_u / den.
inline arma::vec mean_map(const arma::vec& be) {
  const std::size_t K = be.n_elem;
  arma::vec mu(K + 1);
  double den = 1.0;
  for (std::size_t u = 0; u < K; ++u) {
    mu[u + 1] = std::exp(be[u]);
    den += mu[u + 1];
  }
  mu[0] = 1.0 / den;
  for (std::size_t u = 1; u <= K; ++u) mu[u] /= den;
  return mu;
}

// out[k] = sum of v over all positions but k, from a running prefix sum and
// the suffix sums: no difference total - v[k] is formed, so a dominant term
// cannot cancel the others away. suf needs len + 1 places.
inline void sum_all_but_one(const double* v, std::size_t len, double* out,
                            double* suf) {
  suf[len] = 0.0;
  for (std::size_t k = len; k-- > 0;) suf[k] = suf[k + 1] + v[k];
  double pre = 0.0;
  for (std::size_t k = 0; k < len; ++k) {
    out[k] = pre + suf[k + 1];
    pre += v[k];
  }
}

// Score and information of the Dirichlet parameters phi m over a set of
// components, in closed form. The set has means mu_k (sum a), renormalised
// means m_k = mu_k / a, and per component
//   q_k = m_k r_k  (r_k the score of alpha_k, e.g. log y_k - psi(alpha_k)),
//   t_k = m_k^2 psi'(alpha_k).
// The derivative of m_k in the predictor of component c of the set is
// J(k, c) = m_k (delta_kc - m_c) (zero for components outside the set), so
// with b_k = 1 - m_k:
//   (J' r)_c            = q_c b_c - m_c sum_{k != c} q_k,
//   (J' diag(psi') J)_cc = t_c b_c^2 + m_c^2 sum_{k != c} t_k,
//   (J' diag(psi') J)_cd = -t_c b_c m_d - t_d b_d m_c + m_c m_d sum_{k != c, d} t_k.
// The columns of J sum to zero, so a term common to all components of the
// set (the -psi'(phi) 1 1' of the expected Hessian) adds nothing. b_k and
// the sums over the others are formed from the other terms themselves.
class SetDerivatives {
 public:
  // Room for sets of up to len components.
  void reserve(std::size_t len) {
    if (len <= b_.size()) return;
    b_.resize(len);
    tb_.resize(len);
    qex_.resize(len);
    tex_.resize(len);
    suf_.resize(3 * (len + 1));
  }

  // Takes the set's terms (arrays of len, kept by pointer until the next
  // call) and forms b and the sums over the others of q and t, as
  // sum_all_but_one() does, the three in one sweep.
  void prepare(const double* mus, double a, const double* m, const double* q,
               const double* t, std::size_t len) {
    m_ = m;
    q_ = q;
    t_ = t;
    double* sm = suf_.data();  // suffix sums of mus, q and t, interleaved
    sm[3 * len] = sm[3 * len + 1] = sm[3 * len + 2] = 0.0;
    for (std::size_t k = len; k-- > 0;) {
      sm[3 * k] = sm[3 * k + 3] + mus[k];
      sm[3 * k + 1] = sm[3 * k + 4] + q[k];
      sm[3 * k + 2] = sm[3 * k + 5] + t[k];
    }
    double pm = 0.0, pq = 0.0, pt = 0.0;
    for (std::size_t k = 0; k < len; ++k) {
      b_[k] = (pm + sm[3 * k + 3]) / a;
      tb_[k] = t[k] * b_[k];
      qex_[k] = pq + sm[3 * k + 4];
      tex_[k] = pt + sm[3 * k + 5];
      pm += mus[k];
      pq += q[k];
      pt += t[k];
    }
  }

  double score(std::size_t c) const { return q_[c] * b_[c] - m_[c] * qex_[c]; }
  double info_diag(std::size_t c) const {
    return t_[c] * b_[c] * b_[c] + m_[c] * m_[c] * tex_[c];
  }

  // The off-diagonal terms of component c, (J' diag(psi') J)_cd for d != c;
  // the sum over the others of both is clamped at zero, its sign being known
  // (t >= 0) where rounding could flip it.
  class PairsOf {
   public:
    PairsOf(const SetDerivatives& s, std::size_t c)
        : s_(s), tb_c_(s.tb_[c]), m_c_(s.m_[c]), tex_c_(s.tex_[c]) {}
    double operator()(std::size_t d) const {
      const double rest = tex_c_ - s_.t_[d];
      return -tb_c_ * s_.m_[d] - s_.tb_[d] * m_c_ +
             m_c_ * s_.m_[d] * (rest > 0.0 ? rest : 0.0);
    }
   private:
    const SetDerivatives& s_;
    const double tb_c_, m_c_, tex_c_;
  };
  PairsOf pairs_of(std::size_t c) const { return PairsOf(*this, c); }
  double info_pair(std::size_t c, std::size_t d) const { return pairs_of(c)(d); }

 private:
  const double *m_ = nullptr, *q_ = nullptr, *t_ = nullptr;
  std::vector<double> b_, tb_, qex_, tex_, suf_;  // tb = t b
};

// The Fisher-scoring step: the solution of info * step = score by the matrix
// library's default solve. For a singular or nearly singular system it falls
// back to the minimum-norm least-squares solution, printing "warning: solve():
// system is singular ..." (or "... close to singular ...") on R's error
// console (the R side reads those lines); it throws "solve(): solution not
// found" when that fails too, as it does for any non-finite entry.
inline arma::vec scoring_step(const arma::mat& info, const arma::vec& score) {
  return arma::solve(info, score);
}

// Newton step for the precision, phi - u / h (u and h the first and second
// derivatives of the log-likelihood in phi). A step that ends at or below
// zero is replaced by `fallback`; a NaN step passes unchanged. The two fits
// fall back differently, and each keeps its rule because its results have
// always been computed with it: the fit without covariates starts from the
// moment estimate, already on the data's scale, and halves phi, which stays
// near that scale; the regression starts from phi = 1 whatever the data and
// falls back to the fixed, small 1e-4.
inline double precision_step(double phi, double u, double h, double fallback) {
  const double phi_new = phi - u / h;
  return phi_new <= 0.0 ? fallback : phi_new;
}

}  // namespace pelvarin

#endif
