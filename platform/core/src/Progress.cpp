/*
 * Both setters go through moveTo, which calls the parent while mutex_ is held, so the parent must
 * not call back into this sink.
 */
#include "core/Progress.h"

#include <algorithm>
#include <cmath>

PartialProgress::PartialProgress(std::shared_ptr<IProgress> parent, double share)
    : parent_(std::move(parent)), share_(share) {}

void PartialProgress::moveTo(double percent) {
    // std::clamp would pass NaN through, and current_ would then hold it.
    if (std::isnan(percent)) return;
    const double next = std::clamp(percent, 0.0, 100.0);
    // At 90, adding 20 moves by only 10, so a share of 0.25 sends 2.5.
    const double delta = next - current_;
    current_ = next;
    if (parent_ && delta != 0.0) parent_->addProgress(delta * share_);
}

void PartialProgress::setProgress(double percent) {
    std::lock_guard<std::mutex> lock(mutex_);
    moveTo(percent);
}

void PartialProgress::addProgress(double points) {
    std::lock_guard<std::mutex> lock(mutex_);
    moveTo(current_ + points);
}

double PartialProgress::progress() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return current_;
}
