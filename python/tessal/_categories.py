"""Categorical columns: which columns of X are categorical (the ``categorical_features`` parameter
resolved against the training X), and the map from each such column's values to the level codes
the engine reads (0, 1, 2, ... as doubles, NaN for a missing value).

A column's levels are the values its training rows hold: for a pandas ``category`` column in the
order of its dtype's categories (only the observed ones), otherwise sorted. Level code i stands for
level i. Every later X (validation rows, prediction, a loaded model) is coded by value through the
same map, so a ``category`` dtype that lists its categories in another order, or a column of plain
strings where the fit saw a ``category``, codes alike; a value the fit never saw, and a missing
value, get NaN (the engine sends them to a split's missing side).

The engine keeps each column's levels as texts with their kind ("str", "int", "float", "bool"), so
a model file or a pickle rebuilds the very same map (:meth:`CategoryCoding.of_labels`). pandas is
read only when X is a DataFrame (or to test object values for missing ones when it is installed);
the package itself needs NumPy alone.
"""

from __future__ import annotations

import numbers
from dataclasses import dataclass

import numpy as np

from ._validation import INT32_MAX

FROM_DTYPE = "from_dtype"

# The kinds of level a column may hold, as the engine stores them beside the labels; "" is the kind
# of a column whose labels nobody set (a model fitted through the engine directly): its values are
# taken as the level codes themselves.
KINDS = ("str", "int", "float", "bool")


def _pandas():
    """The pandas module, or None when it is not installed."""
    try:
        import pandas
    except ImportError:  # pragma: no cover - the test environment has pandas
        return None
    return pandas


def is_frame(X):
    """Whether X is a two-dimensional pandas-like DataFrame (columns with dtypes, ``iloc``)."""
    return hasattr(X, "iloc") and hasattr(X, "dtypes") and getattr(X, "ndim", 0) == 2


def check_categorical_features(value, name="categorical_features"):
    """``categorical_features`` checked as far as it can be without X: "from_dtype", None, or a
    one-dimensional list of column indices, of column names or of bools (a mask). Returns
    "from_dtype", None, or a tuple of Python ints, strs or bools."""
    if value is None or (isinstance(value, str) and value == FROM_DTYPE):
        return value
    if isinstance(value, str):
        raise ValueError(
            f"{name} must be 'from_dtype', None, or a list of column indices, column names or bools, got {value!r} "
            f"(for one column, pass [{value!r}])"
        )
    try:
        entries = np.asarray(value, dtype=object)
    except (TypeError, ValueError) as exc:
        raise TypeError(f"{name} must be 'from_dtype', None or a list, got {type(value).__name__}") from exc
    if entries.ndim == 0:
        raise TypeError(f"{name} must be 'from_dtype', None or a list, got {type(value).__name__}")
    if entries.ndim != 1:
        raise ValueError(
            f"{name} must be a flat list of column indices, column names or bools, got shape {entries.shape}"
        )
    entries = entries.tolist()
    if all(isinstance(e, (bool, np.bool_)) for e in entries):
        return tuple(bool(e) for e in entries)
    if all(isinstance(e, numbers.Integral) and not isinstance(e, (bool, np.bool_)) for e in entries):
        return tuple(int(e) for e in entries)
    if all(isinstance(e, str) for e in entries):
        return tuple(entries)
    raise TypeError(
        f"{name} must hold column indices (ints), column names (strs) or a mask (bools), one kind only, got "
        f"{sorted({type(e).__name__ for e in entries})}"
    )


def _column_names(X):
    """The column names of a DataFrame when every one is a str (as scikit-learn records
    ``feature_names_in_``), else None."""
    if not is_frame(X):
        return None
    names = list(X.columns)
    return names if all(isinstance(name, str) for name in names) else None


def _width(X):
    """X's number of columns, or None when X is not two-dimensional (``validate_data`` then refuses it)."""
    try:
        shape = X.shape if is_frame(X) else np.asarray(X).shape
    except ValueError:  # ragged nested lists
        return None
    return shape[1] if len(shape) == 2 else None


def _is_text_dtype(dtype):
    """Whether a DataFrame column's dtype holds categories by nature: ``category``, strings, objects."""
    pd = _pandas()
    if isinstance(dtype, pd.CategoricalDtype) or isinstance(dtype, pd.StringDtype):
        return True
    return isinstance(dtype, np.dtype) and dtype.kind in "OUS"


def categorical_columns(selection, X):
    """The ascending indices of the categorical columns of X for the checked ``categorical_features``
    ``selection``; ValueError naming what is wrong (and what to do) for a selection X cannot satisfy."""
    if selection is None or not selection or (selection == FROM_DTYPE and not is_frame(X)):
        return ()  # X is left to the numeric checks as it is
    if selection == FROM_DTYPE:
        return tuple(j for j, dtype in enumerate(X.dtypes) if _is_text_dtype(dtype))
    width = _width(X)
    if width is None:
        return ()
    if isinstance(selection[0], bool):
        if len(selection) != width:
            raise ValueError(
                f"categorical_features is a mask of {len(selection)} entries, but X has {width} features: give "
                "one bool per column of X"
            )
        return tuple(j for j, flag in enumerate(selection) if flag)
    if isinstance(selection[0], int):
        for index in selection:
            if not 0 <= index < width:
                raise ValueError(
                    f"categorical_features holds the column index {index}, but X has {width} features: give indices "
                    f"in [0, {width - 1}]"
                )
        return tuple(sorted(set(selection)))
    names = _column_names(X)
    if names is None:
        raise ValueError(
            f"categorical_features names columns ({selection[0]!r}), which takes X as a pandas DataFrame with string "
            "column names: pass a DataFrame, or give the columns by index or as a mask"
        )
    for name in selection:
        if name not in names:
            raise ValueError(
                f"categorical_features names the column {name!r}, which X does not have (columns: {names})"
            )
    return tuple(sorted({names.index(name) for name in selection}))


def feature_label(X, j):
    """How messages name column j of X: its name in quotes when X has string column names, else
    its index (as scikit-learn names a categorical feature)."""
    names = _column_names(X)
    return repr(names[j]) if names is not None else f"at index {j}"


# ---------------------------------------------------------------------- the values of one column
def column_of(X, j):
    """Column j of X: a pandas Series for a DataFrame, else a one-dimensional NumPy array."""
    if is_frame(X):
        return X.iloc[:, j]
    return np.asarray(X)[:, j]


def _missing(values):
    """Which entries of a one-dimensional array are missing: NaN, and for objects also None, pd.NA
    and NaT (NaN itself when pandas is not installed)."""
    if values.dtype.kind == "f":
        return np.isnan(values)
    if values.dtype.kind in "biuUS":
        return np.zeros(len(values), dtype=bool)
    pd = _pandas()
    if pd is not None:
        return np.asarray(pd.isna(values), dtype=bool)
    return np.array([v is None or (isinstance(v, float) and v != v) for v in values], dtype=bool)


@dataclass(frozen=True)
class ColumnValues:
    """The values of one column as the maps read them: ``numeric`` (float64, NaN missing, with the
    ``kind`` its dtype gives) for a column of numbers or bools; else its ``distinct`` values (an
    object array) and per row the position of its value among them (-1 missing). A pandas
    ``category`` column gives its categories in their order; strings and objects give their
    distinct present values, which are ``unordered`` (the levels are then sorted). Each distinct
    value is looked at once, however many rows hold it."""

    numeric: np.ndarray | None = None
    kind: str = ""
    distinct: np.ndarray | None = None
    positions: np.ndarray | None = None
    unordered: bool = False


def _numeric_kind(dtype):
    """The level kind of a column of numbers by its dtype ("bool", "int", "float"), or None for a
    dtype that does not hold numbers."""
    pd = _pandas()
    if pd is not None and not isinstance(dtype, np.dtype):
        from pandas.api.types import is_bool_dtype, is_float_dtype, is_integer_dtype

        for test, kind in ((is_bool_dtype, "bool"), (is_integer_dtype, "int"), (is_float_dtype, "float")):
            if test(dtype):
                return kind
        return None
    return {"b": "bool", "i": "int", "u": "int", "f": "float"}.get(np.dtype(dtype).kind)


def _factorized(objects):
    """(distinct present values as an object array, per row the position of its value, -1 for a
    missing one) of an object array whose missing entries are None."""
    pd = _pandas()
    if pd is not None:
        positions, distinct = pd.factorize(objects, use_na_sentinel=True)
        return np.asarray(distinct, dtype=object), np.asarray(positions, dtype=np.int64)
    seen = {}
    positions = np.fromiter((-1 if v is None else seen.setdefault(v, len(seen)) for v in objects),
                            dtype=np.int64, count=len(objects))
    return np.array(list(seen), dtype=object), positions


def column_values(column, label):
    """The :class:`ColumnValues` of a Series or a one-dimensional array; ValueError naming the
    column (``label``) for a dtype whose values cannot be levels (dates, durations, periods...)."""
    dtype = column.dtype
    pd = _pandas() if hasattr(column, "iloc") else None
    if pd is not None and isinstance(dtype, pd.CategoricalDtype):
        return ColumnValues(distinct=np.asarray(dtype.categories, dtype=object),
                            positions=np.asarray(column.cat.codes, dtype=np.int64))
    kind = _numeric_kind(dtype)
    if kind is not None:
        if pd is not None:
            numeric = column.to_numpy(dtype=np.float64, na_value=np.nan)
        else:
            numeric = np.asarray(column, dtype=np.float64)
        return ColumnValues(numeric=numeric, kind=kind)
    if isinstance(dtype, np.dtype) and dtype.kind in "OUS" or pd is not None and isinstance(dtype, pd.StringDtype):
        objects = np.asarray(column, dtype=object)
        distinct, positions = _factorized(np.where(_missing(objects), None, objects))
        return ColumnValues(distinct=distinct, positions=positions, unordered=True)
    raise ValueError(
        f"Feature {label} (dtype {dtype}) is marked categorical, but its values cannot be levels: a categorical "
        "column holds strings, integers, floats or bools. Convert the column (for example dates to their year or "
        "weekday) or leave it out of categorical_features."
    )


def _object_kind(present, label):
    """The level kind of a column's distinct present values, which must be all strings, all bools
    or all numbers; ValueError naming the column otherwise."""
    if all(isinstance(v, str) for v in present):
        return "str"
    if all(isinstance(v, (bool, np.bool_)) for v in present):
        return "bool"
    if all(isinstance(v, numbers.Integral) and not isinstance(v, (bool, np.bool_)) for v in present):
        return "int"
    if all(isinstance(v, numbers.Real) and not isinstance(v, (bool, np.bool_)) for v in present):
        return "float"
    types = sorted({type(v).__name__ for v in present})
    raise ValueError(
        f"Feature {label} is categorical, but its values mix {types}: the levels of a column are all strings, all "
        "bools or all numbers. Convert the column to one type (for example with .astype(str))."
    )


def typed_levels(values, kind):
    """Levels as the array of their kind: strings in an object array, else int64, float64 or bool."""
    if kind == "str":
        return np.asarray(values, dtype=object).reshape(-1)
    return np.asarray(values, dtype={"int": np.int64, "float": np.float64, "bool": bool, "": np.int64}[kind])


def _check_level_codes(numeric, label):
    """A numeric column marked categorical holds level codes: non-negative integers (NaN missing)."""
    present = numeric[~np.isnan(numeric)]
    bad = present[~((present >= 0) & (present <= INT32_MAX) & (present == np.floor(present)))]
    if bad.size:
        raise ValueError(
            f"Feature {label} is marked categorical and holds {float(bad[0])!r}, which is not a non-negative "
            "integer: a numeric column marked categorical holds level codes 0, 1, 2, ... (NaN for a missing value). "
            "Map its values to such codes, pass the column as strings or as a pandas category, or leave it numeric."
        )


def observed_levels(values, label):
    """(kind, levels) of a column's training values: a ``category`` column's observed categories in
    its dtype's order, otherwise the sorted distinct present values."""
    if values.numeric is not None:
        _check_level_codes(values.numeric, label)
        present = values.numeric[~np.isnan(values.numeric)]
        return values.kind, typed_levels(np.unique(present), values.kind)
    present = values.distinct[np.unique(values.positions[values.positions >= 0])]
    kind = _object_kind(present, label)
    if not values.unordered:
        return kind, typed_levels(present, kind)
    if kind == "str":
        return kind, typed_levels(sorted(present), kind)
    return kind, typed_levels(np.unique(np.asarray(present.tolist(), dtype=np.float64 if kind == "float" else None)),
                              kind)


# ---------------------------------------------------------------------- the map of one column
def _label(level, kind):
    """A level as the engine stores it: a text from which ``_level`` gives it back exactly."""
    if kind == "float":
        return repr(float(level))
    if kind == "bool":
        return "True" if level else "False"
    if kind in ("int", ""):
        return str(int(level))
    return str(level)


def _level(label, kind):
    """The level a stored text stands for (inverse of ``_label``)."""
    if kind == "float":
        return float(label)
    if kind == "bool":
        if label not in ("True", "False"):
            raise ValueError(f"a bool level is stored as {label!r}")
        return label == "True"
    if kind in ("int", ""):
        return int(label)
    return label


@dataclass(frozen=True, eq=False)
class ColumnLevels:
    """The levels of one categorical column: ``levels[i]`` has code i."""

    feature: int
    kind: str
    levels: np.ndarray

    def record(self):
        """(feature, kind, labels) as the engine model keeps them."""
        return self.feature, self.kind, [_label(level, self.kind) for level in self.levels]

    @classmethod
    def of_record(cls, feature, kind, labels):
        """The levels of a stored record; ValueError for a kind or label the writer does not write."""
        if kind not in KINDS and kind != "":
            raise ValueError(f"categorical column {feature} has levels of kind {kind!r}")
        levels = typed_levels([_level(label, kind) for label in labels], kind)
        if kind == "" and not np.array_equal(levels, np.arange(len(levels))):
            raise ValueError(f"categorical column {feature} has unset labels that are not its codes 0, 1, ...")
        return cls(int(feature), kind, levels)

    def __eq__(self, other):
        # The same map: the same column, kind and levels, each of the same type.
        if not isinstance(other, ColumnLevels):
            return NotImplemented
        return (self.feature, self.kind, self.levels.dtype, self.levels.tolist()) == (
            other.feature, other.kind, other.levels.dtype, other.levels.tolist())

    __hash__ = None

    def _numeric_codes(self, numeric):
        """Codes of float64 values (NaN missing) against levels of numbers or bools, by value."""
        if self.kind == "str" or len(self.levels) == 0:
            return np.full(len(numeric), np.nan)
        levels = self.levels.astype(np.float64)
        order = np.argsort(levels, kind="stable")
        ranked = levels[order]
        at = np.minimum(np.searchsorted(ranked, numeric), len(ranked) - 1)
        return np.where(ranked[at] == numeric, order[at].astype(np.float64), np.nan)

    def _object_codes(self, objects):
        """Codes of an object array's values, by value (a bool is no number here)."""
        codes = {(type(level) is str, level): float(i) for i, level in enumerate(self.levels.tolist())}
        return np.fromiter(
            (np.nan if v is None or isinstance(v, (bool, np.bool_)) != (self.kind == "bool")
             else codes.get((isinstance(v, str), v), np.nan) for v in objects),
            dtype=np.float64, count=len(objects),
        )

    def codes(self, values):
        """The level code of every row of a :class:`ColumnValues` (NaN: missing or unseen)."""
        if values.numeric is not None:
            return self._numeric_codes(values.numeric)
        per_value = np.append(self._object_codes(values.distinct), np.nan)  # position -1: missing
        return per_value[values.positions]


@dataclass(frozen=True)
class CategoryCoding:
    """The maps of every categorical column of a fit (none for a numeric fit), ascending by column."""

    columns: tuple = ()  # of ColumnLevels

    @property
    def features(self):
        """The categorical columns' indices, ascending."""
        return tuple(c.feature for c in self.columns)

    @classmethod
    def learn(cls, selection, X):
        """The maps of the categorical columns of the training X under the checked ``selection``."""
        levels = []
        for j in categorical_columns(selection, X):
            label = feature_label(X, j)
            kind, observed = observed_levels(column_values(column_of(X, j), label), label)
            levels.append(ColumnLevels(j, kind, observed))
        return cls(tuple(levels))

    @classmethod
    def of_records(cls, records):
        """The maps of the records an engine model keeps (``model.category_labels()``)."""
        return cls(tuple(ColumnLevels.of_record(*record) for record in sorted(records, key=lambda r: r[0])))

    def records(self):
        """(feature, kind, labels) per categorical column, for ``model.set_category_labels``."""
        return [c.record() for c in self.columns]

    def encode(self, X):
        """X with every categorical column replaced by its level codes, for the numeric checks that
        follow: a DataFrame stays a DataFrame with the same columns (so its names are still
        checked), anything else becomes a NumPy array. X itself when there is nothing to code, or
        when its shape cannot hold the columns (the checks then report the shape)."""
        if not self.columns:
            return X
        width = _width(X)
        if width is None or width <= self.columns[-1].feature:
            return X
        if is_frame(X):
            coded = X.copy(deep=False)
            for c in self.columns:
                coded.isetitem(c.feature, c.codes(column_values(X.iloc[:, c.feature], feature_label(X, c.feature))))
            return coded
        array = np.asarray(X)
        coded = array.astype(np.float64 if array.dtype.kind in "biuf" else object)
        for c in self.columns:
            coded[:, c.feature] = c.codes(column_values(array[:, c.feature], f"at index {c.feature}"))
        return coded

    def mask(self, n_features):
        """``is_categorical_``: True for the categorical columns."""
        mask = np.zeros(n_features, dtype=bool)
        mask[list(self.features)] = True
        return mask

    def categories(self, n_features):
        """``categories_``: per column, the array of its levels (code i is entry i), None for a
        numeric column."""
        levels = [None] * n_features
        for c in self.columns:
            levels[c.feature] = c.levels.copy()
        return levels


NUMERIC = CategoryCoding()
