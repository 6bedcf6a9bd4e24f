cmake_minimum_required(VERSION 3.20)

# Reads the symbols of each layer's objects with NM and fails when a layer uses a symbol that
# only a layer it may not call defines: the call would link (the whole library is one archive
# set at the end), but it runs up the layers, or across to a sibling.
#
# LAYERS: entries "name=object,object...:callee,callee..." (the callees a layer may use; "-" for
# none). PROBE: "name=object,object..." of a probe whose objects stand in for that layer's and
# make one call up the layers: it must be found, or the check itself is broken; PROBE_CALL is
# the demangled name the finding must show.

function(symbols_of out objects mode)
  string(REPLACE "," ";" files "${objects}")
  set(found "")
  foreach(file ${files})
    execute_process(COMMAND ${NM} -g -P ${mode} ${file} RESULT_VARIABLE result
      OUTPUT_VARIABLE listing ERROR_VARIABLE errors)
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "${NM} ${file}: ${errors}")
    endif()
    string(REGEX MATCHALL "(^|\n)[^ \n]+ [A-Za-z]" lines "${listing}")
    foreach(line ${lines})
      string(REGEX REPLACE "^\n?([^ ]+) .*$" "\\1" name "${line}")
      list(APPEND found "${name}")
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES found)
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

function(demangled out name)
  set(text "${name}")
  if(CXXFILT)
    execute_process(COMMAND ${CXXFILT} "${name}" OUTPUT_VARIABLE text
      OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Which layer defines each global symbol: def_<symbol> holds the layers, as a map.
set(names "")
foreach(entry ${LAYERS})
  string(REGEX MATCH "^([^=]+)=([^:]+):(.*)$" parsed "${entry}")
  set(name ${CMAKE_MATCH_1})
  list(APPEND names ${name})
  set(objects_${name} "${CMAKE_MATCH_2}")
  string(REPLACE "," ";" callees_${name} "${CMAKE_MATCH_3}")
  symbols_of(defined "${objects_${name}}" --defined-only)
  set(defined_${name} "${defined}")
  foreach(symbol ${defined})
    list(APPEND def_${symbol} ${name})
  endforeach()
endforeach()

# The findings of a layer whose objects are these: "layer uses symbol (of owner)" lines.
function(up_calls out layer objects)
  symbols_of(used "${objects}" --undefined-only)
  set(own "")
  foreach(symbol ${defined_${layer}})
    set(own_${symbol} 1)
  endforeach()
  set(findings "")
  foreach(symbol ${used})
    if(own_${symbol} OR NOT DEFINED def_${symbol})
      continue()
    endif()
    set(allowed FALSE)
    foreach(owner ${def_${symbol}})
      if(owner IN_LIST callees_${layer})
        set(allowed TRUE)
      endif()
    endforeach()
    if(NOT allowed)
      demangled(text "${symbol}")
      list(JOIN def_${symbol} ", " owners)
      string(APPEND findings "\n  ${layer} uses ${text} (defined in ${owners})")
    endif()
  endforeach()
  set(${out} "${findings}" PARENT_SCOPE)
endfunction()

set(failures "")
foreach(name ${names})
  up_calls(findings ${name} "${objects_${name}}")
  string(APPEND failures "${findings}")
endforeach()

string(REGEX MATCH "^([^=]+)=(.*)$" parsed "${PROBE}")
up_calls(findings ${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
string(FIND "${findings}" "${PROBE_CALL}" at)
if(at EQUAL -1)
  string(APPEND failures "\n  the probe's call of ${PROBE_CALL} from ${CMAKE_MATCH_1} was not"
    " found; found:${findings}")
endif()

if(failures)
  message(FATAL_ERROR "Calls up the layers:${failures}")
endif()
