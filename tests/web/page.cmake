# The page's browser tests: node --test driving Debian's Chromium through playwright-core against
# frontend/ served from loopback, with an in-memory program behind the page's transport
# (page/fake_backend.js). Screenshots go to ${CORVEL_BINARY_DIR}/artifacts/page-*.png.
find_program(NODE node REQUIRED)
foreach(suite list actions look add layout)
  add_test(NAME Page.${suite} COMMAND ${NODE} --test ${CMAKE_CURRENT_LIST_DIR}/page_${suite}.test.mjs)
  set_tests_properties(Page.${suite} PROPERTIES TIMEOUT 300 ENVIRONMENT "${CORVEL_TEST_ENV}")
endforeach()

# End to end: the built corvel program serves the page through the web front end (no display, a
# temporary HOME) and Chromium drives it; downloads come from a loopback node server. corvel is
# part of the default build.
add_test(NAME Page.e2e COMMAND ${NODE} --test ${CMAKE_CURRENT_LIST_DIR}/page_e2e.test.mjs)
set_tests_properties(Page.e2e PROPERTIES TIMEOUT 600
  ENVIRONMENT "${CORVEL_TEST_ENV};CORVEL_EXE=$<TARGET_FILE:corvel>")

# The details drawer, gauge and chips against the real program.
add_test(NAME Page.drawer_e2e COMMAND ${NODE} --test ${CMAKE_CURRENT_LIST_DIR}/page_drawer_e2e.test.mjs)
set_tests_properties(Page.drawer_e2e PROPERTIES TIMEOUT 600
  ENVIRONMENT "${CORVEL_TEST_ENV};CORVEL_EXE=$<TARGET_FILE:corvel>")
add_test(NAME Page.drawer COMMAND ${NODE} --test ${CMAKE_CURRENT_LIST_DIR}/page_drawer.test.mjs)
set_tests_properties(Page.drawer PROPERTIES TIMEOUT 300 ENVIRONMENT "${CORVEL_TEST_ENV}")

# The long list: only the rows in view are drawn.
add_test(NAME Page.vlist COMMAND ${NODE} --test ${CMAKE_CURRENT_LIST_DIR}/page_vlist.test.mjs)
set_tests_properties(Page.vlist PROPERTIES TIMEOUT 300 ENVIRONMENT "${CORVEL_TEST_ENV}")

# The list end to end against the built program: sorting under live updates, views, search.
add_test(NAME Page.e2e_list COMMAND ${NODE} --test ${CMAKE_CURRENT_LIST_DIR}/page_e2e_list.test.mjs)
set_tests_properties(Page.e2e_list PROPERTIES TIMEOUT 600
  ENVIRONMENT "${CORVEL_TEST_ENV};CORVEL_EXE=$<TARGET_FILE:corvel>")

# The dialogs, menus and settings sheet against the in-memory program, and end to end against the
# built program (the page's own path picker, link lists on disk, grabbing a served page, settings.json).
add_test(NAME Page.dialogs COMMAND ${NODE} --test ${CMAKE_CURRENT_LIST_DIR}/page_dialogs.test.mjs)
set_tests_properties(Page.dialogs PROPERTIES TIMEOUT 300 ENVIRONMENT "${CORVEL_TEST_ENV}")
add_test(NAME Page.dialogs_e2e COMMAND ${NODE} --test ${CMAKE_CURRENT_LIST_DIR}/page_dialogs_e2e.test.mjs)
set_tests_properties(Page.dialogs_e2e PROPERTIES TIMEOUT 600
  ENVIRONMENT "${CORVEL_TEST_ENV};CORVEL_EXE=$<TARGET_FILE:corvel>")

# The page in a browser tab: window buttons, quitting, a lost connection (the last case against the
# built program).
add_test(NAME Page.webmode COMMAND ${NODE} --test ${CMAKE_CURRENT_LIST_DIR}/page_webmode.test.mjs)
set_tests_properties(Page.webmode PROPERTIES TIMEOUT 300
  ENVIRONMENT "${CORVEL_TEST_ENV};CORVEL_EXE=$<TARGET_FILE:corvel>")
