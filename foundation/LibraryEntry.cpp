// Entry routine of the shared library the host loads (start-up and shut-down).
