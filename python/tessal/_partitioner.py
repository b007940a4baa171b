"""tessal.Partitioner: the partitioner with inspection, reduction and expansion of data sets."""

from __future__ import annotations

import numpy as np
from sklearn.base import BaseEstimator
from sklearn.utils.validation import check_is_fitted, validate_data

from . import _tessal_ext
from ._validation import check_bool, check_choice, check_float, check_int, effective_n_jobs

REDUCTION_METHODS = frozenset(
    {"centroid_fps", "CentroidFPS", "medoid_fps", "MedoidFPS", "variance", "VarianceOrdered", "stratified", "Stratified"}
)


class Partitioner(BaseEstimator):
    """Divide the feature space into partitions, and reduce or expand a data set partition-wise.

    The partitioner standardises every column (z space), bins the continuous ones, computes a
    synthetic target from feature interactions (optionally blended with an outcome ``y``), and
    grows a breadth-first tree with a leaf budget on it. Its leaves are the partitions, numbered
    0, 1, ... in breadth-first order. Fitting and partitioning are deterministic; reduction and
    expansion draw from generators seeded by ``random_state``. Parameters are the fields of the
    partitioner configuration, with its defaults, validated at ``fit``.

    Parameters
    ----------
    n_partitions : int, default=50
        Leaf budget of the tree (``>= 1``); ignored while ``auto_tune``.
    min_samples_leaf : int, default=20
        Smallest partition a split may leave (``>= 1``); ignored while ``auto_tune``.
    max_depth : int, default=10
        Nodes at this depth (root 0) are not split (``>= 0``).
    n_bins : int, default=32
        Quantile bins per continuous feature, 2 to 256.
    n_threads : int or None, default=None
        A fixed worker count (``>= 1``) that takes precedence over ``n_jobs``; kept from earlier
        versions, prefer ``n_jobs``.
    random_state : int, default=42
        Seed of reduction (``method="stratified"``) and expansion draws.
    y_weight : float, default=0.0
        Weight of ``y`` in the tree target, in [0, 1]; with 0 a ``y`` passed to ``fit`` is ignored.
    auto_tune : bool, default=True
        Derive the leaf budget and minimum partition size from the data shape
        (see :meth:`recommend_params`).
    generation_strategy : str, default="auto"
        Kept in the configuration; every partition picks its generative model automatically.
    target_mode : {0, 1, 2}, default=0
        Tree target: 0 pairwise products (sum of features above 50 columns), 1 sign
        disagreement, 2 sum of features.
    whitening_mode : {0, 1}, default=0
        0 mean / standard deviation, 1 median / MAD.
    split_criterion : {0, 1}, default=0
        0 variance reduction, 1 absolute-deviation reduction.
    n_jobs : int or None, default=None
        Worker threads of the per-partition preparation of expansion (the end of ``fit``) and of
        reduction. ``None`` and ``-1`` use every CPU the process may run on, ``k > 0`` exactly k
        threads, ``-k`` all CPUs but ``k - 1`` (at least one); 0 is an error. Read at ``fit``
        (the partitioner keeps the count it was fitted with); results do not depend on it. The
        partitioner's work runs without holding the GIL, so other Python threads keep running.

    Attributes
    ----------
    n_features_in_ : int
    feature_names_in_ : ndarray of shape (n_features_in_,)
        Only when ``X`` had string column names.
    partition_ids_ : ndarray of shape (n_samples,)
        Partition id of every training row.
    n_partitions_ : int
        Number of partition ids in use on the training rows (largest id + 1).

    Examples
    --------
    >>> import numpy as np
    >>> from tessal import Partitioner
    >>> X = np.random.default_rng(0).normal(size=(1000, 4))
    >>> part = Partitioner().fit(X)
    >>> part.apply(X[:3]).shape
    (3,)
    >>> part.reduce(n=100).shape[1]
    4
    >>> part.expand(200).shape[1]
    4
    """

    def __init__(
        self,
        n_partitions=50,
        min_samples_leaf=20,
        max_depth=10,
        n_bins=32,
        n_threads=None,
        random_state=42,
        y_weight=0.0,
        auto_tune=True,
        generation_strategy="auto",
        target_mode=0,
        whitening_mode=0,
        split_criterion=0,
        n_jobs=None,
    ):
        self.n_partitions = n_partitions
        self.min_samples_leaf = min_samples_leaf
        self.max_depth = max_depth
        self.n_bins = n_bins
        self.n_threads = n_threads
        self.random_state = random_state
        self.y_weight = y_weight
        self.auto_tune = auto_tune
        self.generation_strategy = generation_strategy
        self.target_mode = target_mode
        self.whitening_mode = whitening_mode
        self.split_criterion = split_criterion
        self.n_jobs = n_jobs

    def _make_config(self):
        cfg = _tessal_ext.QUARNConfig()
        cfg.n_partitions = check_int(self.n_partitions, "n_partitions", min_value=1)
        cfg.min_samples_leaf = check_int(self.min_samples_leaf, "min_samples_leaf", min_value=1)
        cfg.max_depth = check_int(self.max_depth, "max_depth", min_value=0)
        cfg.n_bins = check_int(self.n_bins, "n_bins", min_value=2, max_value=256)
        cfg.n_threads = self._n_threads()
        cfg.random_state = check_int(self.random_state, "random_state")
        cfg.y_weight = check_float(self.y_weight, "y_weight", min_value=0.0, max_value=1.0)
        cfg.auto_tune = check_bool(self.auto_tune, "auto_tune")
        if not isinstance(self.generation_strategy, str):
            raise TypeError(f"generation_strategy must be a str, got {type(self.generation_strategy).__name__}")
        cfg.generation_strategy = self.generation_strategy
        cfg.target_mode = check_choice(self.target_mode, "target_mode", {0, 1, 2})
        cfg.whitening_mode = check_choice(self.whitening_mode, "whitening_mode", {0, 1})
        cfg.split_criterion = check_choice(self.split_criterion, "split_criterion", {0, 1})
        return cfg

    def _n_threads(self):
        """Worker count for the configuration: ``n_threads`` when set, else from ``n_jobs``."""
        if self.n_threads is not None:
            return check_int(self.n_threads, "n_threads", min_value=1, max_value=1024)
        return effective_n_jobs(self.n_jobs)

    def fit(self, X, y=None):
        """Fit the partitioner.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            At least 2 rows, finite values.
        y : array-like of shape (n_samples,), default=None
            Optional outcome, blended into the tree target with weight ``y_weight``.

        Returns
        -------
        self
        """
        cfg = self._make_config()
        if y is None:
            X = validate_data(self, X, dtype=np.float64, order="F", ensure_min_samples=2)
        else:
            X, y = validate_data(self, X, y, dtype=np.float64, order="F", ensure_min_samples=2, y_numeric=True)
            y = np.ascontiguousarray(y, dtype=np.float64)
        self._fit_quarn(cfg, X, y)
        return self

    def _fit_quarn(self, cfg, X, y):
        quarn = _tessal_ext.QUARN(cfg)
        quarn.fit(X, y)
        self._quarn = quarn
        self._fit_y = y
        self.partition_ids_ = quarn.partition_ids.astype(np.int64)
        self.n_partitions_ = int(self.partition_ids_.max()) + 1

    def _validate_X(self, X):
        check_is_fitted(self)
        return validate_data(self, X, dtype=np.float64, order="F", reset=False)

    # ------------------------------------------------------------------ partitions
    def apply(self, X):
        """Partition id of every row.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features_in_)

        Returns
        -------
        ids : ndarray of shape (n_samples,), dtype int64
        """
        X = self._validate_X(X)
        return self._quarn.apply(X).astype(np.int64)

    def to_z(self, X):
        """X standardised with the training statistics (z space), shape (n_samples, n_features_in_)."""
        X = self._validate_X(X)
        return self._quarn.to_z(X)

    def get_partitions(self):
        """One ``PartitionInfo`` (``id``, ``size``, ``mean_abs_z``, ``norm_variance``) per partition id,
        from the training rows in z space."""
        check_is_fitted(self)
        return self._quarn.get_partitions()

    def unique_partitions(self):
        """Partition ids of the training rows, ascending, shape (n_distinct,)."""
        check_is_fitted(self)
        return np.asarray(self._quarn.unique_partitions(), dtype=np.int64)

    def compute_novelty(self, X):
        """Euclidean distance in z space from every row to its nearest training row, shape (n_samples,).

        A brute-force search: O(n_samples * n_train * n_features).
        """
        X = self._validate_X(X)
        return self._quarn.compute_novelty(X)

    @staticmethod
    def recommend_params(X):
        """``(n_partitions, min_samples_leaf)`` that automatic sizing picks for the shape of ``X``
        (its values are not read)."""
        shape = np.shape(X)
        if len(shape) != 2:
            raise ValueError(f"X must be 2-dimensional, got shape {shape}")
        n_rows = check_int(shape[0], "number of rows", min_value=0)
        n_cols = check_int(shape[1], "number of columns", min_value=0)
        return tuple(_tessal_ext.QUARN.recommend_params(n_rows, n_cols))

    # ------------------------------------------------------------------ reduction
    def _reduction_args(self, n, ratio, method, variance_weighted, partition_limit):
        check_is_fitted(self)
        if n is not None:
            n = check_int(n, "n", min_value=0)
        if ratio is not None:
            ratio = check_float(ratio, "ratio", min_value=0.0, max_value=1.0)
        method = check_choice(method, "method", REDUCTION_METHODS)
        variance_weighted = check_bool(variance_weighted, "variance_weighted")
        if partition_limit is not None:
            partition_limit = check_int(partition_limit, "partition_limit", min_value=1)
        return n, ratio, method, variance_weighted, partition_limit

    def reduce_indices(self, n=None, ratio=None, method="centroid_fps", variance_weighted=False, partition_limit=None):
        """Row numbers of a representative subset of the training rows.

        A target count is divided among the partitions (in proportion to their sizes, or to their
        spread with ``variance_weighted``; every non-empty partition keeps at least one row), and
        each partition picks its share with ``method``.

        Parameters
        ----------
        n : int, default=None
            Target number of rows; when None, ``round(ratio * n_train)``, or half the rows when
            ``ratio`` is None as well.
        ratio : float in [0, 1], default=None
        method : {"centroid_fps", "medoid_fps", "variance", "stratified"}, default="centroid_fps"
            Farthest-point sampling from the centroid or the medoid, ordering by neighbour-distance
            variance, or seeded random stratification. The CamelCase names are accepted too.
        variance_weighted : bool, default=False
        partition_limit : int, default=None
            Only partitions with id below this are reduced.

        Returns
        -------
        indices : ndarray of shape (n_selected,), dtype int64
            Grouped by ascending partition id; ``n_selected`` can differ slightly from the target.
        """
        args = self._reduction_args(n, ratio, method, variance_weighted, partition_limit)
        return np.asarray(self._quarn.reduce_indices(*args), dtype=np.int64)

    def reduce(self, n=None, ratio=None, method="centroid_fps", variance_weighted=False, partition_limit=None):
        """The rows :meth:`reduce_indices` selects, in raw units, shape (n_selected, n_features_in_)."""
        args = self._reduction_args(n, ratio, method, variance_weighted, partition_limit)
        return self._quarn.reduce(*args)

    # ------------------------------------------------------------------ expansion
    def expand(self, n, variance_weighted=False):
        """Synthetic rows drawn from per-partition generative models fitted in z space.

        Parameters
        ----------
        n : int
            Requested rows, divided among the partitions like a reduction budget; a partition never
            yields more rows than it has training rows, so fewer than ``n`` can come back.
        variance_weighted : bool, default=False

        Returns
        -------
        X_new : ndarray of shape (n_generated, n_features_in_)
            Raw units, grouped by ascending partition id. Equal calls return equal rows (the seed
            is ``random_state``).
        """
        check_is_fitted(self)
        n = check_int(n, "n", min_value=0)
        return self._quarn.expand(n, check_bool(variance_weighted, "variance_weighted"))

    def augment(self, n, variance_weighted=False):
        """The training matrix with ``expand(n, variance_weighted)`` appended below it,
        shape (n_train + n_generated, n_features_in_)."""
        check_is_fitted(self)
        n = check_int(n, "n", min_value=0)
        return self._quarn.augment(n, check_bool(variance_weighted, "variance_weighted"))

    # ------------------------------------------------------------------ pickling
    # The partitioner is refitted from its training data on unpickling: fitting is deterministic,
    # so partitions, reductions and expansions come out identical, and nothing but the inputs
    # needs to be stored.
    def __getstate__(self):
        state = dict(super().__getstate__())
        quarn = state.pop("_quarn", None)
        if quarn is not None:
            state["_fit_X"] = quarn.training_matrix
        return state

    def __setstate__(self, state):
        state = dict(state)
        # Pickles written before n_jobs existed hold an explicit n_threads, which keeps its effect.
        state.setdefault("n_jobs", None)
        X = state.pop("_fit_X", None)
        super().__setstate__(state)
        if X is not None:
            self._fit_quarn(self._make_config(), np.asfortranarray(X), self._fit_y)

