# The speech engine's libraries and the models, from VN_DEPS_DIR, where
# scripts/install-deps.sh unpacks and prepares them. The build tree gets the
# libraries beside the module and the models beside the executable, as an
# installation has them under lib/vn-speech/ and share/vn-speech/models/.
set(VN_DEPS_DIR "$ENV{VN_DEPS_DIR}" CACHE PATH "Where scripts/install-deps.sh put the engine and the models")
if(NOT VN_DEPS_DIR)
  set(VN_DEPS_DIR /var/cache/vn-speech CACHE PATH "" FORCE)
endif()
set(VN_SHERPA_DIR ${VN_DEPS_DIR}/sherpa-onnx-2.0.4)
set(VN_SHERPA_LIBS ${VN_SHERPA_DIR}/lib/libsherpa-onnx-c-api.so ${VN_SHERPA_DIR}/lib/libonnxruntime.so)
foreach(needed IN LISTS VN_SHERPA_LIBS ITEMS ${VN_SHERPA_DIR}/include/sherpa-onnx/c-api/c-api.h
    ${VN_DEPS_DIR}/models/en-US/manifest)
  if(NOT EXISTS ${needed})
    message(FATAL_ERROR "${needed} is missing: run scripts/install-deps.sh (VN_DEPS_DIR=${VN_DEPS_DIR})")
  endif()
endforeach()

add_library(vn_sherpa_onnx SHARED IMPORTED)
set_target_properties(vn_sherpa_onnx PROPERTIES
  IMPORTED_LOCATION ${VN_SHERPA_DIR}/lib/libsherpa-onnx-c-api.so
  IMPORTED_SONAME libsherpa-onnx-c-api.so)
target_include_directories(vn_sherpa_onnx SYSTEM INTERFACE ${VN_SHERPA_DIR}/include)

file(COPY ${VN_SHERPA_LIBS} DESTINATION ${CMAKE_BINARY_DIR})
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/models)
file(GLOB vn_models LIST_DIRECTORIES true ${VN_DEPS_DIR}/models/*)
foreach(model IN LISTS vn_models)
  get_filename_component(name ${model} NAME)
  set(link ${CMAKE_BINARY_DIR}/models/${name})
  if(IS_SYMLINK ${link})  # VN_DEPS_DIR may have changed since
    file(READ_SYMLINK ${link} target)
    if(NOT target STREQUAL model)
      file(REMOVE ${link})
    endif()
  endif()
  if(NOT EXISTS ${link})
    file(CREATE_LINK ${model} ${link} SYMBOLIC)
  endif()
endforeach()
