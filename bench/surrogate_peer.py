"""The Python stack's side of bench_gp_scale: reads the training and test
designs the C++ program wrote (CSV, last column the target) and fits
scikit-learn's Gaussian process regressor (constant x Matern 5/2 with one
length scale per input + white noise, normalised targets, no restart: one
start of the search, as the C++ side) and SciPy's RBF interpolator
(thin-plate spline, degree-1 tail), each on one BLAS thread. Prints one JSON
object per line.

  peer-python bench/surrogate_peer.py DIR NAME [NAME ...]   (DIR/NAME.train.csv, DIR/NAME.test.csv)
"""
import json
import os
import sys
import time
import warnings

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np  # noqa: E402
from scipy.interpolate import RBFInterpolator  # noqa: E402
from sklearn.gaussian_process import GaussianProcessRegressor  # noqa: E402
from sklearn.gaussian_process.kernels import ConstantKernel, Matern, WhiteKernel  # noqa: E402


def r2(y, p):
    return 1.0 - float(((y - p) ** 2).sum() / ((y - y.mean()) ** 2).sum())


def main():
    # Bounds reached by the length scales of inputs that barely matter are expected here.
    warnings.filterwarnings("ignore")
    folder = sys.argv[1]
    for name in sys.argv[2:]:
        train = np.loadtxt(os.path.join(folder, name + ".train.csv"), delimiter=",")
        test = np.loadtxt(os.path.join(folder, name + ".test.csv"), delimiter=",")
        X, y, Xt, yt = train[:, :-1], train[:, -1], test[:, :-1], test[:, -1]
        out = {"name": name, "n": int(X.shape[0])}
        lo, hi = X.min(axis=0), X.max(axis=0)
        unit = lambda A: (A - lo) / (hi - lo)  # noqa: E731
        if "gp" in name:
            d = X.shape[1]
            kernel = ConstantKernel(1.0, (1e-4, 1e4)) * Matern(np.full(d, 0.5), (0.01, 100.0), nu=2.5) + WhiteKernel(
                1e-4, (1e-10, 1.0))
            gp = GaussianProcessRegressor(kernel, normalize_y=True, n_restarts_optimizer=0, random_state=0)
            t0 = time.perf_counter()
            gp.fit(unit(X), y)
            out["gp_fit_s"] = time.perf_counter() - t0
            mean, std = gp.predict(unit(Xt), return_std=True)
            out["gp_r2"] = r2(yt, mean)
            t0 = time.perf_counter()
            gp.predict(unit(Xt), return_std=True)
            out["gp_predict_us"] = (time.perf_counter() - t0) / len(Xt) * 1e6
        if "rbf" in name:
            best = float("inf")
            for _ in range(3):
                t0 = time.perf_counter()
                rbf = RBFInterpolator(unit(X), y, kernel="thin_plate_spline", degree=1)
                best = min(best, time.perf_counter() - t0)
            out["rbf_fit_s"] = best
            out["rbf_r2"] = r2(yt, rbf(unit(Xt)))
        print(json.dumps(out), flush=True)


if __name__ == "__main__":
    main()
