// The gathered local fit of one partition.
#include "boosted/local_fit.hpp"

#include <cmath>
#include <utility>
#include <vector>

#include "boosted/local_design.hpp"
#include "parallel/interruption.hpp"

namespace tessal::detail {
namespace {

/// Rows `rows[begin, end)` of D as a dense matrix: every column, or the listed `columns`.
Eigen::MatrixXd gather_rows(const quarn::MatrixView& D, const std::vector<Eigen::Index>& rows, Eigen::Index begin,
                            Eigen::Index end, const std::vector<std::int32_t>* columns) {
  const Eigen::Index q = columns != nullptr ? static_cast<Eigen::Index>(columns->size()) : D.cols();
  Eigen::MatrixXd out(end - begin, q);
  for (Eigen::Index c = 0; c < q; ++c) {
    const Eigen::Index j = columns != nullptr ? (*columns)[static_cast<std::size_t>(c)] : c;
    for (Eigen::Index k = begin; k < end; ++k) out(k - begin, c) = D(rows[k], j);
  }
  return out;
}

Eigen::VectorXd gather_entries(const Eigen::VectorXd& v, const std::vector<Eigen::Index>& rows, Eigen::Index begin,
                               Eigen::Index end) {
  Eigen::VectorXd out(end - begin);
  for (Eigen::Index k = begin; k < end; ++k) out[k - begin] = v[rows[k]];
  return out;
}

/// The rows a gathered fit reads: positions [begin, end) of list(), the group's rows or, with
/// sample weights, those of positive weight. A row of weight 0 would add exact zeros to the
/// weighted sums but count towards the partition's size and change the order in which the solver
/// adds the other rows; left out, it changes nothing.
struct FitRows {
  const std::vector<Eigen::Index>* group_rows = nullptr;  ///< the groups' row list
  std::vector<Eigen::Index> weighted;                     ///< the group's rows of positive sample weight
  bool filtered = false;                                  ///< the fit reads `weighted`
  Eigen::Index begin = 0;                                 ///< first position read
  Eigen::Index end = 0;                                   ///< one past the last

  /// The row list the positions refer to.
  const std::vector<Eigen::Index>& list() const { return filtered ? weighted : *group_rows; }
  /// The rows read.
  Eigen::Index size() const { return end - begin; }
};

/// The rows of group g that the fit reads (every one, or those of positive sample weight).
FitRows rows_read(const RowGroups& groups, std::size_t g, const Eigen::VectorXd* sample_weight) {
  FitRows out;
  out.group_rows = &groups.rows;
  out.begin = groups.offsets[g];
  out.end = groups.offsets[g + 1];
  if (sample_weight == nullptr) return out;
  out.weighted.reserve(static_cast<std::size_t>(out.end - out.begin));
  for (Eigen::Index k = out.begin; k < out.end; ++k) {
    if ((*sample_weight)[groups.rows[k]] > 0.0) out.weighted.push_back(groups.rows[k]);
  }
  out.filtered = true;
  out.begin = 0;
  out.end = static_cast<Eigen::Index>(out.weighted.size());
  return out;
}

/// Records in model.fill each feature column's mean over the observed entries of the gathered
/// rows Xu (centre_fill where none is observed) and writes it into Xu's missing entries. A missing
/// entry so reads as the partition's best guess at the value, inside the partition's own range.
/// Gathered column c is design column model.column(c); the feature columns come first, the t
/// column (which has no fill) last.
void fill_missing(const Eigen::VectorXd& centre_fill, Eigen::Index p, RidgeModel& model, Eigen::MatrixXd& Xu) {
  Eigen::Index n_fill = 0;
  while (n_fill < p && model.column(n_fill) < centre_fill.size()) ++n_fill;
  model.fill.resize(n_fill);
  for (Eigen::Index c = 0; c < n_fill; ++c) model.fill[c] = centre_fill[model.column(c)];
  for (Eigen::Index c = 0; c < n_fill; ++c) {
    double sum = 0.0;
    Eigen::Index seen = 0;
    for (Eigen::Index k = 0; k < Xu.rows(); ++k) {
      if (std::isnan(Xu(k, c))) continue;
      sum += Xu(k, c);
      ++seen;
    }
    if (seen > 0) model.fill[c] = sum / static_cast<double>(seen);
    if (seen < Xu.rows()) {
      for (Eigen::Index k = 0; k < Xu.rows(); ++k) {
        if (std::isnan(Xu(k, c))) Xu(k, c) = model.fill[c];
      }
    }
  }
}

/// Adds to model (coef zero, p entries) the config.partition_inner_rounds successive fits of the
/// gathered rows Xu to `target` with weights wu, each to what the earlier ones left. A later
/// fallback keeps the earlier sums but marks the whole partition as contributing nothing.
void fit_inner_rounds(const LocalSolver& solver, const TessalConfig& config, const Eigen::MatrixXd& Xu,
                      const Eigen::VectorXd& wu, Eigen::VectorXd target, RidgeModel& model) {
  for (int k = 0; k < config.partition_inner_rounds; ++k) {
    quarn::interruption_point();
    const RidgeModel step = solver.fit(Xu, target, wu);
    if (step.fallback) {
      model.fallback = true;
      break;
    }
    if (k + 1 < config.partition_inner_rounds) {  // the last fit leaves no target for a next one
      const Eigen::VectorXd pred = (Xu * step.coef).array() + step.intercept;
      target = target - pred;
    }
    model.coef += step.coef;
    model.intercept += step.intercept;
  }
}

/// The fitted model's contribution to each row of group g of `to`, in group order. The gathered
/// rows hold the very values of D's rows, so this is local_contribution on D, read from contiguous
/// columns instead of scattered rows. When the fit read every row of the group (`read_all`), its
/// gathered rows Xu serve; else (rows of sample weight 0, which the fit did not gather, or the
/// rows of contribution groups) the group's rows of `to` are gathered, missing entries filled.
void gathered_contributions(const quarn::MatrixView& D, const RowGroups& to, std::size_t g, bool read_all,
                            const std::vector<std::int32_t>* columns, const Eigen::MatrixXd& Xu,
                            const RidgeModel& model, Eigen::VectorXd& contributions) {
  Eigen::MatrixXd all_rows =
      read_all ? Eigen::MatrixXd() : gather_rows(D, to.rows, to.offsets[g], to.offsets[g + 1], columns);
  for (Eigen::Index c = 0; c < model.fill.size(); ++c) {
    for (Eigen::Index k = 0; k < all_rows.rows(); ++k) {
      if (std::isnan(all_rows(k, c))) all_rows(k, c) = model.fill[c];
    }
  }
  // The gathered columns are the model's in order: its coefficients apply to them as they stand.
  RidgeModel on_gathered = model;
  on_gathered.features.clear();
  const quarn::MatrixView gathered(read_all ? Xu : all_rows);
  contributions.resize(gathered.rows());
  for (Eigen::Index k = 0; k < gathered.rows(); ++k) {
    contributions[k] = local_contribution(gathered, k, on_gathered);
  }
}

/// Zeroes the gathered columns of Xu (rows weighted by wu) that `guard` refuses a slope: a zero
/// column has weighted mean 0 and centred column exactly 0, so every solver gives it coefficient
/// exactly 0 and solves the model, intercept included, from the other columns.
void refuse_flat_columns(const SlopeGuard& guard, const RidgeModel& model, const Eigen::VectorXd& wu,
                         Eigen::MatrixXd& Xu) {
  if (guard.spread == nullptr || Xu.rows() == 0) return;
  const double W = wu.sum();
  for (Eigen::Index c = 0; c < Xu.cols(); ++c) {
    const double mean = Xu.col(c).dot(wu) / W;
    const double ss = (Xu.col(c).array() - mean).square().matrix().dot(wu);
    if (slope_refused(guard, model.column(c), mean, ss, W)) Xu.col(c).setZero();
  }
}

}  // namespace

bool slope_refused(const SlopeGuard& guard, Eigen::Index j, double m, double ss, double W) {
  if (guard.spread == nullptr || j >= guard.spread->size()) return false;
  const double floor = guard.share * (*guard.spread)[j];
  const bool varies = ss > 0.0 && ss > 1e-24 * W * m * m;
  return varies && floor > 0.0 && ss < W * floor * floor;
}

RidgeModel fit_local_model(const LocalSolver& solver, const TessalConfig& config, const GatheredInputs& in,
                           const RowGroups& groups, std::size_t g, Eigen::VectorXd* contributions,
                           const RowGroups* contribution_groups, const std::vector<std::int32_t>* columns) {
  const quarn::MatrixView& D = *in.design;
  RidgeModel model;
  Eigen::Index p = D.cols();
  if (columns != nullptr) {
    model.features = *columns;
    p = static_cast<Eigen::Index>(columns->size());
  }
  const FitRows fit_rows = rows_read(groups, g, in.sample_weight);
  const Eigen::Index n_u = fit_rows.size();
  model.coef = Eigen::VectorXd::Zero(p);
  if (n_u < config.min_samples_partition) {
    model.fallback = true;
    return model;
  }
  const std::vector<Eigen::Index>& rows = fit_rows.list();
  Eigen::MatrixXd Xu = gather_rows(D, rows, fit_rows.begin, fit_rows.end, columns);
  if (in.centre_fill != nullptr) fill_missing(*in.centre_fill, p, model, Xu);
  const Eigen::VectorXd wu = gather_entries(*in.weight, rows, fit_rows.begin, fit_rows.end);
  // The contributions below read Xu only where the refused columns' coefficients are 0.
  refuse_flat_columns(in.guard, model, wu, Xu);
  // Successive fits to what the earlier ones left; the stored model is their sum.
  fit_inner_rounds(solver, config, Xu, wu, gather_entries(*in.target, rows, fit_rows.begin, fit_rows.end), model);
  if (contributions != nullptr && !model.fallback) {
    // Every row of the group gets the contribution, those of sample weight 0 too (and those of
    // contribution_groups).
    const RowGroups& to = contribution_groups != nullptr ? *contribution_groups : groups;
    const bool read_all = contribution_groups == nullptr && n_u == groups.size(g);
    gathered_contributions(D, to, g, read_all, columns, Xu, model, *contributions);
  }
  return model;
}

RidgeModel fit_moments_model(const LocalSolver& solver, const TessalConfig& config, LocalMoments moments,
                             const SlopeGuard& guard, const std::vector<std::int32_t>* columns) {
  RidgeModel model;
  model.coef = Eigen::VectorXd::Zero(moments.mean.size());
  if (moments.n_rows < config.min_samples_partition) {
    model.fallback = true;
    return model;
  }
  model.fill = std::move(moments.fill);
  // A refused column's Gram row and column and cross product read 0, as a zero column's would in
  // the gathered fit: its coefficient is exactly 0 in every round and the others are solved alone.
  for (Eigen::Index c = 0; c < moments.mean.size(); ++c) {
    const Eigen::Index j = columns != nullptr ? (*columns)[static_cast<std::size_t>(c)] : c;
    if (!slope_refused(guard, j, moments.mean[c], moments.gram(c, c), moments.weight)) continue;
    moments.gram.row(c).setZero();
    moments.gram.col(c).setZero();
    moments.cross[c] = 0.0;
  }
  // Successive fits to what the earlier ones left; the stored model is their sum. The residual
  // t - (x . beta + b) of a fit has weighted mean target_mean - mean . beta - b and centred cross
  // products cross - G beta. A later fallback keeps the earlier sums but marks the partition as
  // contributing nothing.
  for (int k = 0; k < config.partition_inner_rounds; ++k) {
    quarn::interruption_point();
    const RidgeModel step = solver.fit_moments(moments);
    if (step.fallback) {
      model.fallback = true;
      break;
    }
    if (k + 1 < config.partition_inner_rounds) {
      moments.cross -= moments.gram * step.coef;
      moments.target_mean = moments.target_mean - moments.mean.dot(step.coef) - step.intercept;
    }
    model.coef += step.coef;
    model.intercept += step.intercept;
  }
  return model;
}

}  // namespace tessal::detail
