# Build configuration of the desktop shell: product identity and the values compiled in.
set(TARN_PRODUCT_NAME "Tarn-Monitor")
set(TARN_PRODUCT_VERSION "${PROJECT_VERSION}")  # one version: the project's
set(TARN_PROGRAM_NAME "tarn-monitor-desktop")
set(TARN_DESCRIPTION "Tarn-Monitor desktop shell")
set(TARN_PRODUCTION_IDENTIFIER "dev.tarnmonitor.desktop")
set(TARN_BUNDLE_IDENTIFIER "${TARN_PRODUCTION_IDENTIFIER}" CACHE STRING
    "Bundle identifier of this build; test builds set an isolated one")

# The generated identity headers: build_info.hpp (values above, fixed at configure time) and
# source_identity.hpp (branch, commit and source digest, refreshed on every build).
set(TARN_SHELL_SOURCE_DIR "${CMAKE_CURRENT_LIST_DIR}/..")
cmake_path(NORMAL_PATH TARN_SHELL_SOURCE_DIR)
string(REGEX REPLACE "/$" "" TARN_SHELL_SOURCE_DIR "${TARN_SHELL_SOURCE_DIR}")
set(TARN_REPOSITORY_PATH "${TARN_SHELL_SOURCE_DIR}/..")
cmake_path(NORMAL_PATH TARN_REPOSITORY_PATH)
string(REGEX REPLACE "/$" "" TARN_REPOSITORY_PATH "${TARN_REPOSITORY_PATH}")
set(tarn_generated "${CMAKE_BINARY_DIR}/generated")
configure_file("${CMAKE_CURRENT_LIST_DIR}/build_info.hpp.in" "${tarn_generated}/config/build_info.hpp" @ONLY)
add_custom_target(tarn_source_identity
  COMMAND "${CMAKE_COMMAND}" -DREPO=${TARN_REPOSITORY_PATH}
          -DOUT=${tarn_generated}/config/source_identity.hpp
          -P "${CMAKE_CURRENT_LIST_DIR}/source_identity.cmake"
  BYPRODUCTS "${tarn_generated}/config/source_identity.hpp"
  COMMENT "Recording the source identity"
  VERBATIM)
add_library(tarn_build_info INTERFACE)
target_include_directories(tarn_build_info INTERFACE "${tarn_generated}" "${CMAKE_CURRENT_LIST_DIR}/..")
add_dependencies(tarn_build_info tarn_source_identity)
