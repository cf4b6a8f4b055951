#pragma once
// The sensors and frames of the platform, the kinds of bundle-adjustment targets, and the
// bundling modes. The integer values are part of stored data and of messages.

enum class Device : int {
    Hokuyo = 0,             // the line-LIDAR head, which also carries the IMU
    Quibo = 1,              // the rotating-head 3D scanner
    ExternalReference = 2,  // the frame of externally surveyed reference points
    Gravity = 3,            // the gravity frame
    None = 1000,            // no device
};

enum class TargetType : int {
    Plane = 0,
    Sphere = 1,
    None = 2,
};

enum class BundlingMode : int {
    Standard = 0,
    ZTranslation = 1,
};
