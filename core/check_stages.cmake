# Checks the dependency order of core/'s stages (core/README.md): a file
# may include files of its own stage and of the stages below it, nothing
# of a stage above or beside it, nothing outside core/ and no Python.
# core/CMakeLists.txt runs it at every configure; `cmake -P
# core/check_stages.cmake` runs it alone. A new stage is added here and to
# core/CMakeLists.txt, and a folder missing here fails the check.

# Each stage, then the stages its files may include.
set(RUNDLE_STAGE_common common)
set(RUNDLE_STAGE_format common format)
set(RUNDLE_STAGE_encode common format encode)
set(RUNDLE_STAGE_decode common format decode)
# rundle.h, the public header, sits above them all.
set(RUNDLE_STAGE_public common format encode decode)

function(rundle_check_stages core_dir)
  file(GLOB_RECURSE sources RELATIVE "${core_dir}" "${core_dir}/*.h" "${core_dir}/*.cpp")
  set(faults "")
  foreach(source IN LISTS sources)
    get_filename_component(folder "${source}" DIRECTORY)
    if(folder STREQUAL "")
      set(stage public)
    else()
      string(REGEX REPLACE "/.*" "" stage "${folder}")
    endif()
    if(NOT DEFINED RUNDLE_STAGE_${stage})
      list(APPEND faults "core/${source}: the folder ${stage}/ is not a stage of core/")
      continue()
    endif()
    file(STRINGS "${core_dir}/${source}" includes REGEX "^[ \t]*#[ \t]*include")
    foreach(line IN LISTS includes)
      if(line MATCHES "#[ \t]*include[ \t]*<(Python|pybind11)")
        list(APPEND faults "core/${source}: includes Python (${line})")
      elseif(line MATCHES "#[ \t]*include[ \t]*\"([^\"]+)\"")
        get_filename_component(target "${CMAKE_MATCH_1}" ABSOLUTE
                               BASE_DIR "${core_dir}/${folder}")
        file(RELATIVE_PATH target "${core_dir}" "${target}")
        string(REGEX REPLACE "/.*" "" target_stage "${target}")
        if(target MATCHES "^\\.\\." OR NOT target MATCHES "/")
          list(APPEND faults "core/${source}: includes ${CMAKE_MATCH_1}, outside core/'s stages")
        elseif(NOT target_stage IN_LIST RUNDLE_STAGE_${stage})
          list(APPEND faults
               "core/${source}: stage ${stage} includes ${target}, of stage ${target_stage}")
        elseif(NOT EXISTS "${core_dir}/${target}")
          list(APPEND faults "core/${source}: includes ${target}, which does not exist")
        endif()
      endif()
    endforeach()
  endforeach()
  if(faults)
    list(JOIN faults "\n  " message)
    message(FATAL_ERROR "core/ breaks its stage order (core/README.md):\n  ${message}")
  endif()
endfunction()

rundle_check_stages("${CMAKE_CURRENT_LIST_DIR}")
