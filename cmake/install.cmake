# The version that --version shows, the installed layout and the Debian package.
include(GNUInstallDirs)

target_compile_definitions(vn_core PRIVATE VN_VERSION="${PROJECT_VERSION}")

# The manual page carries the version, and is installed compressed as Debian's
# are (no name or time stamp in the archive, so builds are reproducible).
configure_file(man/vn-speech.1 ${CMAKE_BINARY_DIR}/vn-speech.1 @ONLY)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/vn-speech.1.gz
  COMMAND gzip -9nkf vn-speech.1
  DEPENDS ${CMAKE_BINARY_DIR}/vn-speech.1
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
  VERBATIM)
add_custom_target(vn-speech-man ALL DEPENDS ${CMAKE_BINARY_DIR}/vn-speech.1.gz)

# bin/ and lib/vn-speech/ are fixed: the executable finds its module as
# ../lib/vn-speech/ from its own folder, under any prefix.
install(TARGETS vn-speech RUNTIME DESTINATION bin)
if(NOT APPLE)
  install(TARGETS vn-speech-listen LIBRARY DESTINATION lib/vn-speech)
  # The engine's libraries are the package's own, beside the module that loads them.
  install(FILES ${VN_SHERPA_LIBS} DESTINATION lib/vn-speech)
  install(DIRECTORY ${VN_DEPS_DIR}/models/ DESTINATION share/vn-speech/models
    PATTERN stamp EXCLUDE)
  # Parakeet's licence (CC-BY-4.0) asks for its attribution wherever it goes.
  set(vn_parakeet_notice ${VN_DEPS_DIR}/models/parakeet-tdt-0.6b-v3/LICENSE)
  if(EXISTS ${vn_parakeet_notice})
    install(FILES ${vn_parakeet_notice} DESTINATION share/doc/vn-speech/licences
      RENAME parakeet-tdt-0.6b-v3.txt)
  endif()
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/licences/sherpa-onnx.txt
    ${PROJECT_SOURCE_DIR}/cmake/licences/onnxruntime.txt
    DESTINATION share/doc/vn-speech/licences)
  # The module links the AEC3 canceller's Rust crates in: their licences go along.
  install(FILES platform/linux/echo/aec3/LICENSES.txt DESTINATION share/doc/vn-speech/licences
    RENAME rust-crates.txt)
endif()
install(FILES ${CMAKE_BINARY_DIR}/vn-speech.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

if(NOT APPLE)
  set(VN_PACKAGE_MAINTAINER "vn-speech developers <vn-speech@example.org>"
    CACHE STRING "Maintainer named in the Debian package")
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGE_NAME vn-speech)
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "speech listener for a host program, one JSON line per event")
  set(CPACK_PACKAGE_DESCRIPTION
    "A host application starts vn-speech as a child process; it transcribes a microphone of the sound server with a speech model on the machine and reports transcripts, the microphone's health and fatal conditions as JSON lines on standard output.")
  set(CPACK_PACKAGE_CONTACT "${VN_PACKAGE_MAINTAINER}")
  set(CPACK_STRIP_FILES ON)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION sound)
  # Library dependencies come from dpkg-shlibdeps (the engine's own libraries
  # are in the package); a sound server is what the microphones come from.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR})
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pulseaudio | pipewire-pulse")
  include(CPack)
endif()
