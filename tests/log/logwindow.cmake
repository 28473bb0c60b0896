# The log window: its queue, view, trimming, scrolling, clipboard, saving and file logging.
korvander_qtest(test_logwindow test_logwindow.cpp)

# The window as the program wires it, over the fake echo facility.
korvander_qtest(test_logwindow_app test_logwindow_app.cpp)
target_link_libraries(test_logwindow_app PRIVATE korvander_testsupport)
# The same with a real run whose probes time out, inside a namespace of its own.
add_test(NAME test_logwindow_app_netns
         COMMAND ${CMAKE_SOURCE_DIR}/tests/support/in-netns.sh
                 ${CMAKE_CURRENT_SOURCE_DIR}/logwindow_silent_target.sh
                 $<TARGET_FILE:test_logwindow_app> timeoutsOfARealRunShowWhileItRuns)
set_tests_properties(test_logwindow_app_netns PROPERTIES
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;KORVANDER_LOGWIN_NETNS=1" TIMEOUT 120 SKIP_RETURN_CODE 77)
