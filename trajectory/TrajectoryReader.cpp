// Reading the trajectory of a stored 2D run back from its engine state.

#include <memory>
#include <string>

#include <json/json.h>
#include <nlohmann/json.hpp>

#include "ambula/foundation/InternalError.h"
#include "ambula/foundation/JsonToString.h"
#include "ambula/trajectory/TrajectoryCalculator2D.h"
#include "ambula/foundation/AmbulaOptionsJsonMerger.h"
#include "mapping/Mapper.h"

namespace Ux::Ambula {

namespace {

// Copies the mapper's nodes in their order into this library's node type; one node of unknown type
// makes the whole conversion throw.
std::vector<TrajectoryNode> convertType(const std::vector<mapping::TrajectoryNode>& nodes) {
    std::vector<TrajectoryNode> out;
    out.reserve(nodes.size());
    for (const mapping::TrajectoryNode& node : nodes) {
        // The static_cast below checks nothing, so other values must be stopped here.
        if (node.type != 0 && node.type != 1) {
            Kv_1_1::String message("Unknown trajectory node type: ");
            message << node.type;
            AMBULA_THROW(message);
        }
        const auto& q = node.pose.rotation;
        // Eigen's constructor takes w first, although its coeffs() are stored as x, y, z, w.
        const TrafoT<double> pose(toEigenVector3(node.pose.translation), Eigen::Quaterniond(q.w, q.x, q.y, q.z), true);
        out.emplace_back(node.time.get(), pose, static_cast<TrajectoryNode::Type>(node.type), Eigen::Matrix3d::Zero(),
                         Eigen::Matrix3d::Zero(), true);
    }
    return out;
}

}  // namespace

// Checks service, mapper name and options before it builds a mapper, which then parses the stream.
// Each failure throws, so a returned vector comes from exactly one stored trajectory.
std::vector<TrajectoryNode> load2DTrajectory(std::istream* state) {
    if (!mapping::isServiceAvailable()) AMBULA_THROW(Kv_1_1::String("No mapping service available."));
    const std::string name = mapping::Mapper::getMapperName().get();
    if (name.size() != 19 || name != "Cartographer-Master") {
        Kv_1_1::String message("Mapper not known: ");
        jsonToString(message, Json::Value(name));
        AMBULA_THROW(message);
    }
    const AmbulaOptionsJsonMerger merger(Kv_1_1::String("D2"),
                                         nlohmann::json::parse(mapping::Mapper::getOptions("2D")));
    // An indent of -1 gives compact JSON on one line, and the last argument keeps non-ASCII
    // characters unescaped. The same string is checked and then passed to the mapper.
    const std::string options = merger.get().dump(-1, ' ', false);
    if (!mapping::Mapper::checkOptions(options)) AMBULA_THROW(Kv_1_1::String("Invalid options provided."));
    const std::unique_ptr<mapping::Mapper> mapper(new mapping::Mapper(options, nullptr));
    if (!mapper) AMBULA_THROW(Kv_1_1::String("Cannot create mapper instance."));
    // The stream is tested only after the mapper exists, so with bad options and a null stream the
    // options error is the one reported.
    if (state == nullptr) AMBULA_THROW(Kv_1_1::String("No state stream given."));
    const std::map<int, std::vector<mapping::TrajectoryNode>> trajectories = mapper->loadTrajectories(state);
    // An empty map is refused as well, which keeps begin() valid in the return below.
    if (trajectories.size() != 1) {
        Kv_1_1::String message("Found ");
        message << static_cast<unsigned long long>(trajectories.size()) << " trajectories, but expects 1.";
        AMBULA_THROW(message);
    }
    return convertType(trajectories.begin()->second);
}

}  // namespace Ux::Ambula
