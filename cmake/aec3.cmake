# WebRTC's AEC3 (crates.io `aec3`, pinned by Cargo.lock) as a static library built
# by cargo from the crates scripts/install-deps.sh fetched: nothing is downloaded
# here. Defines the imported target vn_aec3.
set(VN_AEC3_DIR ${CMAKE_CURRENT_SOURCE_DIR}/platform/linux/echo/aec3)
find_program(CARGO cargo HINTS $ENV{CARGO_HOME}/bin $ENV{HOME}/.cargo/bin /root/.cargo/bin)
if(NOT CARGO)
  message(FATAL_ERROR "cargo not found: the AEC3 echo canceller is Rust (1.85 or newer). "
    "Run scripts/install-deps.sh, which says how to install it.")
endif()
# One cargo build for every preset: the Rust is built alike for all of them (no
# sanitizer reaches it), and each build of it takes minutes on two cores.
set(VN_AEC3_TARGET_DIR ${PROJECT_SOURCE_DIR}/build/cargo)
set(VN_AEC3_LIBRARY ${VN_AEC3_TARGET_DIR}/release/libvn_aec3.a)
file(GLOB VN_AEC3_SOURCES CONFIGURE_DEPENDS ${VN_AEC3_DIR}/src/*.rs)
add_custom_command(OUTPUT ${VN_AEC3_LIBRARY}
  COMMAND ${CMAKE_COMMAND} -E env CARGO_TARGET_DIR=${VN_AEC3_TARGET_DIR}
    ${CARGO} build --release --lib --locked --offline --quiet
    --manifest-path ${VN_AEC3_DIR}/Cargo.toml
  DEPENDS ${VN_AEC3_SOURCES} ${VN_AEC3_DIR}/Cargo.toml ${VN_AEC3_DIR}/Cargo.lock
  COMMENT "Building the AEC3 echo canceller (cargo)"
  VERBATIM)
add_custom_target(vn_aec3_build DEPENDS ${VN_AEC3_LIBRARY})
add_library(vn_aec3 STATIC IMPORTED GLOBAL)
set_target_properties(vn_aec3 PROPERTIES IMPORTED_LOCATION ${VN_AEC3_LIBRARY})
# What the Rust standard library needs (cargo's --print native-static-libs).
set_property(TARGET vn_aec3 PROPERTY INTERFACE_LINK_LIBRARIES
  Threads::Threads ${CMAKE_DL_LIBS} gcc_s util rt m)
add_dependencies(vn_aec3 vn_aec3_build)

# The crate's own test: nothing taken from the system's allocator while running.
if(VN_BUILD_TESTS)
  add_test(NAME EchoCancelAec3.Allocations
    COMMAND ${CMAKE_COMMAND} -E env CARGO_TARGET_DIR=${VN_AEC3_TARGET_DIR}
      ${CARGO} test --release --locked --offline --quiet --manifest-path ${VN_AEC3_DIR}/Cargo.toml)
  # Rust, which no sanitizer of ours reaches: run once, in the plain build.
  set_tests_properties(EchoCancelAec3.Allocations PROPERTIES LABELS script RESOURCE_GROUPS cpu:1
    COST 30)
endif()
