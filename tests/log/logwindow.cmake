# The log window: its queue, view, trimming, scrolling, clipboard, saving and file logging.
korvander_qtest(test_logwindow test_logwindow.cpp)
