#pragma once
// Leave-one-out predictions of a Gaussian process in closed form, at its
// fitted hyperparameters: with K the kernel matrix of the training designs
// (noise and jitter included) and alpha = K^-1 y, design i held out predicts
// y_i - alpha_i / [K^-1]_ii with variance 1 / [K^-1]_ii (the variance of an
// observation, noise included), exactly what a posterior built without design
// i predicts there, at no more than one pass over L^-1.
#include <Eigen/Core>

#include "gp_model.h"

namespace tarnova::gp {

// Held-out means and standard deviations of every training design, in the
// targets' units, rows in the model's training order.
void leave_one_out(const GpModel& model, Eigen::VectorXd& mean, Eigen::VectorXd& std);

}  // namespace tarnova::gp
