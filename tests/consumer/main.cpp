// A host program built against the installed package. It raises and catches one of the
// library's own exceptions, then builds a small bundling problem (a curved run with two stops
// whose gravity measurements say the world tilts by 0.02 rad about x, and a sphere seen through
// a cost function of the host's own), solves it and checks that the stops' tilt followed the
// measurements and the sphere moved to its points. Returns 0 on success.
#include <cmath>
#include <iostream>
#include <memory>
#include <set>
#include <vector>

#include <ceres/ceres.h>
#include <Eigen/Geometry>

#include "ambula/bundler/Bundler.h"
#include "ambula/bundler/BundlingProblem.h"
#include "ambula/bundler/CostFunctionCreation.h"
#include "ambula/foundation/Exceptions.h"
#include "ambula/foundation/TrafoT.h"
#include "data/AmbulaOptions.h"
#include "data/AnchorSections.h"
#include "data/TimeConversion.h"
#include "data/TrajectoryData.h"
#include "kv/SmartPtr.h"

namespace {

using namespace Ux::Ambula;

// The handler names the base class std::exception, so this succeeds only if the thrown type
// derives from it. An exception it did not match would leave main and end the program instead of
// giving false.
bool exceptionsCrossTheLibrary() {
    try {
        throw Ux::Ambula::CancelException(L"consumer", L"main", 1);
    } catch (const std::exception& e) {
        std::cout << "caught: " << e.what() << "\n";
        return true;
    }
    return false;
}

// The host's own term: distances of fixed points to a sphere of fixed radius, |c - p| - r.
struct PointsToSphere {
    std::vector<Eigen::Vector3d> points;
    double radius;
    // Templated because automatic differentiation calls it with ceres' dual numbers as well as
    // with doubles; the points and the radius are constants, lifted to T without derivatives.
    template <class T>
    bool operator()(const T* c, T* residuals) const {
        // Writes one signed residual per point, negative inside the sphere. From the start centre
        // (1, 2, 3), the point (1.35, 2, 3) gives 0.35 - 0.25 = 0.1 and (0.85, 2, 3) gives -0.1.
        for (std::size_t i = 0; i < points.size(); ++i)
            residuals[i] = (Eigen::Map<const Eigen::Matrix<T, 3, 1>>(c) - points[i].cast<T>()).norm() - T(radius);
        return true;
    }
};

// The getter looks the centre up by id in whichever variables it is handed, so one term can be
// evaluated on different sets of them. Its single pointer must match the single block of size 3
// that the creator declares. Both lambdas capture by value and so outlive the arguments.
std::unique_ptr<BundlerCostFunction> sphereTerm(int id, const std::vector<Eigen::Vector3d>& points, double radius) {
    auto getter = [id](BundlerVariables& v) -> std::vector<double*> { return {v.spheres.at(id).center.data()}; };
    auto creator = [points, radius](BundlerVariables&, const BundlerVariablesCache*) -> ceres::CostFunction* {
        // The residual count is known only at run time, so it is passed here and must equal the
        // number of points the functor loops over. The ceres object takes ownership of the
        // functor.
        return new ceres::AutoDiffCostFunction<PointsToSphere, ceres::DYNAMIC, 3>(new PointsToSphere{points, radius},
                                                                                  static_cast<int>(points.size()));
    };
    return std::make_unique<BundlerCostFunction>(std::set<long long>{}, creator, getter, 1.0, nullptr, Device::Quibo,
                                                 TargetType::Sphere, id);
}

// Turns about z only and keeps the height at 0.02, so every start pose is level. At s = 5 the yaw
// is 0.3 sin(1) + 0.25, about 0.50 rad, and y is 0.5 sin(2), about 0.45.
TrafoT<double> poseAt(double s) {
    const Eigen::Quaterniond q(Eigen::AngleAxisd(0.3 * std::sin(0.2 * s) + 0.05 * s, Eigen::Vector3d::UnitZ()));
    return TrafoT<double>(Eigen::Vector3d(s, 0.5 * std::sin(0.4 * s), 0.02), q, true);
}

bool aSmallProblemSolves() {
    const Kv_1_1::SmartPtr<AmbulaOptions> options = Kv_1_1::makeSmart<AmbulaOptions>();
    // Keeps the options that were installed before, so that they can be put back once the
    // bundler's results have been read.
    const Kv_1_1::SmartPtr<AmbulaOptions> previous = AmbulaOptions::install(options);

    TrajectoryData data;
    // 17 nodes from 0 to 8 s; the 0.5 s grid also contains the bounds of both stops.
    for (int i = 0; i <= 16; ++i)
        data.nodes.emplace_back(0.5 * i, poseAt(0.5 * i), TrajectoryNode::Type::Regular, Eigen::Matrix3d::Zero(),
                                Eigen::Matrix3d::Zero(), true);
    for (Device d : {Device::Hokuyo, Device::Quibo, Device::ExternalReference, Device::Gravity})
        data.deviceTrafos[d] = TrafoT<double>();
    AnchorSections stops;
    stops.insertSection(
        TimeWindow(TimeConversion::convertToIntegerTime(1.0), TimeConversion::convertToIntegerTime(2.5)));
    stops.insertSection(
        TimeWindow(TimeConversion::convertToIntegerTime(5.0), TimeConversion::convertToIntegerTime(6.0)));

    BundlingProblem problem(data, stops, 0.5, 1.0);
    for (const auto& entry : problem.getVariables().anchors) {
        const long long t = entry.second.representingTime;
        const TrafoT<double> pose = problem.getVariables().nodes.at(t);
        // World up seen from the node. As the poses only yaw, this is (0, 0, 1), and the turn by
        // 0.02 rad about x makes the measurement about (0, -0.02, 0.9998).
        const Eigen::Vector3d up = TrafoT<double>::rotate(pose.inverse().rotation, Eigen::Vector3d::UnitZ());
        const Eigen::Vector3d measured = Eigen::AngleAxisd(0.02, Eigen::Vector3d::UnitX()) * up;
        problem.addCostFunction(
            CostFunctionCreation::gravityAlignmentOfAnchorSection(Device::Hokuyo, measured, t, 10.0, nullptr));
    }

    const Eigen::Vector3d centre(1.1, 2.0, 3.0);
    std::vector<Eigen::Vector3d> points;
    for (const Eigen::Vector3d& d : {Eigen::Vector3d(1, 0, 0), Eigen::Vector3d(-1, 0, 0), Eigen::Vector3d(0, 1, 0),
                                     Eigen::Vector3d(0, -1, 0), Eigen::Vector3d(0, 0, 1), Eigen::Vector3d(0, 0, -1)})
        points.push_back(centre + 0.25 * d);
    // The sphere has to be added first, since the term finds it by the id returned here. It starts
    // 0.1 off the true centre in x.
    const int sphere = problem.addNewSphere(Eigen::Vector3d(1, 2, 3), 0.25, true);
    problem.addCostFunction(sphereTerm(sphere, points, 0.25));

    Bundler bundler(problem.getCostFunctions(), problem.getVariables(), "{}");
    const bool solved = bundler.bundle(nullptr, nullptr);
    // Read after the solve but used as the start, which relies on the problem's own variables
    // staying as they were. Otherwise before would equal after, and the limits below could not
    // both hold.
    BundlerVariables start = problem.getVariables();
    double before = 0.0, after = 0.0;
    // Picks out the gravity terms by their device; the sphere term carries Quibo and is skipped.
    // If none matched, before would stay 0 and the check would fail.
    for (const BundlerCostFunction* term : problem.getCostFunctions())
        if (term->getDevice() == Device::Hokuyo) {
            before = std::max(before, std::abs(term->getResiduals(start, nullptr, nullptr)[0]));
            after = std::max(after, std::abs(term->getResiduals(bundler.getVariables(), nullptr, nullptr)[0]));
        }
    const double sphereError = (bundler.getVariables().spheres.at(sphere).center - centre).norm();
    AmbulaOptions::install(previous);
    std::cout << "solved: " << solved << ", largest gravity residual " << before << " -> " << after
              << ", sphere centre off by " << sphereError << "\n";
    return solved && before > 1e-2 && after < 2e-3 &&
           sphereError < 0.01;  // from 0.1; the solve ends once the trajectory settles
}

}  // namespace

int main() {
    // The solve is skipped if the exception check fails.
    const bool ok = exceptionsCrossTheLibrary() && aSmallProblemSolves();
    std::cout << (ok ? "consumer: ok" : "consumer: FAILED") << "\n";
    return ok ? 0 : 1;
}
