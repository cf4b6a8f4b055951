#pragma once
// The option keys read by the foundation and the bundle adjustment, with the defaults
// compiled into their readers. Read them with readOption:
//
//     const double rotChange = Ux::Ambula::readOption(Ux::Ambula::Options::BundlerAbortRotChange);
//
// A key's first reader stores its default; later readers get the stored value (see
// AmbulaOptions::getOption).

#include "data/AmbulaOptions.h"
#include "kv/String.h"

namespace Ux::Ambula {

template <class T>
struct OptionKey {
    const char* key;
    T defaultValue;
};

namespace Options {

// Bundler::bundle: the solve ends when the trajectory changes less than this.
inline constexpr OptionKey<double> BundlerAbortRotChange{"BundlerAbortRotChange", 1.7453292519943296e-05};  // 0.001 deg
inline constexpr OptionKey<double> BundlerAbortTransChange{"BundlerAbortTransChange", 0.0001};
inline constexpr OptionKey<double> BundlerAbortFraction{"BundlerAbortFraction", 0.99};

// ChunkBasedBundler<T>::bundle and getTargetsForChunks.
inline constexpr OptionKey<double> ChunkBundler_TemporalOverlap{"ChunkBundler_TemporalOverlap", 3.0};
inline constexpr OptionKey<bool> ChunkBundler_FastBundling{"ChunkBundler_FastBundling", false};
inline constexpr OptionKey<int> ChunkBundler_LoopClosingIterations{"ChunkBundler_LoopClosingIterations", 3};
inline constexpr OptionKey<double> ChunkBundler_PointToTargetOutlierThreshold{
    "ChunkBundler_PointToTargetOutlierThreshold", 0.5};
inline constexpr OptionKey<int> ChunkBundler_MinObservationsPerTarget{"ChunkBundler_MinObservationsPerTarget", 3};

// ExternalReferencesBundlerConstraints::addToBundler.
inline constexpr OptionKey<double> ExtRefConstraintsWeight{"ExtRefConstraintsWeight", 20.0};
inline constexpr OptionKey<double> ExtRefConstraintsLossThresh{"ExtRefConstraintsLossThresh", 0.01};

// BundlingProblem::addPin2DCostFunctions.
inline constexpr OptionKey<double> PinPose2DWeight{"PinPose2DWeight", 1.0};

}  // namespace Options

// The option's value: AmbulaOptions::getOption with the key's text and default.
template <class T>
T readOption(const OptionKey<T>& option) {
    return AmbulaOptions::getOption<T>(Kv_1_1::String(option.key), option.defaultValue);
}

}  // namespace Ux::Ambula
