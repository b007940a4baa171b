// The design a local model reads: a row's features, scaled by the coop weights when the fit asks
// for them, then the indicator columns of the categorical columns' chosen levels, then the
// standardised t feature when the fit asks for it, and a row's contribution under a local
// model (its missing entries read as the model's fills). Training and prediction both build the
// design here, so a row gets the same design values, and the same contribution, in both.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include <Eigen/Dense>

#include "boosted/local_columns.hpp"
#include "boosted/local_solver.hpp"
#include "partitioner/checks.hpp"
#include "partitioner/whitener.hpp"

namespace tessal {

/// How the local models' design is made from the features: coop weights scaling the feature
/// columns, the levels whose indicator columns follow them, and the statistics that standardise
/// the appended t feature.
struct DesignStats {
  Eigen::VectorXd coop_weights;  ///< per feature, empty unless coop weights are on
  double t_mean = 0.0;           ///< mean of the raw t feature over the training rows
  double t_std = 1.0;            ///< its population standard deviation + 1e-8
  /// The indicator columns after the features, in design order (choose_indicators); chosen once
  /// per fit from the training rows.
  std::vector<LevelIndicator> indicators;
};

/// True when two designs scale, mark levels and standardise alike: every statistic equal to the bit.
bool same_design(const DesignStats& a, const DesignStats& b);

/// Columns of the local models' design: the n_features feature columns, the indicator columns of
/// `stage`, and the t feature when `use_t`.
inline Eigen::Index design_width(const DesignStats& stage, Eigen::Index n_features, bool use_t) {
  return n_features + static_cast<Eigen::Index>(stage.indicators.size()) + (use_t ? 1 : 0);
}

}  // namespace tessal

namespace tessal::detail {

/// The design matrix the local models read for the rows of X: X with its first columns scaled by
/// the coop weights (use_coop), then the indicator columns of stage.indicators (a missing entry
/// or another level reads 0), then the raw t feature `t` of the same rows, standardised by t_mean
/// and t_std (use_t; `t` is read only then). Training and prediction both build it here,
/// so a row gets the same design values in both, in either storage order (Out: column-major for
/// prediction, row-major for the training's moments, which read it by rows).
template <typename Out = Eigen::MatrixXd, typename Matrix>
Out stage_design(const DesignStats& stage, const Matrix& X, const Eigen::Ref<const Eigen::VectorXd>& t, bool use_coop,
                 bool use_t) {
  const Eigen::Index d = X.cols();
  const auto m = static_cast<Eigen::Index>(stage.indicators.size());
  Out D(X.rows(), design_width(stage, d, use_t));
  D.leftCols(d) = X;
  if (use_coop) {
    const Eigen::Index n_weighted = std::min<Eigen::Index>(d, stage.coop_weights.size());
    for (Eigen::Index c = 0; c < n_weighted; ++c) D.col(c) *= stage.coop_weights[c];
  }
  for (Eigen::Index c = 0; c < m; ++c) {
    const LevelIndicator& e = stage.indicators[static_cast<std::size_t>(c)];
    // NaN compares unequal to every level: a missing entry reads 0.
    D.col(d + c) = (X.col(e.feature).array() == static_cast<double>(e.level)).template cast<double>();
  }
  if (use_t) D.col(d + m) = (t.array() - stage.t_mean) / stage.t_std;
  return D;
}

/// Per-feature coop weights of the whitened features Z: q_c = squared correlation of feature c
/// with the sum of the other features, scaled to [0.1, 1.1] by the largest q (all 1.0 when every q
/// is 0). A feature that moves with the others gets more weight in the local models.
Eigen::VectorXd coop_weights(const Eigen::MatrixXd& Z);

/// Raw t feature per row of the whitened matrix Z: (sum of the row)^2 - (sum of its squares),
/// i.e. twice the sum of all pairwise products of the row's entries; a missing (NaN) entry counts
/// as 0, the column centre.
Eigen::VectorXd raw_t_feature(const Eigen::MatrixXd& Z);

/// The design matrix for training, stored by rows: X with coop-scaled columns (use_coop), the
/// indicator columns of design.indicators and / or the standardised t feature of the whitened
/// rows Z appended (use_t; Z is read only with use_coop or use_t); records the statistics
/// prediction needs in `design`.
Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> training_design(const quarn::MatrixView& X,
                                                                                     const Eigen::MatrixXd& Z,
                                                                                     bool use_coop, bool use_t,
                                                                                     DesignStats& design);

/// Z with every NaN entry replaced by 0.0: in whitened units, the column centre. Takes Z by value,
/// so a temporary is mended in place rather than copied.
Eigen::MatrixXd centred_missing(Eigen::MatrixXd Z);

/// Z with the `categorical` columns set to 0.0, the column centre in whitened units: the t
/// feature and the coop weights are made of the numeric columns alone, since a level code is no
/// amount. Takes Z by value, so a temporary is changed in place; no listed column: Z as it is.
Eigen::MatrixXd numeric_part(Eigen::MatrixXd Z, const std::vector<std::int32_t>& categorical);

/// The column centres of the whitener in design units (times the coop weights when there are
/// any): the value a missing feature entry takes in a local model that has no fill of its own.
Eigen::VectorXd design_centre_fill(const quarn::Whitener& whitener, const Eigen::VectorXd& coop_weights);

/// Contribution of design row `row` of D under `model` when the row has missing entries: each NaN
/// in a feature column the model reads takes the model's fill for it (or, for a model without
/// fills, `centre_fill`, one value per feature column). On a row without NaN it equals
/// local_contribution, bit for bit.
inline double filled_contribution(const quarn::MatrixView& D, Eigen::Index row, const RidgeModel& model,
                                  const Eigen::VectorXd& centre_fill) {
  if (model.fallback) return 0.0;
  const bool own_fill = model.fill.size() > 0;
  const auto value = [&](Eigen::Index i) {
    const Eigen::Index j = model.column(i);
    const double v = D(row, j);
    if (!std::isnan(v)) return v;
    if (own_fill) return i < model.fill.size() ? model.fill[i] : v;
    return j < centre_fill.size() ? centre_fill[j] : v;
  };
  double dot = 0.0;
  if (model.coef.size() > 0) dot = value(0) * model.coef[0];
  for (Eigen::Index i = 1; i < model.coef.size(); ++i) dot += value(i) * model.coef[i];
  return dot + model.intercept;
}

/// filled_contribution of the design row whose column j is x[j * stride], for a non-fallback
/// `model`: the same bits, read through one pointer (prediction replays many stages over the same
/// rows, and the view's two strides per value cost more than the product).
inline double strided_contribution(const double* x, Eigen::Index stride, const RidgeModel& model,
                                   const Eigen::VectorXd& centre_fill) {
  const double* coef = model.coef.data();
  const Eigen::Index q = model.coef.size();
  if (q == 0) return 0.0 + model.intercept;
  // A missing value (rare: kept out of the loop's way): the model's fill of its i-th column, or
  // the centre of design column j.
  const auto filled = [&](double v, Eigen::Index i, Eigen::Index j) {
    if (model.fill.size() > 0) return i < model.fill.size() ? model.fill[i] : v;
    return j < centre_fill.size() ? centre_fill[j] : v;
  };
  double dot = 0.0;
  if (model.chosen()) {
    const std::int32_t* columns = model.features.data();
    double v = x[columns[0] * stride];
    if (std::isnan(v)) v = filled(v, 0, columns[0]);
    dot = v * coef[0];
    for (Eigen::Index i = 1; i < q; ++i) {
      v = x[columns[i] * stride];
      if (std::isnan(v)) v = filled(v, i, columns[i]);
      dot += v * coef[i];
    }
  } else {
    double v = x[0];
    if (std::isnan(v)) v = filled(v, 0, 0);
    dot = v * coef[0];
    for (Eigen::Index i = 1; i < q; ++i) {
      v = x[i * stride];
      if (std::isnan(v)) v = filled(v, i, i);
      dot += v * coef[i];
    }
  }
  return dot + model.intercept;
}

/// Contribution of design row `row` of D under `model` (0 for a fallback model).
inline double local_contribution(const quarn::MatrixView& D, Eigen::Index row, const RidgeModel& model) {
  if (model.fallback) return 0.0;
  // Left to right, one product at a time, whatever D's memory order: a contiguous row would let a
  // vectorised dot product add the terms in another order and change the last bits.
  double dot = 0.0;
  if (model.coef.size() > 0) dot = D(row, model.column(0)) * model.coef[0];
  for (Eigen::Index i = 1; i < model.coef.size(); ++i) dot += D(row, model.column(i)) * model.coef[i];
  return dot + model.intercept;
}


/// The contribution of the design row x (p values) under `model`, a non-fallback model: x . coef +
/// intercept over the columns the model reads, with a missing entry of a feature column read as its
/// fill. The products are added one at a time from the left, as local_contribution adds them, so
/// it gives the same bits for the same row.
inline double row_contribution(const double* x, Eigen::Index p, const RidgeModel& model) {
  // A model of no column (a design of none): its intercept, as the other contributions give it.
  if (model.coef.size() == 0) return 0.0 + model.intercept;
  const double* coef = model.coef.data();
  const Eigen::Index n_fill = model.fill.size();
  double dot = 0.0;
  if (model.chosen()) {
    // The listed columns only; fill i belongs to the i-th listed column.
    const std::int32_t* columns = model.features.data();
    const Eigen::Index q = model.coef.size();
    const auto value = [&](Eigen::Index i) {
      const double v = x[columns[i]];
      return i < n_fill && std::isnan(v) ? model.fill[i] : v;
    };
    dot = value(0) * coef[0];
    for (Eigen::Index i = 1; i < q; ++i) dot += value(i) * coef[i];
  } else if (n_fill == 0) {
    // Four terms a step, still added one at a time from the left.
    dot = x[0] * coef[0];
    Eigen::Index j = 1;
    for (; j + 4 <= p; j += 4) {
      dot += x[j] * coef[j];
      dot += x[j + 1] * coef[j + 1];
      dot += x[j + 2] * coef[j + 2];
      dot += x[j + 3] * coef[j + 3];
    }
    for (; j < p; ++j) dot += x[j] * coef[j];
  } else {
    const auto value = [&](Eigen::Index j) { return j < n_fill && std::isnan(x[j]) ? model.fill[j] : x[j]; };
    dot = value(0) * coef[0];
    for (Eigen::Index j = 1; j < p; ++j) dot += value(j) * coef[j];
  }
  return dot + model.intercept;
}

}  // namespace tessal::detail
