#include "platform/sim/sim_hardware.h"

#include <cstring>

namespace sim {
namespace {
constexpr platform::Status failure = 0x21756E6B;  // any non-zero status
namespace sel = platform::selector;
}  // namespace

SimDevice* SimHardware::find(ObjectID id) {
  for (auto& d : devices) {
    if (d.id == id && id != 0) return &d;
  }
  return nullptr;
}

std::optional<Fault> SimHardware::faultOf(ObjectID object, std::uint32_t selector) const {
  auto f = faults.find({object, selector});
  if (f == faults.end()) return std::nullopt;
  return f->second;
}

std::vector<unsigned char> SimHardware::streamConfiguration(const SimDevice& d) const {
  if (d.inputStreams.empty()) return {};
  std::vector<unsigned char> bytes(platform::streamBuffersOffset +
                                   d.inputStreams.size() * sizeof(platform::StreamBuffer));
  auto count = static_cast<std::uint32_t>(d.inputStreams.size());
  std::memcpy(bytes.data(), &count, sizeof(count));
  for (std::size_t i = 0; i < d.inputStreams.size(); ++i) {
    platform::StreamBuffer record{d.inputStreams[i], 0, nullptr};
    std::memcpy(bytes.data() + platform::streamBuffersOffset + i * sizeof(record), &record,
                sizeof(record));
  }
  return bytes;
}

platform::Status SimHardware::propertyDataSize(ObjectID object,
                                               const platform::PropertyAddress& address,
                                               std::uint32_t& size) {
  calls.emplace_back(object, address.selector, true);
  if (faultOf(object, address.selector) == Fault::sizeFails) return failure;
  if (object == platform::systemObject && address.selector == sel::devices) {
    size = static_cast<std::uint32_t>(devices.size() * sizeof(ObjectID));
    return platform::noErr;
  }
  SimDevice* d = find(object);
  if (d == nullptr) return failure;
  if (address.selector == sel::streamConfiguration) {
    size = static_cast<std::uint32_t>(streamConfiguration(*d).size());
    return platform::noErr;
  }
  return failure;
}

platform::Status SimHardware::propertyData(ObjectID object,
                                           const platform::PropertyAddress& address,
                                           std::uint32_t& size, void* data) {
  calls.emplace_back(object, address.selector, false);
  auto fault = faultOf(object, address.selector);
  if (fault == Fault::readFails) return failure;
  if (fault == Fault::readFailsDirty) {
    std::memset(data, 0x5A, size);
    return failure;
  }
  auto put = [&](const void* bytes, std::size_t n) {
    if (n > size) return failure;
    std::memcpy(data, bytes, n);
    size = static_cast<std::uint32_t>(n);
    return platform::noErr;
  };
  if (object == platform::systemObject) {
    if (address.selector == sel::defaultInputDevice) return put(&defaultInput, sizeof(ObjectID));
    if (address.selector == sel::devices) {
      std::vector<ObjectID> ids;
      for (auto& d : devices) ids.push_back(d.id);
      if (fault == Fault::shrinks && !ids.empty()) ids.pop_back();
      std::size_t n = std::min<std::size_t>(ids.size() * sizeof(ObjectID), size);
      std::memcpy(data, ids.data(), n);  // what the platform does not fill stays as it was
      size = static_cast<std::uint32_t>(n);
      return platform::noErr;
    }
    return failure;
  }
  SimDevice* d = find(object);
  if (d == nullptr) return failure;
  switch (address.selector) {
    case sel::streamConfiguration: {
      auto bytes = streamConfiguration(*d);
      if ((fault == Fault::overcounts || fault == Fault::overreports) && !bytes.empty()) {
        std::uint32_t claimed = 1000;
        std::memcpy(bytes.data(), &claimed, sizeof(claimed));
      }
      auto status = put(bytes.data(), bytes.size());
      if (status == platform::noErr && fault == Fault::overreports) size += 4096;
      return status;
    }
    case sel::deviceUID:
    case sel::name: {
      const auto& text = address.selector == sel::deviceUID ? d->uid : d->name;
      platform::HardwareString* ref = text ? platform::makeHardwareString(*text) : nullptr;
      auto status = put(&ref, sizeof(ref));
      if (status != platform::noErr) platform::releaseHardwareString(ref);
      return status;
    }
    case sel::transportType:
      return put(&d->transport, sizeof(d->transport));
    case sel::isMonitor: {
      std::uint32_t monitor = d->monitor ? 1 : 0;
      return put(&monitor, sizeof(monitor));
    }
    default:
      return failure;
  }
}

void SimHardware::observeDeviceList(std::function<void()> onMain) {
  observers_.push_back(std::move(onMain));
}

void SimHardware::devicesChanged() {
  for (auto& fn : observers_) main_.post(fn);
}

}  // namespace sim
