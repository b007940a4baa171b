"""
Classification, cross-validation and model files
================================================

:class:`~tessal.TessalClassifier` on scikit-learn's breast-cancer data with string labels: test
accuracy and ROC AUC, 5-fold cross-validation against a logistic regression, the most important
features, and a round trip through a model file written by ``save`` and read by
:func:`tessal.load`.

Run: ``python examples/classification.py``
"""

import tempfile
from pathlib import Path

import numpy as np
from sklearn.datasets import load_breast_cancer
from sklearn.linear_model import LogisticRegression
from sklearn.metrics import roc_auc_score
from sklearn.model_selection import cross_val_score, train_test_split
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler

import tessal
from tessal import TessalClassifier

data = load_breast_cancer(as_frame=True)
X = data.data
y = data.target.map(dict(enumerate(data.target_names)))  # string labels: "malignant" / "benign"
X_train, X_test, y_train, y_test = train_test_split(X, y, stratify=y, random_state=0)

clf = TessalClassifier(n_rounds=30, learning_rate=0.2).fit(X_train, y_train)
print("classes:", clf.classes_.tolist())
print(f"test accuracy: {clf.score(X_test, y_test):.3f}")
positive = clf.classes_[1]
print(f"test ROC AUC:  {roc_auc_score(y_test == positive, clf.predict_proba(X_test)[:, 1]):.3f}")

peer = make_pipeline(StandardScaler(), LogisticRegression(max_iter=1000))
for name, est in {"tessal": TessalClassifier(n_rounds=30, learning_rate=0.2), "logistic regression": peer}.items():
    scores = cross_val_score(est, X, y, cv=5)
    print(f"5-fold accuracy, {name}: {scores.mean():.3f} +/- {scores.std():.3f}")

top = np.argsort(clf.feature_importances_)[::-1][:5]
print("most important features:", list(clf.feature_names_in_[top]))

with tempfile.TemporaryDirectory() as tmp:
    path = Path(tmp) / "breast_cancer.tsl"
    clf.save(path)
    loaded = tessal.load(path)
    same = np.array_equal(loaded.predict_proba(X_test), clf.predict_proba(X_test))
    print(f"saved {path.stat().st_size} bytes; reloaded model gives identical probabilities: {same}")
