# What the libFuzzer harnesses share: the runtime's sources and headers, and clang's fuzzer and
# sanitizer runtimes. Each harness is built only when the compiler is clang.
set(runtime ${CMAKE_CURRENT_LIST_DIR}/../runtime)

function(orvik_fuzz_harness target)
  add_executable(${target} ${ARGN})
  target_include_directories(${target} PRIVATE ${runtime}/src ${runtime}/include)
  target_compile_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined -g -O1)
  target_link_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined)
endfunction()
