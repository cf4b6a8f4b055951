#pragma once
// ImuDataProcessing: operations on a time-ordered run of IMU samples keyed by integer time.
//
//   peakFilterIMUData  keeps the samples that form a calm pair with a neighbour: a pair is
//                      calm unless the change of the acceleration norm or of the rotation
//                      rate norm between them reaches twice the spread of those changes
//                      over the run (the larger distance of the 5 % limits from the median,
//                      at least 1e-5). The result shares the input's sample objects.
//   averageImuData     one sample with the mean acceleration and rotation rate of the run
//                      and the time stamp of its first sample. An empty run has no mean:
//                      Ux::InternalErrorException.

#include <map>
#include <memory>

#include "mapping/ImuData.h"

namespace Ux::Ambula::ImuDataProcessing {

using ImuMap = std::map<long long, std::shared_ptr<const mapping::ImuData>>;

mapping::ImuData averageImuData(const ImuMap& imuData);
mapping::ImuData averageImuData(const ImuMap::const_iterator& first, const ImuMap::const_iterator& last);

ImuMap peakFilterIMUData(const ImuMap& imuData);
ImuMap peakFilterIMUData(const ImuMap::const_iterator& first, const ImuMap::const_iterator& last);

}  // namespace Ux::Ambula::ImuDataProcessing
