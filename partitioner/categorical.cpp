// Checks and coding of categorical columns (see categorical.hpp).
#include "partitioner/categorical.hpp"

#include <charconv>
#include <cmath>
#include <stdexcept>
#include <string>

namespace quarn {

namespace {

/// The shortest text that reads back as v.
std::string shortest(double v) {
  char buf[32];
  const auto res = std::to_chars(buf, buf + sizeof(buf), v);
  return std::string(buf, res.ptr);
}

/// True when v is a level code: a whole number in [0, 2^31 - 1].
bool is_level_code(double v) { return v >= 0.0 && v <= 2147483647.0 && v == std::floor(v); }

}  // namespace

void check_categorical_columns(const MatrixView& X, const std::vector<std::int32_t>& categorical) {
  std::int64_t previous = -1;
  for (const std::int32_t j : categorical) {
    if (j <= previous || j >= X.cols()) {
      throw std::invalid_argument("categorical_features must be ascending distinct column indices of X");
    }
    previous = j;
  }
  for (const std::int32_t j : categorical) {
    const auto col = X.col(j);
    for (Eigen::Index i = 0; i < X.rows(); ++i) {
      const double v = col(i);
      if (std::isnan(v) || is_level_code(v)) continue;
      throw std::invalid_argument("categorical column " + std::to_string(j) + " holds " + shortest(v) +
                                  ", which is not a level code (a non-negative integer)");
    }
  }
}

std::vector<int> numeric_columns(Eigen::Index n_columns, const std::vector<std::int32_t>& categorical) {
  std::vector<int> out;
  auto next = categorical.begin();
  for (Eigen::Index j = 0; j < n_columns; ++j) {
    if (next != categorical.end() && *next == j) {
      ++next;
      continue;
    }
    out.push_back(static_cast<int>(j));
  }
  return out;
}

}  // namespace quarn
