#pragma once
// Residuals and Jacobians of a problem's cost functions computed on all threads for a solve
// whose own evaluation runs on one thread: each cost function stands in the problem as a
// PrecomputedCostFunction, and an AheadEvaluation, told of every new evaluation by the
// problem's evaluation callback, computes them in batches ahead of the solver's calls.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include <ceres/ceres.h>

#include "ambula/foundation/ParallelFor.h"

namespace Ux::Ambula {

class AheadEvaluation;

// Stands in the problem for a cost function whose residuals and Jacobians are computed
// ahead, together with those of the stand-ins Ceres asks for next and on several threads
// (AheadEvaluation). Ceres' own evaluation then copies them. A call that does not match
// what was computed (other parameter values, other Jacobians asked for) evaluates the cost
// function itself, so a result never depends on whether it was computed ahead.
class PrecomputedCostFunction final : public ceres::CostFunction {
public:
    // `blocks` are the residual's parameter blocks as the problem holds them; Jacobians are
    // computed for the blocks marked variable, as Ceres asks for them.
    PrecomputedCostFunction(const ceres::CostFunction& inner, std::vector<double*> blocks,
                            const std::vector<bool>& variable, AheadEvaluation& ahead, std::size_t index)
        : inner_(inner), ahead_(ahead), blocks_(std::move(blocks)), index_(index) {
        set_num_residuals(inner.num_residuals());
        *mutable_parameter_block_sizes() = inner.parameter_block_sizes();
        const std::vector<int32_t>& sizes = inner.parameter_block_sizes();
        const std::size_t residualCount = static_cast<std::size_t>(inner.num_residuals());
        variable_.assign(variable.begin(), variable.end());
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            valueCount_ += static_cast<std::size_t>(sizes[i]);
            if (variable_[i]) jacobianCount_ += residualCount * static_cast<std::size_t>(sizes[i]);
        }
    }

    // The doubles a computation takes in the shared buffer.
    std::size_t storage(bool withJacobians) const {
        return valueCount_ + static_cast<std::size_t>(num_residuals()) + (withJacobians ? jacobianCount_ : 0);
    }

    // Evaluates the cost function at the blocks' current values into `slot` (storage() doubles)
    // and marks the result as that of `batch`. A cost function that throws leaves nothing
    // computed: Ceres' own call then meets the error as before.
    void compute(double* slot, bool withJacobians, std::uint64_t batch) {
        batch_ = 0;
        slot_ = slot;
        const std::vector<int32_t>& sizes = parameter_block_sizes();
        double* value = slot;
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            std::copy(blocks_[i], blocks_[i] + sizes[i], value);
            value += sizes[i];
        }
        double* residuals = slot + valueCount_;
        double* jacobian = residuals + num_residuals();
        // One pointer array per thread, reused: a stand-in holds no buffers of its own.
        thread_local std::vector<double*> pointers;
        pointers.assign(sizes.size(), nullptr);
        if (withJacobians)
            for (std::size_t i = 0; i < sizes.size(); ++i) {
                if (!variable_[i]) continue;
                pointers[i] = jacobian;
                jacobian += static_cast<std::size_t>(num_residuals()) * static_cast<std::size_t>(sizes[i]);
            }
        try {
            succeeded_ = inner_.Evaluate(blocks_.data(), residuals, withJacobians ? pointers.data() : nullptr);
        } catch (...) {
            return;
        }
        withJacobians_ = withJacobians;
        batch_ = batch;
    }

    bool Evaluate(double const* const* parameters, double* residuals, double** jacobians) const override;

    std::size_t index() const { return index_; }

private:
    // Whether the call asks for what was computed, at the values it was computed at.
    bool matches(double const* const* parameters, double** jacobians) const {
        if (withJacobians_ != (jacobians != nullptr)) return false;
        const std::vector<int32_t>& sizes = parameter_block_sizes();
        const double* value = slot_;
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            const std::size_t bytes = sizeof(double) * static_cast<std::size_t>(sizes[i]);
            if (std::memcmp(parameters[i], value, bytes) != 0) return false;
            value += sizes[i];
            if (jacobians && (jacobians[i] != nullptr) != static_cast<bool>(variable_[i])) return false;
        }
        return true;
    }

    void copyOut(double* residuals, double** jacobians) const {
        const double* from = slot_ + valueCount_;
        std::copy(from, from + num_residuals(), residuals);
        if (!jacobians) return;
        from += num_residuals();
        const std::vector<int32_t>& sizes = parameter_block_sizes();
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            if (!variable_[i]) continue;
            const std::size_t count = static_cast<std::size_t>(num_residuals()) * static_cast<std::size_t>(sizes[i]);
            std::copy(from, from + count, jacobians[i]);
            from += count;
        }
    }

    friend class AheadEvaluation;

    const ceres::CostFunction& inner_;
    AheadEvaluation& ahead_;
    std::vector<double*> blocks_;
    std::vector<char> variable_;
    std::size_t index_;
    std::size_t valueCount_ = 0;
    std::size_t jacobianCount_ = 0;
    double* slot_ = nullptr;
    std::uint64_t batch_ = 0;  // the batch whose computation slot_ holds; 0: none
    bool withJacobians_ = false;
    bool succeeded_ = false;
};

// Computes the stand-ins' residuals and Jacobians ahead of Ceres' one-thread evaluation, a
// batch at a time on all threads, into one buffer that every batch reuses: the batch holds
// the stand-ins that Ceres asks for from the one it asks for now, in the order in which it
// asked for them in its first evaluation (recorded; until then by the elimination group's
// guess, or each cost function by itself). Only a batch's results are held at any time,
// not every term's.
class AheadEvaluation {
public:
    // At most this many doubles are held for one batch (but always one whole stand-in):
    // 16 MB by default.
    static constexpr std::size_t kBatchDoubles = std::size_t{1} << 21;

    explicit AheadEvaluation(std::size_t batchDoubles = kBatchDoubles) : batchDoubles_(batchDoubles) {}

    void add(PrecomputedCostFunction* standIn) {
        standIns_.push_back(standIn);
        recordedIn_.push_back(0);
        if (std::any_of(standIn->variable_.begin(), standIn->variable_.end(), [](char v) { return v != 0; })) ++kept_;
    }

    // The first elimination group of a Schur solve: until the order of its calls is known,
    // the stand-ins are computed a group at a time. The solver asks for the stand-ins with
    // the same first free eliminated block one after the other (those with none last), each
    // such group from the last added to the first; in which order the groups come is its own.
    void expectEliminationGroup(const std::set<double*>& eliminated) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::map<const double*, std::vector<std::size_t>> groups;  // null: no eliminated block
        for (std::size_t i = standIns_.size(); i-- > 0;) {
            const PrecomputedCostFunction& standIn = *standIns_[i];
            bool free = false;
            const double* first = nullptr;
            for (std::size_t b = 0; b < standIn.blocks_.size(); ++b) {
                if (!standIn.variable_[b]) continue;
                free = true;
                const double* block = standIn.blocks_[b];
                if (eliminated.count(standIn.blocks_[b]) && (!first || std::less<const double*>()(block, first)))
                    first = block;
            }
            if (free) groups[first].push_back(i);
        }
        guess_.clear();
        guessEnd_.clear();
        guessPosition_.assign(standIns_.size(), kNone);
        for (const auto& [block, members] : groups) {
            const std::size_t end = guess_.size() + members.size();
            for (const std::size_t i : members) {
                guessPosition_[i] = guess_.size();
                guess_.push_back(i);
                guessEnd_.push_back(end);
            }
        }
    }

    // A new evaluation begins: what the last batch computed is stale. The calls of the first
    // evaluation that asked for every stand-in the solver keeps (those with a free block; it
    // evaluates the others once while it sets up, and leaves them out) become the order of
    // the batches.
    void newEvaluation() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++batch_;
        if (!ordered_ && recording_.size() >= kept_) {
            position_.assign(standIns_.size(), kNone);
            for (std::size_t i = 0; i < recording_.size(); ++i) position_[recording_[i]] = i;
            order_ = std::move(recording_);
            ordered_ = true;
            guess_ = std::vector<std::size_t>();
            guessEnd_ = std::vector<std::size_t>();
            guessPosition_ = std::vector<std::size_t>();
        }
        recording_.clear();
        ++evaluations_;
        guessing_ = !ordered_ && !guess_.empty();
        batchSize_ = 0;
        batchServed_ = 0;
    }

    // The stand-in's call: its computed values when they match, else its own evaluation.
    bool evaluate(const PrecomputedCostFunction& standIn, double const* const* parameters, double* residuals,
                  double** jacobians) {
        std::lock_guard<std::mutex> lock(mutex_);
        const std::size_t index = standIn.index();
        if (!ordered_) {
            if (recordedIn_[index] != evaluations_) {
                recordedIn_[index] = evaluations_;
                recording_.push_back(index);
            }
            if (guessing_ && standIn.batch_ != batch_ && guessPosition_[index] != kNone) {
                // A guessed batch of which the solver asked for less than half was a wrong
                // guess: the rest of this evaluation evaluates each cost function itself.
                if (batchSize_ > 0 && 2 * batchServed_ < batchSize_) guessing_ = false;
                else
                    computeBatch(guess_, guessPosition_[index], guessEnd_[guessPosition_[index]], jacobians != nullptr);
            }
        } else if (standIn.batch_ != batch_ && position_[index] != kNone) {
            computeBatch(order_, position_[index], order_.size(), jacobians != nullptr);
        }
        if (standIn.batch_ == batch_ && standIn.matches(parameters, jacobians)) {
            ++served_;
            ++batchServed_;
            standIn.copyOut(residuals, jacobians);
            return standIn.succeeded_;
        }
        return standIn.inner_.Evaluate(parameters, residuals, jacobians);
    }

    // The calls answered with values computed ahead.
    std::size_t served() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return served_;
    }

private:
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

    // Computes the stand-ins of sequence[first, limit) that fit in the buffer.
    void computeBatch(const std::vector<std::size_t>& sequence, std::size_t first, std::size_t limit,
                      bool withJacobians) {
        ++batch_;
        std::size_t end = first;
        std::size_t total = 0;
        slots_.clear();
        while (end < limit) {
            const std::size_t size = standIns_[sequence[end]]->storage(withJacobians);
            if (end > first && total + size > batchDoubles_) break;
            slots_.push_back(total);
            total += size;
            ++end;
        }
        if (buffer_.size() < total) buffer_.resize(total);
        batchSize_ = end - first;
        batchServed_ = 0;
        const std::uint64_t batch = batch_;
        parallelFor(first, end, [this, &sequence, first, withJacobians, batch](std::size_t p) {
            standIns_[sequence[p]]->compute(buffer_.data() + slots_[p - first], withJacobians, batch);
        });
    }

    std::size_t batchDoubles_;
    mutable std::mutex mutex_;
    std::vector<PrecomputedCostFunction*> standIns_;
    std::vector<std::size_t> recordedIn_;  // per index, the evaluation that last recorded its call
    std::size_t kept_ = 0;                 // stand-ins with a free block
    std::vector<std::size_t> recording_;   // this evaluation's calls, by index, until ordered
    std::vector<std::size_t> order_;       // the calls of an evaluation, by index
    std::vector<std::size_t> position_;    // each index's position in order_, kNone if never called
    bool ordered_ = false;
    std::size_t evaluations_ = 1;  // evaluations begun, counted from 1
    // The guessed order: the groups one after the other, each group's end, each index's place.
    std::vector<std::size_t> guess_;
    std::vector<std::size_t> guessEnd_;
    std::vector<std::size_t> guessPosition_;
    bool guessing_ = false;        // this evaluation batches by the guess
    std::size_t batchSize_ = 0;    // stand-ins in the last batch of this evaluation
    std::size_t batchServed_ = 0;  // of them asked for
    std::uint64_t batch_ = 1;
    std::vector<std::size_t> slots_;
    std::vector<double> buffer_;
    std::size_t served_ = 0;
};

inline bool PrecomputedCostFunction::Evaluate(double const* const* parameters, double* residuals,
                                              double** jacobians) const {
    return ahead_.evaluate(*this, parameters, residuals, jacobians);
}

}  // namespace Ux::Ambula
