// The SLAM engine plug-in behind the mapping wrapper. The library loads it at start-up
// (from its own folder when it is there, else by the system's library search), so that the
// engine is in the process before the trajectory computation drives it. It has no entry
// routine: loading it runs nothing. The engine's code joins this object as the mapping
// wrapper comes to need it.
