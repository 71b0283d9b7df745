# DLK_SANITIZE is a comma-separated sanitizer list, e.g. "address,undefined"
# or "thread". It applies to every target of the build, so the library, the
# hosts and the tests agree on their runtime.
set(DLK_SANITIZE "" CACHE STRING "Sanitizers for every target (address,undefined | thread)")
if(DLK_SANITIZE)
  add_compile_options(-fsanitize=${DLK_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${DLK_SANITIZE})
endif()
