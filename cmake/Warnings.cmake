# Warnings for our own targets only; third-party headers come in as system
# headers through their imported targets.
function(dlk_set_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wshadow -Werror)
endfunction()
