"""
Tessal package internals — model persistence and the partitioner
"""
from __future__ import annotations
import _tessal_cpp
import collections.abc
import numpy
import numpy.typing
import typing
__all__: list[str] = ['FORMAT_VERSION', 'PartitionInfo', 'QUARN', 'QUARNConfig', 'add_stage_scores', 'dumps', 'fit_multiclass', 'fit_watched', 'init_score', 'loads', 'loads_classifier', 'loads_regressor', 'n_features', 'peek_version', 'predict_raw', 'set_fit_options', 'sigmoid', 'softmax', 'stage_coop_weights', 'training_attribution', 'training_local_slopes']
class QUARNConfig:
    """
    Configuration record of one partitioner (no validation of its own).
    """
    auto_tune: bool
    generation_strategy: str
    def __init__(self) -> None:
        ...
    @property
    def max_depth(self) -> int:
        ...
    @max_depth.setter
    def max_depth(self, arg0: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    @property
    def min_samples_leaf(self) -> int:
        ...
    @min_samples_leaf.setter
    def min_samples_leaf(self, arg0: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    @property
    def n_bins(self) -> int:
        ...
    @n_bins.setter
    def n_bins(self, arg0: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    @property
    def n_partitions(self) -> int:
        ...
    @n_partitions.setter
    def n_partitions(self, arg0: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    @property
    def n_threads(self) -> int:
        ...
    @n_threads.setter
    def n_threads(self, arg0: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    @property
    def random_state(self) -> int:
        ...
    @random_state.setter
    def random_state(self, arg0: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    @property
    def split_criterion(self) -> int:
        ...
    @split_criterion.setter
    def split_criterion(self, arg0: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    @property
    def target_mode(self) -> int:
        ...
    @target_mode.setter
    def target_mode(self, arg0: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    @property
    def whitening_mode(self) -> int:
        ...
    @whitening_mode.setter
    def whitening_mode(self, arg0: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    @property
    def y_weight(self) -> float:
        ...
    @y_weight.setter
    def y_weight(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
class PartitionInfo:
    """
    Summary of one partition's training rows in z space.
    """
    def __repr__(self) -> str:
        ...
    @property
    def id(self) -> int:
        ...
    @property
    def mean_abs_z(self) -> float:
        ...
    @property
    def norm_variance(self) -> float:
        ...
    @property
    def size(self) -> int:
        ...
class QUARN:
    """
    The partitioner: whitening, binning, synthetic target and partition tree.
    """
    @staticmethod
    def recommend_params(n_samples: typing.SupportsInt | typing.SupportsIndex, n_features: typing.SupportsInt | typing.SupportsIndex) -> tuple[int, int]:
        """
        (leaf budget, minimum leaf size) the automatic sizing picks for an n_samples x n_features matrix.
        """
    def __init__(self, config: QUARNConfig) -> None:
        ...
    def apply(self, X: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[m, n]"]) -> typing.Annotated[numpy.typing.NDArray[numpy.int32], "[m, 1]"]:
        """
        Partition id of every row of X (n, d). Returns ndarray (n,).
        """
    def augment(self, n: typing.SupportsInt | typing.SupportsIndex, variance_weighted: bool) -> typing.Annotated[numpy.typing.NDArray[numpy.float64], "[m, n]"]:
        """
        The training matrix with expand(n) rows appended.
        """
    def compute_novelty(self, X: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[m, n]"]) -> typing.Annotated[numpy.typing.NDArray[numpy.float64], "[m, 1]"]:
        """
        Distance of every row of X (n, d) to its nearest training row in z space. Returns ndarray (n,).
        """
    def expand(self, n: typing.SupportsInt | typing.SupportsIndex, variance_weighted: bool) -> typing.Annotated[numpy.typing.NDArray[numpy.float64], "[m, n]"]:
        """
        Up to n synthetic rows, grouped by partition (raw units).
        """
    def fit(self, X: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[m, n]"], y: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[m, 1]"] | None = None) -> QUARN:
        """
        Learn whitening, binning, target and tree from X (n, d) and the optional outcome y (n,).
        """
    def get_partitions(self) -> list[PartitionInfo]:
        """
        One PartitionInfo per partition id, in id order.
        """
    def is_fitted(self) -> bool:
        ...
    def reduce(self, n: typing.SupportsInt | typing.SupportsIndex | None, ratio: typing.SupportsFloat | typing.SupportsIndex | None, method: str, variance_weighted: bool, partition_limit: typing.SupportsInt | typing.SupportsIndex | None) -> typing.Annotated[numpy.typing.NDArray[numpy.float64], "[m, n]"]:
        """
        The chosen training rows (raw units).
        """
    def reduce_indices(self, n: typing.SupportsInt | typing.SupportsIndex | None, ratio: typing.SupportsFloat | typing.SupportsIndex | None, method: str, variance_weighted: bool, partition_limit: typing.SupportsInt | typing.SupportsIndex | None) -> list[int]:
        """
        Training row numbers chosen partition by partition.
        """
    def to_z(self, X: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[m, n]"]) -> typing.Annotated[numpy.typing.NDArray[numpy.float64], "[m, n]"]:
        """
        X (n, d) in whitened units. Returns ndarray (n, d).
        """
    def unique_partitions(self) -> list[int]:
        """
        Partition ids of the training rows, ascending.
        """
    @property
    def config(self) -> QUARNConfig:
        ...
    @property
    def feature_importances(self) -> list[float]:
        ...
    @property
    def n_leaves(self) -> int:
        ...
    @property
    def partition_ids(self) -> typing.Annotated[numpy.typing.NDArray[numpy.int32], "[m, 1]"]:
        ...
    @property
    def training_matrix(self) -> typing.Annotated[numpy.typing.NDArray[numpy.float64], "[m, n]"]:
        ...
@typing.overload
def add_stage_scores(model: _tessal_cpp.CppTessalRegressor, X: typing.Annotated[numpy.typing.NDArray[numpy.float64], "[m, n]", "flags.f_contiguous"], first: typing.SupportsInt | typing.SupportsIndex, last: typing.SupportsInt | typing.SupportsIndex, F: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[m, 1]"]) -> typing.Annotated[numpy.typing.NDArray[numpy.float64], "[m, 1]"]:
    """
    F plus the contributions of stages [first, last) to the rows of X; from the initial score, stage ranges added in order give exactly the raw scores of predict_raw.
    """
@typing.overload
def add_stage_scores(model: _tessal_cpp.CppTessalClassifier, X: typing.Annotated[numpy.typing.NDArray[numpy.float64], "[m, n]", "flags.f_contiguous"], first: typing.SupportsInt | typing.SupportsIndex, last: typing.SupportsInt | typing.SupportsIndex, F: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[m, 1]"]) -> typing.Annotated[numpy.typing.NDArray[numpy.float64], "[m, 1]"]:
    """
    F plus the contributions of stages [first, last) to the rows of X; from the initial score, stage ranges added in order give exactly the raw scores of predict_raw.
    """
@typing.overload
def dumps(model: _tessal_cpp.CppTessalRegressor, metadata: collections.abc.Mapping[str, str] | None = None) -> bytes:
    """
    Serialise a fitted or unfitted engine estimator (and optional text metadata) to bytes.
    """
@typing.overload
def dumps(model: _tessal_cpp.CppTessalClassifier, metadata: collections.abc.Mapping[str, str] | None = None) -> bytes:
    """
    Serialise a fitted or unfitted engine estimator (and optional text metadata) to bytes.
    """
def fit_multiclass(settings: _tessal_cpp.CppTessalClassifier, X: typing.Annotated[numpy.typing.NDArray[numpy.float64], "[m, n]", "flags.f_contiguous"], y: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[m, 1]"], n_classes: typing.SupportsInt | typing.SupportsIndex, observer: collections.abc.Callable | None = None, X_val: typing.Annotated[numpy.typing.NDArray[numpy.float64], "[m, n]", "flags.f_contiguous"] | None = None, sample_weight: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[m, 1]"] | None = None, partition_sharing: str = 'per_class', multinomial_step: bool = False) -> list:
    """
    Fit a softmax classifier of n_classes classes to the class codes y (0 .. n_classes - 1) with the configuration, fit options and worker count of the engine classifier `settings` (left unchanged). observer(n_stages, train_scores (n, K), validation_scores (n_val, K) or None) -> bool is called as in fit_watched. Returns a list of K fitted CppTessalClassifier, the score tracks in class order.
    """
@typing.overload
def fit_watched(model: _tessal_cpp.CppTessalRegressor, X: typing.Annotated[numpy.typing.NDArray[numpy.float64], "[m, n]", "flags.f_contiguous"], y: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[m, 1]"], observer: collections.abc.Callable | None = None, X_val: typing.Annotated[numpy.typing.NDArray[numpy.float64], "[m, n]", "flags.f_contiguous"] | None = None, sample_weight: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[m, 1]"] | None = None) -> None:
    """
    Fit, calling observer(n_stages, train_scores, validation_scores or None) -> bool (unless it is None) with the raw scores before the first round and after every round; True ends the fit after that round. sample_weight: one finite weight >= 0 per row of X with a positive sum, or None for the unweighted fit.
    """
@typing.overload
def fit_watched(model: _tessal_cpp.CppTessalClassifier, X: typing.Annotated[numpy.typing.NDArray[numpy.float64], "[m, n]", "flags.f_contiguous"], y: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[m, 1]"], observer: collections.abc.Callable | None = None, X_val: typing.Annotated[numpy.typing.NDArray[numpy.float64], "[m, n]", "flags.f_contiguous"] | None = None, sample_weight: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[m, 1]"] | None = None) -> None:
    """
    Fit, calling observer(n_stages, train_scores, validation_scores or None) -> bool (unless it is None) with the raw scores before the first round and after every round; True ends the fit after that round. sample_weight: one finite weight >= 0 per row of X with a positive sum, or None for the unweighted fit.
    """
@typing.overload
def init_score(model: _tessal_cpp.CppTessalRegressor) -> float:
    """
    Initial score F0 of the last fit (0.0 before any fit).
    """
@typing.overload
def init_score(model: _tessal_cpp.CppTessalClassifier) -> float:
    """
    Initial score F0 of the last fit (0.0 before any fit).
    """
def loads(data: bytes) -> tuple:
    """
    Rebuild whichever engine estimator the bytes hold. Returns (estimator, metadata dict).
    """
def loads_classifier(data: bytes) -> _tessal_cpp.CppTessalClassifier:
    """
    Rebuild a CppTessalClassifier from dumps() output; ValueError on any defect.
    """
def loads_regressor(data: bytes) -> _tessal_cpp.CppTessalRegressor:
    """
    Rebuild a CppTessalRegressor from dumps() output; ValueError on any defect.
    """
@typing.overload
def n_features(model: _tessal_cpp.CppTessalRegressor) -> int:
    """
    Number of columns of the training matrix (0 before any fit).
    """
@typing.overload
def n_features(model: _tessal_cpp.CppTessalClassifier) -> int:
    """
    Number of columns of the training matrix (0 before any fit).
    """
def peek_version(data: bytes) -> int:
    """
    Format version of a model blob (after its signature and checksum are verified).
    """
@typing.overload
def predict_raw(model: _tessal_cpp.CppTessalRegressor, X: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[m, n]", "flags.f_contiguous"]) -> typing.Annotated[numpy.typing.NDArray[numpy.float64], "[m, 1]"]:
    """
    Raw boosted score F(X) per row. Returns ndarray (n,).
    """
@typing.overload
def predict_raw(model: _tessal_cpp.CppTessalClassifier, X: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[m, n]", "flags.f_contiguous"]) -> typing.Annotated[numpy.typing.NDArray[numpy.float64], "[m, 1]"]:
    """
    Raw boosted score F(X) per row. Returns ndarray (n,).
    """
@typing.overload
def set_fit_options(model: _tessal_cpp.CppTessalRegressor, partition_target: str = 'deviation', n_bins: typing.SupportsInt | typing.SupportsIndex = 0, honour_min_leaf: bool = False) -> None:
    """
    Fit settings beyond the configuration, read by the next fit; the defaults reproduce a fit from the configuration alone.
    """
@typing.overload
def set_fit_options(model: _tessal_cpp.CppTessalClassifier, partition_target: str = 'deviation', n_bins: typing.SupportsInt | typing.SupportsIndex = 0, honour_min_leaf: bool = False) -> None:
    """
    Fit settings beyond the configuration, read by the next fit; the defaults reproduce a fit from the configuration alone.
    """
def sigmoid(t: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[m, 1]"]) -> typing.Annotated[numpy.typing.NDArray[numpy.float64], "[m, 1]"]:
    """
    The logistic function of every entry, computed as the classifier's predict_proba computes it. Returns ndarray (n,).
    """
def softmax(F: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[m, n]"]) -> typing.Annotated[numpy.typing.NDArray[numpy.float64], "[m, n]"]:
    """
    Row-wise softmax of the raw scores F (n, K), K >= 1, computed stably (the row maximum subtracted first). Returns ndarray (n, K) whose rows sum to 1; ValueError for K = 0.
    """
@typing.overload
def stage_coop_weights(model: _tessal_cpp.CppTessalRegressor, stage_idx: typing.SupportsInt | typing.SupportsIndex) -> typing.Annotated[numpy.typing.NDArray[numpy.float64], "[m, 1]"]:
    """
    Per-feature coop weights of a stage (empty unless use_coop_weights). Returns ndarray (d,) or (0,).
    """
@typing.overload
def stage_coop_weights(model: _tessal_cpp.CppTessalClassifier, stage_idx: typing.SupportsInt | typing.SupportsIndex) -> typing.Annotated[numpy.typing.NDArray[numpy.float64], "[m, 1]"]:
    """
    Per-feature coop weights of a stage (empty unless use_coop_weights). Returns ndarray (d,) or (0,).
    """
@typing.overload
def training_attribution(model: _tessal_cpp.CppTessalRegressor, X: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[m, n]", "flags.f_contiguous"], means: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[m, 1]"], sample_weight: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[m, 1]"] | None = None) -> typing.Annotated[numpy.typing.NDArray[numpy.float64], "[m, 1]"]:
    """
    Mean (weighted by sample_weight when given) over the training rows X of |(x - means) * local slope| per feature. Returns ndarray (d,).
    """
@typing.overload
def training_attribution(model: _tessal_cpp.CppTessalClassifier, X: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[m, n]", "flags.f_contiguous"], means: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[m, 1]"], sample_weight: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[m, 1]"] | None = None) -> typing.Annotated[numpy.typing.NDArray[numpy.float64], "[m, 1]"]:
    """
    Mean (weighted by sample_weight when given) over the training rows X of |(x - means) * local slope| per feature. Returns ndarray (d,).
    """
@typing.overload
def training_local_slopes(model: _tessal_cpp.CppTessalRegressor) -> typing.Annotated[numpy.typing.NDArray[numpy.float64], "[m, n]"]:
    """
    Local slopes of every training row, read from the stored training partition ids. Returns ndarray (n, d).
    """
@typing.overload
def training_local_slopes(model: _tessal_cpp.CppTessalClassifier) -> typing.Annotated[numpy.typing.NDArray[numpy.float64], "[m, n]"]:
    """
    Local slopes of every training row, read from the stored training partition ids. Returns ndarray (n, d).
    """
FORMAT_VERSION: int = 2
