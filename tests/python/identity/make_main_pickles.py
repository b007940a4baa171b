"""Writes identity/main_pickles.pkl: pickles of a regressor and of a 3-class classifier as the
package pickled them before the fitted state became one record (commit 9d842d2: the fitted
attributes and the engine bytes under "_engine" in the instance dictionary), with their
predictions on X_new. tests/python/test_persistence.py checks that they still unpickle and predict
the same. Run it only with that package on the path; today's package must not regenerate it.
"""

import pickle
import sys

import numpy as np

import tessal


def main(path):
    rng = np.random.default_rng(3)
    X = rng.normal(size=(80, 2))
    y = X[:, 0] * X[:, 1] + X[:, 1]
    models = {
        "regressor": tessal.TessalRegressor(n_rounds=2, early_stopping=True, quarn_n_partitions=2).fit(X, y),
        "classifier-3": tessal.TessalClassifier(n_rounds=2, early_stopping=False, quarn_n_partitions=2).fit(
            X, np.digitize(y, [-0.5, 0.5]).astype(str)
        ),
    }
    X_new = rng.normal(size=(10, 2))
    out = {"X_new": X_new, **{name: pickle.dumps(m) for name, m in models.items()},
           **{f"{name}/predict": m.predict(X_new) for name, m in models.items()}}
    with open(path, "wb") as f:
        pickle.dump(out, f)


if __name__ == "__main__":
    main(sys.argv[1])
