/*
 * Runs the one command named by the first argument: installing, removing or setting up the
 * service, opening the interface, printing the service's state or the version, or running the
 * program or the service. Any other name prints the usage text and returns 0. Failures end the
 * process through exitOn with status 1.
 */
#include "app/cli.h"

#include <cstdlib>
#include <iostream>

#include "app/httpclient.h"
#include "app/installer.h"
#include "app/runtime.h"
#include "system/opener.h"

namespace tarnvell {

void exitOn(const Status& s) {
  if (s.ok()) return;
  std::cout << "エラー: " << s.message() << std::endl;
  std::exit(1);
}

void openUI(const std::string& address) { openInBrowser(address); }

void printStatus() {
  HttpRequest req;
  req.target = "/api/state";
  HttpAnswer answer;
  // The request keeps HttpRequest's defaults, a GET to the loopback address and default port. The
  // body is printed whatever the HTTP status, since only a missing answer is an error.
  exitOn(httpExchange(req, &answer));
  std::cout << answer.body << std::endl;
}

int runCommandLine(const std::vector<std::string>& args) {
  // With no arguments, "help" matches no branch below and falls through to the usage text.
  const std::string cmd = args.empty() ? "help" : args[0];
  if (cmd == "install") {
    exitOn(install(systemInstallHost()));
    std::cout << "インストールしました。" << std::endl;
    return 0;
  }
  if (cmd == "uninstall") {
    exitOn(uninstall(systemInstallHost()));
    std::cout << "メカツロを削除しました。" << std::endl;
    return 0;
  }
  if (cmd == "setup") {
    setup(systemInstallHost());
    return 0;
  }
  if (cmd == "open" || cmd == "window") {
    openUI(kInterfaceURL);
    return 0;
  }
  if (cmd == "status") {
    printStatus();
    return 0;
  }
  if (cmd == "version") {
    std::cout << kVersion << std::endl;
    return 0;
  }
  // These two return their own exit status; every other branch returns 0.
  if (cmd == "run") return runCommand();
  if (cmd == "service") return runService();
  std::cout << kUsage << std::endl;
  return 0;
}

}  // namespace tarnvell
