# Interface target carrying the project's warning flags; link it PRIVATE.
add_library(veltora_warnings INTERFACE)
add_library(veltora::warnings ALIAS veltora_warnings)
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  target_compile_options(veltora_warnings INTERFACE
    -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
    -Wnon-virtual-dtor -Wold-style-cast -Woverloaded-virtual
    -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough)
elseif(MSVC)
  target_compile_options(veltora_warnings INTERFACE /W4 /permissive-)
endif()
