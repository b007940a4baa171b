"""
Tessal package internals — fitted models, training, persistence and the partitioner
"""
from __future__ import annotations
import _tessal_cpp
import collections.abc
import numpy
import numpy.typing
import typing
__all__: list[str] = ['FORMAT_VERSION', 'FitSettings', 'MODEL_HEAD_SIZE', 'Model', 'PartitionInfo', 'QUARN', 'QUARNConfig', 'auto_local_features', 'bin_edges', 'dumps', 'engine_parameters', 'fit', 'fit_shard', 'loads', 'loads_classifier', 'loads_regressor', 'loss_value', 'model_file_info', 'peek_version', 'sigmoid', 'small_tree_sizes', 'softmax']
class Model:
    """
    A fitted boosted model of one or K score tracks (immutable). Made by fit() and loads(); shared, never copied, by whoever holds it.
    """
    @staticmethod
    def from_engine(engine: typing.Any) -> Model:
        """
        The fitted model of a CppTessalRegressor or CppTessalClassifier (shared, not copied).
        """
    @staticmethod
    def from_tracks(tracks: collections.abc.Sequence[Model]) -> Model:
        """
        The softmax model whose track k is the one-track classifier tracks[k] (how a softmax fit was stored before one model held every track); ValueError unless the tracks come from one fit.
        """
    def __getstate__(self) -> bytes:
        ...
    def __repr__(self) -> str:
        ...
    def __setstate__(self, arg0: bytes) -> None:
        ...
    def add_round_scores(self, X: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[m, n]", "flags.f_contiguous"], first: typing.SupportsInt | typing.SupportsIndex, last: typing.SupportsInt | typing.SupportsIndex, F: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[m, n]"], n_threads: typing.SupportsInt | typing.SupportsIndex = 1) -> typing.Annotated[numpy.typing.NDArray[numpy.float64], "[m, n]"]:
        """
        F (n, K) plus the contributions of rounds [first, last); from the initial scores, round ranges added in order give predict_raw's bits. Returns ndarray (n, K).
        """
    def apply_stage(self, round: typing.SupportsInt | typing.SupportsIndex, track: typing.SupportsInt | typing.SupportsIndex, X: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[m, n]", "flags.f_contiguous"]) -> numpy.typing.NDArray[numpy.int64]:
        """
        Combined partition id of every row of X in one stage (int64).
        """
    def categorical_features(self) -> list[int]:
        """
        The categorical columns the model was fitted with, ascending (list of int; empty: none).
        """
    def category_labels(self) -> list:
        """
        Per categorical column given labels, ascending by column: (column, kind, labels) with kind 'str', 'int', 'float', 'bool' or '' and labels[i] the label of level code i.
        """
    def dumps(self, metadata: collections.abc.Mapping[str, str] | None = None) -> bytes:
        """
        The model in the model format, with optional text metadata.
        """
    def indicator_columns(self) -> list:
        """
        The indicator columns of the local models' design, in design order after the features: (column, level code) pairs, each column 1 where the categorical column holds the level (empty: none).
        """
    def local_slopes(self, X: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[m, n]", "flags.f_contiguous"], n_threads: typing.SupportsInt | typing.SupportsIndex = 1) -> numpy.typing.NDArray[numpy.float64]:
        """
        Local slopes of every track at the rows of X. Returns ndarray (n, K, d).
        """
    def predict_raw(self, X: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[m, n]", "flags.f_contiguous"], n_threads: typing.SupportsInt | typing.SupportsIndex = 1) -> typing.Annotated[numpy.typing.NDArray[numpy.float64], "[m, n]"]:
        """
        Raw scores of the rows of X. Returns ndarray (n, K).
        """
    def set_category_labels(self, labels: collections.abc.Sequence[tuple[typing.SupportsInt | typing.SupportsIndex, str, collections.abc.Sequence[str]]]) -> None:
        """
        Sets the labels of the categorical columns' levels, a list of (column, kind, labels) ascending by column, each column categorical (ValueError otherwise); files and pickles keep them. Call it right after the fit, before the model is shared.
        """
    def settings(self) -> dict:
        """
        The engine parameters the model was fitted with, as a dict.
        """
    def stage_coefficients(self, round: typing.SupportsInt | typing.SupportsIndex, track: typing.SupportsInt | typing.SupportsIndex = 0) -> tuple:
        """
        (partition_id, coef, intercept, fallback, n_samples) arrays of one stage's local models, in ascending partition id; IndexError for a round or track out of range.
        """
    def stage_features(self, round: typing.SupportsInt | typing.SupportsIndex, track: typing.SupportsInt | typing.SupportsIndex = 0) -> numpy.typing.NDArray[numpy.bool]:
        """
        Per local model of one stage (ascending partition id, as stage_coefficients), a bool per design column: true where the model reads it. Returns ndarray (n_partitions, n_design).
        """
    def stage_trees(self, round: typing.SupportsInt | typing.SupportsIndex, track: typing.SupportsInt | typing.SupportsIndex = 0) -> list:
        """
        The partition trees of one stage ([0] the main tree, then the inner trees), each a list of its nodes, root first, as dicts: 'is_leaf', 'partition_id' (a leaf's), 'feature', 'threshold' (in whitened units), 'binary_split', 'missing_left', 'left' and 'right' (child indices, -1 at a leaf) and 'categorical_split'; a categorical split (threshold unused) adds 'left_levels' and 'right_levels', the sorted level codes each side takes (any other level, and a missing value, goes the missing side). IndexError for a round or track out of range.
        """
    def training_ids(self, round: typing.SupportsInt | typing.SupportsIndex, track: typing.SupportsInt | typing.SupportsIndex = 0) -> numpy.typing.NDArray[numpy.int64]:
        """
        Combined partition id of every training row in one stage (int64); RuntimeError when the model keeps none.
        """
    @property
    def attribution(self) -> typing.Annotated[numpy.typing.NDArray[numpy.float64], "[m, 1]"]:
        """
        Per feature, the training attribution the fit computed (empty when it was not asked to).
        """
    @property
    def coop_weights(self) -> typing.Annotated[numpy.typing.NDArray[numpy.float64], "[m, 1]"]:
        """
        Per-feature coop weights of the local models' design (empty unless use_coop_weights).
        """
    @property
    def fitted_with_missing(self) -> bool:
        """
        True when the training X had missing (NaN) entries.
        """
    @property
    def has_training_ids(self) -> bool:
        """
        True when the stages keep the training rows' partition ids.
        """
    @property
    def init_scores(self) -> typing.Annotated[numpy.typing.NDArray[numpy.float64], "[m, 1]"]:
        """
        Initial score of every track, ndarray (K,).
        """
    @property
    def kind(self) -> str:
        """
        'regressor', 'classifier' (logistic, one track) or 'softmax_classifier'.
        """
    @property
    def n_features(self) -> int:
        """
        Columns of the training matrix.
        """
    @property
    def n_rounds(self) -> int:
        """
        Fitted rounds (stages per track).
        """
    @property
    def n_tracks(self) -> int:
        """
        Score tracks K per row.
        """
    @property
    def n_training_rows(self) -> int:
        """
        Rows the model was fitted on (0 without stages).
        """
class FitSettings:
    """
    The engine parameters of one fit: the configuration and the settings beyond it.
    """
    def __init__(self) -> None:
        ...
    @property
    def alpha_scale(self) -> str:
        """
        What the ridge penalty is measured against: 'raw', 'standardised' or 'relative'.
        """
    @alpha_scale.setter
    def alpha_scale(self, arg1: str) -> None:
        ...
    @property
    def auto_min_samples_leaf(self) -> bool:
        """
        Minimum leaf of every tree from the training shape, replacing quarn_min_samples_leaf.
        """
    @auto_min_samples_leaf.setter
    def auto_min_samples_leaf(self, arg1: bool) -> None:
        ...
    @property
    def auto_n_partitions(self) -> bool:
        """
        Leaf budget of every tree from the training shape (small trees), replacing quarn_n_partitions.
        """
    @auto_n_partitions.setter
    def auto_n_partitions(self, arg1: bool) -> None:
        ...
    @property
    def categorical_features(self) -> list[int]:
        """
        The categorical columns of X, ascending distinct indices (list of int): each holds level codes (non-negative integers, NaN missing), split by sets of levels; no local model reads the codes, only the indicator columns of categorical_indicators. The fit refuses any other list or value. Empty: every column is numeric.
        """
    @categorical_features.setter
    def categorical_features(self, arg1: collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex]) -> None:
        ...
    @property
    def categorical_indicators(self) -> int:
        """
        Per categorical column, the most indicator columns 1[x == level] of its most frequent training levels (each in at least 10 rows) the local models read beside the features (int >= 0); 0: categorical columns only shape the partitions.
        """
    @categorical_indicators.setter
    def categorical_indicators(self, arg1: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    @property
    def config(self) -> _tessal_cpp.TessalConfig:
        """
        The boosting configuration (_tessal_cpp.TessalConfig).
        """
    @config.setter
    def config(self, arg0: _tessal_cpp.TessalConfig) -> None:
        ...
    @property
    def feature_rule(self) -> str:
        """
        How chosen columns are chosen: 'correlation' (the most correlated with the target) or 'forward' (greedy forward selection).
        """
    @feature_rule.setter
    def feature_rule(self, arg1: str) -> None:
        ...
    @property
    def honour_min_leaf(self) -> bool:
        """
        Honour a minimum leaf given without a leaf budget, with the automatic budget.
        """
    @honour_min_leaf.setter
    def honour_min_leaf(self, arg1: bool) -> None:
        ...
    @property
    def keep_training_ids(self) -> bool:
        """
        Keep the training rows' partition ids in the model.
        """
    @keep_training_ids.setter
    def keep_training_ids(self, arg0: bool) -> None:
        ...
    @property
    def local_features(self) -> int:
        """
        Feature columns each local model reads: 0 every one, k >= 1 at most k chosen per partition, -1 a count from the training width (auto_local_features).
        """
    @local_features.setter
    def local_features(self, arg1: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    @property
    def multinomial_step(self) -> bool:
        """
        Softmax fits: residuals scaled by (K - 1) / K.
        """
    @multinomial_step.setter
    def multinomial_step(self, arg1: bool) -> None:
        ...
    @property
    def n_bins(self) -> int:
        """
        Quantile bins per continuous feature (2..256), or 0 for the partitioner's 32.
        """
    @n_bins.setter
    def n_bins(self, arg1: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    @property
    def n_threads(self) -> int:
        """
        Worker threads (below 1 acts as 1); every count gives the same bits.
        """
    @n_threads.setter
    def n_threads(self, arg0: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    @property
    def partition_sharing(self) -> str:
        """
        Softmax fits: 'per_class' trees, or one tree a round 'shared' by the classes.
        """
    @partition_sharing.setter
    def partition_sharing(self, arg1: str) -> None:
        ...
    @property
    def partition_target(self) -> str:
        """
        What every stage's tree is grown on: 'deviation' or 'residual'.
        """
    @partition_target.setter
    def partition_target(self, arg1: str) -> None:
        ...
    @property
    def path_features(self) -> bool:
        """
        Chosen columns start with those the stage's trees split on along the partition's path.
        """
    @path_features.setter
    def path_features(self, arg1: bool) -> None:
        ...
    @property
    def subsample(self) -> float:
        """
        Share of the training rows, in (0, 1], each round grows its trees and fits its local models on, drawn every round from the stream of config.random_state; 1: every row.
        """
    @subsample.setter
    def subsample(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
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
def auto_local_features(n_features: typing.SupportsInt | typing.SupportsIndex) -> int:
    """
    Feature columns each local model reads under local_features 'auto' at a training width: 0 for every column, else the count chosen per partition.
    """
def bin_edges(X: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[m, n]"], n_bins: typing.SupportsInt | typing.SupportsIndex) -> list[list[float]]:
    """
    Per column of X, the ascending bin edges the binner takes from the column's observed (non-NaN) entries with n_bins bins (at most 255 for a column with missing entries), in X's units: the edges a fit of X would bin by before any whitening. ValueError for n_bins outside [2, 256].
    """
@typing.overload
def dumps(engine: _tessal_cpp.CppTessalRegressor, metadata: collections.abc.Mapping[str, str] | None = None) -> bytes:
    """
    Serialise a fitted or unfitted engine estimator (and optional text metadata) to bytes.
    """
@typing.overload
def dumps(engine: _tessal_cpp.CppTessalClassifier, metadata: collections.abc.Mapping[str, str] | None = None) -> bytes:
    """
    Serialise a fitted or unfitted engine estimator (and optional text metadata) to bytes.
    """
@typing.overload
def dumps(model: Model, metadata: collections.abc.Mapping[str, str] | None = None) -> bytes:
    """
    Serialise a fitted model (Model.dumps) with optional text metadata.
    """
def engine_parameters() -> list:
    """
    The engine's parameters in the order of Model.settings(): per parameter a dict of 'name', 'record' ('config': a field of _tessal_cpp.TessalConfig, 'options': a property of FitSettings), 'default' (the engine's), 'type' ('int', 'float', 'str' or 'bool') and 'choices' (the names an enumerated one takes, else None).
    """
def fit(settings: FitSettings, loss: str, X: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[m, n]", "flags.f_contiguous"], y: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[m, 1]"], n_classes: typing.SupportsInt | typing.SupportsIndex = 0, sample_weight: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[m, 1]"] | None = None, X_val: typing.Any = None, observer: collections.abc.Callable | None = None, attribution_centre: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[m, 1]"] | None = None) -> Model:
    """
    Fit a model with `settings` and the loss 'squared_error', 'log_loss' (0/1 targets) or 'multinomial' (class codes 0 .. n_classes - 1) to X and y. sample_weight: one finite weight >= 0 per row with a positive sum. observer(n_stages, train_scores, validation_scores or None) -> bool sees the raw scores ((n,) for one track, (n, K) for several) before the first round and after every round; True ends the fit. attribution_centre: per feature, the centre of the training attribution the fit then computes. Returns the new Model.
    """
def fit_shard(settings: FitSettings, loss: str, X: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[m, n]", "flags.f_contiguous"], y: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[m, 1]"], n_classes: typing.SupportsInt | typing.SupportsIndex, sample_weight: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[m, 1]"] | None, X_val: typing.Any, observer: collections.abc.Callable | None, attribution_centre: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[m, 1]"] | None, edges: collections.abc.Sequence[collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex]], exchange: collections.abc.Callable) -> Model:
    """
    Fit one shard of a table split by rows over processes that each make this call on their own rows, in step: every count, sum and extreme the fit decides from goes through exchange(op, values) -> totals (op 'sum' or 'max'; the totals over every shard, the same bits on each). edges: per column, the bin edges in X's units, the same on every shard. The other arguments as in fit; X_val and the scores the observer sees are this shard's. Every shard returns the same Model.
    """
def loads(data: bytes, keep_training_ids: bool = True) -> tuple[str, dict, typing.Any, typing.Any]:
    """
    Read a blob of any version: (kind, engine parameters as a dict, Model or None when unfitted, metadata dict). ValueError on any defect.
    """
def loads_classifier(data: bytes) -> _tessal_cpp.CppTessalClassifier:
    """
    Rebuild a CppTessalClassifier from a blob; ValueError on any defect or another kind.
    """
def loads_regressor(data: bytes) -> _tessal_cpp.CppTessalRegressor:
    """
    Rebuild a CppTessalRegressor from a blob; ValueError on any defect or another kind.
    """
def loss_value(loss: str, y: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[m, 1]"], raw: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[m, n]", "flags.f_contiguous"], sample_weight: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[m, 1]"] | None = None) -> float:
    """
    The value of the engine's loss 'squared_error', 'log_loss' (0/1 targets) or 'multinomial' (class codes, raw of shape (n, K)) at the raw scores `raw`: the mean over rows of the rows' losses, weighted by sample_weight when given (NumPy's pairwise summation, so that a mean of exact terms has NumPy's bits).
    """
def model_file_info(data: bytes) -> dict:
    """
    What the head of a model file (its first MODEL_HEAD_SIZE bytes; more are ignored) says of it, before the rest is read: {'version', 'kind' ('regressor', 'classifier', 'softmax_classifier', or None for a code no version names), 'kind_code', 'declared_size' (bytes of the whole file: head, payload and checksum), 'head_size'}. Only the signature is checked (the version, kind and checksum are loads' to check); ValueError, with loads' text, for a bad signature or fewer bytes than a head.
    """
def peek_version(data: bytes) -> int:
    """
    Format version of a model blob (after its signature and checksum are verified).
    """
def sigmoid(t: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[m, 1]"]) -> typing.Annotated[numpy.typing.NDArray[numpy.float64], "[m, 1]"]:
    """
    The logistic function of every entry, computed as the classifier's predict_proba computes it. Returns ndarray (n,).
    """
def small_tree_sizes(n_rows: typing.SupportsInt | typing.SupportsIndex, n_features: typing.SupportsInt | typing.SupportsIndex) -> tuple[int, int]:
    """
    (partitions per stage, minimum rows per partition) of the automatic sizes for a training shape.
    """
def softmax(F: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[m, n]"]) -> typing.Annotated[numpy.typing.NDArray[numpy.float64], "[m, n]"]:
    """
    Row-wise softmax of the raw scores F (n, K), computed stably (the row maximum subtracted first). Returns ndarray (n, K) whose rows sum to 1; ValueError for K = 0.
    """
FORMAT_VERSION: int = 5
MODEL_HEAD_SIZE: int = 24
