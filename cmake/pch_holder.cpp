// The one source of a target that only exists to build a precompiled header (see
// PrecompiledHeaders.cmake); it defines nothing.
