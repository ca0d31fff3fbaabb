// The admission controller behind the listeners' connection admission.
#include "admission/protection.hpp"
#include "app/app.hpp"
#include "server/listener.hpp"

namespace kestro {

namespace {

// What a tracked connection holds: its client's count of open connections.
class HeldConnectionPermit final : public ConnectionHold {
 public:
  explicit HeldConnectionPermit(ConnectionPermit permit) noexcept : permit_(std::move(permit)) {}

 private:
  ConnectionPermit permit_;
};

class ControllerAdmission final : public ConnectionAdmission {
 public:
  explicit ControllerAdmission(std::shared_ptr<Protection> protection) : protection_(std::move(protection)) {}

  Outcome admit_connection(const IpAddress& client_ip, bool trusted) override {
    std::optional<ConnectionPermit> permit = kestro::admit_connection(*protection_, client_ip, trusted);
    if (!permit) return {false, nullptr};
    // Untracked permits (mode off, trusted proxies, allow-listed clients) count nothing.
    if (!permit->tracked()) return {true, nullptr};
    return {true, std::make_unique<HeldConnectionPermit>(std::move(*permit))};
  }
  const ProtectionSettings& settings() const noexcept override { return protection_settings(*protection_); }
  void add_connection_rejected() noexcept override { count_connection_rejected(*protection_); }

 private:
  std::shared_ptr<Protection> protection_;
};

}  // namespace

std::shared_ptr<ConnectionAdmission> controller_connection_admission(std::shared_ptr<Protection> protection) {
  return std::make_shared<ControllerAdmission>(std::move(protection));
}

}  // namespace kestro
