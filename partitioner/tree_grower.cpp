// The breadth-first build of a partition tree, step by step (see tree_grower.hpp), and the two
// ways of finding a node's split: from its rows, or from node histograms kept between a split and
// its children's searches.
#include "partitioner/tree_grower.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "parallel/interruption.hpp"
#include "parallel/thread_pool.hpp"
#include "partitioner/category_histogram.hpp"
#include "partitioner/checks.hpp"
#include "partitioner/gain_histogram.hpp"
#include "partitioner/missing.hpp"
#include "partitioner/split_criterion.hpp"

namespace quarn {

void check_grow_inputs(const GrowInputs& in) {
  const Eigen::VectorXd* sample_weight = in.sample_weight;
  if (sample_weight != nullptr) {
    check_length_matches_rows(sample_weight->size(), in.n_rows, "sample_weight");
    for (Eigen::Index r = 0; in.facts == nullptr && r < sample_weight->size(); ++r) {
      // Also refuses NaN: the split statistics would silently drop such a row.
      if (!((*sample_weight)[r] >= 0.0) || !std::isfinite((*sample_weight)[r])) {
        throw std::invalid_argument("sample_weight must be finite and non-negative");
      }
    }
  }
  // Rows are counted and numbered in 32 bits: refuse a count that would be cut.
  if (in.n_rows > std::numeric_limits<std::int32_t>::max()) {
    throw std::invalid_argument("X has too many rows (at most 2147483647)");
  }
  if (in.config->n_bins < 2) throw std::invalid_argument("n_bins must be >= 2");
  if (in.config->n_bins > kMaxBins) throw std::invalid_argument("n_bins must be <= 256");
  check_length_matches_rows(in.target->size(), in.n_rows, "target");
  const CodedFeatures& features = in.features;
  if (features.layout == nullptr || features.codes == nullptr) {
    throw std::invalid_argument("a tree build needs the feature layout and the codes");
  }
  check_length_matches_rows(features.codes->rows(), in.n_rows, "codes");
  if (static_cast<std::size_t>(features.codes->cols()) != features.layout->continuous().size()) {
    throw std::invalid_argument("codes must have one column per continuous feature");
  }
  if (features.layout->width() > in.n_features) throw std::invalid_argument("feature index out of range");
  if (in.X_z == nullptr) {
    // Without the whitened rows, two-valued splits route the rows by their flags.
    if (features.flags == nullptr) throw std::invalid_argument("a tree build from codes needs the binary flags");
    check_length_matches_rows(features.flags->rows(), in.n_rows, "binary flags");
    if (static_cast<std::size_t>(features.flags->cols()) != features.layout->two_valued().size()) {
      throw std::invalid_argument("binary flags must have one column per two-valued feature");
    }
  }
  const std::size_t n_cat = features.layout->categorical().size();
  if (n_cat > 0) {
    if (features.category_codes == nullptr || features.level_coding == nullptr) {
      throw std::invalid_argument("a tree build with categorical columns needs their codes and coding");
    }
    check_length_matches_rows(features.category_codes->rows(), in.n_rows, "category codes");
    if (static_cast<std::size_t>(features.category_codes->cols()) != n_cat || features.level_coding->size() != n_cat) {
      throw std::invalid_argument("category codes must have one column per categorical feature");
    }
  }
  if (in.rows != nullptr) {
    // The index of a sample is read as a set of rows: out of range, a row would be read outside
    // the codes; repeated or out of order, nodes would no longer hold their rows in row order.
    std::int64_t previous = -1;
    for (const std::int32_t r : *in.rows) {
      if (r <= previous || r >= in.n_rows) {
        throw std::invalid_argument("the sampled rows must be ascending row indices below the row count");
      }
      previous = r;
    }
  }
}

namespace {

/// Rows times positions below which a node's statistics are built on one thread: smaller builds
/// take a few microseconds, less than handing them to a worker costs.
constexpr std::size_t kMinParallelWork = 1u << 14;

/// Rows of a chunk of the fast search's histogram builds: its sums are accumulated on their own and
/// then added to the node's. Fixed, so the sums never depend on the thread count; large enough that
/// adding a chunk's histogram costs little beside accumulating it.
constexpr std::size_t kChunkRows = 1u << 13;

/// Rows of a node below which it is routed on one thread: a pass over them takes a few tens of
/// microseconds, little more than handing it to a worker costs.
constexpr std::size_t kMinParallelRoute = 1u << 14;

/// The row weights of a search over `in`: its sample weights, or unit weights without them.
template <bool kWeighted>
auto row_weights(const GrowInputs& in) {
  if constexpr (kWeighted) {
    return SampleWeights{*in.sample_weight};
  } else {
    static_cast<void>(in);
    return UnitWeights{};
  }
}

/// The reference search: every node's statistics summed from its rows by the split search's own
/// functions, for any criterion.
class RowSearch final : public NodeSearch {
 public:
  RowSearch(const GrowInputs& in, std::int32_t min_leaf) : in_(in), min_leaf_(min_leaf) {}

  SplitCandidate search(GrowNode& /*node*/, RowSpan span, ThreadPool* pool) override {
    const std::vector<int> rows(span.begin(), span.end());
    const QUARNConfig& config = *in_.config;
    SplitCandidate cont =
        find_continuous_split(rows, in_.features, *in_.target, config.n_bins, min_leaf_, config, pool,
                              in_.sample_weight);
    const SplitCandidate bin =
        in_.X_z != nullptr
            ? find_binary_split(rows, *in_.X_z, *in_.features.layout, *in_.target, config, in_.sample_weight)
            : find_binary_split_by_flags(rows, in_.features, *in_.target, config, in_.sample_weight);
    offer(cont, bin);  // the two-valued candidate only on a strictly larger gain
    offer(cont, find_categorical_split(rows, in_.features, *in_.target, min_leaf_, config, in_.sample_weight));
    return cont;
  }
  void split(GrowNode&, GrowNode&, RowSpan, bool, GrowNode&, RowSpan, bool, ThreadPool*) override {}
  bool searches_ahead() const override { return true; }

 private:
  const GrowInputs& in_;
  std::int32_t min_leaf_;
};

/// The variance criterion's search from node histograms: a node's statistics are built from its
/// rows, or, with subtraction, derived from its parent's and its sibling's.
template <class Weights>
class HistogramSearch final : public NodeSearch {
 public:
  using Criterion = VarianceCriterion<Weights>;
  using Histogram = NodeHistogram<Criterion, Weights>;

  HistogramSearch(const GrowInputs& in, std::int32_t min_leaf, Weights weights)
      : in_(in), min_leaf_(min_leaf), weights_(weights), crit_(*in.target, weights_) {}

  SplitCandidate search(GrowNode& node, RowSpan rows, ThreadPool* pool) override {
    if (!node.stats) node.stats = build(rows, pool);
    const Histogram& h = static_cast<const Histogram&>(*node.stats);
    const std::size_t n_cont = in_.features.layout->continuous().size();
    SplitCandidate cont;
    if (n_cont > 0) cont = h.best_continuous(crit_, in_.features.layout->continuous(), *in_.features.split_edges,
                                             min_leaf_, 0, n_cont);
    SplitCandidate bin;
    if (!in_.features.layout->two_valued().empty()) bin = h.best_binary(in_.features.layout->two_valued());
    // Kept for the children only when they derive theirs from it.
    if (in_.search != SplitSearch::Subtraction) node.stats.reset();
    offer(cont, bin);  // the two-valued candidate only on a strictly larger gain
    if (!in_.features.layout->categorical().empty()) {
      const std::vector<int> row_list(rows.begin(), rows.end());
      offer(cont, find_categorical_split(row_list, in_.features, *in_.target, min_leaf_, *in_.config, in_.sample_weight));
    }
    return cont;
  }

  void split(GrowNode& parent, GrowNode& left, RowSpan left_rows, bool left_searched, GrowNode& right,
             RowSpan right_rows, bool right_searched, ThreadPool* pool) override {
    if (in_.search != SplitSearch::Subtraction || !parent.stats || (!left_searched && !right_searched)) {
      parent.stats.reset();
      return;
    }
    // The child with fewer rows is built from them; the other is the parent minus it.
    const bool left_small = left_rows.size() <= right_rows.size();
    GrowNode& small = left_small ? left : right;
    GrowNode& large = left_small ? right : left;
    small.stats = build(left_small ? left_rows : right_rows, pool);
    if (left_small ? right_searched : left_searched) {
      auto derived = std::make_unique<Histogram>(in_.features.layout->continuous().size(), in_.config->n_bins,
                                                 in_.features.layout->two_valued().size());
      derived->subtract(static_cast<const Histogram&>(*parent.stats), static_cast<const Histogram&>(*small.stats), 0,
                        in_.features.layout->continuous().size(), true);
      large.stats = std::move(derived);
    }
    if (!(left_small ? left_searched : right_searched)) small.stats.reset();
    parent.stats.reset();
  }

  bool searches_ahead() const override { return in_.search != SplitSearch::Subtraction; }

 private:
  /// The histogram of `rows`: node totals and two-valued sides in one task, the continuous
  /// positions in runs on `pool` when the node is large enough; the tasks write disjoint slots, so
  /// every thread count gives the same bits.
  std::unique_ptr<Histogram> build(RowSpan rows, ThreadPool* pool) const {
    const std::size_t n_cont = in_.features.layout->continuous().size();
    const std::size_t n_binary = in_.features.layout->two_valued().size();
    auto h = std::make_unique<Histogram>(n_cont, in_.config->n_bins, n_binary);
    const auto totals_and_binary = [&] {
      h->add_totals(crit_, weights_, rows);
      if (n_binary == 0) return;
      if (in_.X_z != nullptr) {
        const Eigen::MatrixXd& Z = *in_.X_z;
        const std::vector<int>& features = in_.features.layout->two_valued();
        h->add_binary(crit_, weights_, rows, n_binary, [&](int r, std::size_t k) {
          const double z = Z(r, features[k]);
          return std::isnan(z) ? 2 : (z <= 0.0 ? 1 : 0);
        });
      } else {
        const CodeMatrix& flags = *in_.features.flags;
        h->add_binary(crit_, weights_, rows, n_binary,
                      [&](int r, std::size_t k) { return static_cast<int>(flags(r, static_cast<Eigen::Index>(k))); });
      }
    };
    const bool parallel = pool != nullptr && pool->size() >= 2 && n_cont >= 2 && rows.size() * n_cont >= kMinParallelWork;
    if (!parallel) {
      totals_and_binary();
      h->add_positions(crit_, weights_, rows, *in_.features.codes, 0, n_cont);
      return h;
    }
    const auto runs = split_range(static_cast<std::ptrdiff_t>(n_cont), pool->size(), 1);
    run_tasks(pool, static_cast<int>(runs.size()) + 1, [&](int t) {
      if (t == static_cast<int>(runs.size())) {
        totals_and_binary();
        return;
      }
      const auto& run = runs[static_cast<std::size_t>(t)];
      h->add_positions(crit_, weights_, rows, *in_.features.codes, static_cast<std::size_t>(run.first),
                       static_cast<std::size_t>(run.second));
    });
    return h;
  }

  const GrowInputs& in_;
  std::int32_t min_leaf_;
  Weights weights_;
  Criterion crit_;
};

/// The fast search under the variance criterion: gain histograms (gain_histogram.hpp), the smaller
/// child's built from its rows and the larger child's derived from its parent's. Rows of weight 0
/// add zeros, so they are not filtered out.
template <bool kWeighted>
class SubtractionSearch final : public NodeSearch {
 public:
  using Histogram = GainHistogram<kWeighted>;
  using CategoryWeights = std::conditional_t<kWeighted, SampleWeights, UnitWeights>;
  using Categories = CategoryHistogram<VarianceCriterion<CategoryWeights>, CategoryWeights>;

  SubtractionSearch(const GrowInputs& in, std::int32_t min_leaf, const CodeMatrix& flags, bool codes_have_missing,
                    ShardSums* shards)
      : in_(in),
        min_leaf_(min_leaf),
        flags_(flags),
        layout_(in.features.layout->continuous().size(), in.features.layout->two_valued().size(), in.config->n_bins,
                codes_have_missing),
        target_(in.target->data()),
        weight_(kWeighted ? in.sample_weight->data() : nullptr),
        shards_(shards),
        category_weights_(row_weights<kWeighted>(in)),
        category_crit_(*in.target, category_weights_) {}

  SplitCandidate search(GrowNode& node, RowSpan rows, ThreadPool* pool) override {
    if (!node.stats) node.stats = build_total(rows, pool);
    const Histogram& h = static_cast<const Histogram&>(*node.stats);
    SplitCandidate cont;
    if (layout_.n_cont > 0) {
      cont = h.best_continuous(in_.features.layout->continuous(), *in_.features.split_edges, min_leaf_, 0,
                               layout_.n_cont);
    }
    SplitCandidate bin;
    if (layout_.n_binary > 0) bin = h.best_binary(in_.features.layout->two_valued());
    offer(cont, bin);  // the two-valued candidate only on a strictly larger gain
    if (!in_.features.layout->categorical().empty()) offer(cont, best_categorical(node, rows));
    return cont;
  }

  void split(GrowNode& parent, GrowNode& left, RowSpan left_rows, bool left_searched, GrowNode& right,
             RowSpan right_rows, bool right_searched, ThreadPool* pool) override {
    if (shards_ != nullptr && !in_.features.layout->categorical().empty()) {
      // Left pending like the histograms: summed over the shards by complete().
      for (auto [child, rows, searched] : {std::tuple{&left, left_rows, left_searched},
                                           std::tuple{&right, right_rows, right_searched}}) {
        if (!searched) continue;
        child->category_stats = build_categories(rows);
        child->category_partial = true;
      }
    }
    if (!parent.stats || (!left_searched && !right_searched)) {
      parent.stats.reset();
      return;
    }
    // The child with fewer rows (over every shard) is built from them; the other is the parent
    // minus it.
    const bool left_small = parent.size_left <= parent.size_right;
    GrowNode& small = left_small ? left : right;
    GrowNode& large = left_small ? right : left;
    if (shards_ != nullptr) {
      // Left pending: the histograms of every split of a level are summed over the shards in one
      // exchange (complete) before the next level's searches.
      small.stats = build(left_small ? left_rows : right_rows, pool);
      small.partial = true;
      if (left_small ? right_searched : left_searched) {
        large.parent_stats = std::move(parent.stats);
        large.sibling = &small;
      }
      small.drop_stats = !(left_small ? left_searched : right_searched);
      parent.stats.reset();
      return;
    }
    small.stats = build_total(left_small ? left_rows : right_rows, pool);
    if (left_small ? right_searched : left_searched) {
      auto derived = std::make_unique<Histogram>(layout_);
      derived->subtract(static_cast<const Histogram&>(*parent.stats), static_cast<const Histogram&>(*small.stats));
      large.stats = std::move(derived);
    }
    if (!(left_small ? left_searched : right_searched)) small.stats.reset();
    parent.stats.reset();
  }

  bool searches_ahead() const override { return true; }

  void complete(std::deque<GrowNode>& queue) override {
    if (shards_ == nullptr) return;
    complete_categories(queue);
    std::vector<GrowNode*> partial;
    for (GrowNode& node : queue) {
      if (node.partial) partial.push_back(&node);
    }
    if (!partial.empty()) {
      const std::size_t size = static_cast<Histogram&>(*partial.front()->stats).size();
      std::vector<double> sums(partial.size() * size);
      for (std::size_t k = 0; k < partial.size(); ++k) {
        const double* h = static_cast<Histogram&>(*partial[k]->stats).data();
        std::copy(h, h + size, sums.data() + k * size);
      }
      shards_->sum(sums.data(), sums.size());
      for (std::size_t k = 0; k < partial.size(); ++k) {
        double* h = static_cast<Histogram&>(*partial[k]->stats).data();
        std::copy(sums.data() + k * size, sums.data() + (k + 1) * size, h);
        partial[k]->partial = false;
      }
    }
    for (GrowNode& node : queue) {
      if (!node.parent_stats) continue;
      auto derived = std::make_unique<Histogram>(layout_);
      derived->subtract(static_cast<const Histogram&>(*node.parent_stats),
                        static_cast<const Histogram&>(*node.sibling->stats));
      node.stats = std::move(derived);
      node.parent_stats.reset();
      node.sibling = nullptr;
    }
    for (GrowNode& node : queue) {
      if (node.drop_stats) node.stats.reset();
      node.drop_stats = false;
    }
  }

 private:
  /// The best categorical split of `node`, from its rows' statistics (or, over row shards, the
  /// totals complete() made of them; the root's are summed here, on the grower's thread).
  SplitCandidate best_categorical(GrowNode& node, RowSpan rows) const {
    if (!node.category_stats) {
      auto h = build_categories(rows);
      if (shards_ != nullptr) {
        std::vector<double> sums(h->packed_size());
        h->pack(sums.data());
        shards_->sum(sums.data(), sums.size());
        h->unpack(sums.data());
      }
      node.category_stats = std::move(h);
    }
    const SplitCandidate best = static_cast<const Categories&>(*node.category_stats)
                                    .best(category_crit_, in_.features.layout->categorical(), min_leaf_);
    node.category_stats.reset();
    return best;
  }

  /// The categorical statistics of `rows`, in row order (as the search from rows builds them).
  std::unique_ptr<Categories> build_categories(RowSpan rows) const {
    auto h = std::make_unique<Categories>(in_.features.layout->categorical().size());
    h->add_rows(category_crit_, category_weights_, rows, *in_.features.category_codes, *in_.target);
    return h;
  }

  /// Sums the queued nodes' pending categorical statistics over the shards, in one exchange.
  void complete_categories(std::deque<GrowNode>& queue) {
    std::vector<Categories*> partial;
    for (GrowNode& node : queue) {
      if (!node.category_partial) continue;
      partial.push_back(static_cast<Categories*>(node.category_stats.get()));
      node.category_partial = false;
    }
    if (partial.empty()) return;
    const std::size_t size = partial.front()->packed_size();
    std::vector<double> sums(partial.size() * size);
    for (std::size_t k = 0; k < partial.size(); ++k) partial[k]->pack(sums.data() + k * size);
    shards_->sum(sums.data(), sums.size());
    for (std::size_t k = 0; k < partial.size(); ++k) partial[k]->unpack(sums.data() + k * size);
  }

  /// The histogram of `rows` and, with shards, of the other shards' rows of the node: the sum of
  /// every shard's histogram (the subtraction then derives totals from totals).
  std::unique_ptr<Histogram> build_total(RowSpan rows, ThreadPool* pool) const {
    std::unique_ptr<Histogram> h = build(rows, pool);
    if (shards_ != nullptr) shards_->sum(h->data(), h->size());
    return h;
  }

  /// The histogram of `rows`. Its rows are cut into chunks of kChunkRows: the first chunk's sums
  /// are accumulated in the histogram itself, every later chunk's in a histogram of its own that is
  /// then added, chunk by chunk in row order. The cut depends only on the node's row count, so the
  /// sums are the same on any number of threads: on `pool` the chunks are accumulated side by side
  /// (a node of one chunk has its positions split into runs instead, which leaves every slot's sum
  /// to one task) and the chunk histograms added slot range by slot range.
  std::unique_ptr<Histogram> build(RowSpan rows, ThreadPool* pool) const {
    auto h = std::make_unique<Histogram>(layout_);
    const std::size_t m = rows.size();
    const std::size_t n_chunks = std::max<std::size_t>(1, (m + kChunkRows - 1) / kChunkRows);
    const bool on_pool =
        pool != nullptr && pool->size() >= 2 && m * (layout_.n_cont + layout_.n_binary) >= kMinParallelWork;
    if (n_chunks == 1) {
      if (!on_pool || layout_.n_cont < 2) {
        fill(*h, rows);
      } else {
        fill_by_runs(*h, rows, pool);
      }
    } else if (!on_pool) {
      fill(*h, chunk(rows, 0));
      Histogram part(layout_);
      for (std::size_t j = 1; j < n_chunks; ++j) {
        part.clear();
        fill(part, chunk(rows, j));
        h->add(part, 0, part.size());
      }
    } else {
      fill_by_waves(*h, rows, n_chunks, pool);
    }
    return h;
  }

  /// Chunk j of `rows`: kChunkRows rows from position j * kChunkRows (fewer in the last).
  static RowSpan chunk(RowSpan rows, std::size_t j) {
    const std::size_t begin = j * kChunkRows;
    return RowSpan{rows.first + begin, std::min(kChunkRows, rows.size() - begin)};
  }

  /// Adds the node totals and two-valued sides of `span` to `into`.
  void add_totals_and_binary(Histogram& into, RowSpan span) const {
    into.add_totals(span, target_, weight_);
    if (layout_.n_binary > 0) into.add_binary(span, target_, weight_, flags_);
  }

  /// Adds every sum of `span` to `into`: totals, two-valued sides and continuous positions.
  void fill(Histogram& into, RowSpan span) const {
    add_totals_and_binary(into, span);
    into.add_positions(span, target_, weight_, *in_.features.codes, 0, layout_.n_cont);
  }

  /// Adds every sum of `rows` (one chunk) to `h`, the continuous positions in runs of columns on
  /// `pool` (the first run's task adds the totals and two-valued sides too).
  void fill_by_runs(Histogram& h, RowSpan rows, ThreadPool* pool) const {
    const auto runs = split_range(static_cast<std::ptrdiff_t>(layout_.n_cont), pool->size(), 1);
    run_tasks(pool, static_cast<int>(runs.size()), [&](int t) {
      const auto& run = runs[static_cast<std::size_t>(t)];
      if (t == 0) add_totals_and_binary(h, rows);
      h.add_positions(rows, target_, weight_, *in_.features.codes, static_cast<std::size_t>(run.first),
                      static_cast<std::size_t>(run.second));
    });
  }

  /// Adds every sum of `rows` (n_chunks chunks) to `h` on `pool`, in waves of chunks, so that a
  /// bounded number of chunk histograms exist at once (and enough per wave that the workers finish
  /// together); a node of few chunks has each chunk's positions split into runs as well. Every slot
  /// of a chunk's histogram is cleared and filled by one task, and within a wave the chunk
  /// histograms are added in chunk order, slot range by slot range.
  void fill_by_waves(Histogram& h, RowSpan rows, std::size_t n_chunks, ThreadPool* pool) const {
    const std::size_t n_cont = layout_.n_cont;
    const auto workers = static_cast<std::size_t>(pool->size());
    const std::size_t wave = 8 * workers;
    const auto runs = split_range(static_cast<std::ptrdiff_t>(n_cont),
                                  n_chunks < 4 * workers && n_cont >= 2 ? pool->size() : 1, 1);
    const std::size_t n_runs = runs.size();
    std::vector<std::unique_ptr<Histogram>> parts;
    for (std::size_t first = 0; first < n_chunks; first += wave) {
      const std::size_t last = std::min(n_chunks, first + wave);
      parts.resize(last - first);
      for (std::size_t j = std::max<std::size_t>(first, 1); j < last; ++j) {
        if (!parts[j - first]) parts[j - first] = std::make_unique<Histogram>(layout_);
      }
      run_tasks(pool, static_cast<int>((last - first) * n_runs), [&](int t) {
        const std::size_t j = first + static_cast<std::size_t>(t) / n_runs;
        const auto& run = runs[static_cast<std::size_t>(t) % n_runs];
        const auto c_begin = static_cast<std::size_t>(run.first);
        const auto c_end = static_cast<std::size_t>(run.second);
        Histogram& into = j == 0 ? h : *parts[j - first];
        if (j != 0) into.clear_positions(c_begin, c_end);
        if (c_begin == 0) {
          if (j != 0) into.clear_totals_and_binary();
          add_totals_and_binary(into, chunk(rows, j));
        }
        into.add_positions(chunk(rows, j), target_, weight_, *in_.features.codes, c_begin, c_end);
      });
      const auto ranges = split_range(static_cast<std::ptrdiff_t>(h.size()), pool->size(), 1024);
      run_tasks(pool, static_cast<int>(ranges.size()), [&](int t) {
        const auto& range = ranges[static_cast<std::size_t>(t)];
        for (std::size_t j = std::max<std::size_t>(first, 1); j < last; ++j) {
          h.add(*parts[j - first], static_cast<std::size_t>(range.first), static_cast<std::size_t>(range.second));
        }
      });
    }
  }

  const GrowInputs& in_;
  std::int32_t min_leaf_;
  const CodeMatrix& flags_;  ///< two-valued sides of every row (0, 1 or 2)
  GainLayout layout_;
  const double* target_;     ///< one target value per row
  const double* weight_;     ///< one weight per row (weighted searches only)
  ShardSums* shards_;        ///< the exchange of the other shards' histograms, or null
  CategoryWeights category_weights_;                  ///< row weights of the categorical statistics
  VarianceCriterion<CategoryWeights> category_crit_;  ///< their criterion (reads category_weights_)
};

/// The search `in` asks for: histograms under the variance criterion, the rows otherwise.
/// `flags` (the two-valued sides of every row) and `codes_have_missing` serve the fast search.
std::unique_ptr<NodeSearch> make_node_search(const GrowInputs& in, std::int32_t min_leaf, const CodeMatrix& flags,
                                             bool codes_have_missing, ShardSums* shards) {
  if (shards != nullptr && (in.search != SplitSearch::Subtraction || in.config->split_criterion == SplitAbsDeviation)) {
    // Only the gain histograms are sums that shards can add; the other searches read rows.
    throw std::invalid_argument("a tree over row shards needs the variance criterion's histogram search");
  }
  if (in.search == SplitSearch::Rows || in.config->split_criterion == SplitAbsDeviation) {
    return std::make_unique<RowSearch>(in, min_leaf);
  }
  if (in.search == SplitSearch::Subtraction) {
    if (in.sample_weight != nullptr) {
      return std::make_unique<SubtractionSearch<true>>(in, min_leaf, flags, codes_have_missing, shards);
    }
    return std::make_unique<SubtractionSearch<false>>(in, min_leaf, flags, codes_have_missing, shards);
  }
  if (in.sample_weight != nullptr) {
    return std::make_unique<HistogramSearch<SampleWeights>>(in, min_leaf, SampleWeights{*in.sample_weight});
  }
  return std::make_unique<HistogramSearch<UnitWeights>>(in, min_leaf, UnitWeights{});
}

}  // namespace

TreeGrower::TreeGrower(const GrowInputs& inputs) : in_(inputs) {
  check_grow_inputs(in_);
  const std::vector<Eigen::VectorXd>* split_edges = in_.features.split_edges;
  if (split_edges == nullptr || split_edges->size() != in_.features.layout->continuous().size()) {
    throw std::invalid_argument("split values must have one entry per continuous feature");
  }
  if (in_.facts != nullptr) {
    counts_every_row_ = in_.sample_weight == nullptr || in_.facts->every_weight_positive;
  } else {
    counts_every_row_ = in_.sample_weight == nullptr || (in_.sample_weight->array() > 0.0).all();
  }
  // The fast search reads every row's two-valued sides as flags and needs to know whether any code
  // marks a missing entry; both are checked here once per tree unless the caller vouches for them.
  if (in_.search == SplitSearch::Subtraction && in_.config->split_criterion != SplitAbsDeviation) {
    if (in_.X_z != nullptr) {
      own_flags_ = whitened_at_most_zero(*in_.X_z, in_.features.layout->two_valued());
    } else if (in_.facts == nullptr) {
      check_gain_flags(*in_.features.flags);
    }
    if (in_.facts == nullptr) codes_have_missing_ = check_gain_codes(*in_.features.codes, in_.config->n_bins);
  }
  if (in_.facts != nullptr) codes_have_missing_ = in_.facts->codes_have_missing;
  if (in_.facts != nullptr) shards_ = in_.facts->shards;
}

TreeGrower::~TreeGrower() = default;

void TreeGrower::size_tree() {
  if (in_.config->auto_tune) {
    const auto n_rows = total_over_shards(shards_, static_cast<std::int64_t>(in_.n_rows));
    const auto p = PartitionTree::auto_tune_params(static_cast<int>(n_rows), in_.n_features, true);
    leaf_budget_ = p.first;
    min_leaf_ = p.second;
  } else {
    leaf_budget_ = in_.config->n_partitions;
    min_leaf_ = in_.config->min_samples_leaf;
  }
}

void TreeGrower::start() {
  const auto n = static_cast<std::int32_t>(in_.n_rows);
  tree_.n_features = in_.n_features;
  tree_.features = *in_.features.layout;
  tree_.feature_importances.assign(static_cast<std::size_t>(in_.n_features), 0.0);

  // Node storage is reserved once for 2 * leaf_budget nodes (a negative budget fails like the
  // container does). With min_leaf >= 1 every leaf holds a row, so a tree never needs more than
  // 2 * n nodes; the reservation is capped there to avoid huge allocations for huge budgets.
  // Children are addressed by index, so growth beyond the reservation would still be safe.
  const std::int64_t want = 2 * static_cast<std::int64_t>(leaf_budget_);
  if (want < 0) throw std::length_error("vector::reserve");
  std::int64_t reserve = std::max<std::int64_t>(want, 1);
  if (min_leaf_ >= 1) reserve = std::min<std::int64_t>(reserve, 2 * std::max<std::int64_t>(n, 1));
  tree_.nodes.reserve(static_cast<std::size_t>(reserve));
  tree_.nodes.emplace_back();

  // Split values at the boundaries between the codes the split search scores.
  tree_.edges = *in_.features.split_edges;
  tree_.n_bins = in_.config->n_bins;

  // Every row's id is written when its leaf is made (every row ends in one), so the ids and the
  // scratch buffers are left uninitialised: a tree of a large data set would otherwise pay a pass
  // over each of them per round.
  // With a sample, the row index holds the sampled rows only: no pass of the build reads another.
  ids_.resize(n);
  n_index_ = in_.rows != nullptr ? in_.rows->size() : static_cast<std::size_t>(n);
  order_.reset(new std::int32_t[n_index_]);
  if (in_.rows != nullptr) {
    std::copy(in_.rows->begin(), in_.rows->end(), order_.get());
  } else {
    for_rows_on_pool(n_index_, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) order_[i] = static_cast<std::int32_t>(i);
    });
  }
  scratch_.reset(new std::int32_t[n_index_]);
  if (in_.pool != nullptr && in_.pool->size() >= 2 && n_index_ >= kMinParallelRoute) {
    scratch_right_.reset(new std::int32_t[n_index_]);
  }
  search_ = make_node_search(in_, min_leaf_, in_.X_z != nullptr ? own_flags_ : *in_.features.flags,
                             codes_have_missing_, shards_);
  GrowNode root;
  root.end = static_cast<std::int32_t>(n_index_);
  queue_.push_back(std::move(root));
}

RowSpan TreeGrower::rows_of(const GrowNode& node) const {
  return RowSpan{order_.get() + node.begin, static_cast<std::size_t>(node.end - node.begin)};
}

std::int64_t TreeGrower::counted(RowSpan rows) const {
  if (counts_every_row_) return static_cast<std::int64_t>(rows.size());
  std::int64_t k = 0;
  for (const std::int32_t r : rows) k += (*in_.sample_weight)[r] > 0.0 ? 1 : 0;
  return k;
}

bool TreeGrower::searchable(GrowNode& node) const {
  // Asked of every queued node on every step, so a weighted count is made once per node.
  if (node.n_counted < 0) {
    // Over shards the root's count is known from the preparation; other nodes' come from routing.
    const bool known = shards_ != nullptr && node.node == 0 && in_.facts->root_counted >= 0;
    node.n_counted = known ? in_.facts->root_counted : total_over_shards(shards_, counted(rows_of(node)));
  }
  return node.n_counted >= 2 * static_cast<std::int64_t>(min_leaf_) && node.depth < in_.config->max_depth;
}

bool TreeGrower::budget_exhausted(std::int64_t n_queued) const {
  // Every queued node will be a leaf at least: a split adds one leaf to those.
  return static_cast<std::int64_t>(n_leaves_) + 1 + n_queued >= leaf_budget_;
}

std::int64_t TreeGrower::room(std::int64_t n_queued) const {
  // leaves + 1 + queued grows by one per split and never shrinks, so at most this many more splits
  // can happen.
  return static_cast<std::int64_t>(leaf_budget_) - (static_cast<std::int64_t>(n_leaves_) + 1 + n_queued);
}

void TreeGrower::search_ahead(GrowNode& node, std::int64_t n_queued) {
  // A node's candidates depend only on its own rows, so searching the nodes queued behind it now
  // changes nothing but the time; searching more of them than there is room for would be wasted.
  // Over row shards the nodes are always searched in batches (a level at a time), once their
  // statistics are complete; every exchange happens on this thread, in the same order on every shard.
  if (shards_ != nullptr) search_->complete(queue_);
  std::vector<GrowNode*> batch{&node};
  if ((in_.pool != nullptr || shards_ != nullptr) && search_->searches_ahead()) {
    const std::int64_t limit = room(n_queued);
    for (auto it = queue_.begin(); it != queue_.end() && static_cast<std::int64_t>(batch.size()) < limit; ++it) {
      if (!it->searched && searchable(*it)) batch.push_back(&*it);
    }
  }
  // A lone node splits its work across the pool instead.
  ThreadPool* inner = batch.size() == 1 ? in_.pool : nullptr;
  run_tasks(batch.size() == 1 ? nullptr : in_.pool, static_cast<int>(batch.size()), [&](int k) {
    GrowNode& task = *batch[static_cast<std::size_t>(k)];
    task.split = search_->search(task, rows_of(task), inner);
    task.searched = true;
  });
}

namespace {

/// Stable partition of src[0, len) by side(r) (1: left, 0: right): the left rows go to `left`, the
/// right rows to `right`, both in their order; returns the number sent left. `left` may be `src`
/// itself (a row is written at or before the entry just read). Every row is written to both
/// outputs and only the matching count advances, so the loop has no branch to mispredict.
template <class Side>
std::size_t partition_stable(const std::int32_t* src, std::size_t len, std::int32_t* left, std::int32_t* right,
                             Side side) {
  std::size_t nl = 0;
  for (std::size_t i = 0; i < len; ++i) {
    const std::int32_t r = src[i];
    const std::size_t l = side(r);
    left[nl] = r;
    right[i - nl] = r;  // the rows read so far that went right
    nl += l;
  }
  return nl;
}

}  // namespace

std::size_t TreeGrower::partition_by(const SplitCandidate& best, const std::int32_t* src, std::size_t len,
                                     std::int32_t* left, std::int32_t* right, std::int64_t& missing) const {
  const std::size_t missing_left = best.missing_left ? 1 : 0;
  // The split's column is read where its kind keeps it: position `pos` of the codes or the flags.
  const FeatureLayout& layout = *in_.features.layout;
  const auto pos = static_cast<Eigen::Index>(layout.position(best.feature));
  std::int64_t m = 0;
  std::size_t nl = 0;
  if (best.categorical_split) {
    // By internal code, whatever else the rows are routed by: a code the split sends neither way
    // (the missing code: the search puts every other code in a set) goes where missing rows go.
    const CodeMatrix& codes = *in_.features.category_codes;
    const std::uint8_t* base = codes.data() + pos;
    const auto stride = static_cast<std::size_t>(codes.cols());
    nl = partition_stable(src, len, left, right, [&](std::int32_t r) {
      const unsigned c = base[static_cast<std::size_t>(r) * stride];
      const std::size_t l = has_code(best.left_codes, c) ? 1 : 0;
      const std::size_t miss = (l | (has_code(best.right_codes, c) ? 1 : 0)) ^ 1;
      m += static_cast<std::int64_t>(miss);
      return l | (miss & missing_left);
    });
  } else if (in_.X_z != nullptr) {
    const double* col = in_.X_z->col(best.feature).data();
    const double threshold = best.threshold;
    // NaN compares false, so a missing row goes left exactly when missing rows do.
    nl = partition_stable(src, len, left, right, [&](std::int32_t r) {
      const double v = col[r];
      const std::size_t miss = std::isnan(v) ? 1 : 0;
      m += static_cast<std::int64_t>(miss);
      return static_cast<std::size_t>(v <= threshold) | (miss & missing_left);
    });
  } else {
    const bool binary = layout.kind(best.feature) == FeatureKind::TwoValued;
    const CodeMatrix& matrix = binary ? *in_.features.flags : *in_.features.codes;
    const std::uint8_t* base = matrix.data() + pos;
    const auto stride = static_cast<std::size_t>(matrix.cols());
    if (binary) {
      // Flag 1 goes left, 0 right, 2 (missing) where missing rows go.
      nl = partition_stable(src, len, left, right, [&](std::int32_t r) {
        const unsigned f = base[static_cast<std::size_t>(r) * stride];
        const std::size_t miss = f == 2 ? 1 : 0;
        m += static_cast<std::int64_t>(miss);
        return (static_cast<std::size_t>(f != 0) & (miss ^ 1)) | (miss & missing_left);
      });
    } else {
      // Codes up to the split's last left code go left; kMissingCode, where it marks missing rows,
      // lies above every left code and goes where missing rows go.
      const unsigned last_left = static_cast<unsigned>(best.bin);
      if (codes_have_missing_ && codes_mark_missing(tree_.edges[static_cast<std::size_t>(pos)])) {
        nl = partition_stable(src, len, left, right, [&](std::int32_t r) {
          const unsigned b = base[static_cast<std::size_t>(r) * stride];
          const std::size_t miss = b == kMissingCode ? 1 : 0;
          m += static_cast<std::int64_t>(miss);
          return static_cast<std::size_t>(b <= last_left) | (miss & missing_left);
        });
      } else {
        nl = partition_stable(src, len, left, right, [&](std::int32_t r) {
          return static_cast<std::size_t>(base[static_cast<std::size_t>(r) * stride] <= last_left);
        });
      }
    }
  }
  missing += m;
  return nl;
}

void TreeGrower::route_ahead(GrowNode& node, std::int64_t n_queued) {
  // Partitioning a node's range changes no other node's rows, and a node that ends a leaf after
  // all keeps its rows (in another order, which no id depends on); its statistics were made before.
  // Over row shards the nodes are routed in batches too, their sides counted in one exchange.
  std::vector<GrowNode*> batch{&node};
  if ((in_.pool != nullptr || shards_ != nullptr) && search_->searches_ahead()) {
    const std::int64_t limit = room(n_queued);
    for (auto it = queue_.begin(); it != queue_.end() && static_cast<std::int64_t>(batch.size()) < limit; ++it) {
      if (it->searched && it->split.valid && !it->routed) batch.push_back(&*it);
    }
  }
  // A lone node splits its rows across the pool instead.
  ThreadPool* inner = batch.size() == 1 ? in_.pool : nullptr;
  run_tasks(batch.size() == 1 ? nullptr : in_.pool, static_cast<int>(batch.size()),
            [&](int k) { route(*batch[static_cast<std::size_t>(k)], inner); });
  if (shards_ != nullptr) {
    // The sides over the whole table decide the leaf sizes, the side missing values take and
    // which child's histogram is built.
    std::vector<double> totals(5 * batch.size());
    for (std::size_t k = 0; k < batch.size(); ++k) {
      const GrowNode& b = *batch[k];
      const double counts[5] = {static_cast<double>(b.n_missing), static_cast<double>(b.n_left),
                                static_cast<double>(b.n_right), static_cast<double>(b.size_left),
                                static_cast<double>(b.size_right)};
      std::copy(counts, counts + 5, totals.data() + 5 * k);
    }
    shards_->sum(totals.data(), totals.size());
    for (std::size_t k = 0; k < batch.size(); ++k) {
      GrowNode& b = *batch[k];
      const double* t = totals.data() + 5 * k;
      b.n_missing = static_cast<std::int64_t>(t[0]);
      b.n_left = static_cast<std::int64_t>(t[1]);
      b.n_right = static_cast<std::int64_t>(t[2]);
      b.size_left = static_cast<std::int64_t>(t[3]);
      b.size_right = static_cast<std::int64_t>(t[4]);
    }
  }
  for (GrowNode* b : batch) settle(*b);
}

void TreeGrower::route(GrowNode& node, ThreadPool* pool) {
  SplitCandidate& best = node.split;
  std::int32_t* rows = order_.get() + node.begin;
  const auto n = static_cast<std::size_t>(node.end - node.begin);
  const auto route_range = [&](const std::int32_t* src, std::size_t len, std::int32_t* left, std::int32_t* right,
                               std::int64_t& missing) { return partition_by(best, src, len, left, right, missing); };
  std::int64_t n_missing = 0;
  std::size_t nl = 0;
  if (pool == nullptr || pool->size() < 2 || n < kMinParallelRoute) {
    // Left rows move forward in place, right rows wait in the node's part of the scratch buffer.
    std::int32_t* rights = scratch_.get() + node.begin;
    nl = route_range(rows, n, rows, rights, n_missing);
    std::copy(rights, rights + (n - nl), rows + nl);
  } else {
    // Runs of rows partitioned side by side into the two scratch buffers, then copied to their
    // places: a stable partition is unique, so the rows end where the serial pass puts them.
    const auto runs = split_range(static_cast<std::ptrdiff_t>(n), pool->size(), static_cast<std::ptrdiff_t>(kMinParallelRoute / 2));
    const std::size_t n_runs = runs.size();
    std::vector<std::size_t> run_left(n_runs, 0);
    std::vector<std::int64_t> run_missing(n_runs, 0);
    std::int32_t* lefts = scratch_.get() + node.begin;
    std::int32_t* rights = scratch_right_.get() + node.begin;
    run_tasks(pool, static_cast<int>(n_runs), [&](int t) {
      const auto& run = runs[static_cast<std::size_t>(t)];
      const auto b = static_cast<std::size_t>(run.first);
      run_left[static_cast<std::size_t>(t)] = route_range(rows + b, static_cast<std::size_t>(run.second) - b, lefts + b,
                                                          rights + b, run_missing[static_cast<std::size_t>(t)]);
    });
    for (std::size_t t = 0; t < n_runs; ++t) {
      nl += run_left[t];
      n_missing += run_missing[t];
    }
    run_tasks(pool, static_cast<int>(n_runs), [&](int t) {
      std::size_t left_at = 0;
      std::size_t right_at = nl;
      for (std::size_t u = 0; u < static_cast<std::size_t>(t); ++u) {
        left_at += run_left[u];
        right_at += static_cast<std::size_t>(runs[u].second - runs[u].first) - run_left[u];
      }
      const auto& run = runs[static_cast<std::size_t>(t)];
      const auto b = static_cast<std::size_t>(run.first);
      const std::size_t kl = run_left[static_cast<std::size_t>(t)];
      const std::size_t kr = static_cast<std::size_t>(run.second) - b - kl;
      std::copy(lefts + b, lefts + b + kl, rows + left_at);
      std::copy(rights + b, rights + b + kr, rows + right_at);
    });
  }
  const std::size_t nr = n - nl;
  node.mid = static_cast<std::int32_t>(node.begin + static_cast<std::int32_t>(nl));
  node.n_left = counted(RowSpan{rows, nl});
  node.n_right = counted(RowSpan{rows + nl, nr});
  node.size_left = static_cast<std::int64_t>(nl);
  node.size_right = static_cast<std::int64_t>(nr);
  node.n_missing = n_missing;
}

void TreeGrower::settle(GrowNode& node) {
  // A split whose node held no row missing its feature learned nothing about them: a missing
  // value met later goes to the child with more training rows (ties: right), the rule a reader
  // of a file without stored directions can rebuild from the training partition ids.
  if (node.n_missing == 0) node.split.missing_left = node.size_left > node.size_right;
  node.routed = true;
}

void TreeGrower::make_leaf(const GrowNode& node) {
  TreeNode& tree_node = tree_.nodes[static_cast<std::size_t>(node.node)];
  tree_node.is_leaf = true;
  tree_node.partition_id = n_leaves_;
  // The leaf's rows keep their place in the row index from now on; finish() writes their ids.
  leaves_.push_back(LeafRows{node.begin, node.end, n_leaves_});
  ++n_leaves_;
}

void TreeGrower::split(GrowNode& node) {
  const std::int32_t mid = node.mid;
  const SplitCandidate& best = node.split;
  const auto left_idx = static_cast<std::int32_t>(tree_.nodes.size());
  {
    TreeNode& tree_node = tree_.nodes[static_cast<std::size_t>(node.node)];
    tree_node.feature = best.feature;
    tree_node.threshold = best.threshold;
    tree_node.binary_split = best.binary_split;
    tree_node.missing_left = best.missing_left;
    tree_node.left = left_idx;
    tree_node.right = left_idx + 1;
    if (best.categorical_split) {
      // The node keeps level codes, which prediction reads; the internal codes stay here.
      tree_node.categorical_split = true;
      const auto pos = static_cast<std::size_t>(in_.features.layout->position(best.feature));
      level_sets((*in_.features.level_coding)[pos], best.left_codes, best.right_codes, tree_node.left_levels,
                 tree_node.right_levels);
    }
  }
  if (in_.rows != nullptr) {
    // The rows outside the sample are routed by codes too once the tree is finished.
    splits_.resize(tree_.nodes.size());
    splits_[static_cast<std::size_t>(node.node)] = best;
  }
  total_gain_ += best.gain;
  tree_.feature_importances[static_cast<std::size_t>(best.feature)] += best.gain;
  tree_.nodes.emplace_back();
  tree_.nodes.emplace_back();
  GrowNode left;
  left.node = left_idx;
  left.begin = node.begin;
  left.end = mid;
  left.depth = node.depth + 1;
  left.n_counted = node.n_left;
  GrowNode right;
  right.node = left_idx + 1;
  right.begin = mid;
  right.end = node.end;
  right.depth = node.depth + 1;
  right.n_counted = node.n_right;
  queue_.push_back(std::move(left));
  queue_.push_back(std::move(right));
  GrowNode& l = queue_[queue_.size() - 2];
  GrowNode& r = queue_.back();
  search_->split(node, l, rows_of(l), searchable(l), r, rows_of(r), searchable(r), in_.pool);
}

template <class Body>
void TreeGrower::for_rows_on_pool(std::size_t n, Body&& body) const {
  ThreadPool* pool = in_.pool;
  if (pool == nullptr || pool->size() < 2 || n < kMinParallelRoute) {
    body(std::size_t{0}, n);
    return;
  }
  const auto runs = split_range(static_cast<std::ptrdiff_t>(n), pool->size(), static_cast<std::ptrdiff_t>(kMinParallelRoute / 2));
  run_tasks(pool, static_cast<int>(runs.size()), [&](int t) {
    const auto& run = runs[static_cast<std::size_t>(t)];
    body(static_cast<std::size_t>(run.first), static_cast<std::size_t>(run.second));
  });
}

void TreeGrower::finish() {
  // The leaves' ranges cover the row index, each once: the ids of the rows at entries [begin, end)
  // are those of the leaves overlapping them, so runs of entries can be written side by side.
  std::sort(leaves_.begin(), leaves_.end(), [](const LeafRows& a, const LeafRows& b) { return a.begin < b.begin; });
  for_rows_on_pool(n_index_, [&](std::size_t begin, std::size_t end) {
    auto leaf = std::upper_bound(leaves_.begin(), leaves_.end(), begin,
                                 [](std::size_t at, const LeafRows& l) { return at < static_cast<std::size_t>(l.begin); });
    if (leaf != leaves_.begin()) --leaf;
    for (; leaf != leaves_.end() && static_cast<std::size_t>(leaf->begin) < end; ++leaf) {
      const std::size_t from = std::max(begin, static_cast<std::size_t>(leaf->begin));
      const std::size_t to = std::min(end, static_cast<std::size_t>(leaf->end));
      for (std::size_t i = from; i < to; ++i) ids_[order_[i]] = leaf->id;
    }
  });
  if (in_.rows != nullptr) route_rest();
  tree_.n_leaves = n_leaves_;
  if (total_gain_ > 0.0) {
    for (double& v : tree_.feature_importances) v /= total_gain_;
  }
  tree_.fitted = true;
}

namespace {

/// The rows 0 .. n - 1 that `sample` leaves out, ascending. Every row is written and only the count
/// of rows left out advances, so no branch depends on the draw (it would mispredict about every
/// other row of a random sample).
std::vector<std::int32_t> rows_left_out(const std::vector<std::int32_t>& sample, std::int32_t n) {
  std::vector<std::uint8_t> in_sample(static_cast<std::size_t>(n), 0);
  for (const std::int32_t r : sample) in_sample[static_cast<std::size_t>(r)] = 1;
  std::vector<std::int32_t> out(static_cast<std::size_t>(n) - sample.size() + 1);
  std::size_t k = 0;
  for (std::int32_t r = 0; r < n; ++r) {
    out[k] = r;
    k += in_sample[static_cast<std::size_t>(r)] ^ 1u;
  }
  out.resize(k);
  return out;
}

}  // namespace

void TreeGrower::route_rest() {
  // The rows left out go down the finished tree node by node, in the order the nodes were made
  // (a parent before its children), each split partitioning its range of them as route()
  // partitions the sampled rows, by the same sides. Runs of them go side by side on the pool,
  // each through the whole tree: a row's leaf depends on the row alone.
  const std::vector<TreeNode>& nodes = tree_.nodes;
  std::vector<std::int32_t> rest = rows_left_out(*in_.rows, static_cast<std::int32_t>(in_.n_rows));
  std::vector<std::int32_t> rights(rest.size());
  for_rows_on_pool(rest.size(), [&](std::size_t begin, std::size_t end) {
    std::vector<std::pair<std::size_t, std::size_t>> range(nodes.size());
    range[0] = {begin, end};
    for (std::size_t k = 0; k < nodes.size(); ++k) {
      const TreeNode& node = nodes[k];
      const auto [from, to] = range[k];
      if (node.is_leaf) {
        for (std::size_t i = from; i < to; ++i) ids_[rest[i]] = node.partition_id;
        continue;
      }
      const SplitCandidate& split = splits_[k];
      std::int64_t missing = 0;
      std::int32_t* rows = rest.data() + from;
      const std::size_t nl = partition_by(split, rows, to - from, rows, rights.data() + from, missing);
      std::copy(rights.data() + from, rights.data() + from + (to - from - nl), rows + nl);
      range[static_cast<std::size_t>(node.left)] = {from, from + nl};
      range[static_cast<std::size_t>(node.right)] = {from + nl, to};
    }
  });
}

Eigen::VectorXi TreeGrower::grow(PartitionTree& tree) {
  size_tree();
  start();
  while (!queue_.empty()) {
    interruption_point();
    // A node leaves the queue with its statistics complete (its sibling may still need them).
    if (shards_ != nullptr && (queue_.front().partial || queue_.front().parent_stats)) search_->complete(queue_);
    GrowNode node = std::move(queue_.front());
    queue_.pop_front();
    const auto n_queued = static_cast<std::int64_t>(queue_.size());
    if (!searchable(node) || budget_exhausted(n_queued)) {
      make_leaf(node);
      continue;
    }
    if (!node.searched) search_ahead(node, n_queued);
    if (!node.split.valid) {
      make_leaf(node);
      continue;
    }
    if (!node.routed) route_ahead(node, n_queued);
    if (node.n_left < min_leaf_ || node.n_right < min_leaf_) {
      make_leaf(node);
      continue;
    }
    split(node);
  }
  finish();
  tree = std::move(tree_);  // commit: a failed build leaves the caller's tree untouched
  return std::move(ids_);
}

}  // namespace quarn
