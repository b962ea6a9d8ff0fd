// kvr-road-standin: brings the local stand-in of the service up, writes what
// a launcher needs into a file (shell assignments), and takes everything
// down again on SIGINT or SIGTERM.
//   kvr-road-standin --service PROGRAM --vici-helper PATH --socket PATH
//                    --folder FOLDER --ready FILE
#include <signal.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <cstring>
#include <fstream>
#include <iostream>
#include <thread>

#include "tests/road/road_standin.h"

int main(int argc, char** argv) {
  // Blocked in every thread; one thread waits for them and ends the loop.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  QCoreApplication app(argc, argv);
  kvr::testing::RoadOptions options;
  std::string ready;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const std::string value = argv[i + 1];
    if (key == "--service") options.serviceProgram = value;
    else if (key == "--vici-helper") options.viciHelper = value;
    else if (key == "--socket") options.socketPath = value;
    else if (key == "--folder") options.folder = value;
    else if (key == "--ready") ready = value;
    else {
      std::cerr << "kvr-road-standin: unknown option " << key << "\n";
      return 2;
    }
  }
  if (options.serviceProgram.empty() || options.viciHelper.empty() || options.socketPath.empty() ||
      options.folder.empty() || ready.empty()) {
    std::cerr << "kvr-road-standin: --service, --vici-helper, --socket, --folder and --ready are needed\n";
    return 2;
  }
  if (auto reason = kvr::testing::RoadStandIn::unavailableReason()) {
    std::cerr << "kvr-road-standin: " << *reason << "\n";
    return 1;
  }
  std::unique_ptr<kvr::testing::RoadStandIn> road;
  try {
    road = std::make_unique<kvr::testing::RoadStandIn>(options);
  } catch (const std::exception& failure) {
    std::cerr << "kvr-road-standin: " << failure.what() << "\n";
    return 1;
  }
  {
    std::ofstream out(ready + ".part");
    out << "road_namespace=" << road->clientNamespace() << "\n"
        << "road_gateway_namespace=" << road->gateway().gatewayNamespace() << "\n"
        << "road_server=" << road->gateway().serverName() << "\n"
        << "road_gateway_ca=" << road->gateway().caFile() << "\n"
        << "road_user=" << options.username << "\n"
        << "road_password='" << options.password << "'\n";
  }
  std::rename((ready + ".part").c_str(), ready.c_str());

  std::thread waiter([&stop] {
    int signal = 0;
    sigwait(&stop, &signal);
    QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
  });
  QCoreApplication::exec();
  waiter.join();
  road.reset();
  return 0;
}
