"""The scikit-learn estimators over the C++ engine: TessalRegressor and TessalClassifier.

This module holds the estimator classes and what makes them estimators (parameters, tags, the
fitted record and prediction); their other responsibilities are mixins of their own modules:
parameter checks (``_params``), fitting (``_fitting``), inspection (``_inspection``), and model
files and pickles (``_persistence``). Pickles name the classes by this module's path.
"""

from __future__ import annotations

import types

import numpy as np
from sklearn.base import BaseEstimator, ClassifierMixin, RegressorMixin
from sklearn.utils.multiclass import check_classification_targets, type_of_target

from . import _persistence, _tessal_ext
from ._docs import CLASSIFIER_FIT, REGRESSOR_FIT, estimator_doc, fit_doc
from ._fitted import InputRecord, not_fitted
from ._fitting import ALLOW_NAN, FittingMixin, finite_target, validated_features
from ._inspection import InspectionMixin, StageSummary  # noqa: F401  (StageSummary: tessal's public name)
from ._monitor import binary_log_loss, half_squared_error
from ._params import ParameterChecks, make_init
from ._persistence import PersistenceMixin


def _fitted_attribute(name):
    """A read-only property reading ``name`` from the fitted record; AttributeError when the
    estimator is not fitted or its fit has no such attribute (``feature_names_in_`` without names,
    ``classes_`` of a regressor)."""

    def get(self):
        state = self.__dict__.get("_fitted")
        value = None if state is None else getattr(state, name)
        if value is None:
            raise AttributeError(f"{type(self).__name__!r} object has no attribute {name!r}")
        return value

    return property(get, doc=f"``{name}`` of the current fit (read-only; a fit replaces it).")



class _TessalEstimator(FittingMixin, InspectionMixin, PersistenceMixin, ParameterChecks, BaseEstimator):
    """Parameters, validation, inspection and persistence shared by both estimators.

    Everything a fit produces lives in one frozen record (``FittedState``) in the private
    attribute ``_fitted``; the fitted attributes are read-only properties over it. A fit builds the
    new record aside and stores it in one assignment, so a failed or interrupted fit leaves the
    estimator as it was, and every reader takes the record once: see ``_fitted.py``.
    """

    _engine_loss = None  # the engine's loss of one score track, set by the subclasses
    _loss = None  # (y, raw scores) -> mean loss the engine boosts, set by the subclasses
    _stratified_validation = False  # hold out validation rows per class

    def __sklearn_tags__(self):
        # Dense input; NaN marks a missing value, infinity is refused.
        tags = super().__sklearn_tags__()
        tags.input_tags.sparse = False
        tags.input_tags.allow_nan = True
        return tags

    # Every parameter a keyword with its default, from the one table of parameters (``_params``).
    __init__ = make_init(__name__)

    # ------------------------------------------------------------------ the fitted state
    def __sklearn_is_fitted__(self):
        return self.__dict__.get("_fitted") is not None

    def _state(self):
        """The fitted record, read once (a refit replaces it meanwhile, never changes it);
        ``NotFittedError`` before the first fit."""
        state = self.__dict__.get("_fitted")
        if state is None:
            raise not_fitted(self)
        return state

    def _fitted_input(self, X, state=None):
        """(state, X): the fitted record (``state``, or the current one) and the rows X validated
        against that record's features.

        Either memory order: the engine reads X through a strided view, block by block.
        """
        state = self._state() if state is None else state
        input_record = InputRecord.of(self, state.n_features_in_, state.feature_names_in_)
        X = state.coding.encode(X)  # categorical values to the fit's level codes
        return state, validated_features(input_record, X, reset=False, ensure_all_finite=ALLOW_NAN)

    @property
    def _engine(self):
        """The fitted engine model (``_tessal_ext.Model``) of one or K score tracks."""
        return self._state().model.model

    n_features_in_ = _fitted_attribute("n_features_in_")
    feature_names_in_ = _fitted_attribute("feature_names_in_")
    n_stages_ = _fitted_attribute("n_stages_")
    n_iter_ = _fitted_attribute("n_iter_")
    init_score_ = _fitted_attribute("init_score_")
    train_score_ = _fitted_attribute("train_score_")
    validation_score_ = _fitted_attribute("validation_score_")
    feature_importances_ = _fitted_attribute("feature_importances_")
    is_categorical_ = _fitted_attribute("is_categorical_")
    categories_ = _fitted_attribute("categories_")

    # ------------------------------------------------------------------ prediction
    def _staged_raw_scores(self, X, state=None):
        """Raw scores after each stage, one array per stage, as ``predict`` would give them with
        that many stages: shape (n,), or (n, K) for K score tracks. ``state``: the fitted record to
        read (the current one by default)."""
        state, X = self._fitted_input(X, state)
        yield from state.model.staged_raw_scores(X, self._n_threads())



@_persistence.register
class TessalRegressor(RegressorMixin, _TessalEstimator):
    __doc__ = estimator_doc(
        summary="Boosted partition-local linear regression (squared error).",
        score="the raw score is the prediction",
        init="the mean of y",
        extra_attributes="",
        example="""    >>> import numpy as np
    >>> from tessal import TessalRegressor
    >>> rng = np.random.default_rng(0)
    >>> X = rng.normal(size=(200, 3))
    >>> y = X[:, 0] + np.abs(X[:, 1])
    >>> model = TessalRegressor(n_rounds=10).fit(X, y)
    >>> model.predict(X[:2]).shape
    (2,)
    >>> [prediction.shape for prediction in model.staged_predict(X[:2])][:2]
    [(2,), (2,)]""",
    )

    _engine_loss = "squared_error"

    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        tags.target_tags.single_output = True
        tags.target_tags.multi_output = False
        return tags

    _loss = staticmethod(half_squared_error)

    def _fit_target(self, y):
        y = finite_target(y)
        return None, y, y

    def _validation_target(self, classes, y_val):
        y_val = finite_target(y_val)
        return y_val, y_val

    def predict(self, X):
        """Predicted values.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features_in_)
            Rows to predict; NaN marks a missing value.

        Returns
        -------
        y : ndarray of shape (n_samples,)
        """
        state, X = self._fitted_input(X)
        return state.model.values(X, self._n_threads())

    def staged_predict(self, X):
        """Predicted values after each stage.

        The array after stage k equals ``predict`` of a model fitted with k rounds (the same
        stages), bit for bit; the last equals ``predict``. Useful to choose ``n_rounds`` or to
        plot the test error against the rounds.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features_in_)
            Rows to predict; NaN marks a missing value.

        Yields
        ------
        y : ndarray of shape (n_samples,)
        """
        yield from self._staged_raw_scores(X)


@_persistence.register
class TessalClassifier(ClassifierMixin, _TessalEstimator):
    __doc__ = estimator_doc(
        summary="""Boosted partition-local linear classifier (logistic or softmax loss).

    Any labels are accepted (``classes_``, sorted). Two classes give a binary model with one raw
    score, the log-odds of ``classes_[1]`` (logistic loss). With K > 2 classes the model keeps K
    raw scores per row, one per class, and ``predict_proba`` is their softmax (multinomial log
    loss): every round grows one partition tree per class on that class's residuals y_k - p_k and
    fits the class's local models inside its partitions with weights p_k (1 - p_k). Then
    ``decision_function`` has shape (n, K), ``stages_`` holds per stage one summary per class,
    ``apply_stage`` one id column per class and ``local_slopes`` one slope matrix per class.""",
        score="the log-odds of ``classes_[1]``; with K > 2 classes, each class's own raw score",
        init="the log-odds of the positive class, clamped; with K > 2 classes, the log of every class's rate, "
        "clamped at -4 (an array of shape (K,))",
        extra_attributes="""    classes_ : ndarray of shape (n_classes,)
        The labels, sorted; with two, ``classes_[1]`` is the positive class.
""",
        example="""    >>> import numpy as np
    >>> from tessal import TessalClassifier
    >>> rng = np.random.default_rng(0)
    >>> X = rng.normal(size=(200, 2))
    >>> y = np.where(X[:, 0] * X[:, 1] > 0, "same", "different")
    >>> clf = TessalClassifier(n_rounds=30).fit(X, y)
    >>> clf.classes_.tolist()
    ['different', 'same']
    >>> clf.predict_proba(X[:3]).shape
    (3, 2)
    >>> y3 = np.digitize(X[:, 0], [-0.5, 0.5])  # three classes
    >>> clf3 = TessalClassifier(n_rounds=10).fit(X, y3)
    >>> clf3.decision_function(X[:3]).shape
    (3, 3)
    >>> bool(np.allclose(clf3.predict_proba(X[:3]).sum(axis=1), 1.0))
    True""",
    )

    _engine_loss = "log_loss"

    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        tags.classifier_tags.multi_class = True
        tags.classifier_tags.multi_label = False
        return tags

    _loss = staticmethod(binary_log_loss)
    _stratified_validation = True

    classes_ = _fitted_attribute("classes_")
    _numeric_target = False

    def _fit_target(self, y):
        check_classification_targets(y)
        y_type = type_of_target(y, input_name="y", raise_unknown=True)
        if y_type not in ("binary", "multiclass"):
            raise ValueError(
                f"Only binary and multiclass classification are supported. The type of the target is {y_type}."
            )
        classes, y_encoded = np.unique(y, return_inverse=True)
        if len(classes) < 2:
            raise ValueError(
                f"{type(self).__name__} needs samples of 2 classes, but the data contains only one class: "
                f"{classes.tolist()[0]!r}"
            )
        return classes, y_encoded.astype(np.float64), y

    def _validation_target(self, classes, y_val):
        unknown = np.setdiff1d(np.unique(y_val), classes)
        if unknown.size:
            raise ValueError(f"y_val has labels that y lacks: {unknown.tolist()!r}")
        return np.searchsorted(classes, y_val).astype(np.float64), y_val

    def decision_function(self, X):
        """Raw boosted scores: the log-odds of ``classes_[1]``, or with K > 2 classes one score
        per class (the softmax's inputs).

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features_in_)
            Rows to predict; NaN marks a missing value.

        Returns
        -------
        score : ndarray of shape (n_samples,) or (n_samples, n_classes)
        """
        state, X = self._fitted_input(X)
        return state.model.raw_scores(X, self._n_threads())

    def predict_proba(self, X):
        """Class probabilities: the logistic function of the raw score, or with K > 2 classes the
        softmax of the K raw scores.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features_in_)
            Rows to predict; NaN marks a missing value.

        Returns
        -------
        proba : ndarray of shape (n_samples, n_classes)
            Columns in ``classes_`` order; rows sum to 1.
        """
        state, X = self._fitted_input(X)
        if state.model.multiclass:
            return _tessal_ext.softmax(state.model.raw_scores(X, self._n_threads()))
        p = state.model.positive_probability(X, self._n_threads())
        return np.column_stack([1.0 - p, p])

    def predict(self, X):
        """Predicted labels: ``classes_[1]`` where the raw score is >= 0, else ``classes_[0]``;
        with K > 2 classes, the class of the largest raw score (the first of equal ones).

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features_in_)
            Rows to predict; NaN marks a missing value.

        Returns
        -------
        labels : ndarray of shape (n_samples,)
        """
        state, X = self._fitted_input(X)
        if state.model.multiclass:
            return state.classes_[np.argmax(state.model.raw_scores(X, self._n_threads()), axis=1)]
        return state.classes_[state.model.positive_labels(X, self._n_threads())]

    def staged_decision_function(self, X):
        """Raw scores after each stage; the array after stage k equals ``decision_function`` of a
        model fitted with k rounds, bit for bit.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features_in_)
            Rows to predict; NaN marks a missing value.

        Yields
        ------
        score : ndarray of shape (n_samples,) or (n_samples, n_classes)
        """
        yield from self._staged_raw_scores(X)

    def staged_predict_proba(self, X):
        """Class probabilities after each stage (see :meth:`staged_decision_function`).

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features_in_)
            Rows to predict; NaN marks a missing value.

        Yields
        ------
        proba : ndarray of shape (n_samples, n_classes)
        """
        for raw in self._staged_raw_scores(X):
            if raw.ndim == 2:
                yield _tessal_ext.softmax(raw)
                continue
            p = _tessal_ext.sigmoid(raw)
            yield np.column_stack([1.0 - p, p])

    def staged_predict(self, X):
        """Predicted labels after each stage (see :meth:`staged_decision_function`).

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features_in_)
            Rows to predict; NaN marks a missing value.

        Yields
        ------
        labels : ndarray of shape (n_samples,)
        """
        state = self._state()  # labels and stages from one record
        for raw in self._staged_raw_scores(X, state):
            if raw.ndim == 2:
                yield state.classes_[np.argmax(raw, axis=1)]
            else:
                yield state.classes_[(raw >= 0).astype(np.intp)]


def _own_method(cls, function, doc):
    """Give ``cls`` the shared ``function`` under its own name, with the docstring ``doc``: a wrong
    keyword then names the public class (``TessalRegressor.__init__() got an unexpected keyword
    argument``) rather than the private base, and each estimator documents its own targets.
    scikit-learn reads the same signature from it."""
    name = function.__name__
    code = function.__code__.replace(co_qualname=f"{cls.__name__}.{name}")
    method = types.FunctionType(code, function.__globals__, name, function.__defaults__, function.__closure__)
    method.__kwdefaults__ = function.__kwdefaults__
    method.__qualname__ = f"{cls.__name__}.{name}"
    method.__module__ = cls.__module__
    method.__doc__ = doc
    setattr(cls, name, method)


for _cls, _fit_parts in ((TessalRegressor, REGRESSOR_FIT), (TessalClassifier, CLASSIFIER_FIT)):
    _own_method(_cls, _TessalEstimator.__init__, _TessalEstimator.__init__.__doc__)
    _own_method(_cls, FittingMixin.fit, fit_doc(_fit_parts))
del _cls, _fit_parts
