# Compiler settings of the WebAssembly build behind the playground page
# (make web). Every failure travels as a C++ exception, so exceptions stay on,
# as native wasm exceptions: the JavaScript emulation would wrap every call
# that may throw, the interpreters' inner loops among them.
add_compile_options(-fwasm-exceptions)
add_link_options(-fwasm-exceptions -sALLOW_MEMORY_GROWTH=1 -sEXIT_RUNTIME=1)
# No test, benchmark or fuzz target runs inside a browser.
set(QUARN_TESTS OFF CACHE BOOL "Build the tests" FORCE)
# The OS/2 libraries are made at build time by programs run with node.
find_program(NODE NAMES node nodejs REQUIRED)
