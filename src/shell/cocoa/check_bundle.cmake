# Fails when an executable in the bundle needs a library macOS does not ship: the
# bundle must start on a Mac with nothing installed (no Homebrew, no Xcode).
#   cmake -DBUNDLE=<path>.app [-DOTOOL=otool] -P check_bundle.cmake
# Allowed: the system's libraries (/usr/lib, /System/Library). Everything else —
# /opt/homebrew, /usr/local, @rpath, @executable_path — is named and fails the build.
if(NOT BUNDLE OR NOT IS_DIRECTORY "${BUNDLE}/Contents/MacOS")
  message(FATAL_ERROR "check_bundle: no application bundle at '${BUNDLE}'")
endif()
if(NOT OTOOL)
  set(OTOOL otool)
endif()

file(GLOB executables LIST_DIRECTORIES false "${BUNDLE}/Contents/MacOS/*")
if(NOT executables)
  message(FATAL_ERROR "check_bundle: nothing in ${BUNDLE}/Contents/MacOS")
endif()
set(foreign "")
foreach(exe IN LISTS executables)
  get_filename_component(name "${exe}" NAME)
  execute_process(COMMAND ${OTOOL} -L "${exe}" OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR out MATCHES "is not an object file" OR err MATCHES "is not an object file")
    message(FATAL_ERROR "check_bundle: ${name} is not a macOS executable (${OTOOL}: ${out}${err})")
  endif()
  string(REPLACE "\n" ";" lines "${out}")
  foreach(line IN LISTS lines)
    # "path:" and "path (architecture arm64):" head each part; dependencies are
    # indented: "\t/usr/lib/libcurl.4.dylib (compatibility version 7.0.0, …)".
    if(NOT line MATCHES "^[ \t]+([^ \t].*) \\(compatibility version")
      continue()
    endif()
    set(library "${CMAKE_MATCH_1}")
    if(NOT library MATCHES "^(/usr/lib/|/System/Library/)")
      list(APPEND foreign "${name}: ${library}")
    endif()
  endforeach()
endforeach()
if(foreign)
  list(JOIN foreign "\n  " text)
  message(FATAL_ERROR "check_bundle: libraries outside macOS; the bundle would start only on this Mac:\n  ${text}")
endif()
list(LENGTH executables count)
message(STATUS "check_bundle: ${count} executable(s) use only the system's libraries")
