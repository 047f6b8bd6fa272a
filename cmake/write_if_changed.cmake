# Writes `content` to `path` only when it differs from what the file holds, so a
# generated source that did not change does not trigger a rebuild.
function(quorvane_write_if_changed path content)
  set(old "")
  if(EXISTS ${path})
    file(READ ${path} old)
  endif()
  if(NOT old STREQUAL content)
    file(WRITE ${path} "${content}")
  endif()
endfunction()
