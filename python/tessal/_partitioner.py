"""tessal.Partitioner: the partitioner with inspection, reduction and expansion of data sets."""

from __future__ import annotations

import numbers
import warnings

import numpy as np
from sklearn.base import BaseEstimator
from sklearn.utils.validation import check_is_fitted, validate_data

from . import _tessal_ext
from ._fitted import InputRecord
from ._validation import check_bool, check_choice, check_float, check_int, effective_n_jobs

REDUCTION_METHODS = frozenset({"centroid_fps", "medoid_fps", "variance", "stratified"})
# Older spellings of the reduction methods: still accepted, with a FutureWarning.
_OLD_METHOD_NAMES = {
    "CentroidFPS": "centroid_fps",
    "MedoidFPS": "medoid_fps",
    "VarianceOrdered": "variance",
    "Stratified": "stratified",
}

# The modes by name, with the engine's integer code of each (the configuration stores the code).
TARGET_MODES = {"auto": 0, "sign_disagreement": 1, "sum": 2}
WHITENING_MODES = {"standard": 0, "robust": 1}
SPLIT_CRITERIA = {"squared_error": 0, "absolute_error": 1}


def _mode_code(value, name, codes):
    """The engine's code of the mode ``value`` names (one of ``codes``' keys).

    The integer codes themselves were the only spelling before the names; they still work, with
    a FutureWarning naming the mode to write instead.
    """
    if isinstance(value, str):
        return codes[check_choice(value, name, codes.keys())]
    if isinstance(value, numbers.Integral) and not isinstance(value, (bool, np.bool_)):
        by_code = {code: mode for mode, code in codes.items()}
        if value in by_code:
            warnings.warn(
                f"{name}={value!r} is deprecated and will stop working in a future version; "
                f"use {name}={by_code[value]!r}",
                FutureWarning,
                stacklevel=4,
            )
            return int(value)
    raise ValueError(f"{name} must be one of {sorted(codes)!r}, got {value!r}")


class Partitioner(BaseEstimator):
    """Divide the feature space into partitions, and reduce or expand a data set partition-wise.

    This is the partitioner every boosting stage of :class:`TessalRegressor` and
    :class:`TessalClassifier` uses, on its own. Fitting standardises every column (the z space of
    the training rows), bins each column with more than two distinct values into quantile bins,
    computes a synthetic target from interactions of the features (optionally blended with an
    outcome ``y``), and grows a regression tree on that target breadth-first until its leaf budget,
    the minimum partition size or the depth limit stops it. Its leaves are the partitions, with ids
    0, 1, ... in breadth-first order. New rows get the id of the leaf they fall into
    (:meth:`apply`). A fitted partitioner can also pick representative rows of its training data
    partition by partition (:meth:`reduce`) and draw synthetic rows from per-partition models
    (:meth:`expand`).

    Fitting and partitioning are deterministic; reduction with ``method="stratified"`` and
    expansion draw from random generators seeded by ``random_state``, so equal calls give equal
    rows. Parameters are validated at :meth:`fit`. The user guide explains each step.

    Parameters
    ----------
    n_partitions : int, default=50
        Leaf budget of the tree: the most partitions a fit can make (``>= 1``). Used only with
        ``auto_tune=False``.
    min_samples_leaf : int, default=20
        Fewest training rows a partition may hold (``>= 1``); a node with fewer than twice as many
        rows is not split. Used only with ``auto_tune=False``.
    max_depth : int, default=10
        Nodes at this depth (the root has depth 0) are not split (``>= 0``).
    n_bins : int, default=32
        Quantile bins per column with more than two distinct values, from 2 to 256. Split points
        are searched at the bin edges.
    n_threads : int or None, default=None
        A fixed worker count (``>= 1``) that takes precedence over ``n_jobs``. Kept from earlier
        versions; prefer ``n_jobs``.
    random_state : int, default=42
        Seed of the random draws of :meth:`reduce` with ``method="stratified"`` and of
        :meth:`expand` and :meth:`augment`. Fitting does not use it.
    y_weight : float, default=0.0
        Share of the outcome ``y`` in the tree's target, in [0, 1]: the target is
        ``y_weight`` times the standardised distance of ``y`` from its median plus
        ``1 - y_weight`` times the synthetic target, standardised again. With 0 a ``y`` passed to
        :meth:`fit` is ignored.
    auto_tune : bool, default=True
        Size the tree from the shape of the data instead of ``n_partitions`` and
        ``min_samples_leaf`` (the rule is :meth:`recommend_params`).
    generation_strategy : str, default="auto"
        Stored in the configuration but not used: every partition picks the generative model of
        :meth:`expand` from its size (a multivariate kernel density when it has enough rows for its
        number of features, an Epanechnikov kernel otherwise).
    target_mode : {"auto", "sign_disagreement", "sum"}, default="auto"
        Synthetic target the tree is grown on. "auto": the sum of the standardised pairwise
        products of the z-space columns (the row sum of the columns above 50 features);
        "sign_disagreement": how strongly the signs of a row's z values disagree; "sum": the row
        sum of the z values. The integer codes 0, 1, 2 of earlier versions still work but are
        deprecated.
    whitening_mode : {"standard", "robust"}, default="standard"
        How columns are standardised. "standard": mean and standard deviation; "robust": median
        and 1.4826 times the median absolute deviation (robust to outliers). The codes 0, 1 are
        deprecated.
    split_criterion : {"squared_error", "absolute_error"}, default="squared_error"
        What a split must reduce: the squared deviations of the target from its mean (variance),
        or the absolute deviations from its median. The codes 0, 1 are deprecated.
    n_jobs : int or None, default=None
        Worker threads of the per-partition preparation of expansion (the end of :meth:`fit`) and
        of reduction. ``None`` and ``-1`` use every CPU the process may run on, ``k > 0`` exactly k
        threads, ``-k`` all CPUs but ``k - 1`` (at least one); 0 is an error. Read at :meth:`fit`
        (the partitioner keeps the count it was fitted with); results do not depend on it. The
        partitioner's work runs without holding the GIL, so other Python threads keep running.

    Attributes
    ----------
    n_features_in_ : int
        Number of features seen during :meth:`fit`.
    feature_names_in_ : ndarray of shape (n_features_in_,)
        Names of the features seen during :meth:`fit`; set only when ``X`` had string column names
        (a pandas DataFrame, say).
    partition_ids_ : ndarray of shape (n_samples,)
        Partition id of every training row, in training order.
    n_partitions_ : int
        Number of partition ids in use on the training rows (the largest id + 1).

    See Also
    --------
    TessalRegressor : Boosted regression whose every stage fits such a partitioner.

    Examples
    --------
    >>> import numpy as np
    >>> from tessal import Partitioner
    >>> X = np.random.default_rng(0).normal(size=(1000, 4))
    >>> part = Partitioner().fit(X)
    >>> part.n_partitions_ == len(part.unique_partitions())
    True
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
        target_mode="auto",
        whitening_mode="standard",
        split_criterion="squared_error",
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
        cfg.target_mode = _mode_code(self.target_mode, "target_mode", TARGET_MODES)
        cfg.whitening_mode = _mode_code(self.whitening_mode, "whitening_mode", WHITENING_MODES)
        cfg.split_criterion = _mode_code(self.split_criterion, "split_criterion", SPLIT_CRITERIA)
        return cfg

    def _n_threads(self):
        """Worker count for the configuration: ``n_threads`` when set, else from ``n_jobs``."""
        if self.n_threads is not None:
            return check_int(self.n_threads, "n_threads", min_value=1, max_value=1024)
        return effective_n_jobs(self.n_jobs)

    def fit(self, X, y=None):
        """Fit the partitioner: standardise, bin, compute the tree target and grow the tree.

        Refitting replaces everything learned before; a refit that fails (bad data, a fit the
        engine refuses, Ctrl-C) leaves the previous fit, ``n_features_in_`` and
        ``feature_names_in_`` included, as it was. The training rows are kept: reduction,
        expansion and :meth:`compute_novelty` read them.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Training rows: at least 2; NaN marks a missing value, infinity is refused. Whitening,
            binning and the synthetic target use the observed entries of each column, and every
            split learns on which side rows missing its feature go (a split whose node had none
            sends them to the child with more training rows).
        y : array-like of shape (n_samples,), default=None
            Optional outcome, blended into the tree target with weight ``y_weight`` (ignored when
            ``y_weight`` is 0).

        Returns
        -------
        self : Partitioner
            The fitted partitioner.
        """
        cfg = self._make_config()
        # The data is validated against an input record rather than against the partitioner, so that
        # n_features_in_ and feature_names_in_ change only with the rest of the fit: a refit the
        # engine refuses leaves the previous fit whole (and usable).
        input_record = InputRecord.of(self)
        if y is None:
            X = validate_data(input_record, X, dtype=np.float64, order="F", ensure_min_samples=2, ensure_all_finite="allow-nan")
        else:
            X, y = validate_data(
                input_record, X, y, dtype=np.float64, order="F", ensure_min_samples=2, y_numeric=True,
                ensure_all_finite="allow-nan",
            )
            y = np.ascontiguousarray(y, dtype=np.float64)
        self._fit_quarn(cfg, X, y, input_record)
        return self

    def _fit_quarn(self, cfg, X, y, input_record=None):
        """Fit a new engine partitioner and only then store it with the attributes of its fit
        (``input_record``: the features ``validate_data`` recorded; None keeps the current ones)."""
        quarn = _tessal_ext.QUARN(cfg)
        quarn.fit(X, y)
        partition_ids = quarn.partition_ids.astype(np.int64)
        if input_record is not None:
            self.n_features_in_ = input_record.n_features_in_
            if hasattr(input_record, "feature_names_in_"):
                self.feature_names_in_ = input_record.feature_names_in_
            elif "feature_names_in_" in vars(self):
                del self.feature_names_in_
        self._quarn = quarn
        self._fit_y = y
        self.partition_ids_ = partition_ids
        self.n_partitions_ = int(partition_ids.max()) + 1

    def _validate_X(self, X, allow_nan=True):
        check_is_fitted(self)
        return validate_data(
            self, X, dtype=np.float64, order="F", reset=False, ensure_all_finite="allow-nan" if allow_nan else True
        )

    # ------------------------------------------------------------------ partitions
    def apply(self, X):
        """Partition id of every row.

        Rows are standardised with the training statistics and routed through the tree; the
        training rows get their ``partition_ids_`` back.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features_in_)
            Rows to assign; a NaN entry is routed to the side its split learned for missing
            values.

        Returns
        -------
        ids : ndarray of shape (n_samples,), dtype int64
            Partition id of each row, between 0 and ``n_partitions_ - 1``.
        """
        X = self._validate_X(X)
        return self._quarn.apply(X).astype(np.int64)

    def to_z(self, X):
        """Standardise rows with the training statistics (the z space the tree works in).

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features_in_)
            Rows in the units of the training data; NaN stays NaN.

        Returns
        -------
        Z : ndarray of shape (n_samples, n_features_in_)
            Each column centred and scaled as ``whitening_mode`` says (training mean and standard
            deviation, or median and scaled median absolute deviation).
        """
        X = self._validate_X(X)
        return self._quarn.to_z(X)

    def get_partitions(self):
        """Summary of every partition, from its training rows in z space.

        Returns
        -------
        partitions : list of PartitionInfo
            One record per partition id, in id order, with the fields ``id``; ``size``, its number
            of training rows; ``mean_abs_z``, the mean over its rows of the row's mean absolute z
            value (how far from the centre of the data it lies); and ``norm_variance``, the
            variance of the Euclidean norms of its rows' z vectors (how spread out it is radially).
            Both statistics are 0.0 for an id without rows.
        """
        check_is_fitted(self)
        return self._quarn.get_partitions()

    def unique_partitions(self):
        """Distinct partition ids of the training rows.

        Returns
        -------
        ids : ndarray of shape (n_distinct,), dtype int64
            In ascending order.
        """
        check_is_fitted(self)
        return np.asarray(self._quarn.unique_partitions(), dtype=np.int64)

    def compute_novelty(self, X):
        """Distance from every row to its nearest training row, in z space.

        A measure of how unlike the training data a row is: 0 for a training row, about 1 for a
        row one standard deviation away from its nearest neighbour in one column. The search is
        brute force, ``O(n_samples * n_train * n_features)``.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features_in_)
            Rows in the units of the training data, without missing values. Missing entries of the
            training rows count as their partition's mean of the column.

        Returns
        -------
        distances : ndarray of shape (n_samples,)
            Euclidean distance in z space to the nearest training row.
        """
        X = self._validate_X(X, allow_nan=False)
        return self._quarn.compute_novelty(X)

    @staticmethod
    def recommend_params(X):
        """Tree sizing that ``auto_tune`` picks for data of the shape of ``X``.

        The minimum partition size grows with the number of features,
        ``max(5, floor(80 * n_features / 3))``, and the leaf budget is
        ``floor(1.5 * n_samples / min_samples_leaf)`` clamped to [30, 1500]. Needs no fit.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Only its shape is read.

        Returns
        -------
        n_partitions : int
            Leaf budget.
        min_samples_leaf : int
            Fewest rows per partition.

        Examples
        --------
        >>> import numpy as np
        >>> from tessal import Partitioner
        >>> Partitioner.recommend_params(np.zeros((1000, 5)))
        (30, 133)
        """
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
        if isinstance(method, str) and method in _OLD_METHOD_NAMES:
            warnings.warn(
                f"method={method!r} is deprecated and will stop working in a future version; "
                f"use method={_OLD_METHOD_NAMES[method]!r}",
                FutureWarning,
                stacklevel=3,
            )
            method = _OLD_METHOD_NAMES[method]
        method = check_choice(method, "method", REDUCTION_METHODS)
        variance_weighted = check_bool(variance_weighted, "variance_weighted")
        if partition_limit is not None:
            partition_limit = check_int(partition_limit, "partition_limit", min_value=1)
        return n, ratio, method, variance_weighted, partition_limit

    def reduce_indices(self, n=None, ratio=None, method="centroid_fps", variance_weighted=False, partition_limit=None):
        """Row numbers of a representative subset of the training rows.

        A target count is divided among the partitions (in proportion to their sizes, or with
        ``variance_weighted`` to their mean absolute z value; every non-empty partition keeps at
        least one row and none more rows than it has), and each partition picks its share with
        ``method``, in z space. A training row with missing entries takes part like any other: for
        distances and spreads each missing entry counts as its partition's mean of that column
        (it moves the row towards no other row), and the row comes back with its NaN.

        Parameters
        ----------
        n : int, default=None
            Target number of rows (``>= 0``); when None, ``round(ratio * n_train)``, or half the
            training rows when ``ratio`` is None as well.
        ratio : float, default=None
            Target as a share of the training rows, in [0, 1]; read only when ``n`` is None.
        method : {"centroid_fps", "medoid_fps", "variance", "stratified"}, default="centroid_fps"
            How a partition picks its rows. ``"centroid_fps"``: farthest-point sampling from the
            row nearest the partition's centroid (each next row the one farthest from those already
            chosen), which spreads the rows over the partition; ``"medoid_fps"``: the same from an
            approximate medoid; ``"variance"``: the rows whose distances to their 10 nearest
            neighbours vary most (rows at edges and in irregular neighbourhoods); ``"stratified"``:
            a uniform random subset, seeded by ``random_state``. The CamelCase names
            (``"CentroidFPS"``, ``"MedoidFPS"``, ``"VarianceOrdered"``, ``"Stratified"``) are
            accepted too.
        variance_weighted : bool, default=False
            Divide the target in proportion to each partition's mean absolute z value instead of
            its size, so partitions far from the centre of the data keep more rows.
        partition_limit : int, default=None
            When given (``>= 1``), only partitions with an id below it are reduced.

        Returns
        -------
        indices : ndarray of shape (n_selected,), dtype int64
            Row numbers into the training data, grouped by ascending partition id;
            ``n_selected`` can differ slightly from the target.
        """
        args = self._reduction_args(n, ratio, method, variance_weighted, partition_limit)
        return np.asarray(self._quarn.reduce_indices(*args), dtype=np.int64)

    def reduce(self, n=None, ratio=None, method="centroid_fps", variance_weighted=False, partition_limit=None):
        """A representative subset of the training rows.

        The rows that :meth:`reduce_indices` selects with the same arguments; see there for how.

        Parameters
        ----------
        n : int, default=None
            Target number of rows (``>= 0``); when None, ``round(ratio * n_train)``, or half the
            training rows when ``ratio`` is None as well.
        ratio : float, default=None
            Target as a share of the training rows, in [0, 1]; read only when ``n`` is None.
        method : {"centroid_fps", "medoid_fps", "variance", "stratified"}, default="centroid_fps"
            How a partition picks its rows (see :meth:`reduce_indices`).
        variance_weighted : bool, default=False
            Divide the target in proportion to each partition's mean absolute z value instead of
            its size.
        partition_limit : int, default=None
            When given (``>= 1``), only partitions with an id below it are reduced.

        Returns
        -------
        X_reduced : ndarray of shape (n_selected, n_features_in_)
            The selected training rows, in the units of the training data, grouped by ascending
            partition id; their missing entries stay NaN.
        """
        args = self._reduction_args(n, ratio, method, variance_weighted, partition_limit)
        return self._quarn.reduce(*args)

    # ------------------------------------------------------------------ expansion
    def expand(self, n, variance_weighted=False):
        """Synthetic rows drawn from per-partition generative models fitted in z space.

        The models are prepared at the end of :meth:`fit`: per partition, a kernel density over
        its training rows (multivariate when the partition has enough rows for its number of
        features, an Epanechnikov kernel otherwise). Generated rows are mapped back to the units of
        the training data. Missing entries of the training rows count as their partition's mean
        of the column, so the models are fitted to complete rows and every generated row is
        complete (no NaN).

        Parameters
        ----------
        n : int
            Requested rows (``>= 0``), divided among the partitions in proportion to their sizes;
            a partition never yields more rows than it has training rows, so fewer than ``n`` can
            come back.
        variance_weighted : bool, default=False
            Divide ``n`` in proportion to each partition's mean absolute z value instead of its
            size, so partitions far from the centre of the data get more rows.

        Returns
        -------
        X_new : ndarray of shape (n_generated, n_features_in_)
            Synthetic rows in the units of the training data, grouped by ascending partition id.
            Equal calls return equal rows (the seed is ``random_state``).
        """
        check_is_fitted(self)
        n = check_int(n, "n", min_value=0)
        return self._quarn.expand(n, check_bool(variance_weighted, "variance_weighted"))

    def augment(self, n, variance_weighted=False):
        """The training rows with synthetic rows appended below them.

        Parameters
        ----------
        n : int
            Requested synthetic rows (``>= 0``), as for :meth:`expand`.
        variance_weighted : bool, default=False
            Divide ``n`` among the partitions as for :meth:`expand`.

        Returns
        -------
        X_augmented : ndarray of shape (n_train + n_generated, n_features_in_)
            The training rows (missing entries stay NaN), then the rows
            ``expand(n, variance_weighted)`` returns.
        """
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

