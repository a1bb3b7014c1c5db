"""A small synthetic classification: the counts from _kestrix_ext and the
precision, recall and F1 that Python derives from them."""
import numpy as np

import _kestrix_ext as kx


def ratio(numerator, denominator):
    return float(numerator) / float(denominator) if denominator else 0.0


def f1(tp, predicted, actual):
    return ratio(2 * tp, predicted + actual)


def main():
    rng = np.random.default_rng(2026)
    labels = np.array([0, 1, 2], dtype=np.int64)
    actual = rng.choice(labels, size=1000, p=[0.5, 0.3, 0.2])
    # A classifier that is right 80% of the time and guesses otherwise.
    guess = rng.choice(labels, size=actual.size)
    pred = np.where(rng.random(actual.size) < 0.8, actual, guess)

    print("Confusion matrix (rows: actual, columns: predicted), labels", labels.tolist())
    print(kx._confusion_matrix(actual, pred, labels))

    counts = kx._f1_score(actual, pred, labels)
    print("\nPer label: true positives, predicted, actual")
    print(counts)
    print("\nlabel  precision  recall     f1")
    for label, (tp, predicted, actual_count) in zip(labels, counts.tolist()):
        print(f"{label:>5}  {ratio(tp, predicted):9.3f}  {ratio(tp, actual_count):6.3f}  {f1(tp, predicted, actual_count):6.3f}")

    is_positive = actual == 1
    predicted_positive = pred == 1
    tp, predicted, actual_count = kx._binary_f1_score_reqs(is_positive, predicted_positive)
    print("\nBinary task 'label 1 or not': true positives, predicted positives, actual positives")
    print((tp, predicted, actual_count))
    print(f"precision {ratio(tp, predicted):.3f}  recall {ratio(tp, actual_count):.3f}  "
          f"f1 {f1(tp, predicted, actual_count):.3f}")
    print("\nDistinct predicted values:", sorted(kx._unique(pred)))


if __name__ == "__main__":
    main()
