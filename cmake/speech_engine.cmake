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

# The kinds of model, as the preparation reads them too: a generated header
# for the listener, and each kind's folder for the checks below.
set(vn_kinds_table ${PROJECT_SOURCE_DIR}/platform/linux/speech/model_kinds.tsv)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${vn_kinds_table})
file(STRINGS ${vn_kinds_table} vn_kind_lines REGEX "^[^#]")
set(vn_kind_roles "")
set(vn_kind_rows "")
set(VN_MODEL_FOLDERS "")
foreach(line IN LISTS vn_kind_lines)
  string(REPLACE "\t" ";" fields "${line}")
  list(LENGTH fields n)
  if(NOT n EQUAL 6)
    message(FATAL_ERROR "${vn_kinds_table}: not 6 tab-separated fields: ${line}")
  endif()
  list(GET fields 0 kind)
  list(GET fields 1 folder)
  list(GET fields 2 mel)
  list(GET fields 3 loops)
  list(GET fields 5 files)
  if(NOT kind MATCHES "^[a-z_][a-z0-9_]*$" OR NOT mel MATCHES "^[0-9]+$" OR NOT loops MATCHES "^(yes|no)$")
    message(FATAL_ERROR "${vn_kinds_table}: a kind, its mel bands or its loops misread: ${line}")
  endif()
  list(APPEND VN_MODEL_FOLDERS ${folder})
  set(roles "")
  string(REPLACE " " ";" files "${files}")
  foreach(file IN LISTS files)
    string(REGEX REPLACE "=.*" "" role "${file}")
    if(NOT role STREQUAL "vad")  # any kind's, and optional
      string(APPEND roles "\"${role}\", ")
    endif()
  endforeach()
  if(loops STREQUAL "yes")
    set(loops true)
  else()
    set(loops false)
  endif()
  string(APPEND vn_kind_roles "inline constexpr std::string_view ${kind}Roles[]{${roles}};\n")
  string(APPEND vn_kind_rows "    KindRow{\"${kind}\", ${kind}Roles, ${mel}, ${loops}},\n")
endforeach()
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/model_kinds_table.h CONTENT
"// Made by cmake/speech_engine.cmake from platform/linux/speech/model_kinds.tsv.
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace linuxbackend::table {

struct KindRow {
  std::string_view name;
  std::span<const std::string_view> roles;
  std::int32_t featureDim;
  bool loops;
};

${vn_kind_roles}
inline constexpr std::array kinds{
${vn_kind_rows}};

}  // namespace linuxbackend::table
" @ONLY)

set(vn_needed ${VN_SHERPA_LIBS} ${VN_SHERPA_DIR}/include/sherpa-onnx/c-api/c-api.h)
foreach(folder IN LISTS VN_MODEL_FOLDERS)
  list(APPEND vn_needed ${VN_DEPS_DIR}/models/${folder}/manifest)
endforeach()
foreach(needed IN LISTS vn_needed)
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
set(vn_model_names "")
foreach(model IN LISTS vn_models)
  get_filename_component(name ${model} NAME)
  list(APPEND vn_model_names ${name})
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
# A link made here to a model the deps no longer have under that name (one
# renamed, or another VN_DEPS_DIR's) would still serve its tag; one's own folders
# and links to other names (en-US to en-x-moonshine) stay.
file(GLOB vn_links LIST_DIRECTORIES true ${CMAKE_BINARY_DIR}/models/*)
foreach(link IN LISTS vn_links)
  get_filename_component(name ${link} NAME)
  if(IS_SYMLINK ${link} AND NOT name IN_LIST vn_model_names)
    file(READ_SYMLINK ${link} target)
    if(target MATCHES "^/.*/models/${name}$")
      file(REMOVE ${link})
    endif()
  endif()
endforeach()
