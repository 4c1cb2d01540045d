# merix_proto_library(<target> ROOT <schema root> PROTOS a.proto ... [DEPS other_proto_target ...])
#
# Runs protoc on each schema with `-I <schema root>`, so a file is registered
# (and imported by other schemas) under its path relative to that root, and
# writes the generated code to the same relative place under the build tree:
# with ROOT ${PROJECT_SOURCE_DIR}, creator/message/checker.proto becomes
# "creator/message/checker.pb.h" on the include path.
#
# <target> is an interface target that links the generated code as a whole
# archive: every message type is registered in every program that links it,
# also the ones only ever reached by name (an Any's type, a descriptor lookup).
# Imported targets are per directory: every including directory finds the package itself.
find_package(Protobuf REQUIRED)

function(merix_proto_library target)
  cmake_parse_arguments(ARG "" "ROOT" "PROTOS;DEPS" ${ARGN})
  file(RELATIVE_PATH rel_root ${PROJECT_SOURCE_DIR} ${ARG_ROOT})
  set(out_root ${PROJECT_BINARY_DIR})
  if(rel_root)
    set(out_root ${PROJECT_BINARY_DIR}/${rel_root})
  endif()
  set(all_protos)
  foreach(proto IN LISTS ARG_PROTOS)
    get_filename_component(abs ${proto} ABSOLUTE)
    list(APPEND all_protos ${abs})
  endforeach()
  set(generated)
  foreach(abs IN LISTS all_protos)
    file(RELATIVE_PATH rel ${ARG_ROOT} ${abs})
    string(REGEX REPLACE "\\.proto$" "" stem ${rel})
    set(outputs ${out_root}/${stem}.pb.h ${out_root}/${stem}.pb.cc)
    add_custom_command(
      OUTPUT ${outputs}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${out_root}
      COMMAND protobuf::protoc --cpp_out=${out_root} -I ${ARG_ROOT} ${rel}
      WORKING_DIRECTORY ${ARG_ROOT}
      DEPENDS ${all_protos} protobuf::protoc
      COMMENT "protoc ${rel}"
      VERBATIM)
    list(APPEND generated ${outputs})
  endforeach()
  add_library(${target}_pb STATIC ${generated})
  target_include_directories(${target}_pb PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_link_libraries(${target}_pb PUBLIC protobuf::libprotobuf ${ARG_DEPS})
  # Generated code is not ours to keep warning-free.
  target_compile_options(${target}_pb PRIVATE -w)
  add_library(${target} INTERFACE)
  target_link_libraries(${target} INTERFACE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${target}_pb>" protobuf::libprotobuf)
  target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
endfunction()
