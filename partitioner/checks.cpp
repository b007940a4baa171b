#include "partitioner/checks.hpp"

#include <limits>
#include <stdexcept>
#include <string>

namespace quarn {

void check_length_matches_rows(Eigen::Index n_entries, Eigen::Index n_rows, const char* what) {
  if (n_entries != n_rows) {
    throw std::invalid_argument(std::string(what) + " has " + std::to_string(n_entries) +
                                " entries but X has " + std::to_string(n_rows) + " rows");
  }
}

void check_n_columns(const MatrixView& X, Eigen::Index n_fitted) {
  if (X.cols() != n_fitted) {
    throw std::invalid_argument("X has " + std::to_string(X.cols()) +
                                " columns but the model was fitted with " + std::to_string(n_fitted));
  }
}

void check_finite(const MatrixView& A, const char* what) {
  // allFinite() is false for NaN and +-inf alike; one vectorised pass.
  if (!A.allFinite()) throw std::invalid_argument(std::string(what) + " contains NaN or infinity");
}

void check_no_infinity(const MatrixView& A, const char* what) {
  // |x| == inf is false for NaN, so missing values pass.
  if (A.size() > 0 && (A.array().abs() == std::numeric_limits<double>::infinity()).any()) {
    throw std::invalid_argument(std::string(what) + " contains infinity");
  }
}

void check_magnitude(const MatrixView& A, const char* what) {
  // Every comparison with NaN is false: a missing entry is never too large (a maximum over the
  // entries would be unspecified once one of them is NaN).
  if (A.size() > 0 && (A.array().abs() >= kMaxMagnitude).any()) {
    throw std::invalid_argument(std::string(what) + " contains values of magnitude 1e100 or more; rescale it");
  }
}

}  // namespace quarn
