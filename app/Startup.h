#pragma once

// What the window program does before Qt starts: nothing Qt loads (a platform plugin, a style,
// a theme, an input method) may run with a capability the program's file lent it, or come from
// a path that someone else named.
#include <string>

// In secure-execution mode, removes the environment variables and the argument that make Qt
// load code or fonts from a folder the user names; those that pick a plugin by name from Qt's
// own folder stay.
void ScrubQtStartup(int& argc, char** argv);

// Where the process holds capabilities that it did not get as root (a file's cap_net_raw):
// opens the echo sockets now and drops every capability for good. false with *reason when they
// could not be dropped; the program must not go on then.
bool DropLentCapabilities(std::string* reason);

// Empty when Qt's platform will find something to show the window on; otherwise, for the
// user, why not. Also watches Qt's start, so that a display that cannot be reached is told the
// same way instead of ending in an abort.
std::string MissingDisplay(int argc, char** argv);
// Once the application object stands: Qt's messages go where they went before.
void StopWatchingForDisplay();
