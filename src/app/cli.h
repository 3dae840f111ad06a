// The command line: the first argument chooses the command; results and errors go to standard
// output. Every command runs once and ends the process.
#pragma once

#include <string>
#include <vector>

#include "engine/status.h"

namespace tarnvell {

inline constexpr const char* kUsage = "使い方: tarnvell install | uninstall | open | status | run";

// Returns when `s` is ok; otherwise prints "エラー: " and its text on standard output and ends
// the process with status 1.
void exitOn(const Status& s);

// Shows the address in a browser: Google Chrome as an application window, else the default
// browser. Never fails.
void openUI(const std::string& address);

// `status`: prints the service's state document; ends through exitOn when no answer comes.
void printStatus();

// Runs the command named by args[0] ("help" when there is none); returns the exit status.
int runCommandLine(const std::vector<std::string>& args);

}  // namespace tarnvell
