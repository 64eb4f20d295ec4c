# Interoperability with independent tools: astropy and fitsverify.
add_executable(oidump ${CMAKE_CURRENT_SOURCE_DIR}/interop/oidump.cc)
target_link_libraries(oidump PRIVATE quorvel)
add_test(NAME interop_astropy
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/interop/astropy_interop.py
          --oidump $<TARGET_FILE:oidump>)
