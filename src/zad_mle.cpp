// Zero-adjusted Dirichlet fit without covariates.
//
// Every row of y is a composition. Its strictly positive components S follow
// a Dirichlet distribution with parameters phi * mt, where mt is the common
// mean composition mu renormalised to S; which components are zero (the zero
// pattern) is modelled by the observed pattern frequencies. mu is carried by
// the log-ratio coefficients be_k = log(mu_{k+1} / mu_1).
//
// The rows are read once, in blocks spread over threads, and reduced to
// pattern groups (row count, positive components, sums of the logs of those
// components). Each estimation pass then works on the groups only, so its
// cost depends on the number of groups and on D, never on the number of rows.
#include "pelvarin.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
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

// Whether two packed patterns of W words are the same. A plain loop: for the
// usual one or two words it costs less than the library's memcmp call.
inline bool same_code(const std::uint64_t* a, const std::uint64_t* b, std::size_t W) {
  for (std::size_t w = 0; w < W; ++w)
    if (a[w] != b[w]) return false;
  return true;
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
      if (hashes_[g] == h && same_code(key, &codes_[g * W_], W_)) {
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

bool pattern_bit(const std::uint64_t* code, uword j) {
  return (code[j >> 6] >> (j & 63u)) & 1u;
}

// Sums of a run of rows: the pattern groups met (numbered by first
// appearance in the run) with their counts and log sums, the column sums, and
// the count, means and sums of squared deviations of the complete rows.
// Column sums are two interleaved accumulators (even and odd positions, added
// at the end): the summation order of Armadillo's mean(), so that the
// starting values agree with it to the last bit.
struct RowSums {
  RowSums(uword D, std::size_t W)
      : table(W), all_even(D, 0.0), all_odd(D, 0.0), comp_even(D, 0.0),
        comp_odd(D, 0.0), c_mean(D, 0.0), c_m2(D, 0.0) {}
  PatternTable table;
  std::vector<int> counts;
  std::vector<double> log_sums;  // D per group, dense; absent columns stay 0
  int full_group = -1;           // group of the all-positive pattern, once seen
  std::vector<double> all_even, all_odd, comp_even, comp_odd;
  std::vector<double> c_mean, c_m2;  // complete rows: mean, sum of squared deviations
  uword nc = 0;                      // complete rows

  // Group number of a pattern, adding an empty group for a new one.
  int group_of(const std::uint64_t* code, uword D) {
    bool inserted;
    const int g = table.find_or_insert(code, inserted);
    if (inserted) {
      counts.push_back(0);
      log_sums.resize(log_sums.size() + D, 0.0);
      bool full = true;
      for (uword j = 0; j < D && full; ++j) full = pattern_bit(code, j);
      if (full) full_group = g;
    }
    return g;
  }
};

// Mean and sum of squared deviations of n0 values, (mean, m2), merged with
// those of nb further values, (mb, m2b) (Chan et al.).
void merge_moments(std::size_t n0, double& mean, double& m2, std::size_t nb,
                   double mb, double m2b) {
  if (n0 == 0) {
    mean = mb;
    m2 = m2b;
    return;
  }
  const double nbd = static_cast<double>(nb);
  const double ntot = static_cast<double>(n0 + nb);
  const double delta = mb - mean;
  mean += delta * (nbd / ntot);
  m2 += m2b + delta * delta * (static_cast<double>(n0) * nbd / ntot);
}

// Reads rows [i0, i0 + nb) of y, a few hundred at a time: within such a
// chunk each column is read contiguously (the chunk stays in cache), in the
// steps below. Every accumulator receives its terms in row order.
class ChunkReader {
 public:
  static const std::size_t kRows = 256;  // even: row parity = parity within chunk

  ChunkReader(const arma::mat& y)
      : Y_(y.memptr()), n_(y.n_rows), D_(y.n_cols), W_((D_ + 63) / 64),
        codes_(kRows * W_), last_code_(W_, 0), gid_(kRows),
        complete_rows_(kRows), cbuf_(kRows) {}

  // Forgets the pattern of the last row read (before a new run of rows).
  void reset() { last_group_ = -1; }

  void read(std::size_t i0, std::size_t nb, RowSums& acc) {
    sums_and_patterns(i0, nb, acc);
    const std::size_t ncb = assign_groups(nb, acc);
    add_logs(i0, nb, acc);
    if (ncb > 0) add_complete_moments(i0, ncb, acc);
  }

 private:
  const double* col(uword j, std::size_t i0) const { return Y_ + j * n_ + i0; }

  // 1. Column sums and the packed pattern of every row (positive means > 0;
  // zeros, negatives and NaN count as absent).
  void sums_and_patterns(std::size_t i0, std::size_t nb, RowSums& acc) {
    std::fill(codes_.begin(), codes_.begin() + nb * W_, 0);
    for (uword j = 0; j < D_; ++j) {
      const double* c = col(j, i0);
      double ev = acc.all_even[j], od = acc.all_odd[j];
      std::size_t r = 0;
      for (; r + 1 < nb; r += 2) { ev += c[r]; od += c[r + 1]; }
      if (r < nb) ev += c[r];
      acc.all_even[j] = ev;
      acc.all_odd[j] = od;
      std::uint64_t* cw = codes_.data() + (j >> 6);
      const unsigned bit = j & 63u;
      for (r = 0; r < nb; ++r)
        cw[r * W_] |= static_cast<std::uint64_t>(c[r] > 0.0) << bit;
    }
  }

  // 2. The group of every row, in row order (a run of rows with one pattern
  // skips the lookup); the complete rows. Returns their number.
  std::size_t assign_groups(std::size_t nb, RowSums& acc) {
    std::size_t ncb = 0;
    for (std::size_t r = 0; r < nb; ++r) {
      const std::uint64_t* code = codes_.data() + r * W_;
      if (last_group_ < 0 || !same_code(code, last_code_.data(), W_)) {
        last_group_ = acc.group_of(code, D_);
        std::copy(code, code + W_, last_code_.begin());
      }
      ++acc.counts[last_group_];
      gid_[r] = last_group_;
      if (last_group_ == acc.full_group) complete_rows_[ncb++] = static_cast<uword>(r);
    }
    return ncb;
  }

  // 3. log of every positive entry, added to its group's sum for the column.
  void add_logs(std::size_t i0, std::size_t nb, RowSums& acc) {
    for (uword j = 0; j < D_; ++j) {
      const double* c = col(j, i0);
      double* ls = acc.log_sums.data() + j;
      for (std::size_t r = 0; r < nb; ++r) {
        const double v = c[r];
        if (v > 0.0) ls[static_cast<std::size_t>(gid_[r]) * D_] += std::log(v);
      }
    }
  }

  // 4. Complete rows. The means use running sums (even and odd positions, as
  // above); the sums of squared deviations are formed per chunk by two passes
  // over the cached chunk and merged into the running totals (Chan et al.),
  // which is as accurate as a two-pass over all rows.
  void add_complete_moments(std::size_t i0, std::size_t ncb, RowSums& acc) {
    const std::size_t nc0 = acc.nc;
    const double nbd = static_cast<double>(ncb);
    for (uword j = 0; j < D_; ++j) {
      const double* c = col(j, i0);
      for (std::size_t q = 0; q < ncb; ++q) cbuf_[q] = c[complete_rows_[q]];
      double& acc_first = (nc0 & 1u) ? acc.comp_odd[j] : acc.comp_even[j];
      double& acc_second = (nc0 & 1u) ? acc.comp_even[j] : acc.comp_odd[j];
      double x0 = acc_first, x1 = acc_second, s0 = 0.0, s1 = 0.0;
      std::size_t q = 0;
      for (; q + 1 < ncb; q += 2) {
        x0 += cbuf_[q]; x1 += cbuf_[q + 1];
        s0 += cbuf_[q]; s1 += cbuf_[q + 1];
      }
      if (q < ncb) { x0 += cbuf_[q]; s0 += cbuf_[q]; }
      acc_first = x0;
      acc_second = x1;
      const double mb = (s0 + s1) / nbd;
      double d1 = 0.0, d2 = 0.0;
      for (q = 0; q < ncb; ++q) {
        const double d = cbuf_[q] - mb;
        d1 += d;
        d2 += d * d;
      }
      merge_moments(nc0, acc.c_mean[j], acc.c_m2[j], ncb, mb, d2 - d1 * d1 / nbd);
    }
    acc.nc += static_cast<uword>(ncb);
  }

  const double* Y_;
  const std::size_t n_;
  const uword D_;
  const std::size_t W_;
  std::vector<std::uint64_t> codes_, last_code_;
  int last_group_ = -1;
  std::vector<int> gid_;
  std::vector<uword> complete_rows_;
  std::vector<double> cbuf_;
};

// The chunk length is passed by reference (std::min), which needs a
// definition outside the class under C++14.
const std::size_t ChunkReader::kRows;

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

// The groups in compact form (positive columns ascending, their log sums),
// the column means and the moments of the complete rows.
DataSummary finish_summary(const RowSums& acc, const arma::mat& y) {
  const uword n = y.n_rows, D = y.n_cols;
  DataSummary out;
  const std::size_t P = acc.table.size();
  out.groups.resize(P);
  for (std::size_t g = 0; g < P; ++g) {
    PatternGroup& grp = out.groups[g];
    grp.count = acc.counts[g];
    for (uword j = 0; j < D; ++j) {
      if (pattern_bit(acc.table.code(g), j)) {
        grp.positive.push_back(j);
        grp.log_sum.push_back(acc.log_sums[g * D + j]);
      }
    }
  }
  out.col_mean.set_size(D);
  for (uword j = 0; j < D; ++j)
    out.col_mean[j] = column_mean(acc.all_even[j] + acc.all_odd[j],
                                  y.colptr(j), n);
  const uword nc = acc.nc;
  out.n_complete = nc;
  out.complete_mean.zeros(D);
  out.complete_var.zeros(D);
  if (nc == 0) return out;
  for (uword j = 0; j < D; ++j) {
    const double m = (acc.comp_even[j] + acc.comp_odd[j]) / static_cast<double>(nc);
    out.complete_mean[j] = m;
    // A non-finite mean (infinite entries) has no variance.
    out.complete_var[j] = !std::isfinite(m) ? std::numeric_limits<double>::quiet_NaN()
                          : (nc > 1 ? acc.c_m2[j] / static_cast<double>(nc - 1) : 0.0);
  }
  return out;
}

// The rows are read in fixed blocks. Each block is summed from zero, and the
// blocks' sums are added in block order (the groups keep their numbers by
// first appearance in the data), so the summary is the same whichever thread reads a
// block and however many threads there are (and, for data of one block, that
// of a plain pass in row order).
const std::size_t kBlockRows = 64 * ChunkReader::kRows;

// Sums of block b, from zero.
void block_sums(const arma::mat& y, std::size_t b, ChunkReader& reader, RowSums& acc) {
  const std::size_t n = y.n_rows;
  const std::size_t i0 = b * kBlockRows, i1 = std::min(n, i0 + kBlockRows);
  reader.reset();
  for (std::size_t c = i0; c < i1; c += ChunkReader::kRows)
    reader.read(c, std::min<std::size_t>(ChunkReader::kRows, i1 - c), acc);
}

// total += the sums of a later block.
void add_block(const RowSums& blk, uword D, RowSums& total) {
  for (std::size_t g = 0; g < blk.table.size(); ++g) {
    const int G = total.group_of(blk.table.code(g), D);
    total.counts[G] += blk.counts[g];
    double* dst = total.log_sums.data() + static_cast<std::size_t>(G) * D;
    const double* src = blk.log_sums.data() + g * D;
    for (uword j = 0; j < D; ++j) dst[j] += src[j];
  }
  for (uword j = 0; j < D; ++j) {
    total.all_even[j] += blk.all_even[j];
    total.all_odd[j] += blk.all_odd[j];
    if (blk.nc == 0) continue;
    total.comp_even[j] += blk.comp_even[j];
    total.comp_odd[j] += blk.comp_odd[j];
    merge_moments(total.nc, total.c_mean[j], total.c_m2[j], blk.nc, blk.c_mean[j],
                  blk.c_m2[j]);
  }
  total.nc += blk.nc;
}

// One pass over the data, in blocks spread over the threads
// (pelvarin::BlockRounds); each thread reads with a reader of its own, and a
// worker that runs out of memory leaves its block to R's thread. Memory grows
// only when a new pattern appears.
DataSummary summarise(const arma::mat& y) {
  const uword D = y.n_cols;
  const std::size_t W = (static_cast<std::size_t>(D) + 63) / 64;
  const std::size_t nb = (y.n_rows + kBlockRows - 1) / kBlockRows;
  const int threads = pelvarin::fit_threads();
  // blocks per round: their sums take at most the size of the block's data
  // (every row a new pattern) and usually far less; up to 64 blocks, and at
  // least four per thread, while that bound stays within 256 MB
  const std::size_t block_bytes = kBlockRows * D * sizeof(double);
  const std::size_t by_memory =
      std::min<std::size_t>(64, (std::size_t(256) << 20) / block_bytes);
  pelvarin::BlockRounds rounds(
      nb, pelvarin::blocks_per_round(nb, threads, 4, by_memory), threads);
  std::vector<std::unique_ptr<ChunkReader>> readers(threads);
  readers[0].reset(new ChunkReader(y));  // R's thread
  std::vector<std::unique_ptr<RowSums>> blk(rounds.slots());
  RowSums total(D, W);
  auto read_block = [&](int t, std::size_t b, std::size_t s) {
    if (!readers[t]) readers[t].reset(new ChunkReader(y));
    blk[s].reset(new RowSums(D, W));
    block_sums(y, b, *readers[t], *blk[s]);
    return true;
  };
  rounds.run(read_block, [&](std::size_t b, std::size_t s) { read_block(0, b, s); },
             [&](std::size_t s) {
               add_block(*blk[s], D, total);
               blk[s].reset();
             });
  return finish_summary(total, y);
}

// Multinomial log-likelihood of the patterns at their relative frequencies.
double pattern_loglik(const std::vector<PatternGroup>& groups, uword n) {
  double ll = 0.0;
  for (const PatternGroup& grp : groups) {
    const double f = static_cast<double>(grp.count);
    ll += f * std::log(f / static_cast<double>(n));
  }
  return ll;
}

// Starting coefficients: log-ratios of the normalised column means.
arma::vec start_coefficients(const arma::vec& col_mean) {
  const uword D = col_mean.n_elem;
  arma::vec m = col_mean;
  double msum = 0.0;
  for (uword j = 0; j < D; ++j) msum += m[j];
  for (uword j = 0; j < D; ++j) m[j] /= msum;
  arma::vec be(D - 1);
  for (uword k = 0; k + 1 < D; ++k) be[k] = std::log(m[k + 1] / m[0]);
  return be;
}

// Starting precision: the moment estimate from the complete rows,
//   Var(y_j) = mu_j (1 - mu_j) / (phi + 1)  =>  phi = sum mu(1-mu) / sum var - 1,
// or 1 when it cannot be formed (fewer than three complete rows) or is not
// positive.
double start_precision(const DataSummary& data) {
  if (data.n_complete <= 2) return 1.0;
  double A = 0.0, B = 0.0;
  for (uword j = 0; j < data.complete_mean.n_elem; ++j) {
    const double mc = data.complete_mean[j];
    A += mc * (1.0 - mc);
    B += data.complete_var[j];
  }
  if (!(B > 0.0)) return 1.0;
  const double phi0 = A / B - 1.0;
  return phi0 > 0.0 ? phi0 : 1.0;
}

// Derivatives and log-likelihood of one pass at (be, phi).
struct PassResult {
  double ll, u_phi, h_phi;  // Dirichlet log-likelihood, its derivatives in phi
  arma::vec g;  // score of be
  arma::mat H;  // expected information of be
};

// One estimation pass over the groups.
//
// For a group with positive components S (a of them), count f and log sums L:
//   s = sum_S mu,  mt_m = mu_{S_m} / s,  alpha_m = phi * mt_m,
//   ll    += f (lgamma(phi) - sum lgamma(alpha)) + sum (alpha - 1) L,
//   u_phi += f digamma(phi) + sum (L - f digamma(alpha)) mt,
//   h_phi += f trigamma(phi) - sum f mt^2 trigamma(alpha).
// With r_m = L_m - f digamma(alpha_m), the score of be is phi J' r and its
// information f phi^2 J' W J, W = diag(trigamma(alpha)) - trigamma(phi) 11',
// J the derivative of mt in the predictors (SetDerivatives; the coefficient
// of component k + 1 is be_k, the reference component has none).
class PassEvaluator {
 public:
  PassEvaluator(const std::vector<PatternGroup>& groups, uword D)
      : groups_(groups), K_(D - 1), mus_(D), mt_(D), q_(D), t_(D) {
    set_.reserve(D);
  }

  void run(const arma::vec& be, double phi, PassResult& res) {
    mu_ = pelvarin::mean_map(be);
    phi_ = phi;
    lg_phi_ = pelvarin::lgam(phi);
    dg_phi_ = pelvarin::digam(phi);
    tg_phi_ = pelvarin::trigam(phi);
    res.ll = res.u_phi = res.h_phi = 0.0;
    res.g.zeros(K_);
    res.H.zeros(K_, K_);
    for (const PatternGroup& grp : groups_) {
      const bool finite = group_terms(grp, res);
      if (!finite) spread_nonfinite(res);
      if ((finite_q_ || finite_t_) && grp.positive.size() > 1)
        add_group_derivatives(grp, res);
    }
  }

 private:
  // The group's Dirichlet terms: adds to ll, u_phi and h_phi and fills mt, q, t.
  // False when a q or t is not finite.
  bool group_terms(const PatternGroup& grp, PassResult& res) {
    const double f = static_cast<double>(grp.count);
    const std::size_t a = grp.positive.size();
    const uword* S = grp.positive.data();
    const double* L = grp.log_sum.data();
    s_ = 0.0;
    for (std::size_t m = 0; m < a; ++m) {
      mus_[m] = mu_[S[m]];
      s_ += mus_[m];
    }
    double sum_lg = 0.0, sum_al = 0.0, sum_u = 0.0, sum_h = 0.0;
    finite_q_ = finite_t_ = true;
    for (std::size_t m = 0; m < a; ++m) {
      const double mt = mus_[m] / s_;
      const double al = phi_ * mt;
      double lg, d, t;
      pelvarin::gamma3(al, lg, d, t);
      mt_[m] = mt;
      sum_lg += lg;
      sum_al += (al - 1.0) * L[m];
      const double r = L[m] - f * d;
      sum_u += r * mt;
      sum_h += f * mt * mt * t;
      t_[m] = mt * mt * t;
      q_[m] = mt * r;
      finite_t_ = finite_t_ && std::isfinite(t_[m]);
      finite_q_ = finite_q_ && std::isfinite(q_[m]);
    }
    res.ll += (lg_phi_ - sum_lg) * f + sum_al;
    res.u_phi += f * dg_phi_ + sum_u;
    res.h_phi += f * tg_phi_ - sum_h;
    return finite_q_ && finite_t_;
  }

  // A non-finite term of a group reaches every entry of the score (through
  // q) or of the information (through t), as it would through the full
  // matrix products; the solve then reports it.
  void spread_nonfinite(PassResult& res) const {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    if (!finite_q_) res.g += nan;
    if (!finite_t_) res.H += nan;
  }

  // g += phi J' r and H += f phi^2 J' diag(trigamma(alpha)) J over the
  // group's non-reference components. (A group of one component has mt = (1)
  // and J = 0, and adds nothing.)
  void add_group_derivatives(const PatternGroup& grp, PassResult& res) {
    const std::size_t a = grp.positive.size();
    const uword* S = grp.positive.data();
    const double f = static_cast<double>(grp.count);
    set_.prepare(mus_.data(), s_, mt_.data(), q_.data(), t_.data(), a);
    double* g = res.g.memptr();
    double* H = res.H.memptr();
    const double scale = f * phi_ * phi_;
    const std::size_t m0 = (S[0] == 0) ? 1 : 0;  // skip the reference component
    for (std::size_t m = m0; m < a; ++m) g[S[m] - 1] += phi_ * set_.score(m);
    for (std::size_t m = m0; m < a; ++m) {
      const uword k = S[m] - 1;
      H[k + k * K_] += scale * set_.info_diag(m);
      for (std::size_t l = m + 1; l < a; ++l) {
        const uword kl = S[l] - 1;
        const double v = scale * set_.info_pair(m, l);
        H[k + kl * K_] += v;
        H[kl + k * K_] += v;
      }
    }
  }

  const std::vector<PatternGroup>& groups_;
  const uword K_;
  arma::vec mu_;
  double phi_ = 1.0, lg_phi_ = 0.0, dg_phi_ = 0.0, tg_phi_ = 0.0, s_ = 0.0;
  bool finite_q_ = true, finite_t_ = true;
  std::vector<double> mus_, mt_, q_, t_;
  pelvarin::SetDerivatives set_;
};

// Fisher scoring for be and a Newton step for phi, from the same pass; a
// precision step that ends at or below zero halves phi instead (see
// pelvarin::precision_step).
void update(const PassResult& pass, arma::vec& be, double& phi) {
  be += pelvarin::scoring_step(pass.H, pass.g);
  phi = pelvarin::precision_step(phi, pass.u_phi, pass.h_phi, phi * 0.5);
}

Rcpp::List result_list(double loglik, double phi, const arma::vec& be,
                       int iters, const std::vector<PatternGroup>& groups,
                       uword D) {
  const uword P = static_cast<uword>(groups.size());
  arma::mat patterns(P, D, arma::fill::zeros);
  arma::vec freq(P);
  for (uword gi = 0; gi < P; ++gi) {
    for (uword j : groups[gi].positive) patterns(gi, j) = 1.0;
    freq[gi] = static_cast<double>(groups[gi].count);
  }
  return Rcpp::List::create(
      Rcpp::Named("loglik") = loglik, Rcpp::Named("phi") = phi,
      Rcpp::Named("mu") = pelvarin::mean_map(be), Rcpp::Named("be") = be,
      Rcpp::Named("iters") = iters, Rcpp::Named("patterns") = patterns,
      Rcpp::Named("freq") = freq);
}

}  // namespace

// [[Rcpp::export]]
Rcpp::List zad_mle_cpp(const arma::mat& y, double tol, int maxiters) {
  pelvarin::check_elem_count(y, "y");
  if (y.n_rows == 0) Rcpp::stop("y has no rows");
  if (y.n_cols < 2) Rcpp::stop("y must have at least two columns (components)");

  const DataSummary data = summarise(y);
  arma::vec be = start_coefficients(data.col_mean);
  double phi = start_precision(data);

  // Passes until the log-likelihood changes by less than tol (strictly; a
  // NaN change never stops), before updating; iters counts the passes started.
  PassEvaluator evaluator(data.groups, y.n_cols);
  PassResult pass;
  double ll = NA_REAL;
  double ll_prev = -std::numeric_limits<double>::infinity();
  int iters = 0;
  for (int i = 1; i <= maxiters; ++i) {
    iters = i;
    evaluator.run(be, phi, pass);
    ll = pass.ll;
    if (tol > std::abs(ll - ll_prev)) break;
    update(pass, be, phi);
    if (i == maxiters) break;  // also keeps ++i from overflowing
    ll_prev = ll;
  }

  const double loglik =
      (iters == 0) ? NA_REAL : ll + pattern_loglik(data.groups, y.n_rows);
  return result_list(loglik, phi, be, iters, data.groups, y.n_cols);
}
