"""tessal: boosted partition-local linear models with scikit-learn estimators.

``TessalRegressor`` and ``TessalClassifier`` follow the scikit-learn estimator API (pipelines,
grid search, pickling); ``Partitioner`` exposes the partitioner with its reduction and expansion
of data sets; ``load`` reads a model written by an estimator's ``save``.
"""

from importlib.metadata import PackageNotFoundError, version

from ._estimators import StageSummary, TessalClassifier, TessalRegressor
from ._partitioner import Partitioner
from ._persistence import load

try:
    __version__ = version("tessal")
except PackageNotFoundError:  # running from a source tree
    __version__ = "0.0.0+unknown"

__all__ = ["Partitioner", "StageSummary", "TessalClassifier", "TessalRegressor", "load", "__version__"]
