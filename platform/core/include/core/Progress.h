#pragma once
// IProgress: a progress sink in percent (0 to 100). PartialProgress: a share of a parent
// sink that is itself a sink, so a step can report 0..100 while its parent moves by the
// step's share. Both operations of PartialProgress are thread-safe: parallel loops advance
// one share from several worker threads.

#include <memory>
#include <mutex>

class IProgress {
public:
    virtual ~IProgress() = default;
    // Sets the progress to percent.
    virtual void setProgress(double percent) = 0;
    // Advances the progress by a number of percentage points.
    virtual void addProgress(double points) = 0;
};

class PartialProgress : public IProgress {
public:
    // share: the fraction of the parent's 100 % that this sink's 100 % stands for.
    // An empty parent is allowed; the share then reports nowhere.
    PartialProgress(std::shared_ptr<IProgress> parent, double share);

    // Values are clamped to [0, 100]; the parent moves by the change times the share.
    void setProgress(double percent) override;
    void addProgress(double points) override;

    double progress() const;
    double share() const noexcept { return share_; }

private:
    void moveTo(double percent);  // with mutex_ held

    mutable std::mutex mutex_;
    std::shared_ptr<IProgress> parent_;
    double share_;
    double current_ = 0.0;
};
