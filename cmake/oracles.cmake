# The independent implementations that tests and benchmarks check against:
#   quorvane::argon2_reference  the reference Argon2, as its static archive: the
#       archive also exports blake2b_long (the oracle for H'), and a static link
#       lets a benchmark hand it a reused arena and turn its memory wipe off;
#   quorvane::sodium            libsodium: BLAKE2b and its own Argon2id.
# The product never links either.
find_library(QUORVANE_ARGON2_REFERENCE NAMES libargon2.a REQUIRED)
add_library(quorvane::argon2_reference STATIC IMPORTED GLOBAL)
set_target_properties(quorvane::argon2_reference PROPERTIES IMPORTED_LOCATION ${QUORVANE_ARGON2_REFERENCE})
find_library(QUORVANE_SODIUM NAMES sodium REQUIRED)
add_library(quorvane::sodium UNKNOWN IMPORTED GLOBAL)
set_target_properties(quorvane::sodium PROPERTIES IMPORTED_LOCATION ${QUORVANE_SODIUM})
# The archive runs its lanes on POSIX threads.
set_target_properties(quorvane::argon2_reference PROPERTIES INTERFACE_LINK_LIBRARIES Threads::Threads)
