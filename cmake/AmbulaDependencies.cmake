# Every dependency comes from a Debian 12 package (scripts/install-deps).

find_package(Eigen3 3.4 REQUIRED NO_MODULE)
find_package(Ceres 2.1 REQUIRED)
find_package(TBB REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(jsoncpp REQUIRED)
find_package(nanoflann REQUIRED)
find_package(FlatBuffers REQUIRED CONFIG)
find_package(Boost 1.74 REQUIRED COMPONENTS graph)
find_package(AmbulaOpenCV REQUIRED)
find_package(Threads REQUIRED)

# Dependencies that appear in the exported headers and therefore reach consumers.
set(AMBULA_PUBLIC_DEPENDENCIES Eigen3::Eigen Ceres::ceres TBB::tbb Threads::Threads)
