// A stand-in for a running updater in the instance-guard and device-lock
// tests. "DIR": claims an instance number in the lock directory DIR, prints
// "instance <n>" (or "refused <text>"). "--device DIR NAME [ADDRESS...]":
// locks the device behind a port of that name and those addresses, prints
// "device held" (or "device refused <holder>"). Either way it then holds what
// it took until its standard input closes or it is killed.
#include <cstdio>
#include <string>
#include <string_view>

#include "app/device_lock.h"
#include "app/updater_app.h"

namespace {

void holdUntilInputCloses() {
    while (std::getchar() != EOF) {
    }
}

class HolderPlatform : public q4m::app::AppPlatform {
  public:
    void appMessageBox(std::string_view text) override {
        std::printf("refused %.*s\n", static_cast<int>(text.size()), text.data());
        std::fflush(stdout);
    }
    void runMainDialog(int instanceNumber) override {
        std::printf("instance %d\n", instanceNumber);
        std::fflush(stdout);
        holdUntilInputCloses();
    }
};

int holdDevice(int argc, char** argv) {
    q4m::midi::PortInfo port{argv[3], {}};
    for (int i = 4; i < argc; ++i) port.addresses.emplace_back(argv[i]);
    q4m::app::DeviceLock lock;
    const auto result = lock.acquire(argv[2], {port}, "q4m_instance_holder");
    if (result == q4m::app::DeviceLock::Result::Acquired)
        std::printf("device held\n");
    else
        std::printf("device refused %s\n", lock.holder().c_str());
    std::fflush(stdout);
    holdUntilInputCloses();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && std::string_view(argv[1]) == "--device") return holdDevice(argc, argv);
    if (argc != 2) return 2;
    HolderPlatform platform;
    q4m::app::CQ2wUpdatorApp app(platform, argv[1]);
    app.initInstance();
    return 0;
}
