// tavio-server: the local stand-in for the cloud service. Configured by its
// environment (see config.h); stops on SIGTERM or SIGINT.
#include <signal.h>

#include <cstdlib>
#include <iostream>

#include "config.h"
#include "server.h"

int main() {
  // Signals are taken by sigwait below; block them before any thread starts.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto cfg = tavio::demo::loadConfig([](const char* k) { return std::getenv(k); });
  if (!cfg) {
    std::cerr << "tavio-server: " << cfg.error().message() << "\n";
    return 2;
  }
  auto server = tavio::demo::DemoServer::create(*cfg);
  if (!server) {
    std::cerr << "tavio-server: " << server.error().message() << "\n";
    return 1;
  }
  if (auto st = (*server)->start(); !st) {
    std::cerr << "tavio-server: " << st.error().message() << "\n";
    return 1;
  }
  std::cout << "tavio-server listening on " << cfg->host << ":" << (*server)->port();
  if (cfg->tls) std::cout << ", TLS on " << cfg->tlsHost << ":" << (*server)->tlsPort();
  std::cout << (cfg->configuredModel ? " (configured model)" : " (demo answers)") << std::endl;

  int sig = 0;
  sigwait(&stopSignals, &sig);
  (*server)->stop();
  return 0;
}
