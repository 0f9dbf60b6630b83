# corvel_library(NAME DIR DEPS...): one static library per subsystem, made of every .cpp in DIR.
function(corvel_library name dir)
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARGN})
endfunction()

# corvel_tests(DIR DEPS...): every DIR/*_test.cpp becomes its own test executable, each case a ctest test.
function(corvel_tests dir)
  include(GoogleTest)
  file(GLOB tests CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  foreach(src ${tests})
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src})
    target_link_libraries(${name} PRIVATE ${ARGN} corvel_testsupport GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
    # The environment is a list, which the discovery script would split into separate
    # arguments (only its first entry would reach the tests), so it is set after discovery,
    # from a file that ctest includes after the discovered tests.
    set(env_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_env.cmake)
    file(WRITE ${env_file}
      "if(DEFINED ${name}_TESTS)\n"
      "  set_tests_properties(\${${name}_TESTS} PROPERTIES ENVIRONMENT [==[${CORVEL_TEST_ENV}]==])\n"
      "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${env_file})
  endforeach()
endfunction()

# Tests never see the real home folder, desktop session or proxy variables.
set(home ${PROJECT_BINARY_DIR}/test-home)
file(MAKE_DIRECTORY ${home} ${home}/.config ${home}/.local/share ${home}/run ${home}/tmp)
file(CHMOD ${home}/run PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
set(CORVEL_TEST_ENV
  "CORVEL_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
  "CORVEL_BINARY_DIR=${PROJECT_BINARY_DIR}"
  "HOME=${home}" "XDG_CONFIG_HOME=${home}/.config" "XDG_DATA_HOME=${home}/.local/share"
  "XDG_RUNTIME_DIR=${home}/run" "TMPDIR=${home}/tmp" "DISPLAY=" "WAYLAND_DISPLAY=" "DBUS_SESSION_BUS_ADDRESS=disabled:"
  "http_proxy=" "https_proxy=" "HTTP_PROXY=" "HTTPS_PROXY=" "all_proxy=" "ALL_PROXY=" "no_proxy=" "NO_PROXY="
  # The program's update check goes to a closed loopback port, never to the maker's server.
  "CORVEL_UPDATE_URL=http://127.0.0.1:9/update"
  CACHE INTERNAL "environment of every test")
