"""
Tessal C++ backend — boosted partition-local linear models
"""
from __future__ import annotations
import numpy
import numpy.typing
import typing
__all__: list[str] = ['CppTessalClassifier', 'CppTessalRegressor', 'PartitionCoeffs', 'TessalConfig']
class TessalConfig:
    base_learner: str
    quarn_model: str
    use_coop_weights: bool
    use_t_feature: bool
    def __init__(self) -> None:
        ...
    def __repr__(self) -> str:
        ...
    @property
    def alpha(self) -> float:
        ...
    @alpha.setter
    def alpha(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def learning_rate(self) -> float:
        ...
    @learning_rate.setter
    def learning_rate(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def min_samples_partition(self) -> int:
        ...
    @min_samples_partition.setter
    def min_samples_partition(self, arg0: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    @property
    def n_rounds(self) -> int:
        ...
    @n_rounds.setter
    def n_rounds(self, arg0: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    @property
    def partition_inner_rounds(self) -> int:
        ...
    @partition_inner_rounds.setter
    def partition_inner_rounds(self, arg0: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    @property
    def quarn_inner_rounds(self) -> int:
        ...
    @quarn_inner_rounds.setter
    def quarn_inner_rounds(self, arg0: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    @property
    def quarn_min_samples_leaf(self) -> int:
        ...
    @quarn_min_samples_leaf.setter
    def quarn_min_samples_leaf(self, arg0: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    @property
    def quarn_n_partitions(self) -> int:
        ...
    @quarn_n_partitions.setter
    def quarn_n_partitions(self, arg0: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    @property
    def random_state(self) -> int:
        ...
    @random_state.setter
    def random_state(self, arg0: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    @property
    def refit_interval(self) -> int:
        ...
    @refit_interval.setter
    def refit_interval(self, arg0: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    @property
    def y_weight(self) -> float:
        ...
    @y_weight.setter
    def y_weight(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
class PartitionCoeffs:
    def __repr__(self) -> str:
        ...
    @property
    def coef(self) -> list[float]:
        ...
    @property
    def fallback(self) -> bool:
        ...
    @property
    def intercept(self) -> float:
        ...
    @property
    def n_samples(self) -> int:
        ...
    @property
    def partition_id(self) -> int:
        ...
class CppTessalRegressor:
    def __init__(self, cfg: TessalConfig = ...) -> None:
        ...
    def __repr__(self) -> str:
        ...
    def apply_stage(self, stage_idx: typing.SupportsInt | typing.SupportsIndex, X: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[m, n]", "flags.f_contiguous"]) -> list[int]:
        ...
    def fit(self, X: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[m, n]", "flags.f_contiguous"], y: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[m, 1]"]) -> CppTessalRegressor:
        """
        Fit the boosted partition-local Ridge model.
        """
    def get_stage_coeffs(self, stage_idx: typing.SupportsInt | typing.SupportsIndex) -> list[PartitionCoeffs]:
        ...
    def get_stage_partition_ids(self, stage_idx: typing.SupportsInt | typing.SupportsIndex) -> list[int]:
        ...
    def intercept(self) -> float:
        ...
    def is_fitted(self) -> bool:
        ...
    def n_stages(self) -> int:
        ...
    def predict(self, X: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[m, n]", "flags.f_contiguous"]) -> typing.Annotated[numpy.typing.NDArray[numpy.float64], "[m, 1]"]:
        """
        Predict continuous values. Returns ndarray (n,).
        """
    @property
    def n_threads(self) -> int:
        """
        Worker threads for fit and prediction (values below 1 act as 1). A runtime setting: not part of the configuration, never saved, and results are bit-identical for every count.
        """
    @n_threads.setter
    def n_threads(self, arg0: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
class CppTessalClassifier:
    def __init__(self, cfg: TessalConfig = ...) -> None:
        ...
    def __repr__(self) -> str:
        ...
    def apply_stage(self, stage_idx: typing.SupportsInt | typing.SupportsIndex, X: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[m, n]", "flags.f_contiguous"]) -> list[int]:
        ...
    def fit(self, X: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[m, n]", "flags.f_contiguous"], y: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[m, 1]"]) -> CppTessalClassifier:
        """
        Fit the boosted logistic classifier (y must be 0/1 float).
        """
    def get_stage_coeffs(self, stage_idx: typing.SupportsInt | typing.SupportsIndex) -> list[PartitionCoeffs]:
        ...
    def get_stage_partition_ids(self, stage_idx: typing.SupportsInt | typing.SupportsIndex) -> list[int]:
        ...
    def is_fitted(self) -> bool:
        ...
    def n_stages(self) -> int:
        ...
    def predict(self, X: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[m, n]", "flags.f_contiguous"]) -> typing.Annotated[numpy.typing.NDArray[numpy.float64], "[m, 1]"]:
        """
        Predict 0/1 labels. Returns ndarray (n,).
        """
    def predict_proba(self, X: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[m, n]", "flags.f_contiguous"]) -> typing.Annotated[numpy.typing.NDArray[numpy.float64], "[m, 1]"]:
        """
        Predict class-1 probabilities (sigmoid of raw scores). Returns ndarray (n,).
        """
    @property
    def n_threads(self) -> int:
        """
        Worker threads for fit and prediction (values below 1 act as 1). A runtime setting: not part of the configuration, never saved, and results are bit-identical for every count.
        """
    @n_threads.setter
    def n_threads(self, arg0: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
