# Warnings apply to our own targets only; third-party headers come in as SYSTEM.
function(quistral_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wconversion -Wshadow)
  if(QUISTRAL_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
