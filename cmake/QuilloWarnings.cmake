# Every target of ours compiles with warnings as errors. (-Wnull-dereference is left out: it only
# works in optimised builds, where GCC 12 reports every QPointer and optional as a possible null;
# the sanitizer build catches real null dereferences.)
function(quillo_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
                                           -Wold-style-cast -Wcast-align -Woverloaded-virtual
                                           -Wimplicit-fallthrough -Werror)
  # GCC 12 at -O2/-O3 reports impossible overlaps inside libstdc++'s own string concatenation
  # (GCC bug 105651, fixed in 13); the warning says nothing about our code there.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-restrict)
  endif()
endfunction()
