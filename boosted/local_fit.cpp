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

}  // namespace

RidgeModel fit_local_model(const LocalSolver& solver, const TessalConfig& config, const quarn::MatrixView& D,
                           const Eigen::VectorXd& r, const Eigen::VectorXd& w, const RowGroups& groups, std::size_t g,
                           Eigen::Index p, Eigen::VectorXd* contributions, const Eigen::VectorXd* sample_weight,
                           const Eigen::VectorXd* centre_fill, const RowGroups* contribution_groups,
                           const std::vector<std::int32_t>* columns) {
  RidgeModel model;
  if (columns != nullptr) {
    model.features = *columns;
    p = static_cast<Eigen::Index>(columns->size());
  }
  // The rows the fit reads: the group's, or with sample weights those of positive weight. A row
  // of weight 0 would add exact zeros to the weighted sums but count towards the partition's size
  // and change the order in which the solver adds the other rows; left out, it changes nothing.
  const std::vector<Eigen::Index>* rows = &groups.rows;
  Eigen::Index begin = groups.offsets[g];
  Eigen::Index end = groups.offsets[g + 1];
  std::vector<Eigen::Index> weighted_rows;
  if (sample_weight != nullptr) {
    weighted_rows.reserve(static_cast<std::size_t>(end - begin));
    for (Eigen::Index k = begin; k < end; ++k) {
      if ((*sample_weight)[groups.rows[k]] > 0.0) weighted_rows.push_back(groups.rows[k]);
    }
    rows = &weighted_rows;
    begin = 0;
    end = static_cast<Eigen::Index>(weighted_rows.size());
  }
  const Eigen::Index n_u = end - begin;
  if (n_u < config.min_samples_partition) {
    model.coef = Eigen::VectorXd::Zero(p);
    model.fallback = true;
    return model;
  }
  Eigen::MatrixXd Xu = gather_rows(D, *rows, begin, end, columns);
  if (centre_fill != nullptr) {
    // A missing entry reads as the partition's mean of its column over the rows the fit reads
    // (the column centre where none of them observed it): the local model's best guess at the
    // value, inside the partition's own range. Gathered column c is design column model.column(c);
    // the feature columns come first, the t column (which has no fill) last.
    Eigen::Index n_fill = 0;
    while (n_fill < p && model.column(n_fill) < centre_fill->size()) ++n_fill;
    model.fill.resize(n_fill);
    for (Eigen::Index c = 0; c < n_fill; ++c) model.fill[c] = (*centre_fill)[model.column(c)];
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
  const Eigen::VectorXd wu = gather_entries(w, *rows, begin, end);
  Eigen::VectorXd target = gather_entries(r, *rows, begin, end);
  model.coef = Eigen::VectorXd::Zero(p);
  // Successive fits to what the earlier ones left; the stored model is their sum. A later
  // fallback keeps the earlier sums but marks the whole partition as contributing nothing.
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
  if (contributions != nullptr && !model.fallback) {
    // The gathered rows hold the very values of D's rows, so this is local_contribution on D, read
    // from contiguous columns instead of scattered rows. Every row of the group gets it, those of
    // sample weight 0 too, which the fit did not gather (and those of contribution_groups).
    const RowGroups& to = contribution_groups != nullptr ? *contribution_groups : groups;
    const bool read_rows = contribution_groups == nullptr && n_u == groups.size(g);
    Eigen::MatrixXd all_rows =
        read_rows ? Eigen::MatrixXd() : gather_rows(D, to.rows, to.offsets[g], to.offsets[g + 1], columns);
    for (Eigen::Index c = 0; c < model.fill.size(); ++c) {
      for (Eigen::Index k = 0; k < all_rows.rows(); ++k) {
        if (std::isnan(all_rows(k, c))) all_rows(k, c) = model.fill[c];
      }
    }
    // The gathered columns are the model's in order: its coefficients apply to them as they stand.
    RidgeModel on_gathered = model;
    on_gathered.features.clear();
    const quarn::MatrixView gathered(read_rows ? Xu : all_rows);
    contributions->resize(gathered.rows());
    for (Eigen::Index k = 0; k < gathered.rows(); ++k) {
      (*contributions)[k] = local_contribution(gathered, k, on_gathered);
    }
  }
  return model;
}

RidgeModel fit_moments_model(const LocalSolver& solver, const TessalConfig& config, LocalMoments moments) {
  RidgeModel model;
  model.coef = Eigen::VectorXd::Zero(moments.mean.size());
  if (moments.n_rows < config.min_samples_partition) {
    model.fallback = true;
    return model;
  }
  model.fill = std::move(moments.fill);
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
