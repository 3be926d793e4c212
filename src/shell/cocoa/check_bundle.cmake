# Fails when an executable in the bundle needs a library macOS does not ship: the
# bundle must start on a Mac with nothing installed (no Homebrew, no Xcode).
#   cmake -DBUNDLE=<path>.app [-DOTOOL=otool] [-DXATTR=xattr] -P check_bundle.cmake
# Allowed: the system's libraries (/usr/lib, /System/Library). Everything else —
# /opt/homebrew, /usr/local, @rpath, @executable_path — is named and fails the build.
# Also fails when an executable in the bundle is quarantined (com.apple.quarantine, which a
# download carries and copying keeps): an ad hoc signature is not notarised, and
# Gatekeeper may refuse to start a quarantined sidecar, so the forwarder or the RTMP
# server would never start.
if(NOT BUNDLE OR NOT IS_DIRECTORY "${BUNDLE}/Contents/MacOS")
  message(FATAL_ERROR "check_bundle: no application bundle at '${BUNDLE}'")
endif()
if(NOT OTOOL)
  set(OTOOL otool)
endif()
if(NOT XATTR)
  set(XATTR xattr)
endif()

file(GLOB executables LIST_DIRECTORIES false "${BUNDLE}/Contents/MacOS/*")
if(NOT executables)
  message(FATAL_ERROR "check_bundle: nothing in ${BUNDLE}/Contents/MacOS")
endif()
set(foreign "")
foreach(exe IN LISTS executables)
  get_filename_component(name "${exe}" NAME)
  execute_process(COMMAND ${OTOOL} -L "${exe}" OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
  # otool says "is not an object file"; LLVM's (Linux) "is not a Mach-O file" and exits 0.
  if(NOT rc EQUAL 0 OR "${out}${err}" MATCHES "is not an object file|is not a Mach-O file")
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

# "xattr -p" prints the attribute and exits 0 when the file has it, exits 1 when not.
set(quarantined "")
foreach(path IN LISTS executables)
  execute_process(COMMAND ${XATTR} -p com.apple.quarantine "${path}"
                  OUTPUT_QUIET ERROR_VARIABLE err RESULT_VARIABLE rc)
  if(rc EQUAL 0)
    get_filename_component(name "${path}" NAME)
    list(APPEND quarantined "${name}")
  elseif(NOT rc EQUAL 1)
    message(FATAL_ERROR "check_bundle: cannot read the extended attributes of ${path} (${XATTR}: ${rc} ${err})")
  endif()
endforeach()
if(quarantined)
  list(JOIN quarantined "\n  " text)
  message(FATAL_ERROR "check_bundle: quarantined (com.apple.quarantine): Gatekeeper may refuse to start "
    "them inside the bundle:\n  ${text}\n"
    "Run: xattr -r -d com.apple.quarantine \"${BUNDLE}\"\n"
    "and the same for the sidecars in ui/binaries/ before the next build "
    "(xattr -d com.apple.quarantine ui/binaries/ffmpeg ui/binaries/mediamtx).")
endif()

list(LENGTH executables count)
message(STATUS "check_bundle: ${count} executable(s) use only the system's libraries")
